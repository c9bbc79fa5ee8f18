/*
 * Parses one Shearwater dive image in either of two layouts. The block layout (Predator images,
 * and Petrel images that begin FF FF) has a 128-byte header block, fixed-size samples and one or
 * two footer blocks. The record layout of other Petrel images uses 32-byte records tagged by a
 * type byte. The first call to get_datetime, get_field or samples_foreach runs the cache scan,
 * which finds the opening, closing and final records, builds the mix table and transmitter slots
 * from the samples, and reads calibration, dive mode and units; field() then maps each header
 * field to its offset in either layout. samples_foreach walks the same records again with the same
 * skip and mix-change rules, so its gas-mix indexes and tank numbers agree with what the cache
 * kept.
 */
#include "backends/shearwater/shearwater_predator_parser.h"

#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Marks a record offset that was not found.
constexpr size_t NONE = SIZE_MAX;

constexpr size_t BLOCK = 128;         // header, footer and identity blocks
// Record size of the record layout; freedive records are read as four 8-byte groups within it.
constexpr size_t RECORD = 32;         // records of the record layout
constexpr size_t SAMPLE_PREDATOR = 16; // sample records of the Predator family
constexpr size_t SAMPLE_PETREL = 32;   // sample records of the Petrel family

// Opening types 0x10 to 0x19 and closing types 0x20 to 0x29 index the opening and closing arrays.
constexpr unsigned int NRECORDS = 10; // opening and closing records 0 to 9
constexpr unsigned int NMIXES = 10;   // mixes of the header
// Ten header mixes plus room for mixes first met in samples; note_mix fails beyond 20.
constexpr unsigned int MAXMIXES = 20;
// Slots 0 and 1 take the sample transmitters (4 and 5 in AI mode 4). Slots 2 and 3 take the first
// extended-record words, and slots 4 and 5 the later ones.
constexpr unsigned int NSLOTS = 6; // transmitter slots

constexpr unsigned int MODEL_PREDATOR = 2;
constexpr unsigned int MODEL_TERIC = 8;

// Record types.
constexpr unsigned char TYPE_SAMPLE = 0x01;
constexpr unsigned char TYPE_FREEDIVE = 0x02;
constexpr unsigned char TYPE_SAMPLE_OC = 0x03;
constexpr unsigned char TYPE_OPENING = 0x10; // to 0x19
constexpr unsigned char TYPE_CLOSING = 0x20; // to 0x29
constexpr unsigned char TYPE_INFO = 0x30;
constexpr unsigned char TYPE_EXTENDED = 0xE1;
constexpr unsigned char TYPE_FINAL = 0xFF;

// Sample status bits.
constexpr unsigned int STATUS_PPO2_EXTERNAL = 0x02;
constexpr unsigned int STATUS_SETPOINT_HIGH = 0x04;
constexpr unsigned int STATUS_SCR = 0x08;
constexpr unsigned int STATUS_OC = 0x10;

// Device dive modes.
constexpr unsigned int MODE_CCR = 0;
constexpr unsigned int MODE_OC = 1;
constexpr unsigned int MODE_SCR = 4;
constexpr unsigned int MODE_CCR_BO = 5;
constexpr unsigned int MODE_FREEDIVE = 7;

constexpr unsigned int AI_SIDEMOUNT_CCR = 4; // AI mode feeding slots 4 and 5

constexpr unsigned int EVENT_BOOKMARK = 0x26;

constexpr double FEET = 0.3048;
// Bar per psi. Raw pressures count 2 psi each, so raw 1500 is 3000 psi, about 206.8 bar.
constexpr double PSI = 6894.757293168361 / 100000.0; // bar per psi
constexpr double GRAVITY = 9.80665;

// The sample interval when the record layout gives none: 10 s.
constexpr unsigned int DEFAULT_INTERVAL = 10000; // ms

// Oxygen and helium are in percent; a mix is identified by the triple of oxygen, helium and
// diluent. enabled comes from the opening-4 bitmask (always true in the block layout) and used
// from the samples; the cache keeps a non-empty mix that has either.
struct gasmix_t {
    unsigned int oxygen = 0;
    unsigned int helium = 0;
    bool diluent = false;
    bool enabled = false;
    bool used = false;
};

// A transmitter slot. begin is the first value fed and end the latest, in raw counts of 2 psi. A
// name starting with D or O gives the usage in rebreather dives.
struct tank_t {
    bool active = false;
    unsigned int begin = 0; // raw pressure
    unsigned int end = 0;
    char name[2] = {0, 0};
    qv_usage_t usage = QV_USAGE_NONE;
};

// Everything from cached on is filled by the cache scan and read by the getters.
struct shearwater_predator_parser_t : qv_parser_t {
    // Given at creation, then replaced by byte 13 of the final record or block when there is one.
    unsigned int model = 0;
    bool petrel = false;
    // 16 for the Predator and 32 for the Petrel, set by create; this is also the step of the
    // record layout's walk.
    size_t samplesize = SAMPLE_PREDATOR;

    bool cached = false;
    bool pnf = false; // record layout
    // In the record layout, opening record 4 sets this, so records scanned before it see 0; in the
    // block layout it comes from header byte 127.
    unsigned int logversion = 0;
    // Both are 0 in the record layout; the block layout skips the header block and one or two
    // footer blocks.
    size_t headersize = 0;
    size_t footersize = 0;
    // Byte offsets in data. In the block layout, openings 0 to 4 are 0 (the header block) and
    // closings 0 to 4 are the first footer block.
    std::array<size_t, NRECORDS> opening{};
    std::array<size_t, NRECORDS> closing{};
    size_t final = NONE;
    // The number of dive samples the scan counted; samples_foreach uses it to find the last
    // sample.
    unsigned int nsamples = 0;

