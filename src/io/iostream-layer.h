// Operations shared by the streams that are layered on another stream (the
// packet and the HDLC framing layers): what a layer does not change itself
// goes straight to the wrapped stream. Layer is the concrete record, derived
// from qv_iostream_t, whose iostream member is the wrapped stream.
#ifndef QV_IOSTREAM_LAYER_H
#define QV_IOSTREAM_LAYER_H

#include "io/iostream-private.h"

template <typename Layer>
qv_iostream_t *qv_layer_wrapped(qv_iostream_t *abstract)
{
    return static_cast<Layer *>(abstract)->iostream;
}

template <typename Layer>
qv_status_t qv_layer_set_timeout(qv_iostream_t *abstract, int timeout)
{
    return qv_iostream_set_timeout(qv_layer_wrapped<Layer>(abstract), timeout);
}

template <typename Layer>
qv_status_t qv_layer_set_break(qv_iostream_t *abstract, unsigned int value)
{
    return qv_iostream_set_break(qv_layer_wrapped<Layer>(abstract), value);
}

template <typename Layer>
qv_status_t qv_layer_set_dtr(qv_iostream_t *abstract, unsigned int value)
{
    return qv_iostream_set_dtr(qv_layer_wrapped<Layer>(abstract), value);
}

template <typename Layer>
qv_status_t qv_layer_set_rts(qv_iostream_t *abstract, unsigned int value)
{
    return qv_iostream_set_rts(qv_layer_wrapped<Layer>(abstract), value);
}

template <typename Layer>
qv_status_t qv_layer_get_lines(qv_iostream_t *abstract, unsigned int *value)
{
    return qv_iostream_get_lines(qv_layer_wrapped<Layer>(abstract), value);
}

template <typename Layer>
qv_status_t qv_layer_configure(qv_iostream_t *abstract, unsigned int baudrate, unsigned int databits,
                               qv_parity_t parity, qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol)
{
    return qv_iostream_configure(qv_layer_wrapped<Layer>(abstract), baudrate, databits, parity, stopbits,
                                 flowcontrol);
}

template <typename Layer>
qv_status_t qv_layer_ioctl(qv_iostream_t *abstract, unsigned int request, void *data, size_t size)
{
    return qv_iostream_ioctl(qv_layer_wrapped<Layer>(abstract), request, data, size);
}

template <typename Layer>
qv_status_t qv_layer_flush(qv_iostream_t *abstract)
{
    return qv_iostream_flush(qv_layer_wrapped<Layer>(abstract));
}

template <typename Layer>
qv_status_t qv_layer_sleep(qv_iostream_t *abstract, unsigned int milliseconds)
{
    return qv_iostream_sleep(qv_layer_wrapped<Layer>(abstract), milliseconds);
}

#endif
