/*
 * Decodes one Deep Six Excursion dive record in one of two layouts, chosen by the version byte.
 * Version 0 is a fixed header followed by typed 6- or 8-byte records. Any other version is a
 * header whose length is in byte 2, then sample and event descriptors, then records laid out by
 * those descriptors. The vtable routes date, field and sample requests to three operations, and
 * each checks the record size itself, since creation does not. Every depth comes from an absolute
 * pressure in millibar through depth_of, using the header's surface pressure and a water density
 * that is fixed for version 0 and read from the header for version 1. Version 1 gas mixes exist
 * only in the sample stream, so a field request first walks the samples once without a callback,
 * and keeps that walk's status and mixes in the parser.
 */
#include "backends/deepsix/deepsix_excursion_parser.h"

#include "backends/deepsix/deepsix_excursion.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Version 1 needs at least one byte past the minimum header. get_datetime tests against this
// value; get_field makes the same demand by refusing a size equal to the minimum once size is
// known to be at least the minimum.
constexpr unsigned int HEADER_SIZE_V1_MIN = DEEPSIX_EXCURSION_HEADER_MIN + 1;
// Standard gravity in m/s², the divisor that turns a pressure difference into a water column in
// depth_of.
constexpr double GRAVITY = 9.80665;
// Water density in kg/m³ assumed for every version 0 record, which stores none; get_field
// therefore reports version 0 as salt water.
constexpr unsigned int DENSITY_V0 = 1024;

// Offsets shared by both formats: byte 2 holds the version 1 header length, byte 3 the version (0
// selects the old format, anything else the new), byte 4 the dive mode code.
constexpr size_t OFFSET_LENGTH = 2;
constexpr size_t OFFSET_VERSION = 3;
constexpr size_t OFFSET_DIVEMODE = 4;
// Six bytes from here: year counted from 2000, month, day, hour, minute, second.
constexpr size_t OFFSET_DATETIME = 12;
// One byte: signed quarter hours in version 1, hours plus 12 in version 0.
constexpr size_t OFFSET_ZONE = 18;

// Header offsets that differ between the two formats.
struct layout_t {
    size_t divetime;
    size_t maxdepth;
    size_t temperature_minimum;
    size_t firmware;
};
// divetime addresses a 32-bit little-endian count, maxdepth a 16-bit absolute pressure in
// millibar, and temperature_minimum a 16-bit value in tenths of a degree; in version 0, firmware
// is where the firmware text begins.
constexpr layout_t LAYOUT_V0 = {20, 28, 32, 48};
constexpr layout_t LAYOUT_V1 = {19, 29, 31, 35};

// Version 0 only.
constexpr size_t V0_OFFSET_INTERVAL = 24;
// 16-bit surface pressure in millibar, subtracted from every depth pressure of the record.
constexpr size_t V0_OFFSET_ATMOSPHERIC = 56;
constexpr size_t V0_OFFSET_FIRMWARE_MINOR = 52; // two characters after "D01-"
// The oldest firmware, whose records carry the temperature in its own way.
constexpr char V0_OLDEST_FIRMWARE[] = "D01-4C";
// Firmware from "5A" on records the time zone as hours + 12.
constexpr unsigned int V0_ZONE_FIRMWARE = ('5' << 8) | 'A';

// Version 1 only.
constexpr size_t V1_OFFSET_INTERVAL = 5;
// One byte d giving a density of 1000 + 10 × d kg/m³: d = 3 gives 1030 and salt water, d = 0 gives
// 1000 and fresh water.
constexpr size_t V1_OFFSET_DENSITY = 7;
constexpr size_t V1_OFFSET_AVGDEPTH = 33;
// 16-bit value in tenths of a degree, the same scale as the minimum temperature.
constexpr size_t V1_OFFSET_TEMPERATURE_SURFACE = 43;
constexpr size_t V1_OFFSET_ATMOSPHERIC = 45;
// Single bytes, reported as Buhlmann gradient factors.
constexpr size_t V1_OFFSET_GF_LOW = 127;
constexpr size_t V1_OFFSET_GF_HIGH = 128;

