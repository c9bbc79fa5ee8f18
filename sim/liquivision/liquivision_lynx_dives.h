// Dives of the Liquivision family (Xen, Xeo, Lynx, Kaon), described and
// encoded in the device's own formats, and the 2 MiB memory image with the
// logbook and profile rings that holds them.
//
// Logbook entry (S = 80 bytes on the Xen, 96 on the others; little-endian):
//   0 CRC-32 (see liquivision_lynx_entry_crc), 4 dive time (s), 8 sample
//   count, 12 event count, 16 profile start address, 26 atmospheric
//   pressure (mbar), 28 maximum and 30 average depth (cm), 34 minimum and
//   36 maximum temperature (0.1 degree, signed), 38 water (0 fresh, 1 and 2
//   salt), 39 sample interval index, 44 second, 46 minute, 48 hour, 52 day
//   - 1, 56 month - 1, 58 year (2 bytes each); 96-byte entries: 92 dive
//   mode, 93 decompression model.
// Profile: samples (depth in cm with bit 15 clear, temperature; 18 bytes
// on the firmware versions with long samples) and events (0x8000 | type, a
// 32-bit value, the payload).
#ifndef QVSIM_LIQUIVISION_LYNX_DIVES_H
#define QVSIM_LIQUIVISION_LYNX_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::lynx {

inline constexpr unsigned int EVENT_DECO = 5;
inline constexpr unsigned int EVENT_GAS = 7;
inline constexpr unsigned int EVENT_SETPOINT = 8;
inline constexpr unsigned int EVENT_TANK = 15;
inline constexpr unsigned int EVENT_DETAIL = 16;

// One profile record: a sample, or an event with its payload bytes.
struct Item {
    bool event = false;
    unsigned int depth_cm = 0;   // sample
    int temperature_dc = 0;      // sample
    unsigned int type = 0;       // event
    std::vector<uint8_t> payload; // event, padded to the type's length
};

Item sample(unsigned int depth_cm, int temperature_dc);
Item deco(unsigned int stop_cm);
Item gas(unsigned int oxygen, unsigned int helium);
Item setpoint(unsigned int tenths);
Item tank(unsigned int id, unsigned int pressure_cbar);
Item event(unsigned int type);

struct Dive {
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    unsigned int interval_index = 2;
    unsigned int water = 1;
    unsigned int atmospheric = 1013;
    unsigned int divemode = 0;
    unsigned int decomodel = 0;
    std::vector<Item> items;
};

// A dive as the device stores it: the logbook entry (CRC and profile
// start still 0) and the profile bytes.
struct Record {
    std::vector<uint8_t> entry;
    std::vector<uint8_t> profile;
};

// The length of an event type's record on a firmware version.
unsigned int event_length(unsigned int type, uint32_t version);
bool long_samples(uint32_t version);

Record encode(const Dive &dive, unsigned int model, uint32_t version);

// The dive as a download delivers it: the version code in place of the
// CRC, the rest of the entry, then the profile.
std::vector<uint8_t> delivered(const Record &record, uint32_t version);

// The memory image: the records' entries in the logbook ring from index
// first_index on (wrapping past the last page), their profiles in the
// profile ring from profile_start on (wrapping at its end), each entry's
// profile start and CRC filled in, the ring pointers in the system page.
// std::invalid_argument when they do not fit.
std::vector<uint8_t> build_image(unsigned int model, uint32_t version, const std::vector<Record> &records,
                                 unsigned int first_index, unsigned int profile_start);

// The device's version code used by the built-in logbooks.
inline constexpr uint32_t DEFAULT_VERSION = 0x47488403;

// Four dives, oldest first: a reef dive on air, a nitrox dive with a
// switch to oxygen and two tanks, a trimix dive with deco stops and a
// setpoint, a shallow dive in fresh water.
std::vector<Dive> builtin_logbook();

// Where the built-in logbook lies: the logbook starts two entries before
// the end of the logbook ring and the profiles 400 bytes before the end
// of the profile ring, so that both rings wrap.
unsigned int builtin_first_index(unsigned int model);
inline constexpr unsigned int BUILTIN_PROFILE_START = 0x1F4000 - 400;

} // namespace qvsim::lynx

#endif
