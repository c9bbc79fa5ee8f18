/*
 * A C11 program built against the library the way an application builds
 * it. It checks the version rule and the status texts; given the serial port
 * of a simulated Seac Screen, it finds the model by name, downloads the
 * dives (progress must end at its maximum), reads the device's message of a
 * failed operation, and cancels an open in progress on a line where nothing
 * answers.
 */
#define _XOPEN_SOURCE 600

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/serial.h>
#include <libquivelmarine/version.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

struct download {
    unsigned int dives;
    unsigned int progress_events;
    qv_event_progress_t last;
};

static int on_dive(const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                   unsigned int fsize, void *userdata)
{
    struct download *download = (struct download *)userdata;
    (void)data;
    (void)fingerprint;
    (void)fsize;
    if (size != 0)
        download->dives++;
    return 1;
}

static void on_event(qv_device_t *device, qv_event_type_t event, const void *data, void *userdata)
{
    struct download *download = (struct download *)userdata;
    (void)device;
    if (event == QV_EVENT_PROGRESS) {
        download->last = *(const qv_event_progress_t *)data;
        download->progress_events++;
    }
}

static int fail(const char *what)
{
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

static int download(qv_context_t *context, const char *port)
{
    qv_descriptor_t *descriptor = NULL;
    qv_iostream_t *stream = NULL;
    qv_device_t *device = NULL;
    struct download result;
    const char *message;
    int failed = 0;
    qv_status_t status;

    memset(&result, 0, sizeof result);
    if (qv_descriptor_find(&descriptor, "seac screen") != QV_STATUS_SUCCESS ||
        strcmp(qv_descriptor_get_product(descriptor), "Screen") != 0)
        return fail("no Seac Screen found by its name");

    status = qv_serial_open(&stream, context, port);
    if (status == QV_STATUS_SUCCESS)
        status = qv_device_open(&device, context, descriptor, stream);
    if (status == QV_STATUS_SUCCESS)
        status = qv_device_set_events(device, QV_EVENT_PROGRESS, on_event, &result);
    if (status == QV_STATUS_SUCCESS)
        status = qv_device_foreach(device, on_dive, &result);
    if (status != QV_STATUS_SUCCESS) {
        fprintf(stderr, "consumer: download failed: %s\n", qv_status_text(status));
        failed = 1;
    } else if (result.dives == 0) {
        failed = fail("no dives");
    } else if (result.progress_events == 0 || result.last.current != result.last.maximum) {
        failed = fail("the progress did not end at its maximum");
    }

    /* A failed operation leaves its message on the device. */
    if (!failed) {
        status = qv_device_set_fingerprint(device, (const unsigned char *)"x", 1);
        message = qv_device_get_last_error(device);
        if (status != QV_STATUS_INVALIDARGS || message == NULL || message[0] == '\0')
            failed = fail("a failed operation left no message on the device");
    }

    if (device != NULL)
        qv_device_close(device);
    if (stream != NULL)
        qv_iostream_close(stream);
    return failed;
}

/* The open of a dive computer on a line where nothing answers ends as soon
 * as the context's cancel handler says so. */
static int cancelled_after_a_while(void *userdata)
{
    const struct timespec *start = (const struct timespec *)userdata;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000 >= 300;
}

/* silent_port: a serial port where nothing answers; without one (not on
 * Windows) a pseudo-terminal of its own. */
static int cancel_an_open(qv_context_t *context, const char *silent_port)
{
    qv_descriptor_t *descriptor = NULL;
    qv_iostream_t *stream = NULL;
    qv_device_t *device = NULL;
    struct timespec start, end;
    long elapsed;
    int failed = 0;
    qv_status_t status;
#ifndef _WIN32
    int master = -1;
    if (silent_port == NULL) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return fail("no pseudo-terminal");
        silent_port = ptsname(master);
    }
#endif
    if (silent_port == NULL)
        return fail("no silent port");
    if (qv_descriptor_find(&descriptor, "Suunto D9") != QV_STATUS_SUCCESS)
        failed = fail("no Suunto D9 found by its name");
    if (!failed && qv_serial_open(&stream, context, silent_port) != QV_STATUS_SUCCESS)
        failed = fail("the pseudo-terminal did not open");
    if (!failed) {
        clock_gettime(CLOCK_MONOTONIC, &start);
        qv_context_set_cancel(context, cancelled_after_a_while, &start);
        status = qv_device_open(&device, context, descriptor, stream);
        qv_context_set_cancel(context, NULL, NULL);
        clock_gettime(CLOCK_MONOTONIC, &end);
        elapsed = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
        if (status != QV_STATUS_CANCELLED || device != NULL)
            failed = fail("the open was not cancelled");
        else if (elapsed > 5000)
            failed = fail("the cancel did not end the open promptly");
        else if (strcmp(qv_iostream_get_last_error(stream), "Cancelled") != 0)
            failed = fail("the stream does not say the open was cancelled");
    }
    if (stream != NULL)
        qv_iostream_close(stream);
#ifndef _WIN32
    if (master >= 0)
        close(master);
#endif
    return failed;
}

int main(int argc, char *argv[])
{
    qv_context_t *context = NULL;
    int result = 0;
    if (qv_context_new(&context) != QV_STATUS_SUCCESS)
        return 1;
    printf("%s\n", qv_version(NULL));
    if (!qv_version_check(0, 10, 0) || !qv_version_check(0, 9, 0) || qv_version_check(0, 11, 0))
        result = fail("wrong answers of the version check");
    if (strcmp(qv_status_text(QV_STATUS_TIMEOUT), "Timeout") != 0 ||
        strcmp(qv_status_text(QV_STATUS_SUCCESS), "Success") != 0)
        result = fail("wrong status texts");
    if (result == 0 && argc > 1) {
        result = download(context, argv[1]);
        if (result == 0)
            result = cancel_an_open(context, argc > 2 ? argv[2] : NULL);
    }
    qv_context_free(context);
    return result;
}