// Caps both descriptor counts and sizes the arrays that hold them; a count above the cap is
// rejected, not truncated. MAX_GASMIXES bounds the distinct mixes one walk may collect.
constexpr unsigned int MAX_DESCRIPTORS = 7;
constexpr unsigned int MAX_GASMIXES = 20;

// Sample descriptor types.
constexpr unsigned int SAMPLE_TEMPERATURE = 0;
// Each sample type fixes its payload size, checked when the descriptor is read: deco takes 7
// bytes, temperature and CNS take 2.
constexpr unsigned int SAMPLE_DECO = 1;
constexpr unsigned int SAMPLE_CNS = 2;

// Event descriptor types.
constexpr unsigned int EVENT_GASCHANGE = 7;
// These event numbers are also the bit positions in each record's 16-bit event mask; their payload
// sizes are 3 for a gas change, 1 for alarms, 2 or 4 for a setpoint and 6 for a time mark.
constexpr unsigned int EVENT_ALARMS = 8;
constexpr unsigned int EVENT_SETPOINT = 9;
constexpr unsigned int EVENT_TIMEMARK = 10;

// The alarm bits 0 to 5 in order; bit 5 is delivered as nothing.
constexpr qv_sample_event_t ALARMS[] = {QV_SAMPLE_EVENT_ASCENT, QV_SAMPLE_EVENT_CEILING, QV_SAMPLE_EVENT_PO2,
                                        QV_SAMPLE_EVENT_MAXDEPTH, QV_SAMPLE_EVENT_DIVETIME};
// Alarm bits below this index into ALARMS; bits above it only produce a warning.
constexpr unsigned int ALARM_SILENT = 5;

// Milliseconds of a sample time must fit the sample's 32 bits.
constexpr uint64_t MAX_TIME_SECONDS = UINT32_MAX / 1000;

// A version 1 gas mix as a gas change event carries it, as a tag byte and oxygen and helium
// percentages. Two mixes count as the same only if all three bytes match.
struct gasmix_t {
    unsigned char tag;
    unsigned char oxygen;
    unsigned char helium;
};

// The base part holds the record's data and size; the members added here cache what the version 1
// sample walk learns.
struct deepsix_excursion_parser_t : qv_parser_t {
    // Set only when a version 1 walk ends without error, whether get_field or samples_foreach
    // started it; ngasmixes and gasmixes then hold that walk's mixes.
    bool cached = false;
    // The outcome of the walk the fields ran (the record does not change,
    // so a failed walk fails every field the same way without a new walk).
    bool walked = false;
    qv_status_t walk_status = QV_STATUS_SUCCESS;
    unsigned int ngasmixes = 0;
    std::array<gasmix_t, MAX_GASMIXES> gasmixes{};
};

// One version 1 sample descriptor, read as three bytes: the type, the payload size in bytes, and a
// divisor. The payload is present only in records whose counter is a multiple of the divisor, and
// a divisor of 0 means never.
struct sample_descriptor_t {
    unsigned int type;
    unsigned int size;
    unsigned int divisor;
};

// One version 1 event descriptor, read as two bytes: the type and the payload size.
struct event_descriptor_t {
    unsigned int type;
    unsigned int size;
};

qv_status_t deepsix_excursion_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t deepsix_excursion_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value);
qv_status_t deepsix_excursion_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata);

// No clock, atmospheric or density overrides and no destroy step; only the three read operations
// are filled in.
constexpr qv_parser_vtable_t deepsix_excursion_parser_vtable = {
    sizeof(deepsix_excursion_parser_t),
    QV_FAMILY_DEEPSIX_EXCURSION,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    deepsix_excursion_parser_get_datetime,
    deepsix_excursion_parser_get_field,
    deepsix_excursion_parser_samples_foreach,
    nullptr, // destroy
};

