// Dives of the simulated Mares Icon HD family, encoded the way the devices
// store them: the memory format of the Icon HD class (a length word, the
// samples, a header at the end) laid into the flash ring, and the header
// and profile objects of the Genius class.
#ifndef QVSIM_MARES_ICONHD_DIVES_H
#define QVSIM_MARES_ICONHD_DIVES_H

#include "sim/mares/mares_iconhd.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvsim::mares {

struct Sample {
    unsigned int depth = 0;       // decimetres
    int temperature = 0;          // tenths of a degree
    unsigned int gasmix = 0;      // index
    unsigned int pressure = 0;    // centibar (tank records, AIRS)
    unsigned int ndl = 0;         // minutes (Genius)
    bool deco = false;            // Genius: a stop is required
    unsigned int stopdepth = 0;   // metres (Genius, deco)
    unsigned int alarms = 0;      // Genius alarm bits
    unsigned int bookmark = 0;    // Genius bookmark number
};

// One breath-hold dive of a freedive series (Smart, Smart Air).
struct Apnea {
    unsigned int maxdepth = 0; // decimetres
    unsigned int divetime = 0; // seconds
    unsigned int surftime = 0; // seconds before the dive
};

struct Tank {
    unsigned int volume = 0;       // litres or cubic feet
    unsigned int workpressure = 0; // bar or psi
    unsigned int beginpressure = 0; // centibar
    unsigned int endpressure = 0;
};

struct Dive {
    unsigned int year = 2024, month = 6, day = 1, hour = 10, minute = 0;
    unsigned int mode = 0;         // Icon HD class: 0 air, 1 gauge, 2 nitrox, 3 freedive; Genius: settings mode
    unsigned int interval = 3;     // Icon HD class: interval code {1, 5, 10, 20} s
    bool metric = true;            // tank units
    bool fresh = false;            // water
    unsigned int maxdepth = 0;     // decimetres
    unsigned int avgdepth = 0;
    unsigned int atmospheric = 1013; // millibar
    int tmin = 0, tmax = 0;        // tenths of a degree
    std::vector<unsigned int> oxygen; // nitrox or Genius mixes, percent
    std::vector<Tank> tanks;
    std::vector<Sample> samples;
    std::vector<Apnea> apneas;     // freedive mode
    unsigned int surftime = 3;     // Genius: minutes in the settings
};

// The Icon HD class dive image of a model (16, 20, 21, 35, 36, ...).
std::vector<uint8_t> encode_memory(const Dive &dive, unsigned int model);
// The Genius class header object and profile object.
std::vector<uint8_t> encode_header(const Dive &dive);
std::vector<uint8_t> encode_profile(const Dive &dive);
// One checksummed profile record with its body (record size − 10 bytes).
std::vector<uint8_t> record(uint32_t tag, const std::vector<uint8_t> &body);

// The flash memory of a memory model: the dive images (oldest first) laid
// into the ring so that the second oldest one crosses the ring's end, the
// serial number at 12 and the end-of-profile pointer at 0x2001 and 0x3001.
std::vector<uint8_t> build_memory(unsigned int model, const std::vector<std::vector<uint8_t>> &dives,
                                  uint32_t serial, uint32_t flash = 0);
// The flash memory size of a memory model (flash: the Quad's answer).
uint32_t memory_size(unsigned int model, uint32_t flash = 0);
// True for the models read through the object dictionary.
bool is_genius(unsigned int number);

// The built-in logbooks (oldest first): three Icon HD dives, and three
// Genius dives.
std::vector<Dive> iconhd_logbook();
std::vector<Dive> genius_logbook();

// A device of the identity serving the built-in logbook: the Icon HD class
// with its flash image, the Genius class with its objects (newest dive at
// 0x3000).
std::unique_ptr<MaresIconHD> make_device(const MaresIconHD::Identity &identity);
void load_objects(MaresIconHD &device, const std::vector<Dive> &dives, uint32_t serial, unsigned int model);

// The identities the simulator knows by model number (descriptor numbers of
// the family), else std::invalid_argument.
MaresIconHD::Identity identity_of(unsigned int model);

} // namespace qvsim::mares

#endif
