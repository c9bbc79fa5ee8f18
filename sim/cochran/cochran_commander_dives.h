// Dives of the simulated Cochran Commander family in the devices' own
// formats: logbook entries with their header fields, profiles in the three
// dialects (Commander TM, Commander I and II, EMC), and the memory image
// (configuration area, logbook ring indexed by dive number, profile ring)
// that holds them.
#ifndef QVSIM_COCHRAN_COMMANDER_DIVES_H
#define QVSIM_COCHRAN_COMMANDER_DIVES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim::cochran {

// Where a model keeps its data (absolute addresses; config offsets index
// the configuration area, entry offsets a logbook entry).
struct Layout {
    unsigned int model;
    bool word_pair; // pointers as two big-endian words, low word first
    unsigned int highspeed;
    unsigned int config_size;
    unsigned int cf_dive_count;
    unsigned int cf_eop;
    unsigned int cf_serial;
    unsigned int logbook_begin;
    unsigned int entry_size;
    unsigned int entries;
    unsigned int profile_begin;
    unsigned int profile_end;
};

// The layout of model 0 (Commander TM) to 5 (EMC-20H); throws
// std::invalid_argument for another number.
const Layout &layout(unsigned int model);

// The 67-byte identification record of a model (it begins with "(C").
std::vector<uint8_t> identification(unsigned int model);

// A dive as the diver sees it. The profile is given already encoded in the
// model's dialect (see encode_profile); the header fields are set from the
// other members.
struct Dive {
    // Local start time.
    unsigned int year = 2016, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    unsigned int divetime = 0;       // minutes
    double maxdepth = 0.0;           // feet
    double avgdepth = 0.0;           // feet
    unsigned int start_temp = 70;    // degrees Fahrenheit
    unsigned int min_temp = 0xFF;    // raw byte (0xFF: not recorded)
    unsigned int max_temp = 0xFF;    // raw byte
    double start_depth = 0.0;        // feet
    unsigned int water = 2;          // low bits: 0 fresh, else salt
    unsigned int altitude = 0;       // 250-foot steps
    unsigned int interval = 20;      // seconds, Commander TM only
    double oxygen[2] = {21.0, 21.0}; // percent
    double helium[2] = {0.0, 0.0};   // percent, EMC only
    std::vector<uint8_t> profile;
    bool unclosed = false; // the device did not close the dive (end pointer 0xFFFFFFFF)
};

// One point of a dive plan: the state after one sample interval.
struct Point {
    double depth = 0.0;       // feet
    double temperature = 0.0; // degrees Fahrenheit
    std::vector<uint8_t> events; // event bytes (code and data) written before this sample
    unsigned int ndl = 0;     // EMC: minutes of the no-decompression (or stop) time shown
};

// Encodes a plan in a model's dialect: the TM's start bytes and single-byte
// depth and temperature changes; the Commander's and EMC's 2- and 3-byte
// samples of one second. Large changes are spread over several samples.
std::vector<uint8_t> encode_profile(unsigned int model, double start_depth, double start_temp,
                                    const std::vector<Point> &plan);

// Seconds between the Unix epoch and the device's epoch (the Commander TM
// and I store seconds since then).
inline constexpr int64_t DEVICE_EPOCH = 694242000;

// The logbook entry of dive number (counted from 0) with its profile
// between the absolute addresses begin and end; dive_begin is the address
// the entry names as the dive's first byte.
std::vector<uint8_t> encode_entry(unsigned int model, const Dive &dive, unsigned int number, unsigned int begin,
                                  unsigned int end);

// A memory image and configuration area for a model.
struct Image {
    std::vector<uint8_t> config; // 512 or 1024 bytes
    std::vector<uint8_t> memory; // from address 0 to the profile ring's end
};

// Places the dives (oldest first) in a fresh image: the first stored dive
// has number first_number (so the dive count is first_number + the number
// of dives), profiles run through the ring from the absolute address start
// (wrapping at its end), each followed by gap bytes of surface data (none
// on the TM, whose profiles reach the next dive).
Image build_image(unsigned int model, const std::vector<Dive> &dives, uint32_t serial, unsigned int start,
                  unsigned int gap = 0, unsigned int first_number = 0);

// A few realistic dives in the model's format, oldest first.
std::vector<Dive> builtin_logbook(unsigned int model);

// Where the built-in logbook starts in the ring: the oldest profiles lie
// at the end of the ring, the newest wraps around to its start.
unsigned int builtin_start(unsigned int model);

} // namespace qvsim::cochran

#endif
