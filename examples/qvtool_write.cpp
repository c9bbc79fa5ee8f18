// qvtool write: writes the content of a file (or of standard input) to the
// internal memory of a dive computer.
#include "common.h"

namespace {

int write_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor);

} // namespace

const qvtool_command_t qvtool_write = {
    write_run,
    QVTOOL_CONFIG_DESCRIPTOR,
    "write",
    "Write data to the internal memory",
    "Usage:\n"
    "   qvtool write [options] <devname>\n"
    "\n"
    "Options:\n"
    "   -h, --help                Show help message\n"
    "   -t, --transport <name>    Transport type\n"
    "   -a, --address <address>   Memory address\n"
    "   -c, --count <count>       Number of bytes\n"
    "   -i, --input <filename>    Input filename\n",
};

namespace {

// Writes the content of buffer at address to the device on the stream of
// the transport.
qv_status_t dowrite(qv_context_t *context, const qv_descriptor_t *descriptor, qv_transport_t transport,
                    const char *devname, unsigned int address, const qv_buffer_t *buffer)
{
    const qvtool_session_t session = {.transport = transport, .devname = devname};

    return qvtool_device_step(QVTOOL_SITE, context, descriptor, session,
                              "Writing data to the internal memory.",
                              "Error writing to the internal memory.", [&](qv_device_t *device) {
                                  return qv_device_write(device, address, qv_buffer_get_data(buffer),
                                                         qv_buffer_get_size(buffer));
                              });
}

int write_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor)
{
    qv_transport_t transport = QV_TRANSPORT_NONE;
    const char *devname = nullptr;
    qvtool_memory_args_t args = {};

    int exitcode = qvtool_memory_options(argc, argv, &qvtool_write, "input", 'i', descriptor, &transport,
                                         &devname, &args);
    if (exitcode >= 0)
        return exitcode;

    if (!args.have_address) {
        message("No memory address specified.\n");
        return 1;
    }

    // Without -i the data come from standard input.
    qv_buffer_t *buffer = qvtool_file_read(args.filename);
    if (buffer == nullptr) {
        message("Failed to read the input file.\n");
        return 1;
    }

    if (args.have_count && args.count != qv_buffer_get_size(buffer)) {
        message("Number of bytes doesn't match file length.\n");
        qv_buffer_free(buffer);
        return 1;
    }

    qv_status_t status = dowrite(context, descriptor, transport, devname, args.address, buffer);

    qv_buffer_free(buffer);

    return status == QV_STATUS_SUCCESS ? 0 : 1;
}

} // namespace
