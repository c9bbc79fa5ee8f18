// qvtool read: reads a range of the internal memory of a dive computer into
// a file, or in binary to standard output.
#include "common.h"

namespace {

int read_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor);

} // namespace

const qvtool_command_t qvtool_read = {
    read_run,
    QVTOOL_CONFIG_DESCRIPTOR,
    "read",
    "Read data from the internal memory",
    "Usage:\n"
    "   qvtool read [options] <devname>\n"
    "\n"
    "Options:\n"
    "   -h, --help                 Show help message\n"
    "   -t, --transport <name>     Transport type\n"
    "   -a, --address <address>    Memory address\n"
    "   -c, --count <count>        Number of bytes\n"
    "   -o, --output <filename>    Output filename\n",
};

namespace {

// Reads the bytes of buffer (its size is the count) at address from the
// device on the stream of the transport and, once device and stream are
// closed, saves them to the file (standard output without a name): only
// what was read completely is saved.
qv_status_t doread(qv_context_t *context, const qv_descriptor_t *descriptor, qv_transport_t transport,
                   const char *devname, unsigned int address, qv_buffer_t *buffer, const char *filename)
{
    const qvtool_session_t session = {.transport = transport, .devname = devname, .output = buffer,
                                      .filename = filename};

    return qvtool_device_step(QVTOOL_SITE, context, descriptor, session,
                              "Reading data from the internal memory.",
                              "Error reading from the internal memory.", [&](qv_device_t *device) {
                                  return qv_device_read(device, address, qv_buffer_get_data(buffer),
                                                        qv_buffer_get_size(buffer));
                              });
}

int read_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor)
{
    qv_transport_t transport = QV_TRANSPORT_NONE;
    const char *devname = nullptr;
    qvtool_memory_args_t args = {};

    int exitcode = qvtool_memory_options(argc, argv, &qvtool_read, "output", 'o', descriptor, &transport,
                                         &devname, &args);
    if (exitcode >= 0)
        return exitcode;

    if (!args.have_address || !args.have_count) {
        message("No memory address or byte count specified.\n");
        return 1;
    }

    qv_buffer_t *buffer = qv_buffer_new(args.count);
    if (buffer == nullptr || !qv_buffer_resize(buffer, args.count)) {
        message("Failed to allocate a memory buffer.\n");
        qv_buffer_free(buffer);
        return 1;
    }

    qv_status_t status =
        doread(context, descriptor, transport, devname, args.address, buffer, args.filename);

    qv_buffer_free(buffer);

    return status == QV_STATUS_SUCCESS ? 0 : 1;
}

} // namespace
