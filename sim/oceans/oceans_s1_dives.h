// Dives of the Oceans S1, described and written as the device's text logs.
//
// A dive log:
//   divelog v1,<interval>s/sample
//   dive <number>,<mode 0 open circuit / 1 free dive>,<oxygen %>,<start>
//   <depth cm>,<temperature C>,<flags: bit 5 deco stop, bit 6 safety stop>
//   continue <depth cm of the next sample>,<surface pause s>
//   enddive <maximum depth cm>,<dive time s>
//   endlog
// The dive list is the same with only the "dive" and "enddive" lines.
#ifndef QVSIM_OCEANS_S1_DIVES_H
#define QVSIM_OCEANS_S1_DIVES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim::s1 {

// One line of the profile: a sample, or (pause > 0) the surface pause that
// ends with a sample at depth_cm.
struct Entry {
    unsigned int depth_cm = 0;
    int temperature = 20;
    unsigned int flags = 0;
    unsigned int pause = 0; // seconds at the surface; 0 for a sample
};

struct Dive {
    unsigned int number = 1;
    unsigned int mode = 0;  // 0 open circuit, 1 free dive
    unsigned int oxygen = 21;
    int64_t start = 0;      // seconds since 1970-01-01 UTC
    unsigned int interval = 10;
    std::vector<Entry> entries;
};

inline constexpr unsigned int FLAG_DECOSTOP = 1u << 5;
inline constexpr unsigned int FLAG_SAFETYSTOP = 1u << 6;

// The deepest sample in centimetres.
unsigned int max_depth(const Dive &dive);
// The samples' intervals plus the surface pauses, seconds.
unsigned int dive_time(const Dive &dive);

// The dive's log.
std::string encode_log(const Dive &dive);
// The list of the dives in the given order.
std::string encode_list(const std::vector<Dive> &dives);

// Three dives, oldest first: an air dive with a safety stop, a nitrox dive
// with a decompression stop and a surface pause, a free-dive session in
// water below zero at one sample a second.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::s1

#endif
