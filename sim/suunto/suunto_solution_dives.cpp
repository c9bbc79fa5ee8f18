#include "sim/suunto/suunto_solution_dives.h"

namespace qvsim::solution {

std::vector<uint8_t> encode(const Dive &dive)
{
    std::vector<uint8_t> record = {0x00, 0x00, 0x00};
    const std::vector<uint8_t> profile = vyper::encode_profile(dive.profile);
    record.insert(record.end(), profile.begin(), profile.end());
    record.push_back(vyper::END_MARKER);
    record.push_back(dive.surface_minutes);
    return record;
}

namespace {

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const auto &part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // A wall dive to 120 ft (36.6 m) with a deco stop at 10 ft.
    dives.push_back({join({{depth(60), depth(60)},
                           hold(2),
                           {depth(-30), depth(-40), event(EVENT_CEILING), depth(-20), event(EVENT_DECOSTOP),
                            depth(-20)},
                           hold(2),
                           {depth(-10)}}),
                     2});

    // A reef dive to 66 ft (20.1 m), too fast on the way up.
    dives.push_back({join({{depth(40), depth(26)},
                           hold(3),
                           {depth(-20), depth(-20), event(EVENT_ASCENT), depth(-16)},
                           hold(1),
                           {depth(-10)}}),
                     3});

    // A shallow dive to 30 ft (9.1 m).
    dives.push_back({join({{depth(20), depth(10)}, hold(4), {depth(-15), depth(-10), depth(-5)}}), 1});

    return dives;
}

} // namespace qvsim::solution