    // The mix table of the scan, then the mixes kept for the user.
    unsigned int nmixes = 0;
    std::array<gasmix_t, MAXMIXES> mixes{};
    unsigned int nkept = 0;
    std::array<gasmix_t, MAXMIXES> kept{};

    std::array<tank_t, NSLOTS> slots{};
    unsigned int ntanks = 0;
    // tanks maps a tank number to its slot and tankidx maps back. For example, active slots 0 and
    // 4 give tanks {0, 4}, tankidx[0] 0 and tankidx[4] 1.
    std::array<unsigned int, NSLOTS> tanks{}; // tank number -> slot
    std::array<int, NSLOTS> tankidx{};        // slot -> tank number, -1 without data

    // AI mode comes from opening record 4; hpccr marks slots 4 and 5 as the rebreather's
    // high-pressure diluent and oxygen.
    unsigned int aimode = 0;
    bool hpccr = false;
    // Bit i is set for each oxygen sensor with a usable calibration; calibration[i] multiplies
    // that sensor's raw byte.
    unsigned int calibrated = 0;
    std::array<double, 3> calibration{};

    unsigned int divemode = MODE_OC;
    // A non-zero units means feet and Fahrenheit. atmospheric is in millibar; density is in kg/m3,
    // where 1000 means fresh water.
    unsigned int units = 0;
    unsigned int atmospheric = 1013;
    unsigned int density = 1025;
};

qv_status_t shearwater_predator_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t shearwater_predator_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                                 void *value);
qv_status_t shearwater_predator_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                       void *userdata);

// The two tables differ only in the family; create picks one by the petrel flag.
constexpr qv_parser_vtable_t shearwater_predator_parser_vtable = {
    sizeof(shearwater_predator_parser_t),
    QV_FAMILY_SHEARWATER_PREDATOR,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    shearwater_predator_parser_get_datetime,
    shearwater_predator_parser_get_field,
    shearwater_predator_parser_samples_foreach,
    nullptr, // destroy
};

constexpr qv_parser_vtable_t shearwater_petrel_parser_vtable = {
    sizeof(shearwater_predator_parser_t),
    QV_FAMILY_SHEARWATER_PETREL,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    shearwater_predator_parser_get_datetime,
    shearwater_predator_parser_get_field,
    shearwater_predator_parser_samples_foreach,
    nullptr, // destroy
};

shearwater_predator_parser_t *shearwater(qv_parser_t *abstract)
{
    return static_cast<shearwater_predator_parser_t *>(abstract);
}

// Where a header field lies: in the record layout an offset in an opening
// or closing record, in the block layout one in the header (or footer)
// block; the record's offset is 0 (or the footer's) in the block layout.
size_t field(const shearwater_predator_parser_t *parser, size_t record, size_t in_record, size_t in_block)
{
    return record + (parser->pnf ? in_record : in_block);
}

// A transmitter pressure word carries data below 0xFFF0 with a non-zero
// 12-bit value.
bool valid_pressure(unsigned int word)
{
    // For example, 0x1234 is valid with value 0x234 (564, so 1128 psi); 0x1000 and any word from
    // 0xFFF0 up carry nothing.
    return word < 0xFFF0 && (word & 0x0FFF) != 0;
}

double depth_of(const shearwater_predator_parser_t *parser, double value)
{
    // Callers divide by 10 where the raw value is in tenths.
    return parser->units ? value * FEET : value;
}

double temperature_of(const shearwater_predator_parser_t *parser, double value)
{
    // For example, 50 degrees Fahrenheit gives 10.
    return parser->units ? (value - 32.0) * 5.0 / 9.0 : value;
}

void feed_slot(shearwater_predator_parser_t *parser, unsigned int slot, unsigned int value)
{
    // The first value becomes begin, and activation makes the slot a tank.
    tank_t &tank = parser->slots[slot];
    if (!tank.active) {
        tank.active = true;
        tank.begin = value;
    }
    tank.end = value;
}

// Looks up (or adds) the mix of a sample.
qv_status_t note_mix(shearwater_predator_parser_t *parser, unsigned int o2, unsigned int he, bool ccr)
{
    // A linear lookup by oxygen, helium and diluent. A known mix is marked used; a new one is
    // appended as used but not enabled.
    for (unsigned int i = 0; i < parser->nmixes; ++i) {
        gasmix_t &mix = parser->mixes[i];
        if (mix.oxygen == o2 && mix.helium == he && mix.diluent == ccr) {
            mix.used = true;
            return QV_STATUS_SUCCESS;
        }
    }
    // At twenty mixes the scan fails with NOMEMORY, so no sample refers to a mix missing from the
    // table.
    if (parser->nmixes >= MAXMIXES) {
        QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
        return QV_STATUS_NOMEMORY;
    }
    gasmix_t &mix = parser->mixes[parser->nmixes++];
    mix.oxygen = o2;
    mix.helium = he;
    mix.diluent = ccr;
    mix.enabled = false;
    mix.used = true;
    return QV_STATUS_SUCCESS;
}

// What a dive sample at offset is: the type (0x01 in the block layout) and
// where its fields start.
struct sample_t {
    unsigned char type;
    const unsigned char *p; // field +0
    bool ccr;
    unsigned int status;
};

