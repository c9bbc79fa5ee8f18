/*
 * A C11 program built against an installed copy of the library that hands
 * it a stream of its own: a Suunto Vyper is opened over callbacks, which
 * see the backend's line settings, and the download ends with the status
 * the application's read gave.
 */
#include <libquivelmarine/context.h>
#include <libquivelmarine/custom.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/iterator.h>

#include <stdio.h>
#include <string.h>

struct line {
    unsigned int baudrate;
    unsigned int databits;
    qv_parity_t parity;
    int timeout;
    unsigned int dtr;
    unsigned int reads;
    unsigned int closes;
    qv_status_t configure_result;
};

static qv_status_t on_configure(void *userdata, unsigned int baudrate, unsigned int databits, qv_parity_t parity,
                                qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol)
{
    struct line *line = (struct line *)userdata;
    line->baudrate = baudrate;
    line->databits = databits;
    line->parity = parity;
    (void)stopbits;
    (void)flowcontrol;
    return line->configure_result;
}

static qv_status_t on_set_timeout(void *userdata, int timeout)
{
    ((struct line *)userdata)->timeout = timeout;
    return QV_STATUS_SUCCESS;
}

static qv_status_t on_set_dtr(void *userdata, unsigned int value)
{
    ((struct line *)userdata)->dtr = value;
    return QV_STATUS_SUCCESS;
}

static qv_status_t on_write(void *userdata, const void *data, size_t size, size_t *actual)
{
    (void)userdata;
    (void)data;
    *actual = size;
    return QV_STATUS_SUCCESS;
}

/* The device never answers. */
static qv_status_t on_read(void *userdata, void *data, size_t size, size_t *actual)
{
    ((struct line *)userdata)->reads++;
    (void)data;
    (void)size;
    *actual = 0;
    return QV_STATUS_TIMEOUT;
}

static qv_status_t on_close(void *userdata)
{
    ((struct line *)userdata)->closes++;
    return QV_STATUS_SUCCESS;
}

static int on_dive(const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                   unsigned int fsize, void *userdata)
{
    (void)data;
    (void)size;
    (void)fingerprint;
    (void)fsize;
    ++*(unsigned int *)userdata;
    return 1;
}

static const qv_descriptor_t *find_vyper(void)
{
    qv_iterator_t *iterator = NULL;
    qv_descriptor_t *descriptor = NULL;
    const qv_descriptor_t *found = NULL;
    if (qv_descriptor_iterator_new(&iterator) != QV_STATUS_SUCCESS)
        return NULL;
    while (found == NULL && qv_iterator_next(iterator, &descriptor) == QV_STATUS_SUCCESS) {
        if (strcmp(qv_descriptor_get_vendor(descriptor), "Suunto") == 0 &&
            strcmp(qv_descriptor_get_product(descriptor), "Vyper") == 0)
            found = descriptor;
    }
    qv_iterator_free(iterator);
    return found;
}

int main(void)
{
    qv_context_t *context = NULL;
    qv_iostream_t *stream = NULL;
    qv_device_t *device = NULL;
    qv_custom_cbs_t callbacks;
    struct line line;
    unsigned int dives = 0;
    int failures = 0;
    const qv_descriptor_t *vyper = find_vyper();

    memset(&callbacks, 0, sizeof(callbacks));
    memset(&line, 0, sizeof(line));
    callbacks.size = sizeof(callbacks);
    callbacks.configure = on_configure;
    callbacks.set_timeout = on_set_timeout;
    callbacks.set_dtr = on_set_dtr;
    callbacks.read = on_read;
    callbacks.write = on_write;
    callbacks.close = on_close;

    if (vyper == NULL || qv_context_new(&context) != QV_STATUS_SUCCESS)
        return 1;
    qv_context_set_loglevel(context, QV_LOGLEVEL_NONE);

    if (qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &callbacks, &line) != QV_STATUS_SUCCESS ||
        qv_device_open(&device, context, vyper, stream) != QV_STATUS_SUCCESS) {
        fprintf(stderr, "custom stream: open failed\n");
        return 1;
    }
    if (line.baudrate != 2400 || line.databits != 8 || line.parity != QV_PARITY_ODD || line.timeout != 1000 ||
        line.dtr != 1) {
        fprintf(stderr, "custom stream: line settings not seen\n");
        failures++;
    }
    if (qv_device_foreach(device, on_dive, &dives) != QV_STATUS_TIMEOUT || dives != 0 || line.reads == 0) {
        fprintf(stderr, "custom stream: the read's timeout did not end the download\n");
        failures++;
    }
    qv_device_close(device);
    if (qv_iostream_close(stream) != QV_STATUS_SUCCESS || line.closes != 1) {
        fprintf(stderr, "custom stream: close not seen\n");
        failures++;
    }

    /* A failing callback fails the device's open with its own status. */
    line.configure_result = QV_STATUS_NOACCESS;
    device = NULL;
    if (qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &callbacks, &line) != QV_STATUS_SUCCESS ||
        qv_device_open(&device, context, vyper, stream) != QV_STATUS_NOACCESS || device != NULL) {
        fprintf(stderr, "custom stream: the configure failure was lost\n");
        failures++;
    }
    qv_iostream_close(stream);

    qv_context_free(context);
    if (failures == 0)
        printf("custom stream ok\n");
    return failures == 0 ? 0 : 1;
}
