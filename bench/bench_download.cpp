// Download cost: the CPU time the library spends per KiB of dive data when a
// Vyper-family computer's whole logbook is downloaded through the simulated
// device on an in-memory stream. The protocol's own waits happen on the
// stream's virtual clock, so what is measured is the host's work only
// (framing, checksums, buffering, tracing checks, event delivery).
#include <libquivelmarine/context.h>
#include <libquivelmarine/custom.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "sim/core/memstream.h"
#include "sim/suunto/suunto_vyper.h"
#include "sim/suunto/suunto_vyper_dives.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Tallies what the download hands to the dive callback; the dive count is compared with the
// logbook afterwards, so a download that stops early or skips records counts as a failure.
struct Received {
    uint64_t dives = 0;
    uint64_t bytes = 0;
};

// Only the size of each dive's data is used; the data pointer and the fingerprint arguments are
// ignored. It returns 1 for every dive, and any early stop would show up as a count mismatch in
// the caller.
int count_dive(const unsigned char *, unsigned int size, const unsigned char *, unsigned int, void *userdata)
{
    auto *received = static_cast<Received *>(userdata);
    received->dives++;
    received->bytes += size;
    return 1;
}

// The logbook repeated until the profile ring is nearly full, so that one
// download moves several KiB of dive data.
std::vector<std::vector<uint8_t>> full_logbook()
{
    std::vector<std::vector<uint8_t>> dives;
    size_t total = 0;
    const auto logbook = qvsim::vyper::builtin_logbook();
    // Cycles through the built-in logbook as many times as needed, keeping records in logbook
    // order.
    while (true) {
        for (const auto &dive : logbook) {
            auto record = qvsim::vyper::encode(dive);
            // The cut is made at the first record that does not fit, not at the best fit. With
            // 300-byte records, 23 fit in 6900 bytes, and the 24th would reach 7200 and end the
            // list.
            if (total + record.size() > 7000)
                return dives;
            total += record.size();
            dives.push_back(std::move(record));
        }
    }
}

// The model table's "Suunto Vyper" row.
const qv_descriptor_t *vyper_descriptor()
{
    qv_iterator_t *iterator = nullptr;
    qv_descriptor_t *descriptor = nullptr;
    const qv_descriptor_t *found = nullptr;
    qv_descriptor_iterator_new(&iterator);
    // The loop condition tests found first, so no further descriptors are fetched after the match.
    // If no row matches, nullptr is returned.
    while (found == nullptr && qv_iterator_next(iterator, &descriptor) == QV_STATUS_SUCCESS) {
        if (qv_descriptor_get_type(descriptor) == QV_FAMILY_SUUNTO_VYPER && qv_descriptor_get_model(descriptor) == 0x0A)
            found = descriptor;
    }
    qv_iterator_free(iterator);
    return found;
}