// Depth in metres of an absolute pressure, all in millibar.
double depth_of(double pressure, double atmospheric, double density)
{
    // Example: 2013 mbar at a surface of 1013 mbar and density 1024 gives 1000 × 100 / (1024 ×
    // 9.80665) ≈ 9.96 m.
    return (pressure - atmospheric) * 100.0 / (density * GRAVITY);
}

class Emitter {
public:
    // Binds the caller's callback and userdata once, so each emission needs only the type and
    // value.
    Emitter(qv_sample_callback_t callback, void *userdata) : callback_(callback), userdata_(userdata) {}
    void operator()(qv_sample_type_t type, const qv_sample_value_t &value) const
    {
        // A null callback turns every emission into a no-op, which lets get_field walk the samples
        // only to collect gas mixes.
        if (callback_ != nullptr)
            callback_(type, &value, userdata_);
    }

private:
    qv_sample_callback_t callback_;
    void *userdata_;
};

bool emit_time(qv_parser_t *parser, const Emitter &emit, uint64_t seconds)
{
    // Refuses times whose milliseconds would not fit 32 bits, that is, above 4294967 s (UINT32_MAX
    // / 1000); both walkers then stop with a data-format error.
    if (seconds > MAX_TIME_SECONDS) {
        QV_ERROR(parser->context, "Sample time out of range (%llu).", static_cast<unsigned long long>(seconds));
        return false;
    }
    qv_sample_value_t sample{};
    sample.time = static_cast<uint32_t>(seconds * 1000);
    emit(QV_SAMPLE_TIME, sample);
    return true;
}

qv_status_t deepsix_excursion_parser_samples_foreach_v0(deepsix_excursion_parser_t *parser,
                                                        qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Version 0 needs its whole fixed header, and the records start right after it.
    if (size < DEEPSIX_EXCURSION_HEADER_SIZE_V0)
        return QV_STATUS_DATAFORMAT;

    const Emitter emit(callback, userdata);
    // The surface pressure is a 16-bit word, the same the atmospheric field
    // reports: the bytes after it are not part of it.
    const double atmospheric = qv_array_uint16_le(data + V0_OFFSET_ATMOSPHERIC);
    // Seconds added to the clock before each depth record.
    const uint32_t interval = qv_array_uint32_le(data + V0_OFFSET_INTERVAL);
    // Compares only the visible characters of V0_OLDEST_FIRMWARE, not its terminating zero.
    const bool oldest =
        std::memcmp(data + LAYOUT_V0.firmware, V0_OLDEST_FIRMWARE, sizeof(V0_OLDEST_FIRMWARE) - 1) == 0;
    // The oldest firmware writes only types 1 and 2, later firmware up to type 5. Any other type
    // byte ends the walk with an error, because its length is unknown.
    const unsigned int maxtype = oldest ? 2 : 5;

    uint64_t time = 0;
    size_t offset = DEEPSIX_EXCURSION_HEADER_SIZE_V0;
    // At least the type byte and one more byte must remain; a shorter tail ends the walk as
    // success.
    while (offset + 1 < size) {
        const unsigned int type = data[offset];
        if (type < 1 || type > maxtype) {
            QV_ERROR(parser->context, "Unknown sample type (%u).", type);
            return QV_STATUS_DATAFORMAT;
        }
        // Types 1 and 4 take 8 bytes and the others 6; type 2 on the oldest firmware can still
        // grow to 8 once its temperature word is read.
        size_t length = (type == 1 || type == 4) ? 8 : 6;
        // A truncated last record is warned about and dropped, and the samples already emitted
        // stand.
        if (offset + length > size) {
            QV_WARNING(parser->context, "Unexpected end of data.");
            break;
        }

        if (type == 2) {
            // In a type 2 record, the 16-bit depth pressure is at +2 and the 16-bit temperature in
            // tenths of a degree is at +4.
            const unsigned int temperature = qv_array_uint16_le(data + offset + 4);
            bool has_temperature = true;
            if (oldest) {
                // On the oldest firmware the temperature word doubles as a flag. Above 1300 it
                // marks an 8-byte record with no temperature, and below 10 it means no reading. A
                // value such as 235 is emitted as 23.5 degrees.
                if (temperature > 1300) {
                    // A longer record without a temperature.
                    length = 8;
                    has_temperature = false;
                    if (offset + length > size) {
                        QV_WARNING(parser->context, "Unexpected end of data.");
                        break;
                    }
                } else if (temperature < 10) {
                    has_temperature = false;
                }
            }

            // Only depth records advance the clock, each by one interval: with an interval of 10,
            // the third depth record is at 30 s.
            time += interval;
            if (!emit_time(parser, emit, time))
                return QV_STATUS_DATAFORMAT;
            qv_sample_value_t sample{};
            sample.depth = depth_of(qv_array_uint16_le(data + offset + 2), atmospheric, DENSITY_V0);
            emit(QV_SAMPLE_DEPTH, sample);
            if (has_temperature) {
                sample = {};
                sample.temperature = temperature / 10.0;
                emit(QV_SAMPLE_TEMPERATURE, sample);
            }
        } else if (type == 5) {
            qv_sample_value_t sample{};
            // The CNS word is divided by 100, so 45 gives 0.45.
            sample.cns = qv_array_uint16_le(data + offset + 4) / 100.0;
            emit(QV_SAMPLE_CNS, sample);
        }
        // Types 1, 3 and 4 reach here untouched and are skipped whole by their length.
        offset += length;
    }
    return QV_STATUS_SUCCESS;
}

