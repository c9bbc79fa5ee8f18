// Dive logs of the Suunto EON Steel family in the device's self-describing
// format, as they lie in its file system (the download puts the 4-byte
// start time in front):
//
//   "SBEM", 4 unused bytes, then blocks: a descriptor (0x00, length byte
//   or 0xFF and a LE32 length, LE16 type id, text lines "<PTH>path",
//   "<FRM>format", "<MOD>modifier" separated by newlines and ended by a
//   zero byte) followed by data records (type byte or 0xFF and a LE16
//   type, length byte or 0xFF and a LE32 length, the data).
//
// SbemWriter writes any such file; encode_dive writes a dive described in
// device units with a fixed set of descriptors: the header (dive mode,
// algorithm, conservatism, surface pressure, maximum depth, gases with
// their tanks), one group record per sample (time, depth, temperature,
// no-decompression time, ceiling, time to surface), cylinder pressures,
// gas switches, notify, warning and alarm events, bookmarks, and a
// descriptor that the decoder does not know.
#ifndef QVSIM_SUUNTO_EONSTEEL_DIVES_H
#define QVSIM_SUUNTO_EONSTEEL_DIVES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim::eonsteel {

// Writes a log file block by block.
class SbemWriter {
public:
    SbemWriter(); // "SBEM" and the 4 unused bytes

    // A descriptor block for type id with the given lines (empty ones are
    // left out). With long_length the length is written in its 32-bit form.
    void describe(unsigned int id, const std::string &path, const std::string &format,
                  const std::string &mod = {}, bool long_length = false);
    // A descriptor block with the raw text (for malformed descriptors).
    void describe_raw(unsigned int id, const std::string &text);
    // One data record; type ids from 255 and lengths from 255 (or with
    // long_length) take their long forms.
    void record(unsigned int id, const std::vector<uint8_t> &data, bool long_length = false);

    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

// The enumerations the encoder declares.
inline constexpr const char *GAS_STATES = "enum:0=None,1=Primary,2=Diluent,3=Oxygen";
inline constexpr const char *NOTIFY_TYPES = "enum:0=NoFly Time,7=Safety Stop,10=Deep Stop,11=Dive Time";
inline constexpr const char *WARNING_TYPES = "enum:2=Mandatory Safety Stop,7=Max.Depth,13=PO2 High";
inline constexpr const char *ALARM_TYPES = "enum:0=Mandatory Safety Stop Broken,1=Ascent Speed,5=PO2 High";

struct Gas {
    unsigned int oxygen = 21; // percent
    unsigned int helium = 0;  // percent
    unsigned int state = 1;   // index into GAS_STATES
    float tank_size = 12.0f;  // litres
    float fill_pressure = 200.0f; // bar
};

struct Event {
    enum class Kind { notify, warning, alarm };
    Kind kind = Kind::notify;
    unsigned int type = 7; // index into the kind's enumeration
    bool active = true;
};

struct Sample {
    unsigned int interval_ms = 10000; // time since the previous sample
    unsigned int depth_cm = 0;        // 0xFFFF: none
    int temperature_dc = 200;         // tenths of a degree
    int ndl = -1;                     // minutes, -1 in deco
    unsigned int ceiling_cm = 0;
    unsigned int tts = 0;             // time to surface
    std::optional<unsigned int> pressure_cbar; // of cylinder `cylinder`
    unsigned int cylinder = 1;
    std::optional<unsigned int> gas_switch; // gas number, from 1
    std::vector<Event> events;
    std::optional<unsigned int> bookmark;
};

struct Dive {
    uint32_t start = 0;             // seconds since 1970, UTC
    std::string mode = "Air";       // "Air", "Nitrox", "CCR", ...
    std::string algorithm = "Suunto Fused RGBM";
    int conservatism = 0;
    uint32_t surface_pressure = 101300; // 1/100000 bar
    float maxdepth = 0.0f;          // the header's own maximum (metres)
    std::vector<Gas> gases;
    std::vector<Sample> samples;
};

// The log file of a dive (without the start time in front).
std::vector<uint8_t> encode_dive(const Dive &dive);

// The file name of a dive: its start time in upper-case hexadecimal and
// ".LOG".
std::string file_name(uint32_t start);

// The built-in logbook of qvsim, oldest first: an air dive with tank
// pressure, a nitrox dive with a switch to a deco gas and events, and a
// closed-circuit dive with diluent and oxygen and a decompression ceiling.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::eonsteel

#endif