sample_t sample_at(const shearwater_predator_parser_t *parser, size_t offset)
{
    const unsigned char *data = parser->data;
    sample_t s;
    // Block-layout samples carry no type byte, so they count as type 0x01.
    s.type = parser->pnf ? data[offset] : TYPE_SAMPLE;
    s.p = data + offset + (parser->pnf ? 1 : 0);
    s.status = s.p[11];
    s.ccr = s.type == TYPE_SAMPLE && !(s.status & STATUS_OC);
    return s;
}

bool is_dive_sample(const shearwater_predator_parser_t *parser, size_t offset)
{
    // In the block layout, every non-zero record between the header and the footer is a sample.
    if (!parser->pnf)
        return true;
    const unsigned char type = parser->data[offset];
    return type == TYPE_SAMPLE || type == TYPE_SAMPLE_OC;
}

// The transmitter fields of dive samples need the Petrel family's larger
// records.
bool has_transmitters(const shearwater_predator_parser_t *parser)
{
    // Requires logs after version 6 with 32-byte samples. The fields reach byte 28 of p, beyond a
    // 16-byte Predator sample.
    return parser->logversion > 6 && parser->samplesize >= SAMPLE_PETREL;
}

// Slots of the two sample transmitters.
unsigned int first_slot(const shearwater_predator_parser_t *parser)
{
    // AI mode 4 sends the two sample transmitters to slots 4 and 5.
    return parser->aimode == AI_SIDEMOUNT_CCR ? 4 : 0;
}

// Takes what opening record n gives the scan; offsets in r count from the record's type byte.
void read_opening(shearwater_predator_parser_t *parser, unsigned int n, const unsigned char *r)
{
    switch (n) {
    case 0:
        // Oxygen of the ten header mixes is at bytes 20 to 29, with mixes 5 to 9 being diluents.
        // Only mixes 0 and 1 have their helium here, at bytes 30 and 31.
        for (unsigned int i = 0; i < NMIXES; ++i) {
            parser->mixes[i].oxygen = r[20 + i];
            parser->mixes[i].diluent = i >= 5;
        }
        parser->mixes[0].helium = r[30];
        parser->mixes[1].helium = r[31];
        // nmixes is raised to ten but never lowered.
        if (parser->nmixes < NMIXES)
            parser->nmixes = NMIXES;
        break;
    case 1:
        for (unsigned int i = 2; i < NMIXES; ++i)
            parser->mixes[i].helium = r[1 + i - 2];
        if (parser->nmixes < NMIXES)
            parser->nmixes = NMIXES;
        break;
    case 4: {
        // The version read here governs the records scanned after this one.
        parser->logversion = r[16];
        if (parser->logversion > 6) {
            parser->aimode = r[28];
            // Logs of versions 7 to 13 in AI mode 4 mark slots 4 and 5 as diluent and oxygen; from
            // version 14 on, the extended records do this.
            if (parser->logversion <= 13 && parser->aimode == AI_SIDEMOUNT_CCR) {
                parser->slots[4].usage = QV_USAGE_DILUENT;
                parser->slots[5].usage = QV_USAGE_OXYGEN;
                parser->hpccr = true;
            }
        }
        // Bit i of bytes 17 and 18 (big-endian) enables mix i.
        const unsigned int enabled = qv_array_uint16_be(r + 17);
        for (unsigned int i = 0; i < NMIXES; ++i)
            parser->mixes[i].enabled = (enabled >> i) & 1;
        const unsigned int sidemount = r[29] & 0x0F;
        // A sidemount mask with at least two of its low four bits set marks those slots. For
        // example, 0x03 marks slots 0 and 1, and 0x01 marks none.
        if (qv_popcount(sidemount) >= 2) {
            for (unsigned int i = 0; i < 4; ++i) {
                if (sidemount & (1u << i))
                    parser->slots[i].usage = QV_USAGE_SIDEMOUNT;
            }
        }
        break;
    }
    case 6:
        if (parser->logversion > 12) {
            // From version 13 on, this record holds the two-letter names of slots 0 and 1, and
            // opening 7 those of slots 2 and 3.
            std::memcpy(parser->slots[0].name, r + 20, 2);
            std::memcpy(parser->slots[1].name, r + 23, 2);
        }
        break;
    case 7:
        if (parser->logversion > 12) {
            std::memcpy(parser->slots[2].name, r + 2, 2);
            std::memcpy(parser->slots[3].name, r + 12, 2);
        }
        break;
    default:
        break;
    }
}

