// Dives of the simulated Seac Action, Screen and Tablet in the device's own
// format (two 64-byte header records, then one 64-byte record per sample),
// and the memory image that keeps them in the ring.
#ifndef QVSIM_SEAC_SCREEN_DIVES_H
#define QVSIM_SEAC_SCREEN_DIVES_H

#include <cstdint>
#include <map>
#include <vector>

namespace qvsim::seac {

inline constexpr unsigned int MODEL_ACTION = 0x01;
inline constexpr unsigned int MODEL_SCREEN = 0x02;
inline constexpr unsigned int MODEL_TABLET = 0x10;
inline constexpr unsigned int RECORD_SIZE = 64;

struct Sample {
    uint32_t time = 0;                 // seconds since the start
    unsigned int depth = 0;            // centimetres
    unsigned int temperature = 0;      // hundredths of a degree Celsius
    unsigned int oxygen = 21;          // percent
    unsigned int stop_depth = 0;       // centimetres, 0: no stop
    unsigned int stop_time = 0;        // seconds
    unsigned int ndl = 0;              // seconds
    unsigned int pressure = 0;         // bar, 0: none
    unsigned int cns = 0;              // percent
    unsigned int gf_high = 0;
    unsigned int gf_low = 0;
};

struct Dive {
    uint32_t number = 1;
    unsigned int timezone = 15; // index into the device's zone table (15: UTC)
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0; // UTC
    unsigned int mode = 1;      // 1 open circuit, 2 gauge, 3 free dive
    std::vector<Sample> samples;
};

// One record of dive number with its type at 61 and its CRC at 62; body
// holds bytes 4 to 60 (at most 57 bytes, written from offset 4).
std::vector<uint8_t> record(uint32_t number, uint8_t type, const std::vector<uint8_t> &body = {});

// Sets a record's CRC over its first 62 bytes (after a change).
void seal(uint8_t *record);

// The dive as the device stores it: (samples + 2) x 64 bytes; the summary
// (maximum and average depth, dive time, temperatures) comes from the samples.
std::vector<uint8_t> encode(const Dive &dive);

// The ring of a model: [begin, end).
struct Ring {
    uint32_t begin;
    uint32_t end;
};
Ring ring(unsigned int model);

// A memory image (addresses 0 to the ring's end, 0xFF where nothing was
// written), the range of dive numbers and each dive's address.
struct Image {
    std::vector<uint8_t> memory;
    uint32_t first = 0;
    uint32_t last = 0;
    std::map<uint32_t, uint32_t> addresses;
};

// Writes the encoded dives (oldest first) one after the other into the
// ring from start on, around its end when they get there; padding[i] bytes
// (a multiple of 64) follow dive i when given. Each dive's number is read
// from its first record.
Image build(unsigned int model, const std::vector<std::vector<uint8_t>> &dives, uint32_t start,
            const std::vector<uint32_t> &padding = {});

// The built-in logbook of qvsim: four dives (air, nitrox with a stop, a
// two-gas dive, a free dive), numbered 7 to 10.
std::vector<Dive> builtin_logbook();

// The built-in image: the logbook written so that the newest dive wraps
// around the end of the ring, with padding after the second dive.
Image builtin_image(unsigned int model);

} // namespace qvsim::seac

#endif