void BM_VyperDownload(benchmark::State &state)
{
    qv_context_t *context = nullptr;
    qv_context_new(&context);
    // Set to warnings so that routine logging does not add to the measured host work.
    qv_context_set_loglevel(context, QV_LOGLEVEL_WARNING);

    // The descriptor, records and memory image are built once, outside the timed loop, so only the
    // download is measured.
    const qv_descriptor_t *descriptor = vyper_descriptor();
    const auto dives = full_logbook();
    const auto image = qvsim::SuuntoVyper::build_image(qvsim::SuuntoVyper::Identity{}, dives);

    uint64_t bytes = 0;
    for (auto _ : state) {
        // A fresh device and clock each iteration make every download start from the same unread
        // image and virtual time.
        qvsim::SuuntoVyper device(image);
        qvsim::Clock clock;
        qv_iostream_t *stream = nullptr;
        qv_device_t *vyper = nullptr;
        Received received;
        if (qvsim_memstream_open(&stream, context, device, clock) != QV_STATUS_SUCCESS ||
            qv_device_open(&vyper, context, descriptor, stream) != QV_STATUS_SUCCESS) {
            state.SkipWithError("the simulated device could not be opened");
            qv_iostream_close(stream);
            break;
        }
        // The device is closed before the stream it was opened on.
        qv_status_t status = qv_device_foreach(vyper, count_dive, &received);
        qv_device_close(vyper);
        qv_iostream_close(stream);
        // The download fails unless exactly as many dives arrive as were written into the image.
        if (status != QV_STATUS_SUCCESS || received.dives != dives.size()) {
            state.SkipWithError("the download failed");
            break;
        }
        // Only completed downloads add to the byte total that the rate counters divide.
        bytes += received.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // CPU seconds per KiB of dive data.
    state.counters["cpu_per_KiB"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    qv_context_free(context);
}

// The same download through a stream of application callbacks that forward
// to the in-memory stream: what the callback layer adds.
qv_custom_cbs_t forwarding_callbacks()
{
    // The function-local static is built once on first call, and each later call returns a copy.
    // Every callback casts its user pointer back to the stream given to qv_custom_open and
    // forwards the call unchanged.
    static const qv_custom_cbs_t cbs = [] {
        qv_custom_cbs_t c = {};
        c.size = sizeof(c);
        c.set_timeout = [](void *u, int t) { return qv_iostream_set_timeout(static_cast<qv_iostream_t *>(u), t); };
        c.set_dtr = [](void *u, unsigned int v) { return qv_iostream_set_dtr(static_cast<qv_iostream_t *>(u), v); };
        c.set_rts = [](void *u, unsigned int v) { return qv_iostream_set_rts(static_cast<qv_iostream_t *>(u), v); };
        c.configure = [](void *u, unsigned int b, unsigned int d, qv_parity_t p, qv_stopbits_t s, qv_flowcontrol_t f) {
            return qv_iostream_configure(static_cast<qv_iostream_t *>(u), b, d, p, s, f);
        };
        c.read = [](void *u, void *data, size_t size, size_t *actual) {
            return qv_iostream_read(static_cast<qv_iostream_t *>(u), data, size, actual);
        };
        c.write = [](void *u, const void *data, size_t size, size_t *actual) {
            return qv_iostream_write(static_cast<qv_iostream_t *>(u), data, size, actual);
        };
        c.purge = [](void *u, qv_direction_t d) { return qv_iostream_purge(static_cast<qv_iostream_t *>(u), d); };
        c.sleep = [](void *u, unsigned int ms) { return qv_iostream_sleep(static_cast<qv_iostream_t *>(u), ms); };
        // Forwarding close means closing the custom stream also closes the memory stream
        // underneath, so each stream is closed exactly once.
        c.close = [](void *u) { return qv_iostream_close(static_cast<qv_iostream_t *>(u)); };
        return c;
    }();
    return cbs;
}

void BM_VyperDownloadCustomStream(benchmark::State &state)
{
    qv_context_t *context = nullptr;
    qv_context_new(&context);
    qv_context_set_loglevel(context, QV_LOGLEVEL_WARNING);

    const qv_descriptor_t *descriptor = vyper_descriptor();
    const auto dives = full_logbook();
    const auto image = qvsim::SuuntoVyper::build_image(qvsim::SuuntoVyper::Identity{}, dives);
    // Kept as a local copy because qv_custom_open receives its address.
    const qv_custom_cbs_t callbacks = forwarding_callbacks();

    uint64_t bytes = 0;
    for (auto _ : state) {
        qvsim::SuuntoVyper device(image);
        qvsim::Clock clock;
        qv_iostream_t *memory = nullptr;
        qv_iostream_t *stream = nullptr;
        qv_device_t *vyper = nullptr;
        Received received;
        // The opens are chained: the memory stream, then the custom stream wrapping it, then the
        // device on the custom stream.
        if (qvsim_memstream_open(&memory, context, device, clock) != QV_STATUS_SUCCESS ||
            qv_custom_open(&stream, context, QV_TRANSPORT_SERIAL, &callbacks, memory) != QV_STATUS_SUCCESS ||
            qv_device_open(&vyper, context, descriptor, stream) != QV_STATUS_SUCCESS) {
            state.SkipWithError("the simulated device could not be opened");
            // A non-null custom stream owns the memory stream, so only one of the two is closed.
            if (stream != nullptr)
                qv_iostream_close(stream); // closes the memory stream too
            else
                qv_iostream_close(memory);
            break;
        }
        qv_status_t status = qv_device_foreach(vyper, count_dive, &received);
        qv_device_close(vyper);
        qv_iostream_close(stream);
        if (status != QV_STATUS_SUCCESS || received.dives != dives.size()) {
            state.SkipWithError("the download failed");
            break;
        }
        bytes += received.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides the total by the measured time, and kInvert turns that into seconds per KiB.
    // For example, 700 KiB in 0.35 s gives 2000 KiB/s, which is reported as 0.0005.
    state.counters["cpu_per_KiB"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    qv_context_free(context);
}

} // namespace

// Results are reported in milliseconds because a whole logbook download runs per iteration.
BENCHMARK(BM_VyperDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VyperDownloadCustomStream)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
