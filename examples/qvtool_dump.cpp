// qvtool dump: downloads the whole memory image of a dive computer into a
// file, or in binary to standard output.
#include "common.h"

namespace {

int dump_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor);

} // namespace

const qvtool_command_t qvtool_dump = {
    dump_run,
    QVTOOL_CONFIG_DESCRIPTOR,
    "dump",
    "Download a memory dump",
    "Usage:\n"
    "   qvtool dump [options] <devname>\n"
    "\n"
    "Options:\n"
    "   -h, --help                 Show help message\n"
    "   -t, --transport <name>     Transport type\n"
    "   -o, --output <filename>    Output filename\n"
    "   -p, --fingerprint <data>   Fingerprint data (hexadecimal)\n",
};

namespace {

// Reads the memory image of the device on the stream of the transport into
// buffer and, once device and stream are closed, saves it to the file
// (standard output without a name): only a complete image is saved.
qv_status_t dump(qv_context_t *context, const qv_descriptor_t *descriptor, qv_transport_t transport,
                 const char *devname, const qv_buffer_t *fingerprint, qv_buffer_t *buffer,
                 const char *filename)
{
    const qvtool_session_t session = {.transport = transport, .devname = devname,
                                      .fingerprint = fingerprint, .output = buffer,
                                      .filename = filename};

    return qvtool_device_step(QVTOOL_SITE, context, descriptor, session, "Downloading the memory dump.",
                              "Error downloading the memory dump.",
                              [&](qv_device_t *device) { return qv_device_dump(device, buffer); });
}

int dump_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor)
{
    static const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"transport", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"fingerprint", required_argument, nullptr, 'p'},
        {nullptr, 0, nullptr, 0},
    };

    qv_transport_t transport = QV_TRANSPORT_NONE;
    const char *devname = nullptr;
    const char *filename = nullptr;
    const char *fphex = nullptr;

    int exitcode = qvtool_command_options(argc, argv, &qvtool_dump, options, "ht:o:p:", descriptor,
                                          &transport, &devname, [&](int opt, const char *arg) {
                                              if (opt == 'o')
                                                  filename = arg;
                                              else if (opt == 'p')
                                                  fphex = arg;
                                              else
                                                  return false;
                                              return true;
                                          });
    if (exitcode >= 0)
        return exitcode;

    qv_buffer_t *fingerprint = qvtool_convert_hex2bin(fphex);

    qv_buffer_t *buffer = qv_buffer_new(0);
    if (buffer == nullptr) {
        message("Failed to allocate a memory buffer.\n");
        qv_buffer_free(fingerprint);
        return 1;
    }

    qv_status_t status = dump(context, descriptor, transport, devname, fingerprint, buffer, filename);

    qv_buffer_free(buffer);
    qv_buffer_free(fingerprint);

    return status == QV_STATUS_SUCCESS ? 0 : 1;
}

} // namespace
