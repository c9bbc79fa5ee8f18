/*
 * Turns dive descriptions into the byte records the simulated device stores, and supplies a fixed
 * logbook of four dives. encode writes six identity bytes and then appends encode_profile's
 * output. That output starts with a fixed settings record and then walks the profile steps in
 * order, switching between two sample layouts as open- and closed-circuit markers appear.
 * builtin_logbook builds each dive from a gas and mode prefix plus the descent, bottom and ascent
 * shape from profile_shape; some dives add further gas switches with shallower samples of their
 * own.
 */
#include "sim/diverite/diverite_nitekq_dives.h"

#include <stdexcept>

namespace qvsim::nitekq {

namespace {

constexpr size_t SETTINGS_SIZE = 27;

// A descent, a bottom phase and an ascent with a stop, depths in tenths.
void profile_shape(std::vector<Step> &steps, unsigned int bottom, unsigned int samples, unsigned int stop,
                   unsigned int ppo2, bool cc)
{
    // The six descent samples rise linearly to bottom; for a bottom of 184 they are 30, 61, 92,
    // 122, 153 and 184.
    const unsigned int descent = 6;
    for (unsigned int i = 1; i <= descent; ++i)
        steps.push_back(sample(bottom * i / descent, cc ? ppo2 : 0));
    // The bottom samples cycle through bottom, bottom - 4 and bottom - 8, so bottom must be at
    // least 8 or the unsigned depth wraps.
    for (unsigned int i = 0; i < samples; ++i)
        steps.push_back(sample(bottom - (i % 3) * 4, cc ? ppo2 : 0));
    // The five ascent samples end exactly at stop; stop must not exceed bottom.
    for (unsigned int i = 1; i <= 5; ++i)
        steps.push_back(sample(bottom - (bottom - stop) * i / 5, cc ? ppo2 : 0));
}

} // namespace

std::vector<uint8_t> encode_profile(const Dive &dive)
{
    std::vector<uint8_t> out;
    // The 27-byte settings record holds the FF 01 marker, the metric flag 0x04 at byte 16 and the
    // interval at byte 17; every other byte stays zero.
    out.resize(SETTINGS_SIZE, 0);
    out[0] = 0xFF;
    out[1] = 0x01;
    out[16] = dive.metric ? 0x04 : 0x00;
    out[17] = dive.interval;

    bool cc = false; // the samples carry a ppO2 byte
    // cc starts false, so samples before any closed_circuit step carry no ppO2 byte; each marker
    // sets the layout for the samples that follow it.
    for (const Step &step : dive.profile) {
        switch (step.kind) {
        case Step::Kind::open_circuit:
            cc = false;
            out.insert(out.end(), {0xFF, 0x02});
            break;
        case Step::Kind::closed_circuit:
            cc = true;
            out.insert(out.end(), {0xFF, 0x03});
            break;
        case Step::Kind::gas:
            // Oxygen and helium go to offsets 5 and 6 after three zero bytes, each cut to 8 bits.
            out.insert(out.end(), {0xFF, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(step.a),
                                   static_cast<uint8_t>(step.b)});
            break;
        case Step::Kind::sample: {
            // A high byte of FF would read as a record marker, so depths of 0xFF00 and above are
            // refused.
            if (step.a >= 0xFF00)
                throw std::invalid_argument("a NiTek Q depth's high byte cannot be FF");
            out.push_back(static_cast<uint8_t>(step.a >> 8));
            out.push_back(static_cast<uint8_t>(step.a));
            // In open circuit, step.b is not written.
            if (cc)
                out.push_back(static_cast<uint8_t>(step.b));
            break;
        }
        }
    }
    return out;
}

std::vector<uint8_t> encode(const Dive &dive)
{
    // Each field is one byte; the year is stored as year - 2000, so 2015 becomes 15.
    std::vector<uint8_t> out = {static_cast<uint8_t>(dive.year - 2000), static_cast<uint8_t>(dive.month),
                                static_cast<uint8_t>(dive.day),         static_cast<uint8_t>(dive.hour),
                                static_cast<uint8_t>(dive.minute),      static_cast<uint8_t>(dive.second)};
    const std::vector<uint8_t> profile = encode_profile(dive);
    out.insert(out.end(), profile.begin(), profile.end());
    return out;
}

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    Dive air;
    air.year = 2015, air.month = 6, air.day = 14, air.hour = 9, air.minute = 32, air.second = 5;
    air.metric = true;
    air.interval = 10;
    air.profile = {gas(21, 0), open_circuit()};
    // Bottom 18.4 m with 20 bottom samples, then an ascent to 5.0 m.
    profile_shape(air.profile, 184, 20, 50, 0, false);
    dives.push_back(air);

    Dive nitrox;
    nitrox.year = 2015, nitrox.month = 6, nitrox.day = 14, nitrox.hour = 13, nitrox.minute = 10, nitrox.second = 40;
    nitrox.metric = false;
    nitrox.interval = 20;
    nitrox.profile = {gas(32, 0), open_circuit()};
    // In feet: bottom 102.0 ft, an ascent to 20.0 ft, then a switch to 50% oxygen for samples from
    // 20.0 ft down to 5.0 ft.
    profile_shape(nitrox.profile, 1020, 12, 200, 0, false);
    nitrox.profile.push_back(gas(50, 0));
    nitrox.profile.push_back(open_circuit());
    for (int i = 0; i < 6; ++i)
        nitrox.profile.push_back(sample(200 - i * 30));
    dives.push_back(nitrox);

    Dive trimix;
    trimix.year = 2016, trimix.month = 2, trimix.day = 3, trimix.hour = 10, trimix.minute = 0, trimix.second = 0;
    trimix.metric = true;
    trimix.interval = 30;
    trimix.profile = {gas(18, 45), open_circuit()};
    profile_shape(trimix.profile, 612, 10, 210, 0, false);
    trimix.profile.push_back(gas(50, 0));
    trimix.profile.push_back(open_circuit());
    for (int i = 0; i < 4; ++i)
        trimix.profile.push_back(sample(210 - i * 30));
    trimix.profile.push_back(gas(100, 0));
    trimix.profile.push_back(open_circuit());
    for (int i = 0; i < 4; ++i)
        trimix.profile.push_back(sample(60 - i * 15));
    dives.push_back(trimix);

    Dive ccr;
    ccr.year = 2016, ccr.month = 2, ccr.day = 4, ccr.hour = 8, ccr.minute = 45, ccr.second = 30;
    ccr.metric = true;
    ccr.interval = 10;
    ccr.profile = {gas(21, 0), closed_circuit()};
    // After the closed-circuit marker, every sample carries a ppO2 of 130, meaning 1.30 bar.
    profile_shape(ccr.profile, 305, 16, 60, 130, true);
    dives.push_back(ccr);

    return dives;
}

} // namespace qvsim::nitekq