qv_status_t shearwater_predator_parser_cache(shearwater_predator_parser_t *parser)
{
    // cached is set only at the very end, so a scan that failed runs again on the next call.
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Two bytes are needed to tell the layouts apart.
    if (size < 2) {
        QV_ERROR(parser->context, "Invalid data length.");
        return QV_STATUS_DATAFORMAT;
    }

    // Start from the defaults: a failed scan is run again from scratch.
    parser->opening.fill(NONE);
    parser->closing.fill(NONE);
    parser->final = NONE;
    parser->nsamples = 0;
    parser->nmixes = 0;
    parser->mixes = {};
    parser->nkept = 0;
    parser->slots = {};
    parser->ntanks = 0;
    parser->tankidx.fill(-1);
    parser->aimode = 0;
    parser->hpccr = false;
    parser->calibrated = 0;
    parser->calibration = {};
    parser->divemode = MODE_OC;
    parser->units = 0;
    parser->atmospheric = 1013;
    parser->density = 1025;
    parser->logversion = 0;

    size_t length = size;
    // A Petrel image that does not begin FF FF uses the record layout; Predator images always use
    // blocks.
    if (parser->petrel && !(data[0] == 0xFF && data[1] == 0xFF)) {
        parser->pnf = true;
        parser->headersize = 0;
        parser->footersize = 0;
    } else {
        parser->pnf = false;
        if (size < 2 * BLOCK) {
            QV_ERROR(parser->context, "Invalid data length.");
            return QV_STATUS_DATAFORMAT;
        }
        // Petrel images always have a final block; a Predator image has one only when its last
        // block begins FF FD. For example, a 640-byte Predator image ending that way gets
        // footersize 256, final 512 and length 384, so the closing block starts at 384.
        const bool final = parser->petrel || qv_array_uint16_be(data + size - BLOCK) == 0xFFFD;
        if (final) {
            if (size < 3 * BLOCK) {
                QV_ERROR(parser->context, "Invalid data length.");
                return QV_STATUS_DATAFORMAT;
            }
            parser->footersize = 2 * BLOCK;
            parser->final = size - BLOCK;
        } else {
            parser->footersize = BLOCK;
        }
        length = size - parser->footersize;
        // Openings 0 to 4 point at the header block and closings 0 to 4 at the footer block, so
        // field() finds block-layout offsets from them.
        for (unsigned int i = 0; i < 5; ++i) {
            parser->opening[i] = 0;
            parser->closing[i] = length;
        }
        parser->headersize = BLOCK;
        parser->logversion = data[127];
        parser->nmixes = NMIXES;
        // Header bytes 20 to 29 hold oxygen and bytes 30 to 39 helium; all ten mixes count as
        // enabled.
        for (unsigned int i = 0; i < NMIXES; ++i) {
            parser->mixes[i].oxygen = data[20 + i];
            parser->mixes[i].helium = data[30 + i];
            parser->mixes[i].diluent = i >= 5;
            parser->mixes[i].enabled = true;
        }
    }

    const size_t samplesize = parser->samplesize;
    int o2_previous = -1, he_previous = -1, ccr_previous = -1;
    // The same walk as samples_foreach: all-zero records are skipped, and a trailing partial
    // record is not read.
    for (size_t offset = parser->headersize; offset + samplesize <= length; offset += samplesize) {
        const unsigned char *r = data + offset;
        if (qv_array_isequal(r, samplesize, 0x00))
            continue;

        if (is_dive_sample(parser, offset)) {
            const sample_t s = sample_at(parser, offset);
            ++parser->nsamples;
            // Any CCR sample makes the dive CCR, or SCR when the status bit is set; logs after
            // version 7 overwrite this below.
            if (s.ccr)
                parser->divemode = (s.status & STATUS_SCR) ? MODE_SCR : MODE_CCR;

            const int o2 = s.p[7], he = s.p[8], ccr = s.ccr ? 1 : 0;
            // A mix is noted only when it differs from the previous sample's and is not all zero;
            // samples_foreach uses the same test to report gas changes.
            if ((o2 != o2_previous || he != he_previous || ccr != ccr_previous) && (o2 != 0 || he != 0)) {
                qv_status_t status = note_mix(parser, o2, he, s.ccr);
                if (status != QV_STATUS_SUCCESS)
                    return status;
            }
            o2_previous = o2;
            he_previous = he;
            ccr_previous = ccr;

            if (has_transmitters(parser)) {
                const unsigned int slot = first_slot(parser);
                // The first transmitter word is at fields 27 and 28, the second at 19 and 20;
                // open-circuit samples (type 0x03) carry only the first.
                const unsigned int first = qv_array_uint16_be(s.p + 27);
                if (valid_pressure(first))
                    feed_slot(parser, slot, first & 0x0FFF);
                if (s.type != TYPE_SAMPLE_OC) {
                    const unsigned int second = qv_array_uint16_be(s.p + 19);
                    if (valid_pressure(second))
                        feed_slot(parser, slot + 1, second & 0x0FFF);
                }
            }
            continue;
        }

        // Only the record layout reaches this point.
        const unsigned char type = r[0];
        if (type == TYPE_FREEDIVE) {
            parser->divemode = MODE_FREEDIVE;
        } else if (type >= TYPE_OPENING && type < TYPE_OPENING + NRECORDS) {
            parser->opening[type - TYPE_OPENING] = offset;
            read_opening(parser, type - TYPE_OPENING, r);
        } else if (type >= TYPE_CLOSING && type < TYPE_CLOSING + NRECORDS) {
            parser->closing[type - TYPE_CLOSING] = offset;
        } else if (type == TYPE_FINAL) {
            parser->final = offset;
        } else if (type == TYPE_EXTENDED && parser->logversion > 12) {
            for (unsigned int i = 0; i < 2; ++i) {
                const unsigned int word = qv_array_uint16_be(r + 1 + 2 * i);
                if (valid_pressure(word))
                    feed_slot(parser, 2 + i, word & 0x0FFF);
            }
            if (parser->logversion >= 14) {
                for (unsigned int i = 0; i < 2; ++i) {
                    const unsigned int word = qv_array_uint16_be(r + 5 + 2 * i);
                    if (word != 0) {
                        feed_slot(parser, 4 + i, word);
                        parser->slots[4 + i].usage = i == 0 ? QV_USAGE_DILUENT : QV_USAGE_OXYGEN;
                        parser->hpccr = true;
                    }
                }
            }
        }
    }

    // Openings and closings 0 to 4 are required, because the getters read them without checks.
    for (unsigned int i = 0; i < 5; ++i) {
        if (parser->opening[i] == NONE || parser->closing[i] == NONE) {
            QV_ERROR(parser->context, "Opening or closing record %u not found.", i);
            return QV_STATUS_DATAFORMAT;
        }
    }

    // Oxygen sensor calibration.
    const size_t opening3 = parser->opening[3];
    // The low three bits select the calibrated sensors.
    const unsigned int mask = data[field(parser, opening3, 6, 86)] & 0x07;
    bool all_default = mask != 0;
    for (unsigned int i = 0; i < 3; ++i) {
        if (!(mask & (1u << i)))
            continue;
        const unsigned int value = qv_array_uint16_be(data + field(parser, opening3, 7 + 2 * i, 87 + 2 * i));
        // For example, a value of 2100 gives 0.021. On a Predator it is multiplied by 2.2, giving
        // 0.0462; this test sees the model given at creation, since the final block is read later.
        parser->calibration[i] = value / 100000.0;
        if (parser->model == MODEL_PREDATOR)
            parser->calibration[i] *= 2.2;
        if (value != 2100)
            all_default = false;
    }
    parser->calibrated = mask;
    // When every selected sensor holds 2100, the calibration is treated as unset and all sensors
    // are dropped; a mask of 0 never counts as default.
    if (all_default) {
        QV_WARNING(parser->context, "Disabled all O2 sensors due to a default calibration value.");
        parser->calibrated = 0;
    }

    // From version 8 on, the stored mode replaces the one inferred from the samples.
    if (parser->logversion > 7)
        parser->divemode = data[field(parser, parser->opening[4], 1, 112)];

    if (parser->final != NONE) {
        const unsigned char *f = data + parser->final;
        // Replaces the model given at creation; get_datetime's Teric test uses this value.
        parser->model = f[13];
        QV_DEBUG(parser->context, "Device: model=%u, serial=%u, firmware=%u", parser->model,
                 qv_array_uint32_be(f + 2), qv_bcd2dec(f[10]));
    }

    // The mixes the user sees.
    parser->nkept = 0;
    // Freedives keep no mixes; diluents are kept only in CCR, SCR and CCR bailout modes.
    if (parser->divemode != MODE_FREEDIVE) {
        const bool rebreather = parser->divemode == MODE_CCR || parser->divemode == MODE_SCR ||
                                parser->divemode == MODE_CCR_BO;
        for (unsigned int i = 0; i < parser->nmixes; ++i) {
            const gasmix_t &mix = parser->mixes[i];
            if ((mix.oxygen != 0 || mix.helium != 0) && (mix.enabled || mix.used) && (!mix.diluent || rebreather))
                parser->kept[parser->nkept++] = mix;
        }
    }

    parser->ntanks = 0;
    // Active slots are numbered in slot order.
    for (unsigned int slot = 0; slot < NSLOTS; ++slot) {
        if (parser->slots[slot].active) {
            parser->tankidx[slot] = static_cast<int>(parser->ntanks);
            parser->tanks[parser->ntanks++] = slot;
        }
    }

    // Read last; the scan itself uses none of these three.
    parser->units = data[field(parser, parser->opening[0], 8, 8)];
    parser->atmospheric = qv_array_uint16_be(data + field(parser, parser->opening[1], 16, 47));
    parser->density = qv_array_uint16_be(data + field(parser, opening3, 3, 83));

    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_predator_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    shearwater_predator_parser_t *parser = shearwater(abstract);
    qv_status_t status = shearwater_predator_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    // Seconds at bytes 12 to 15 of opening 0, the same offset in both layouts, converted as UTC.
    const unsigned int ticks = qv_array_uint32_be(data + parser->opening[0] + 12);
    if (qv_datetime_gmtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;

    const size_t opening5 = parser->opening[5];
    // Opening 5 exists only in the record layout. For example, an offset of -300 with flag 1 gives
    // -18000 + 3600 = -14400 s.
    if (parser->model == MODEL_TERIC && parser->logversion > 8 && opening5 != NONE) {
        // The offset is in minutes and the daylight saving flag adds an
        // hour. A corrupt record can hold any 32-bit offset: anything
        // beyond a day from UTC is no time zone at all.
        const int64_t offset = static_cast<int32_t>(qv_array_uint32_be(data + opening5 + 26));
        const int64_t dst = data[opening5 + 30];
        if (offset >= -24 * 60 && offset <= 24 * 60)
            datetime->timezone = static_cast<int>(offset * 60 + dst * 3600);
        else
            datetime->timezone = QV_TIMEZONE_NONE;
    } else {
        datetime->timezone = QV_TIMEZONE_NONE;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_predator_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                                 void *value)
{
    shearwater_predator_parser_t *parser = shearwater(abstract);
    qv_status_t status = shearwater_predator_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const size_t closing0 = parser->closing[0];

    switch (type) {
    case QV_FIELD_DIVETIME:
    case QV_FIELD_MAXDEPTH:
    case QV_FIELD_GASMIX_COUNT:
    case QV_FIELD_GASMIX:
    case QV_FIELD_SALINITY:
    case QV_FIELD_ATMOSPHERIC:
    case QV_FIELD_TANK_COUNT:
    case QV_FIELD_TANK:
    case QV_FIELD_DIVEMODE:
    case QV_FIELD_DECOMODEL:
        break;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
    // A null value only asks whether the field is supported.
    if (value == nullptr)
        return QV_STATUS_SUCCESS;

    switch (type) {
    // The record layout stores 24-bit seconds; the block layout stores 16-bit minutes, so 45 gives
    // 2700 s.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->pnf ? qv_array_uint24_be(data + closing0 + 6)
                                                          : qv_array_uint16_be(data + closing0 + 6) * 60;
        return QV_STATUS_SUCCESS;
    // The record layout stores tenths. For example, 400 in feet gives 400 * 0.3048 / 10 = 12.192
    // m.
    case QV_FIELD_MAXDEPTH: {
        double depth = depth_of(parser, qv_array_uint16_be(data + closing0 + 4));
        if (parser->pnf)
            depth /= 10.0;
        *static_cast<double *>(value) = depth;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->nkept;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->nkept)
            return QV_STATUS_INVALIDARGS;
        const gasmix_t &mix = parser->kept[index];
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = mix.oxygen / 100.0;
        gasmix->helium = mix.helium / 100.0;
        // Nitrogen is the remainder.
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = mix.diluent ? QV_USAGE_DILUENT : QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        // Only a density of exactly 1000 counts as fresh water.
        salinity->type = parser->density == 1000 ? QV_WATER_FRESH : QV_WATER_SALT;
        salinity->density = parser->density;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = parser->atmospheric / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= parser->ntanks)
            return QV_STATUS_INVALIDARGS;
        const tank_t &slot = parser->slots[parser->tanks[index]];
        auto *tank = static_cast<qv_tank_t *>(value);
        // Gas mix, volume and working pressure are unknown; pressures are raw counts of 2 psi.
        tank->gasmix = QV_GASMIX_UNKNOWN;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        tank->beginpressure = slot.begin * 2 * PSI;
        tank->endpressure = slot.end * 2 * PSI;
        const bool rebreather = parser->divemode == MODE_CCR || parser->divemode == MODE_SCR ||
                                parser->divemode == MODE_CCR_BO;
        // In a rebreather dive without high-pressure slots, the first letter of the name gives the
        // usage. Otherwise the usage set by the scan (sidemount, diluent, oxygen) applies, or
        // none.
        if (rebreather && !parser->hpccr) {
            tank->usage = slot.name[0] == 'D'   ? QV_USAGE_DILUENT
                          : slot.name[0] == 'O' ? QV_USAGE_OXYGEN
                                                : QV_USAGE_NONE;
        } else {
            tank->usage = slot.usage;
        }
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE: {
        qv_divemode_t mode;
        // Device modes 0 to 7 and 12 map to the library's modes; any other value is DATAFORMAT.
        switch (parser->divemode) {
        case 0:
        case 5:
            mode = QV_DIVEMODE_CCR;
            break;
        case 1:
        case 6:
        case 12:
            mode = QV_DIVEMODE_OC;
            break;
        case 2:
        case 3:
            mode = QV_DIVEMODE_GAUGE;
            break;
        case 4:
            mode = QV_DIVEMODE_SCR;
            break;
        case 7:
            mode = QV_DIVEMODE_FREEDIVE;
            break;
        default:
            return QV_STATUS_DATAFORMAT;
        }
        *static_cast<qv_divemode_t *>(value) = mode;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DECOMODEL: {
        const size_t opening0 = parser->opening[0];
        const size_t opening2 = parser->opening[2];
        auto *model = static_cast<qv_decomodel_t *>(value);
        std::memset(model, 0, sizeof(*model));
        // Byte 18 of opening 2 (header byte 67 in the block layout) selects the model.
        switch (data[field(parser, opening2, 18, 67)]) {
        case 0:
            model->type = QV_DECOMODEL_BUHLMANN;
            model->conservatism = 0;
            // Gradient factors at bytes 4 and 5 of opening 0, the same offset in both layouts.
            model->params.gf.low = data[opening0 + 4];
            model->params.gf.high = data[opening0 + 5];
            return QV_STATUS_SUCCESS;
        case 1:
        case 2:
            model->type = QV_DECOMODEL_VPM;
            model->conservatism = data[field(parser, opening2, 19, 68)];
            return QV_STATUS_SUCCESS;
        case 3:
            model->type = QV_DECOMODEL_DCIEM;
            model->conservatism = 0;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Reports a position record (opening or closing 9) when it holds one.
void report_location(const shearwater_predator_parser_t *parser, size_t record, qv_sample_callback_t callback,
                     void *userdata)
{
    // Positions are read only from version 17 on, and only when byte 16 is 2 or 3.
    if (record == NONE || parser->logversion <= 16)
        return;
    const unsigned char *r = parser->data + record;
    if (r[16] != 2 && r[16] != 3)
        return;
    qv_sample_value_t sample = {};
    // Signed values in units of 1e-5 degrees: 4512345 is 45.12345.
    sample.location.latitude = static_cast<int32_t>(qv_array_uint32_be(r + 21)) / 100000.0;
    sample.location.longitude = static_cast<int32_t>(qv_array_uint32_be(r + 25)) / 100000.0;
    sample.location.altitude = 0.0;
    callback(QV_SAMPLE_LOCATION, &sample, userdata);
}

void report_pressure(const shearwater_predator_parser_t *parser, unsigned int slot, double bar,
                     qv_sample_callback_t callback, void *userdata)
{
    // Slots the scan never fed have no tank number and are not reported.
    if (parser->tankidx[slot] < 0)
        return;
    qv_sample_value_t sample = {};
    sample.pressure.tank = static_cast<unsigned int>(parser->tankidx[slot]);
    sample.pressure.value = bar;
    callback(QV_SAMPLE_PRESSURE, &sample, userdata);
}

qv_status_t shearwater_predator_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                       void *userdata)
{
    shearwater_predator_parser_t *parser = shearwater(abstract);
    qv_status_t status = shearwater_predator_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    // Footer blocks are left out; in the record layout, the whole image is walked.
    const size_t length = parser->size - parser->footersize;
    const size_t samplesize = parser->samplesize;

    unsigned int interval = DEFAULT_INTERVAL;
    // From version 9 on, the record layout stores the interval in milliseconds at bytes 23 and 24
    // of opening 5.
    if (parser->pnf && parser->logversion > 8 && parser->opening[5] != NONE)
        interval = qv_array_uint16_be(data + parser->opening[5] + 23);

    // A density of 0 falls back to sea water, so the freedive depth never divides by zero.
    const double density = parser->density != 0 ? parser->density : 1025.0;

    // 64 bits keep the sum of intervals from wrapping before the range check in advance.
    uint64_t time = 0; // milliseconds
    unsigned int nsample = 0;

    // Moves the time line on by one interval; false (logged) when the time
    // would no longer fit in a sample time.
    auto advance = [&]() {
        time += interval;
        if (time > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return false;
        }
        return true;
    };

    int o2_previous = -1, he_previous = -1, ccr_previous = -1;
    for (size_t offset = parser->headersize; offset + samplesize <= length; offset += samplesize) {
        const unsigned char *r = data + offset;
        if (qv_array_isequal(r, samplesize, 0x00))
            continue;

        qv_sample_value_t sample = {};
        if (is_dive_sample(parser, offset)) {
            const sample_t s = sample_at(parser, offset);
            const unsigned char *p = s.p;

            if (!advance())
                return QV_STATUS_DATAFORMAT;
            sample.time = static_cast<uint32_t>(time);
            callback(QV_SAMPLE_TIME, &sample, userdata);

            sample = {};
            // Depth is stored in tenths of a metre or foot.
            sample.depth = depth_of(parser, qv_array_uint16_be(p)) / 10.0;
            callback(QV_SAMPLE_DEPTH, &sample, userdata);

            // Negative raw bytes are raised by 102 and capped at 0. For example, -110 gives -8 and
            // -90 gives 0.
            int temperature = static_cast<signed char>(p[13]);
            if (temperature < 0) {
                temperature += 102;
                if (temperature > 0)
                    temperature = 0;
            }
            sample = {};
            sample.temperature = temperature_of(parser, temperature);
            callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

            if (!s.ccr) {
                if (parser->petrel) {
                    sample = {};
                    sample.cns = p[22] / 100.0;
                    callback(QV_SAMPLE_CNS, &sample, userdata);
                }
            } else {
                // With external PPO2 monitoring no ppo2 is reported. Otherwise byte 6 is the
                // combined value, and bytes 12, 14 and 15 are the calibrated sensors; for example,
                // 45 * 0.021 = 0.945 bar.
                if (!(s.status & STATUS_PPO2_EXTERNAL)) {
                    sample = {};
                    sample.ppo2.sensor = QV_SENSOR_NONE;
                    sample.ppo2.value = p[6] / 100.0;
                    callback(QV_SAMPLE_PPO2, &sample, userdata);

                    static constexpr unsigned int sensor_offsets[3] = {12, 14, 15};
                    for (unsigned int i = 0; i < 3; ++i) {
                        if (!(parser->calibrated & (1u << i)))
                            continue;
                        sample = {};
                        sample.ppo2.sensor = i;
                        sample.ppo2.value = p[sensor_offsets[i]] * parser->calibration[i];
                        callback(QV_SAMPLE_PPO2, &sample, userdata);
                    }
                }

                sample = {};
                if (parser->petrel) {
                    sample.setpoint = p[18] / 100.0;
                    callback(QV_SAMPLE_SETPOINT, &sample, userdata);
                    sample = {};
                    sample.cns = p[22] / 100.0;
                    callback(QV_SAMPLE_CNS, &sample, userdata);
                } else {
                    // A Predator sample holds no setpoint: the status bit chooses between bytes 17
                    // and 18 of the header block, at the start of the image.
                    sample.setpoint = data[(s.status & STATUS_SETPOINT_HIGH) ? 18 : 17] / 100.0;
                    callback(QV_SAMPLE_SETPOINT, &sample, userdata);
                }
            }

            const int o2 = p[7], he = p[8], ccr = s.ccr ? 1 : 0;
            // This is the scan's change test, so the mix is in the table. It fails only when the
            // cache left the mix out of kept, for example a diluent in an open-circuit dive.
            if ((o2 != o2_previous || he != he_previous || ccr != ccr_previous) && (o2 != 0 || he != 0)) {
                unsigned int idx = 0;
                while (idx < parser->nkept && !(parser->kept[idx].oxygen == static_cast<unsigned int>(o2) &&
                                                 parser->kept[idx].helium == static_cast<unsigned int>(he) &&
                                                 parser->kept[idx].diluent == s.ccr))
                    ++idx;
                if (idx >= parser->nkept) {
                    QV_ERROR(parser->context, "Invalid gas mix.");
                    return QV_STATUS_DATAFORMAT;
                }
                sample = {};
                sample.gasmix = idx;
                callback(QV_SAMPLE_GASMIX, &sample, userdata);
            }
            o2_previous = o2;
            he_previous = he;
            ccr_previous = ccr;

            const unsigned int stop = qv_array_uint16_be(p + 2);
            sample = {};
            // A stop depth of 0 means no-decompression time; the stop depth is in whole units, not
            // tenths.
            if (stop == 0) {
                sample.deco.type = QV_DECO_NDL;
                sample.deco.depth = 0.0;
            } else {
                sample.deco.type = QV_DECO_DECOSTOP;
                sample.deco.depth = depth_of(parser, stop);
            }
            // Stop time and time to surface are stored in minutes.
            sample.deco.time = p[9] * 60u;
            sample.deco.tts = qv_array_uint16_be(p + 4) * 60u;
            callback(QV_SAMPLE_DECO, &sample, userdata);

            if (has_transmitters(parser)) {
                const unsigned int slot = first_slot(parser);
                const unsigned int first = qv_array_uint16_be(p + 27);
                if (valid_pressure(first))
                    report_pressure(parser, slot, (first & 0x0FFF) * 2 * PSI, callback, userdata);
                if (s.type != TYPE_SAMPLE_OC) {
                    const unsigned int second = qv_array_uint16_be(p + 19);
                    if (valid_pressure(second))
                        report_pressure(parser, slot + 1, (second & 0x0FFF) * 2 * PSI, callback, userdata);
                }
                // Values from 0xF0 up are not reported.
                if (p[21] < 0xF0) {
                    sample = {};
                    sample.rbt = p[21];
                    callback(QV_SAMPLE_RBT, &sample, userdata);
                }
            }

            // The opening position goes with the first sample and the closing one with the last; a
            // dive of one sample gets both.
            if (nsample == 0)
                report_location(parser, parser->opening[9], callback, userdata);
            if (nsample + 1 == parser->nsamples)
                report_location(parser, parser->closing[9], callback, userdata);
            ++nsample;
            continue;
        }

        const unsigned char type = r[0];
        if (type == TYPE_FREEDIVE) {
            // Four 8-byte groups per record, ending at the first all-zero group; each group
            // advances the time.
            for (size_t group = 0; group + 8 <= RECORD; group += 8) {
                const unsigned char *g = r + group;
                if (qv_array_isequal(g, 8, 0x00))
                    break;
                if (!advance())
                    return QV_STATUS_DATAFORMAT;
                sample = {};
                sample.time = static_cast<uint32_t>(time);
                callback(QV_SAMPLE_TIME, &sample, userdata);

                const int pressure = static_cast<int>(qv_array_uint16_be(g + 1));
                sample = {};
                // Absolute pressure minus surface pressure, in millibar, times 100 gives pascals;
                // dividing by density times g gives metres. For example, 2013 with 1013 at 1025
                // kg/m3 is about 9.95 m.
                sample.depth = (pressure - static_cast<int>(parser->atmospheric)) * 100.0 / (density * GRAVITY);
                callback(QV_SAMPLE_DEPTH, &sample, userdata);

                sample = {};
                // Signed tenths of a degree.
                sample.temperature = static_cast<int16_t>(qv_array_uint16_be(g + 3)) / 10.0;
                callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);
            }
        } else if (type == TYPE_EXTENDED && parser->logversion > 12) {
            // These are the scan's slots and version tests, so every slot reported here has a tank
            // number.
            for (unsigned int i = 0; i < 2; ++i) {
                const unsigned int word = qv_array_uint16_be(r + 1 + 2 * i);
                if (valid_pressure(word))
                    report_pressure(parser, 2 + i, (word & 0x0FFF) * 2 * PSI, callback, userdata);
            }
            if (parser->logversion > 13) {
                for (unsigned int i = 0; i < 2; ++i) {
                    const unsigned int word = qv_array_uint16_be(r + 5 + 2 * i);
                    if (word != 0)
                        report_pressure(parser, 4 + i, word * 2 * PSI, callback, userdata);
                }
            }
        } else if (type == TYPE_INFO) {
            if (r[1] == EVENT_BOOKMARK) {
                // A bearing of all ones means none; the bookmark itself is always reported, with
                // bytes 12 to 15 as its value.
                const unsigned int bearing = qv_array_uint32_be(r + 8);
                if (bearing != 0xFFFFFFFF) {
                    sample = {};
                    sample.bearing = bearing;
                    callback(QV_SAMPLE_BEARING, &sample, userdata);
                }
                sample = {};
                sample.event.type = QV_SAMPLE_EVENT_BOOKMARK;
                sample.event.time = 0;
                sample.event.flags = 0;
                sample.event.value = qv_array_uint32_be(r + 12);
                callback(QV_SAMPLE_EVENT, &sample, userdata);
            }
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t shearwater_common_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model, bool petrel)
{
    // Once out is checked, *out stays null on every failure.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    const qv_parser_vtable_t *vtable = petrel ? &shearwater_petrel_parser_vtable : &shearwater_predator_parser_vtable;
    // The struct's defaults give 0 for record offsets, so NONE and -1 are set here; the cache
    // resets them again.
    shearwater_predator_parser_t *parser = qv_parser_allocate<shearwater_predator_parser_t>(context, vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    parser->petrel = petrel;
    // The model is kept only until the cache reads the final block.
    parser->samplesize = petrel ? SAMPLE_PETREL : SAMPLE_PREDATOR;
    parser->opening.fill(NONE);
    parser->closing.fill(NONE);
    parser->tankidx.fill(-1);

    *out = parser;
    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_predator_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                              size_t size, unsigned int model)
{
    return shearwater_common_parser_create(out, context, data, size, model, false);
}

qv_status_t shearwater_petrel_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model)
{
    return shearwater_common_parser_create(out, context, data, size, model, true);
}
