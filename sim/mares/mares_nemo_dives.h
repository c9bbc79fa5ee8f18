// Dives of the simulated Nemo, Puck and Darwin, encoded the way the devices
// store them, and their memory images.
#ifndef QVSIM_MARES_NEMO_DIVES_H
#define QVSIM_MARES_NEMO_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::mares {

struct NemoSample {
    unsigned int depth = 0;    // decimetres
    bool deco = false;
    bool ceiling = false;
    unsigned int alarms = 0;   // 2 bits (Darwin: 3)
    unsigned int extra = 0;    // third byte: pressure (bar) or pressure drop (bar)
};

// One breath-hold dive of a series.
struct NemoApnea {
    unsigned int maxdepth = 0; // decimetres
    unsigned int divetime = 0; // seconds
    unsigned int surftime = 0; // seconds before the dive
    std::vector<unsigned int> profile; // depth values (decimetres), empty: none recorded
};

struct NemoDive {
    unsigned int year = 2010, month = 7, day = 4, hour = 10, minute = 15;
    unsigned int mode = 0;       // the mode byte
    unsigned int oxygen = 21;    // nitrox percent
    int temperature = 20;        // minimum, degrees
    unsigned int maxdepth = 0;   // decimetres
    std::vector<NemoSample> samples;
    std::vector<NemoApnea> apneas; // freedive series
    // Extra block: 0 none, 12 (volume, working pressure, begin, end in
    // centibar) or 7 (begin, end in bar).
    unsigned int extra = 0;
    unsigned int volume = 0, workpressure = 0xFFFF, beginpressure = 0, endpressure = 0;
    // Darwin Air: tank volume (decilitres), pressures (bar).
};

// The Nemo-style dive image (2-byte length, samples, header, extra block).
std::vector<uint8_t> encode_nemo(const NemoDive &dive, unsigned int model);
// The depth profiles of a series as the freedive area holds them.
std::vector<uint8_t> encode_sessions(const NemoDive &dive);

// A Nemo-style memory of the given size: model byte, serial number, the
// dives (oldest first) in the profile ring [begin, end) wrapping around its
// end, the newest freedive's profiles at the freedive area's begin.
std::vector<uint8_t> build_nemo_memory(unsigned int model, uint32_t size, uint32_t begin, uint32_t end,
                                       uint32_t freedives, const std::vector<NemoDive> &dives, unsigned int serial);

// The built-in logbooks of a Nemo (model 0, 17 or 18) or Puck family model
// (1, 4, 7, 19), oldest first, and the memory image that holds them.
std::vector<NemoDive> nemo_logbook(unsigned int model);
std::vector<uint8_t> nemo_memory(unsigned int model);
std::vector<uint8_t> puck_memory(unsigned int model);

// The Darwin (model 0) and Darwin Air (model 1): the logbook entry followed
// by its profile, and the memory image of a logbook (oldest first).
std::vector<uint8_t> encode_darwin(const NemoDive &dive, unsigned int model);
std::vector<NemoDive> darwin_logbook(unsigned int model);
std::vector<uint8_t> darwin_memory(unsigned int model, const std::vector<NemoDive> &dives, unsigned int serial);

} // namespace qvsim::mares

#endif