// The shared error for any read that would run past the record.
qv_status_t overflow(qv_parser_t *parser)
{
    QV_ERROR(parser->context, "Buffer overflow detected!");
    return QV_STATUS_DATAFORMAT;
}

qv_status_t deepsix_excursion_parser_samples_foreach_v1(deepsix_excursion_parser_t *parser,
                                                        qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // The header length byte must exist and exceed the minimum header; the descriptors begin right
    // after the header.
    if (size <= DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;
    const size_t hsize = data[OFFSET_LENGTH];
    if (hsize <= DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;

    const Emitter emit(callback, userdata);
    const double atmospheric = qv_array_uint16_le(data + V1_OFFSET_ATMOSPHERIC);
    // For example, a density byte of 2 gives 1020 kg/m³.
    const double density = 1000 + 10 * data[V1_OFFSET_DENSITY];
    // One byte of seconds per sample record.
    const unsigned int interval = data[V1_OFFSET_INTERVAL];

    // The sample descriptors.
    size_t offset = hsize;
    if (offset + 1 > size)
        return overflow(parser);
    // Counts above MAX_DESCRIPTORS are refused, which keeps samples[] in bounds.
    const unsigned int nsamples = data[offset++];
    if (nsamples > MAX_DESCRIPTORS) {
        QV_ERROR(parser->context, "Too many sample descriptors (%u).", nsamples);
        return QV_STATUS_DATAFORMAT;
    }
    std::array<sample_descriptor_t, MAX_DESCRIPTORS> samples{};
    for (unsigned int i = 0; i < nsamples; i++) {
        if (offset + 3 > size)
            return overflow(parser);
        sample_descriptor_t &d = samples[i];
        d = {data[offset], data[offset + 1], data[offset + 2]};
        offset += 3;
        // A zero divisor switches the descriptor off, so its size is not checked here, and the
        // record loop skips it the same way.
        if (d.divisor == 0)
            continue;
        switch (d.type) {
        case SAMPLE_DECO:
            if (d.size != 7) {
                QV_ERROR(parser->context, "Unexpected sample size (%u).", d.size);
                return QV_STATUS_DATAFORMAT;
            }
            break;
        case SAMPLE_TEMPERATURE:
        case SAMPLE_CNS:
            if (d.size != 2) {
                QV_ERROR(parser->context, "Unexpected sample size (%u).", d.size);
                return QV_STATUS_DATAFORMAT;
            }
            break;
        // Unknown types are kept: in each record whose counter they match, their size is consumed
        // and their value ignored.
        default:
            QV_WARNING(parser->context, "Unknown sample descriptor (%u %u %u).", d.type, d.size, d.divisor);
            break;
        }
    }

    // The event descriptors.
    if (offset + 1 > size)
        return overflow(parser);
    const unsigned int nevents = data[offset++];
    if (nevents > MAX_DESCRIPTORS) {
        QV_ERROR(parser->context, "Too many event descriptors (%u).", nevents);
        return QV_STATUS_DATAFORMAT;
    }
    std::array<event_descriptor_t, MAX_DESCRIPTORS> events{};
    for (unsigned int i = 0; i < nevents; i++) {
        if (offset + 2 > size)
            return overflow(parser);
        event_descriptor_t &d = events[i];
        d = {data[offset], data[offset + 1]};
        offset += 2;
        bool valid = true;
        // Known event types must declare their fixed size. An unknown type is accepted with a
        // warning, so its bytes are skipped by size whenever its mask bit is set.
        switch (d.type) {
        case EVENT_GASCHANGE:
            valid = d.size == 3;
            break;
        case EVENT_ALARMS:
            valid = d.size == 1;
            break;
        case EVENT_SETPOINT:
            valid = d.size == 2 || d.size == 4;
            break;
        case EVENT_TIMEMARK:
            valid = d.size == 6;
            break;
        default:
            QV_WARNING(parser->context, "Unknown event descriptor (%u %u).", d.type, d.size);
            break;
        }
        if (!valid) {
            QV_ERROR(parser->context, "Unexpected event size (%u).", d.size);
            return QV_STATUS_DATAFORMAT;
        }
    }

    // Walk state: the mixes seen so far in order of first appearance, the elapsed seconds, and a
    // record counter that decides which sample descriptors carry data.
    unsigned int ngasmixes = 0;
    std::array<gasmix_t, MAX_GASMIXES> gasmixes{};
    uint64_t time = 0;
    unsigned int counter = 0;

    // Each record needs 3 bytes, a 16-bit depth pressure and an event block length; fewer
    // remaining bytes end the walk normally.
    while (offset + 3 <= size) {
        // Time and counter advance before the record is emitted, so the first record is at one
        // interval with counter 1.
        time += interval;
        counter++;
        if (!emit_time(parser, emit, time))
            return QV_STATUS_DATAFORMAT;
        qv_sample_value_t sample{};
        sample.depth = depth_of(qv_array_uint16_le(data + offset), atmospheric, density);
        emit(QV_SAMPLE_DEPTH, sample);

        const size_t elength = data[offset + 2];
        offset += 3;
        // A 1-byte block cannot hold the 2-byte mask, and a block reaching past the record is
        // refused.
        if (elength == 1 || offset + elength > size)
            return overflow(parser);

        if (elength > 0) {
            const unsigned char *block = data + offset;
            // Bit t of the mask says an event of type t follows, and payloads come in descriptor
            // order rather than bit order. For example, mask 0x0180 with descriptors for a gas
            // change and then alarms yields 3 gas bytes, then 1 alarm byte.
            const unsigned int mask = qv_array_uint16_le(block);
            size_t pos = 2;
            for (unsigned int i = 0; i < nevents; i++) {
                const event_descriptor_t &d = events[i];
                // Types of 16 or more have no bit in the 16-bit mask and so never appear.
                if (d.type >= 16 || (mask & (1u << d.type)) == 0)
                    continue;
                // pos counts from the block start, mask included, which is why it is compared with
                // elength.
                if (pos + d.size > elength)
                    return overflow(parser);
                const unsigned char *event = block + pos;
                pos += d.size;
                switch (d.type) {
                case EVENT_GASCHANGE: {
                    const gasmix_t mix = {event[0], event[1], event[2]};
                    // A linear search for an identical mix; the emitted value is the mix's index
                    // in first-seen order, so a mix reported again keeps its number.
                    unsigned int idx = 0;
                    while (idx < ngasmixes && (gasmixes[idx].tag != mix.tag || gasmixes[idx].oxygen != mix.oxygen ||
                                               gasmixes[idx].helium != mix.helium))
                        idx++;
                    if (idx == ngasmixes) {
                        // A 21st distinct mix fails the whole walk, and get_field then fails along
                        // with it.
                        if (ngasmixes >= MAX_GASMIXES) {
                            QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
                            return QV_STATUS_NOMEMORY;
                        }
                        gasmixes[ngasmixes++] = mix;
                    }
                    sample = {};
                    sample.gasmix = idx;
                    emit(QV_SAMPLE_GASMIX, sample);
                    break;
                }
                case EVENT_ALARMS:
                    // Bits 0 to 4 become events, bit 5 produces nothing, and bits 6 and 7 produce
                    // a warning each; 0x03 yields an ascent event and a ceiling event.
                    for (unsigned int k = 0; k < 8; k++) {
                        if ((event[0] & (1u << k)) == 0)
                            continue;
                        if (k < ALARM_SILENT) {
                            sample = {};
                            sample.event.type = ALARMS[k];
                            emit(QV_SAMPLE_EVENT, sample);
                        } else if (k > ALARM_SILENT) {
                            QV_WARNING(parser->context, "Unknown event (%u).", k);
                        }
                    }
                    break;
                case EVENT_SETPOINT:
                    // Only the 2-byte form is decoded, its first byte in tenths, so 13 gives 1.3.
                    // The 4-byte form is consumed and not reported.
                    if (d.size == 2) {
                        sample = {};
                        sample.setpoint = event[0] / 10.0;
                        emit(QV_SAMPLE_SETPOINT, sample);
                    }
                    break;
                case EVENT_TIMEMARK: {
                    // A time mark adds its 16-bit count to the record counter and resets the clock
                    // to its 32-bit timestamp in seconds; a timestamp below the time already
                    // reached fails the walk. This record's time has already been emitted, so the
                    // new time applies from the next record, which adds one interval to it.
                    counter += qv_array_uint16_le(event);
                    const uint32_t timestamp = qv_array_uint32_le(event + 2);
                    if (timestamp < time) {
                        QV_ERROR(parser->context, "Timestamp moved backwards (%u %u).", timestamp,
                                 static_cast<unsigned int>(time));
                        return QV_STATUS_DATAFORMAT;
                    }
                    time = timestamp;
                    break;
                }
                default:
                    QV_WARNING(parser->context, "Unknown event (%u %u).", d.type, d.size);
                    break;
                }
            }
            // Bytes left in the block after all present events are skipped, with a warning.
            if (pos < elength)
                QV_WARNING(parser->context, "Remaining %u bytes skipped.", static_cast<unsigned int>(elength - pos));
            offset += elength;
        }

        // A descriptor contributes bytes to a record only when counter is a multiple of its
        // divisor: divisor 5 gives data at counters 5, 10 and 15. These payloads follow the event
        // block in descriptor order.
        for (unsigned int i = 0; i < nsamples; i++) {
            const sample_descriptor_t &d = samples[i];
            if (d.divisor == 0 || counter % d.divisor != 0)
                continue;
            if (offset + d.size > size)
                return overflow(parser);
            const unsigned char *value = data + offset;
            offset += d.size;
            switch (d.type) {
            case SAMPLE_DECO: {
                // The deco payload is a flag byte and three 16-bit words a, b, c. Flag bit 1
                // selects a deco stop (c is its time, b its pressure, a the time to surface) and
                // bit 2 a safety stop; otherwise a is the no-deco limit.
                const unsigned int flags = value[0];
                const unsigned int a = qv_array_uint16_le(value + 1);
                const unsigned int b = qv_array_uint16_le(value + 3);
                const unsigned int c = qv_array_uint16_le(value + 5);
                sample = {};
                if (flags & 0x02) {
                    sample.deco.type = QV_DECO_DECOSTOP;
                    sample.deco.time = c;
                    sample.deco.depth = depth_of(b, atmospheric, density);
                    sample.deco.tts = a;
                } else if (flags & 0x04) {
                    sample.deco.type = QV_DECO_SAFETYSTOP;
                    sample.deco.time = c;
                    sample.deco.depth = depth_of(b, atmospheric, density);
                } else {
                    sample.deco.type = QV_DECO_NDL;
                    sample.deco.time = a;
                    sample.deco.depth = 0.0;
                }
                emit(QV_SAMPLE_DECO, sample);
                break;
            }
            case SAMPLE_CNS:
                sample = {};
                // The CNS word is divided by 10000, so 2500 gives 0.25.
                sample.cns = qv_array_uint16_le(value) / 10000.0;
                emit(QV_SAMPLE_CNS, sample);
                break;
            case SAMPLE_TEMPERATURE:
                sample = {};
                sample.temperature = qv_array_uint16_le(value) / 10.0;
                emit(QV_SAMPLE_TEMPERATURE, sample);
                break;
            default:
                break;
            }
        }
    }

    // Reached only by a walk with no error; the mixes are copied into the parser and marked
    // cached, so get_field can answer without walking again.
    parser->ngasmixes = ngasmixes;
    parser->gasmixes = gasmixes;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t deepsix_excursion_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    // The date needs only the minimum header; the version's own minimum is then required before
    // any field is read.
    if (size < DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;
    const bool v0 = data[OFFSET_VERSION] == 0;
    if (size < (v0 ? DEEPSIX_EXCURSION_HEADER_SIZE_V0 : HEADER_SIZE_V1_MIN))
        return QV_STATUS_DATAFORMAT;

    const unsigned char *p = data + OFFSET_DATETIME;
    // The year is stored as an offset from 2000; no field is range-checked.
    datetime->year = p[0] + 2000;
    datetime->month = p[1];
    datetime->day = p[2];
    datetime->hour = p[3];
    datetime->minute = p[4];
    datetime->second = p[5];
    // Version 1 stores signed quarter hours. Version 0 stores hours plus 12 only on firmware whose
    // two minor characters, read as a big-endian word, exceed V0_ZONE_FIRMWARE (such as "5B");
    // older firmware has no zone.
    if (!v0) {
        // For example, byte 0xF8 is -8 quarter hours, giving -7200 s.
        datetime->timezone = static_cast<signed char>(data[OFFSET_ZONE]) * 900;
    } else if (qv_array_uint16_be(data + V0_OFFSET_FIRMWARE_MINOR) > V0_ZONE_FIRMWARE) {
        // For example, byte 14 gives +7200 s and byte 12 gives UTC.
        datetime->timezone = (static_cast<int>(data[OFFSET_ZONE]) - 12) * 3600;
    } else {
        datetime->timezone = QV_TIMEZONE_NONE;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepsix_excursion_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value)
{
    auto *parser = static_cast<deepsix_excursion_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;
    const bool v0 = data[OFFSET_VERSION] == 0;
    // Once size is known to be at least the minimum, version 1 needs just one byte more, the same
    // demand as HEADER_SIZE_V1_MIN.
    if (v0 ? size < DEEPSIX_EXCURSION_HEADER_SIZE_V0 : size == DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;

    if (!v0 && !parser->cached) {
        // The gas mixes are learnt from the samples; a walk that fails
        // leaves nothing to answer from.
        if (!parser->walked) {
            // The walk runs at most once per parser. Its status is kept, so every later call
            // returns it without reading the samples again, and its null callback means nothing is
            // emitted.
            parser->walk_status = deepsix_excursion_parser_samples_foreach_v1(parser, nullptr, nullptr);
            parser->walked = true;
        }
        if (parser->walk_status != QV_STATUS_SUCCESS)
            return parser->walk_status;
    }

    const layout_t &layout = v0 ? LAYOUT_V0 : LAYOUT_V1;
    // These are the same depth inputs the sample walk uses, so the maximum depth and the sample
    // depths agree.
    const double density = v0 ? DENSITY_V0 : 1000 + 10 * data[V1_OFFSET_DENSITY];
    const double atmospheric = qv_array_uint16_le(data + (v0 ? V0_OFFSET_ATMOSPHERIC : V1_OFFSET_ATMOSPHERIC));

    switch (type) {
    // The header's 32-bit count, returned as stored.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint32_le(data + layout.divetime);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(qv_array_uint16_le(data + layout.maxdepth), atmospheric, density);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        if (v0)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = depth_of(qv_array_uint16_le(data + V1_OFFSET_AVGDEPTH), atmospheric, density);
        return QV_STATUS_SUCCESS;
    // Version 0 records have no gas mixes.
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = v0 ? 0 : parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // index counts from 0 in order of first appearance in the samples.
        if (v0 || index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        const gasmix_t &mix = parser->gasmixes[index];
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percentages become fractions and nitrogen is the remainder: 32 % oxygen and 0 % helium
        // give 0.32, 0.0 and 0.68. The tag is not reported.
        gasmix->helium = mix.helium / 100.0;
        gasmix->oxygen = mix.oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        // Only exactly 1000 counts as fresh, so version 0 always reports salt water at 1024.
        salinity->type = density == 1000 ? QV_WATER_FRESH : QV_WATER_SALT;
        salinity->density = density;
        return QV_STATUS_SUCCESS;
    }
    // Millibar to bar: 1013 gives 1.013.
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = atmospheric / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_SURFACE:
        if (v0)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = qv_array_uint16_le(data + V1_OFFSET_TEMPERATURE_SURFACE) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = qv_array_uint16_le(data + layout.temperature_minimum) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE:
        // Dive mode codes run from 0 to 3; any other byte is a format error rather than an unknown
        // mode.
        switch (data[OFFSET_DIVEMODE]) {
        case 0:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case 1:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case 2:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        case 3:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Unknown dive mode (%u).", data[OFFSET_DIVEMODE]);
            return QV_STATUS_DATAFORMAT;
        }
    case QV_FIELD_DECOMODEL: {
        auto *model = static_cast<qv_decomodel_t *>(value);
        model->type = QV_DECOMODEL_BUHLMANN;
        model->conservatism = 0;
        // Version 1 gives its stored gradient factor bytes; version 0 reports zeros.
        model->params.gf.high = v0 ? 0 : data[V1_OFFSET_GF_HIGH];
        model->params.gf.low = v0 ? 0 : data[V1_OFFSET_GF_LOW];
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t deepsix_excursion_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata)
{
    auto *parser = static_cast<deepsix_excursion_parser_t *>(abstract);
    if (parser->size < DEEPSIX_EXCURSION_HEADER_MIN)
        return QV_STATUS_DATAFORMAT;
    // Version byte 0 selects the fixed format, and every other value is parsed as version 1.
    if (parser->data[OFFSET_VERSION] == 0)
        return deepsix_excursion_parser_samples_foreach_v0(parser, callback, userdata);
    return deepsix_excursion_parser_samples_foreach_v1(parser, callback, userdata);
}

} // namespace

qv_status_t deepsix_excursion_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size)
{
    // The record size is not checked here; a record too short for its format is accepted, and each
    // operation reports the problem.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    // *out is written only after the allocation succeeds, and is left untouched on either failure.
    deepsix_excursion_parser_t *parser =
        qv_parser_allocate<deepsix_excursion_parser_t>(context, &deepsix_excursion_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
