// qvtool: the UDDF writer. All dives go into one UDDF 3.2.3 document
// (namespace http://www.streit.cc/uddf/3.2/), the exchange format that
// dive-log programs import:
//
//   <uddf version="3.2.3">
//   <generator>            qvtool, its version, the time of the export
//   <profiledata>          one repetition group per dive:
//     <repetitiongroup><dive id="dive-<fingerprint>">
//       <informationbeforedive>  date and time, dive site, dive computer,
//                                apparatus, surface pressure
//       <tankdata>               per tank: mix, tank, volume, pressures
//       <samples><waypoint>      per sample time
//       <informationafterdive>   depths, duration, lowest temperature,
//                                notes
//   <gasdefinitions>       every distinct gas mix of the dives
//   <divesite>             the positions of the dives that have one
//   <diver>                the owner's equipment: the dive computer, its
//                          oxygen sensors and tank slots
//
// The schema lets the parts of the document come in any order, so the
// dives are written as they arrive and the parts that grow with them
// (mixes, sites, equipment) follow them: on a regular file the end of the
// document is written after every dive and replaced by the next one, so
// that the file is a whole document after each dive, and a dive that
// cannot be stored is taken out again (see qvtool_uddf_output_new).
//
// Units are SI, whatever the command's units: metres, seconds, kelvin,
// pascal, cubic metres, fractions from 0 to 1 (the CNS fraction too).
// What the dive model knows and UDDF has no element for goes into the
// dive's notes, in the model's own units: the gas mix list and uses, tank
// details, the deco model, the water, the surface and maximum temperatures,
// the events, and sample values such as the time to surface, positions
// and the devices' raw vendor data.
#include "common.h"
#include "output.h"
#include "output_dive.h"
#include "output_file.h"

#include <libquivelmarine/datetime.h>
#include <libquivelmarine/version.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr double KELVIN = 273.15;   // 0 °C
constexpr double PASCAL = 100000.0; // per bar

// A gas mix of the document: the mix's fractions in thousandths, which is
// also the precision of the XML writer (0.1 %).
struct mix_key {
    long o2;
    long he;
    long n2;
    auto operator<=>(const mix_key &) const = default;
};

struct mix_def {
    mix_key key;
    std::string id;
    std::string name;
};

// One waypoint: the values of one sample time, put out in the order the
// schema asks for. A value that comes twice for the same time starts a
// second waypoint at that time.
struct decostop_t {
    const char *kind;
    double depth;
    unsigned int duration;
};

struct waypoint_t {
    bool open = false;
    bool timed = false;   // false for samples before the first time
    uint32_t time = 0;    // milliseconds
    std::vector<const char *> alarms;
    bool has_cns = false;
    double cns = 0.0;
    std::vector<decostop_t> decostops;
    bool has_calculatedpo2 = false;
    double calculatedpo2 = 0.0;
    bool has_depth = false;
    double depth = 0.0;
    bool has_heading = false;
    unsigned int heading = 0;
    bool has_heartrate = false;
    unsigned int heartrate = 0;
    bool has_rbt = false;
    unsigned int rbt = 0; // minutes
    bool has_marker = false;
    bool has_setpo2 = false;
    double setpo2 = 0.0;
    const mix_def *switchmix = nullptr;
    std::vector<std::pair<unsigned int, double>> tankpressures;
    bool has_temperature = false;
    double temperature = 0.0;
    const char *divemode = nullptr;
    std::vector<std::pair<unsigned int, double>> measuredpo2;
    bool has_nodecotime = false;
    unsigned int nodecotime = 0;

    void reset(bool is_timed, uint32_t at)
    {
        open = true;
        timed = is_timed;
        time = at;
        alarms.clear();
        has_cns = false;
        decostops.clear();
        has_calculatedpo2 = false;
        has_depth = false;
        has_heading = false;
        has_heartrate = false;
        has_rbt = false;
        has_marker = false;
        has_setpo2 = false;
        switchmix = nullptr;
        tankpressures.clear();
        has_temperature = false;
        divemode = nullptr;
        measuredpo2.clear();
        has_nodecotime = false;
    }

    bool empty() const
    {
        return alarms.empty() && !has_cns && decostops.empty() && !has_calculatedpo2 && !has_depth && !has_heading &&
               !has_heartrate && !has_rbt && !has_marker && !has_setpo2 && switchmix == nullptr &&
               tankpressures.empty() && !has_temperature && divemode == nullptr && measuredpo2.empty() &&
               !has_nodecotime;
    }
};

// A series of sample values without a UDDF element, for the notes:
// "<label> at dive time (s): 20=600, 40=590".
enum class series_kind { tts, vendor, position, ndl_depth, deep_stop, deco_state, unknown_mix };

struct series_t {
    series_kind kind;
    unsigned int param; // the vendor data's type, the deco state
    std::string label;
    text_buffer items;
};

// Indices (of tanks, oxygen sensors) seen so far: the small ones in a mask,
// so that the samples, which name them again and again, cost no lookup.
struct index_set {
    uint64_t mask = 0;
    std::set<unsigned int> all;

    void insert(unsigned int index)
    {
        if (index < 64) {
            const uint64_t bit = uint64_t{1} << index;
            if (mask & bit)
                return;
            mask |= bit;
        }
        all.insert(index);
    }
    bool empty() const { return all.empty(); }
};

struct uddf_output_t : qvtool_output_t {
    output_file file{this};

    // The dive computer.
    std::string vendor;
    std::string product;
    bool has_devinfo = false;
    unsigned int model = 0;
    unsigned int firmware = 0;
    unsigned int serial = 0;

    // The start of the document, up to the dives.
    text_buffer header;

    // What the dives so far have added to the end of the document.
    std::map<mix_key, mix_def> mixes; // by key
    std::vector<const mix_def *> mix_order;
    text_buffer sites;                // <site> elements
    index_set tanks;                      // tank indices referenced
    index_set o2sensors;                  // oxygen sensor indices referenced
    std::unordered_set<std::string> ids;  // every id given out
    std::unordered_map<std::string, unsigned int> suffixes; // the next "-<n>" of an id given out twice
    unsigned int ndives = 0;          // dives in the document

    // The file: on a regular file, committed is where the end of the
    // document starts (after the last whole dive), and trailer is the end
    // as written there; started once the header is in the file.
    bool started = false;
    qvtool_offset_t committed = 0;
    text_buffer trailer;

    // The dive being written goes straight into the file's text; the end
    // of the dive is built aside, once its samples are known.
    text_buffer tail;
    bool samples_open = false;
    text_buffer notes;
    waypoint_t waypoint;
    bool divemode_pending = false;   // the first waypoint carries the dive mode
    const char *divemode_type = nullptr;
    unsigned int nwaypoints = 0;
    std::vector<const mix_def *> dive_mixes; // by the dive's gas mix index
    std::vector<series_t> series;
    text_buffer events; // <para> elements
};

qv_status_t qvtool_uddf_output_write(qvtool_output_t *output, qv_parser_t *parser,
                                     const unsigned char *data, unsigned int size,
                                     const unsigned char *fingerprint, unsigned int fsize);
qv_status_t qvtool_uddf_output_free(qvtool_output_t *output);
void qvtool_uddf_output_devinfo(qvtool_output_t *output, unsigned int model, unsigned int firmware,
                                unsigned int serial);

const qvtool_output_vtable_t uddf_vtable = {
    sizeof(uddf_output_t),
    qvtool_uddf_output_write,
    qvtool_uddf_output_free,
    qvtool_uddf_output_devinfo,
};

// ---------------------------------------------------------------------------
// Values.

// Seconds from milliseconds: "65.5", "60".
text_buffer &seconds(text_buffer &out, uint32_t ms)
{
    out.uint(ms / 1000);
    unsigned int rest = ms % 1000;
    if (rest != 0) {
        out.append('.');
        if (rest % 100 == 0)
            out.uint(rest / 100);
        else if (rest % 10 == 0)
            out.uint_padded(rest / 10, 2);
        else
            out.uint_padded(rest, 3);
    }
    return out;
}

// A percentage from thousandths: "32", "32.5".
text_buffer &percent(text_buffer &out, long thousandths)
{
    if (thousandths < 0) {
        out.append('-');
        thousandths = -thousandths;
    }
    out.uint(static_cast<uint64_t>(thousandths / 10));
    if (thousandths % 10 != 0)
        out.append('.').uint(static_cast<uint64_t>(thousandths % 10));
    return out;
}

long thousandths(double fraction)
{
    if (!std::isfinite(fraction))
        return 0;
    if (fraction > 1e6)
        fraction = 1e6;
    if (fraction < -1e6)
        fraction = -1e6;
    return std::lround(fraction * 1000.0);
}

// "EAN32", "Air", "Oxygen", "18/45", "Heliox 21/79", and for mixes whose
// parts do not add up to a whole "O2 30 %, He 0 %, N2 0 %".
std::string mix_name(const mix_key &key)
{
    text_buffer name;
    if (key.o2 + key.he + key.n2 != 1000) {
        name.append("O2 ");
        percent(name, key.o2).append(" %, He ");
        percent(name, key.he).append(" %, N2 ");
        percent(name, key.n2).append(" %");
    } else if (key.he == 0) {
        if (key.o2 == 210)
            name.append("Air");
        else if (key.o2 == 1000)
            name.append("Oxygen");
        else
            percent(name.append("EAN"), key.o2);
    } else {
        if (key.n2 == 0)
            name.append("Heliox ");
        percent(name, key.o2).append('/');
        percent(name, key.he);
    }
    return std::string(name.view());
}

// A date and time as xs:dateTime wants it: the year 1 to 9999, a real day
// of the month, a second below 60, a zone of whole minutes within 14 hours.
bool valid_datetime(const qv_datetime_t &dt)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (dt.year < 1 || dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.hour < 0 ||
        dt.hour > 23 || dt.minute < 0 || dt.minute > 59 || dt.second < 0 || dt.second > 59)
        return false;
    int limit = days[dt.month - 1];
    bool leap = (dt.year % 4 == 0 && dt.year % 100 != 0) || dt.year % 400 == 0;
    if (dt.month == 2 && leap)
        limit = 29;
    return dt.day <= limit;
}

bool valid_zone(int32_t zone)
{
    return zone != QV_TIMEZONE_NONE && zone % 60 == 0 && zone >= -14 * 3600 && zone <= 14 * 3600;
}

text_buffer &datetime(text_buffer &out, const qv_datetime_t &dt, bool with_zone)
{
    out.date_time(dt, 'T');
    if (with_zone)
        out.utc_offset(dt.timezone);
    return out;
}

// The date and time as the dive model has it, for the notes.
text_buffer &raw_datetime(text_buffer &out, const qv_datetime_t &dt)
{
    out.date_time(dt, ' ');
    if (dt.timezone != QV_TIMEZONE_NONE)
        out.append(", time zone ").integer(dt.timezone).append(" s");
    return out;
}

// ---------------------------------------------------------------------------
// Ids: every id of the document is unique; a second dive with the same
// fingerprint gets "-2" added, and so on.

std::string unique_id(uddf_output_t *output, const std::string &wanted)
{
    if (output->ids.insert(wanted).second)
        return wanted;
    // The next number for this id goes on from the last one given, so
    // that many copies of one dive cost no more than many dives.
    unsigned int &n = output->suffixes[wanted];
    for (;;) {
        std::string id = wanted + "-" + std::to_string(n < 2 ? (n = 2) : n);
        ++n;
        if (output->ids.insert(id).second)
            return id;
    }
}

// "dive-<fingerprint>", or without a fingerprint "dive-h<hash of the
// dive's bytes>": the same dive gets the same id in every export.
std::string dive_name(const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                      unsigned int fsize)
{
    text_buffer name;
    name.append("dive-");
    if (fingerprint != nullptr && fsize > 0) {
        name.hex(fingerprint, fsize);
    } else {
        uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
        for (unsigned int i = 0; data != nullptr && i < size; ++i) {
            hash ^= data[i];
            hash *= 0x100000001b3ull;
        }
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
        name.append('h').hex(bytes, sizeof(bytes));
    }
    return std::string(name.view());
}

const mix_def *register_mix(uddf_output_t *output, const qv_gasmix_t &gasmix)
{
    mix_key key = {thousandths(gasmix.oxygen), thousandths(gasmix.helium), thousandths(gasmix.nitrogen)};
    auto found = output->mixes.find(key);
    if (found != output->mixes.end())
        return &found->second;

    text_buffer id;
    id.append("mix-").integer(key.o2).append('-').integer(key.he);
    if (key.o2 + key.he + key.n2 != 1000)
        id.append('-').integer(key.n2);
    mix_def def = {key, unique_id(output, std::string(id.view())), mix_name(key)};
    const mix_def *stored = &output->mixes.emplace(key, std::move(def)).first->second;
    output->mix_order.push_back(stored);
    return stored;
}

// ---------------------------------------------------------------------------
// The notes of the dive.

void para(uddf_output_t *output, std::string_view text)
{
    output->notes.append("<para>").escaped(text).append("</para>\n");
}

// The note for text that needs no escaping (numbers, fixed words).
void para_raw(uddf_output_t *output, std::string_view text)
{
    output->notes.append("<para>").append(text).append("</para>\n");
}

std::string series_label(series_kind kind, unsigned int param)
{
    switch (kind) {
    case series_kind::tts:
        return "Time to surface (s)";
    case series_kind::vendor:
        return "Vendor data type " + std::to_string(param);
    case series_kind::position:
        return "Position (latitude longitude altitude)";
    case series_kind::ndl_depth:
        return "No-decompression time with a depth (s at m)";
    case series_kind::deep_stop:
        return "Deep stop (s at m)";
    case series_kind::deco_state:
        return "Decompression state " + std::to_string(param) + " (s at m)";
    case series_kind::unknown_mix:
        return "Gas switch to a mix the dive does not list (number)";
    }
    return "?";
}

series_t &series(uddf_output_t *output, series_kind kind, unsigned int param)
{
    for (series_t &s : output->series) {
        if (s.kind == kind && s.param == param)
            return s;
    }
    output->series.push_back(series_t{kind, param, series_label(kind, param), {}});
    return output->series.back();
}

// Starts the next item of a series at the current sample time.
text_buffer &series_item(uddf_output_t *output, series_kind kind, unsigned int param = 0)
{
    text_buffer &items = series(output, kind, param).items;
    if (!items.empty())
        items.append(", ");
    const waypoint_t &wp = output->waypoint;
    if (wp.open && wp.timed)
        seconds(items, wp.time);
    else
        items.append("start");
    return items.append('=');
}

// ---------------------------------------------------------------------------
// Waypoints.

void write_waypoint(uddf_output_t *output)
{
    waypoint_t &wp = output->waypoint;
    if (!wp.open)
        return;
    wp.open = false;
    if (!wp.timed && wp.empty())
        return;
    if (output->divemode_pending) {
        wp.divemode = output->divemode_type;
        output->divemode_pending = false;
    }

    text_buffer &out = output->file.text;
    if (!output->samples_open) {
        out.append("<samples>\n");
        output->samples_open = true;
    }
    out.append("<waypoint>");
    for (const char *alarm : wp.alarms)
        out.append("<alarm>").append(alarm).append("</alarm>");
    if (wp.has_cns)
        out.append("<cns>").xsd_float(wp.cns, 4).append("</cns>");
    for (const decostop_t &stop : wp.decostops)
        out.append("<decostop kind=\"")
            .append(stop.kind)
            .append("\" decodepth=\"")
            .xsd_float(stop.depth, 2)
            .append("\" duration=\"")
            .uint(stop.duration)
            .append("\"/>");
    if (wp.has_calculatedpo2)
        out.append("<calculatedpo2>").xsd_float(wp.calculatedpo2 * PASCAL, 0).append("</calculatedpo2>");
    if (wp.has_depth)
        out.append("<depth>").xsd_float(wp.depth, 2).append("</depth>");
    if (wp.timed)
        seconds(out.append("<divetime>"), wp.time).append("</divetime>");
    if (wp.has_heading)
        out.append("<heading>").uint(wp.heading).append("</heading>");
    if (wp.has_heartrate)
        out.append("<heartrate>").uint(wp.heartrate).append("</heartrate>");
    if (wp.has_rbt)
        out.append("<remainingbottomtime>").uint(static_cast<uint64_t>(wp.rbt) * 60).append("</remainingbottomtime>");
    if (wp.has_marker)
        out.append("<setmarker>bookmark</setmarker>");
    if (wp.has_setpo2)
        out.append("<setpo2 setby=\"computer\">").xsd_float(wp.setpo2 * PASCAL, 0).append("</setpo2>");
    if (wp.switchmix != nullptr)
        out.append("<switchmix ref=\"").append(wp.switchmix->id).append("\"/>");
    for (const auto &[tank, bar] : wp.tankpressures) {
        output->tanks.insert(tank);
        out.append("<tankpressure ref=\"tank-").uint(tank).append("\">").xsd_float(bar * PASCAL, 0).append("</tankpressure>");
    }
    if (wp.has_temperature)
        out.append("<temperature>").xsd_float(wp.temperature + KELVIN, 2).append("</temperature>");
    if (wp.divemode != nullptr)
        out.append("<divemode type=\"").append(wp.divemode).append("\"/>");
    for (const auto &[sensor, bar] : wp.measuredpo2) {
        output->o2sensors.insert(sensor);
        out.append("<measuredpo2 ref=\"o2sensor-").uint(sensor).append("\">").xsd_float(bar * PASCAL, 0).append("</measuredpo2>");
    }
    if (wp.has_nodecotime)
        out.append("<nodecotime>").uint(wp.nodecotime).append("</nodecotime>");
    out.append("</waypoint>\n");
    ++output->nwaypoints;
    // A long profile goes to the file while it is written.
    output->file.write_if_large();
}

// The waypoint that takes the next value: the open one, or a new one at
// the same time when full is true (the slot is taken) or none is open.
waypoint_t &waypoint_for(uddf_output_t *output, bool full)
{
    waypoint_t &wp = output->waypoint;
    if (!wp.open) {
        wp.reset(false, 0);
    } else if (full) {
        const bool timed = wp.timed;
        const uint32_t time = wp.time;
        write_waypoint(output);
        wp.reset(timed, time);
    }
    return wp;
}

// The alarms UDDF names; nullptr for the other events.
const char *alarm_of(unsigned int event)
{
    switch (event) {
    case QV_SAMPLE_EVENT_DECOSTOP:
        return "deco";
    case QV_SAMPLE_EVENT_RBT:
        return "rbt";
    case QV_SAMPLE_EVENT_ASCENT:
        return "ascent";
    case QV_SAMPLE_EVENT_TRANSMITTER:
        return "link";
    case QV_SAMPLE_EVENT_SURFACE:
        return "surface";
    default:
        return nullptr;
    }
}

void event_sample(uddf_output_t *output, const qv_sample_value_t *value)
{
    const unsigned int type = value->event.type;
    const unsigned int flags = value->event.flags;

    // Every event is in the notes, with all it carries.
    text_buffer &out = output->events;
    out.append("<para>Event at ");
    const waypoint_t &current = output->waypoint;
    if (current.open && current.timed)
        seconds(out, current.time).append(" s");
    else
        out.append("the start");
    out.append(": ");
    if (type <= QV_SAMPLE_EVENT_GASCHANGE2)
        out.escaped(qvtool_event_name(type));
    else
        out.append("unknown event ").uint(type);
    if (flags == QV_SAMPLE_EVENT_FLAG_BEGIN)
        out.append(", begins");
    else if (flags == QV_SAMPLE_EVENT_FLAG_END)
        out.append(", ends");
    else if (flags != 0)
        out.append(", flags ").uint(flags);
    if (value->event.value != 0)
        out.append(", value ").uint(value->event.value);
    if (value->event.time != 0)
        out.append(", time ").uint(value->event.time);
    out.append("</para>\n");

    // Where UDDF has an element, also there: an alarm as it starts, a
    // bookmark as a marker.
    if (flags == QV_SAMPLE_EVENT_FLAG_END)
        return;
    if (type == QV_SAMPLE_EVENT_BOOKMARK) {
        waypoint_t &wp = waypoint_for(output, output->waypoint.open && output->waypoint.has_marker);
        wp.has_marker = true;
    } else if (const char *alarm = alarm_of(type)) {
        waypoint_for(output, false).alarms.push_back(alarm);
    }
}

void deco_sample(uddf_output_t *output, const qv_sample_value_t *value)
{
    const auto &deco = value->deco;
    switch (deco.type) {
    case QV_DECO_NDL: {
        waypoint_t &wp = waypoint_for(output, output->waypoint.open && output->waypoint.has_nodecotime);
        wp.has_nodecotime = true;
        wp.nodecotime = deco.time;
        if (deco.depth != 0.0)
            series_item(output, series_kind::ndl_depth)
                .uint(deco.time)
                .append(" at ")
                .fixed(deco.depth, 2);
        break;
    }
    case QV_DECO_SAFETYSTOP:
    case QV_DECO_DEEPSTOP:
    case QV_DECO_DECOSTOP:
        waypoint_for(output, false)
            .decostops.push_back({deco.type == QV_DECO_DECOSTOP ? "mandatory" : "safety", deco.depth, deco.time});
        // UDDF knows safety and mandatory stops; a deep stop is kept as a
        // stop the diver may make, and named in the notes.
        if (deco.type == QV_DECO_DEEPSTOP)
            series_item(output, series_kind::deep_stop).uint(deco.time).append(" at ").fixed(deco.depth, 2);
        break;
    default:
        series_item(output, series_kind::deco_state, deco.type)
            .uint(deco.time)
            .append(" at ")
            .fixed(deco.depth, 2);
        break;
    }
    if (deco.tts != 0)
        series_item(output, series_kind::tts).uint(deco.tts);
}

void sample_cb(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *output = static_cast<uddf_output_t *>(userdata);
    waypoint_t &current = output->waypoint;

    switch (type) {
    case QV_SAMPLE_TIME:
        write_waypoint(output);
        current.reset(true, value->time);
        break;
    case QV_SAMPLE_DEPTH: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_depth);
        wp.has_depth = true;
        wp.depth = value->depth;
        break;
    }
    case QV_SAMPLE_PRESSURE:
        waypoint_for(output, false).tankpressures.emplace_back(value->pressure.tank, value->pressure.value);
        break;
    case QV_SAMPLE_TEMPERATURE: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_temperature);
        wp.has_temperature = true;
        wp.temperature = value->temperature;
        break;
    }
    case QV_SAMPLE_EVENT:
        // Gas changes are carried by the gas mix samples.
        if (value->event.type != QV_SAMPLE_EVENT_GASCHANGE && value->event.type != QV_SAMPLE_EVENT_GASCHANGE2)
            event_sample(output, value);
        break;
    case QV_SAMPLE_RBT: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_rbt);
        wp.has_rbt = true;
        wp.rbt = value->rbt;
        break;
    }
    case QV_SAMPLE_HEARTBEAT: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_heartrate);
        wp.has_heartrate = true;
        wp.heartrate = value->heartbeat;
        break;
    }
    case QV_SAMPLE_BEARING: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_heading);
        wp.has_heading = true;
        wp.heading = value->bearing;
        break;
    }
    case QV_SAMPLE_VENDOR: {
        text_buffer &items = series_item(output, series_kind::vendor, value->vendor.type);
        if (value->vendor.data != nullptr)
            items.hex(static_cast<const unsigned char *>(value->vendor.data), value->vendor.size);
        break;
    }
    case QV_SAMPLE_SETPOINT: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_setpo2);
        wp.has_setpo2 = true;
        wp.setpo2 = value->setpoint;
        break;
    }
    case QV_SAMPLE_PPO2:
        if (value->ppo2.sensor == QV_SENSOR_NONE) {
            waypoint_t &wp = waypoint_for(output, current.open && current.has_calculatedpo2);
            wp.has_calculatedpo2 = true;
            wp.calculatedpo2 = value->ppo2.value;
        } else {
            waypoint_for(output, false).measuredpo2.emplace_back(value->ppo2.sensor, value->ppo2.value);
        }
        break;
    case QV_SAMPLE_CNS: {
        waypoint_t &wp = waypoint_for(output, current.open && current.has_cns);
        wp.has_cns = true;
        wp.cns = value->cns;
        break;
    }
    case QV_SAMPLE_DECO:
        deco_sample(output, value);
        break;
    case QV_SAMPLE_GASMIX:
        if (value->gasmix < output->dive_mixes.size()) {
            waypoint_t &wp = waypoint_for(output, current.open && current.switchmix != nullptr);
            wp.switchmix = output->dive_mixes[value->gasmix];
        } else {
            series_item(output, series_kind::unknown_mix).uint(static_cast<uint64_t>(value->gasmix) + 1);
        }
        break;
    case QV_SAMPLE_LOCATION:
        series_item(output, series_kind::position)
            .fixed(value->location.latitude, 6)
            .append(' ')
            .fixed(value->location.longitude, 6)
            .append(' ')
            .fixed(value->location.altitude, 3);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The parts of the document.

void make_header(uddf_output_t *output)
{
    text_buffer &out = output->header;
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<uddf xmlns=\"http://www.streit.cc/uddf/3.2/\" version=\"3.2.3\">\n"
               "<generator>\n"
               "<name>qvtool</name>\n"
               "<type>converter</type>\n"
               "<version>")
        .escaped(qv_version(nullptr))
        .append("</version>\n");
    qv_datetime_t now = {};
    if (qv_datetime_localtime(&now, qv_datetime_now()) != nullptr && valid_datetime(now))
        datetime(out.append("<datetime>"), now, valid_zone(now.timezone)).append("</datetime>\n");
    out.append("</generator>\n");
}

// The end of the document after the dives so far.
void make_trailer(uddf_output_t *output, text_buffer &out)
{
    out.clear();
    if (output->ndives > 0)
        out.append("</profiledata>\n");

    if (!output->mix_order.empty()) {
        out.append("<gasdefinitions>\n");
        for (const mix_def *mix : output->mix_order)
            out.append("<mix id=\"")
                .append(mix->id)
                .append("\"><name>")
                .escaped(mix->name)
                .append("</name><o2>")
                .xsd_float(static_cast<double>(mix->key.o2) / 1000.0, 3)
                .append("</o2><n2>")
                .xsd_float(static_cast<double>(mix->key.n2) / 1000.0, 3)
                .append("</n2><he>")
                .xsd_float(static_cast<double>(mix->key.he) / 1000.0, 3)
                .append("</he></mix>\n");
        out.append("</gasdefinitions>\n");
    }

    if (!output->sites.empty())
        out.append("<divesite>\n").append(output->sites.view()).append("</divesite>\n");

    out.append("<diver>\n<owner id=\"owner\">\n<personal><firstname></firstname><lastname></lastname></personal>\n"
               "<equipment>\n<divecomputer id=\"divecomputer\"><name>");
    out.escaped(output->vendor);
    if (!output->vendor.empty() && !output->product.empty())
        out.append(' ');
    out.escaped(output->product).append("</name>");
    if (!output->vendor.empty())
        out.append("<manufacturer id=\"divecomputer-manufacturer\"><name>")
            .escaped(output->vendor)
            .append("</name></manufacturer>");
    if (!output->product.empty())
        out.append("<model>").escaped(output->product).append("</model>");
    if (output->has_devinfo)
        out.append("<serialnumber>")
            .uint(output->serial)
            .append("</serialnumber><notes><para>Model number ")
            .uint(output->model)
            .append(", firmware ")
            .uint(output->firmware)
            .append(" as the device reports them.</para></notes>");
    out.append("</divecomputer>\n");

    if (!output->o2sensors.empty()) {
        out.append("<rebreather id=\"rebreather\"><name>Rebreather</name>");
        for (unsigned int sensor : output->o2sensors.all)
            out.append("<o2sensor id=\"o2sensor-")
                .uint(sensor)
                .append("\"><name>Oxygen sensor ")
                .uint(static_cast<uint64_t>(sensor) + 1)
                .append("</name></o2sensor>");
        out.append("</rebreather>\n");
    }
    for (unsigned int tank : output->tanks.all)
        out.append("<tank id=\"tank-")
            .uint(tank)
            .append("\"><name>Tank ")
            .uint(static_cast<uint64_t>(tank) + 1)
            .append("</name></tank>\n");
    out.append("</equipment>\n</owner>\n</diver>\n</uddf>\n");
}

// Puts the end of the document after the dives in the file: the trailer
// replaces the one before (regular files), or ends the file.
void write_end(uddf_output_t *output, const qvtool_site_t &site)
{
    output_file &file = output->file;
    if (file.failed())
        return;

    text_buffer trailer;
    make_trailer(output, trailer);
    if (file.seekable())
        file.rewind(output->committed);
    if (!output->started) {
        file.text.append(output->header.view());
        output->committed = static_cast<qvtool_offset_t>(output->header.size());
    }
    file.text.append(trailer.view());
    if (file.seekable())
        file.cut(output->committed + static_cast<qvtool_offset_t>(trailer.size()));
    else
        file.flush();

    if (file.failed() && file.seekable() && output->started)
        file.restore(output->committed, output->trailer);
    else if (!file.failed())
        output->trailer = std::move(trailer);
    output->started = true;
    file.report(site);
}

// Starts a dive in the file: after the dives before it (in place of the
// end of the document written after them), behind the start of the
// document and of the profile data when it is the first.
void begin_dive(uddf_output_t *output)
{
    output_file &file = output->file;
    if (file.seekable())
        file.rewind(output->committed);
    if (!output->started)
        file.text.append(output->header.view());
    if (output->ndives == 0)
        file.text.append("<profiledata>\n");
}

// Ends the dive begun in the file with the end of the document after it;
// when that fails (or failed while the dive was written), the end of the
// document as it was goes back after the dives before.
void commit_dive(uddf_output_t *output, const qvtool_site_t &site)
{
    output_file &file = output->file;
    const qvtool_offset_t end = file.offset();
    file.write();

    output->ndives++;
    text_buffer trailer;
    make_trailer(output, trailer);
    if (file.seekable()) {
        file.text.append(trailer.view());
        file.cut(end + static_cast<qvtool_offset_t>(trailer.size()));
    } else {
        // A pipe or a device takes the end of the document at the close.
        file.flush();
    }

    if (!file.failed()) {
        output->committed = end;
        output->trailer = std::move(trailer);
        output->started = true;
    } else {
        output->ndives--;
        if (file.seekable()) {
            if (output->started) {
                file.restore(output->committed, output->trailer);
            } else {
                // Not even the first dive fitted: the document without
                // dives, as it was before this one.
                text_buffer whole;
                whole.append(output->header.view()).append(output->trailer.view());
                file.restore(0, whole);
            }
        }
    }
    file.report(site);
}

// ---------------------------------------------------------------------------
// One dive.

void dive_notes(uddf_output_t *output, const qvtool_dive_t &dive)
{
    text_buffer line;

    if (dive.read(qvtool_dive_step::datetime) && !(dive.has_datetime && valid_datetime(dive.datetime))) {
        if (!dive.has_datetime)
            para(output, "Date and time: the dive computer recorded none; the date given is a placeholder.");
        else
            para(output, raw_datetime(line.append("Date and time: "), dive.datetime)
                             .append(" as recorded, which is not a valid date; the date given is a placeholder.")
                             .view());
        line.clear();
    } else if (dive.has_datetime && dive.datetime.timezone != QV_TIMEZONE_NONE && !valid_zone(dive.datetime.timezone)) {
        para(output, line.append("Time zone: ").integer(dive.datetime.timezone).append(" s from UTC.").view());
        line.clear();
    }

    for (size_t i = 0; i < dive.gasmixes.size(); ++i) {
        const qv_gasmix_t &gasmix = dive.gasmixes[i];
        line.append("Gas mix ").uint(i + 1).append(": ").escaped(output->dive_mixes[i]->name).append(" (O2 ");
        line.fixed(gasmix.oxygen * 100.0, 1).append(" %, He ").fixed(gasmix.helium * 100.0, 1);
        line.append(" %, N2 ").fixed(gasmix.nitrogen * 100.0, 1).append(" %)");
        if (gasmix.usage != QV_USAGE_NONE)
            line.append(", used as ").append(qvtool_usage_name(gasmix.usage));
        para(output, line.append('.').view());
        line.clear();
    }

    for (size_t i = 0; i < dive.tanks.size(); ++i) {
        const qv_tank_t &tank = dive.tanks[i];
        line.append("Tank ").uint(i + 1).append(':');
        bool any = false;
        if (tank.type != QV_TANKVOLUME_NONE) {
            line.append(" working pressure ").fixed(tank.workpressure, 2).append(" bar, volume ");
            line.fixed(tank.volume, 1).append(" L given in ").append(qvtool_tankvolume_name(tank.type)).append(" units");
            any = true;
        }
        if (tank.usage != QV_USAGE_NONE) {
            line.append(any ? "," : "").append(" used for ").append(qvtool_usage_name(tank.usage));
            any = true;
        }
        if (tank.gasmix != QV_GASMIX_UNKNOWN && tank.gasmix >= dive.gasmixes.size()) {
            line.append(any ? "," : "").append(" gas mix ").uint(static_cast<uint64_t>(tank.gasmix) + 1);
            line.append(", which the dive does not list");
            any = true;
        }
        if (any)
            para(output, line.append('.').view());
        line.clear();
    }

    if (dive.has_temperature[QVTOOL_TEMPERATURE_SURFACE]) {
        line.append("Surface temperature: ").fixed(dive.temperature[QVTOOL_TEMPERATURE_SURFACE], 1).append(" \xC2\xB0""C.");
        para(output, line.view());
        line.clear();
    }
    if (dive.has_temperature[QVTOOL_TEMPERATURE_MAXIMUM]) {
        line.append("Maximum temperature: ").fixed(dive.temperature[QVTOOL_TEMPERATURE_MAXIMUM], 1).append(" \xC2\xB0""C.");
        para(output, line.view());
        line.clear();
    }

    if (dive.has_divemode && (dive.divemode == QV_DIVEMODE_GAUGE || dive.divemode > QV_DIVEMODE_SCR ||
                              output->nwaypoints == 0)) {
        line.append("Dive mode: ").append(qvtool_divemode_name(dive.divemode));
        if (dive.divemode > QV_DIVEMODE_SCR)
            line.append(' ').uint(dive.divemode);
        para(output, line.append('.').view());
        line.clear();
    }

    if (dive.has_decomodel) {
        static const char *const names[] = {"none", "B\xC3\xBChlmann", "VPM", "RGBM", "DCIEM"};
        const qv_decomodel_t &model = dive.decomodel;
        line.append("Deco model: ");
        if (model.type < sizeof(names) / sizeof(names[0]))
            line.append(names[model.type]);
        else
            line.append("unknown ").uint(model.type);
        if (model.type == QV_DECOMODEL_BUHLMANN && (model.params.gf.low != 0 || model.params.gf.high != 0))
            line.append(", gradient factors ").uint(model.params.gf.low).append('/').uint(model.params.gf.high);
        if (model.conservatism != 0)
            line.append(", conservatism ").integer(model.conservatism);
        para(output, line.append('.').view());
        line.clear();
    }

    if (dive.has_salinity) {
        line.append("Water: ").append(qvtool_water_name(dive.salinity.type));
        if (dive.salinity.density != 0.0)
            line.append(", density ").fixed(dive.salinity.density, 1).append(" kg/m\xC2\xB3");
        para(output, line.append('.').view());
        line.clear();
    }
}

// The dive's text before its waypoints, into the file's text: its group,
// its information before the dive (with its site), its tanks.
void dive_head(uddf_output_t *output, const qvtool_dive_t &dive, const std::string &name)
{
    text_buffer &out = output->file.text;
    const std::string suffix = name.substr(5); // after "dive-"
    const std::string group = unique_id(output, "group-" + suffix);

    // The site: where the dive's position is.
    std::string site;
    if (dive.has_location) {
        site = unique_id(output, "site-" + suffix);
        text_buffer where;
        where.fixed(dive.location.latitude, 6).append(", ").fixed(dive.location.longitude, 6);
        output->sites.append("<site id=\"")
            .append(site)
            .append("\"><name>")
            .append(where.view())
            .append("</name><geography><location>")
            .append(where.view())
            .append("</location><latitude>")
            .xsd_float(dive.location.latitude, 6)
            .append("</latitude><longitude>")
            .xsd_float(dive.location.longitude, 6)
            .append("</longitude><altitude>")
            .xsd_float(dive.location.altitude, 2)
            .append("</altitude></geography></site>\n");
    }

    out.append("<repetitiongroup id=\"").append(group).append("\">\n");
    out.append("<dive id=\"").append(name).append("\">\n<informationbeforedive>\n");
    if (!site.empty())
        out.append("<link ref=\"").append(site).append("\"/>\n");
    out.append("<datetime>");
    if (dive.has_datetime && valid_datetime(dive.datetime))
        datetime(out, dive.datetime, valid_zone(dive.datetime.timezone));
    else
        out.append("1970-01-01T00:00:00");
    out.append("</datetime>\n<equipmentused><link ref=\"divecomputer\"/></equipmentused>\n");
    if (dive.has_divemode) {
        if (dive.divemode == QV_DIVEMODE_OC)
            out.append("<apparatus>open-scuba</apparatus>\n");
        else if (dive.divemode == QV_DIVEMODE_CCR || dive.divemode == QV_DIVEMODE_SCR)
            out.append("<apparatus>rebreather</apparatus>\n");
    }
    if (dive.has_atmospheric)
        out.append("<surfacepressure>").xsd_float(dive.atmospheric * PASCAL, 0).append("</surfacepressure>\n");
    out.append("</informationbeforedive>\n");

    for (size_t i = 0; i < dive.tanks.size(); ++i) {
        const qv_tank_t &tank = dive.tanks[i];
        output->tanks.insert(static_cast<unsigned int>(i));
        out.append("<tankdata>");
        if (tank.gasmix != QV_GASMIX_UNKNOWN && tank.gasmix < output->dive_mixes.size())
            out.append("<link ref=\"").append(output->dive_mixes[tank.gasmix]->id).append("\"/>");
        out.append("<link ref=\"tank-").uint(i).append("\"/>");
        if (tank.type != QV_TANKVOLUME_NONE)
            out.append("<tankvolume>").xsd_float(tank.volume / 1000.0, 6).append("</tankvolume>");
        out.append("<tankpressurebegin>")
            .xsd_float(tank.beginpressure * PASCAL, 0)
            .append("</tankpressurebegin><tankpressureend>")
            .xsd_float(tank.endpressure * PASCAL, 0)
            .append("</tankpressureend></tankdata>\n");
    }
}

// The dive's text after its waypoints, into the file's text: its
// information after the dive with the notes. status is what ended the
// reading (the summary's or the samples'), failed_step the step it ended
// at.
void dive_tail(uddf_output_t *output, const qvtool_dive_t &dive, qv_status_t status, const char *failed_step)
{
    text_buffer &after = output->tail;
    if (output->samples_open)
        after.append("</samples>\n");
    after.append("<informationafterdive>\n<greatestdepth>")
        .xsd_float(dive.maxdepth, 2)
        .append("</greatestdepth>\n");
    if (dive.has_avgdepth)
        after.append("<averagedepth>").xsd_float(dive.avgdepth, 2).append("</averagedepth>\n");
    after.append("<diveduration>").uint(dive.divetime).append("</diveduration>\n");
    if (dive.has_temperature[QVTOOL_TEMPERATURE_MINIMUM])
        after.append("<lowesttemperature>")
            .xsd_float(dive.temperature[QVTOOL_TEMPERATURE_MINIMUM] + KELVIN, 2)
            .append("</lowesttemperature>\n");

    // The notes: what the dive model knows beyond UDDF's elements.
    if (status != QV_STATUS_SUCCESS) {
        text_buffer line;
        line.append("Not all of the dive could be read: ")
            .append(qvtool_errmsg(status))
            .append(" while reading the ")
            .append(failed_step)
            .append("; the values read before are here.");
        para(output, line.view());
    }
    dive_notes(output, dive);
    output->notes.append(output->events.view());
    for (const series_t &s : output->series) {
        text_buffer line;
        line.append(s.label).append(" at dive time (s): ").append(s.items.view());
        para_raw(output, line.view());
    }
    if (!output->notes.empty())
        after.append("<notes>\n").append(output->notes.view()).append("</notes>\n");
    after.append("</informationafterdive>\n</dive>\n</repetitiongroup>\n");
    output->file.text.append(after.view());
}

const char *step_name(qvtool_dive_step step)
{
    static const char *const names[] = {"date and time", "dive time", "maximum depth", "average depth",
                                        "temperatures",  "gas mixes", "tanks",         "dive mode",
                                        "deco model",    "salinity",  "atmospheric pressure", "position"};
    size_t index = static_cast<size_t>(step);
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "samples";
}

const char *divemode_type(const qvtool_dive_t &dive)
{
    if (!dive.has_divemode)
        return nullptr;
    switch (dive.divemode) {
    case QV_DIVEMODE_FREEDIVE:
        return "apnea";
    case QV_DIVEMODE_OC:
        return "opencircuit";
    case QV_DIVEMODE_CCR:
        return "closedcircuit";
    case QV_DIVEMODE_SCR:
        return "semiclosedcircuit";
    default:
        return nullptr;
    }
}

// Reads the dive and puts its text into the file's text (long profiles
// into the file on the way); reports are made at the site.
qv_status_t write_dive(uddf_output_t *output, const qvtool_site_t &site, qv_parser_t *parser,
                       const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                       unsigned int fsize)
{
    output->tail.clear();
    output->notes.clear();
    output->events.clear();
    output->series.clear();
    output->dive_mixes.clear();
    output->waypoint.open = false;
    output->samples_open = false;
    output->nwaypoints = 0;

    qvtool_dive_t dive;
    qv_status_t status = qvtool_dive_read(parser, site, &dive);
    const char *failed_step = step_name(dive.reached);

    for (const qv_gasmix_t &gasmix : dive.gasmixes)
        output->dive_mixes.push_back(register_mix(output, gasmix));
    output->divemode_type = divemode_type(dive);
    output->divemode_pending = output->divemode_type != nullptr;

    dive_head(output, dive, unique_id(output, dive_name(data, size, fingerprint, fsize)));

    if (status == QV_STATUS_SUCCESS) {
        qvtool_detail("Parsing the sample data.\n");
        status = qv_parser_samples_foreach(parser, sample_cb, output);
        write_waypoint(output);
        if (status != QV_STATUS_SUCCESS) {
            qvtool_error_at(site, "Error parsing the sample data.");
            failed_step = "samples";
        }
    }

    dive_tail(output, dive, status, failed_step);
    return status;
}

qv_status_t qvtool_uddf_output_write(qvtool_output_t *abstract, qv_parser_t *parser,
                                     const unsigned char *data, unsigned int size,
                                     const unsigned char *fingerprint, unsigned int fsize)
{
    auto *output = static_cast<uddf_output_t *>(abstract);
    // A broken file takes no more dives.
    if (output->error != QV_STATUS_SUCCESS)
        return output->error;

    const qvtool_site_t site = QVTOOL_SITE;
    qv_status_t status;
    try {
        // Before the first dive, the end of the document without dives is
        // what goes back when that dive does not fit.
        if (!output->started)
            make_trailer(output, output->trailer);
        begin_dive(output);
        status = write_dive(output, site, parser, data, size, fingerprint, fsize);
    } catch (const std::bad_alloc &) {
        // The dive cannot be finished: what went into the file of it is
        // taken out again, and the writer takes no more dives.
        qvtool_error_at(site, "Failed to allocate memory.");
        qvtool_output_set_error(output, QV_STATUS_NOMEMORY);
        output->file.text.clear();
        if (output->file.seekable() && output->started)
            output->file.restore(output->committed, output->trailer);
        return QV_STATUS_NOMEMORY;
    }
    commit_dive(output, site);
    return status;
}

void qvtool_uddf_output_devinfo(qvtool_output_t *abstract, unsigned int model, unsigned int firmware,
                                unsigned int serial)
{
    auto *output = static_cast<uddf_output_t *>(abstract);
    output->has_devinfo = true;
    output->model = model;
    output->firmware = firmware;
    output->serial = serial;
}

qv_status_t qvtool_uddf_output_free(qvtool_output_t *abstract)
{
    auto *output = static_cast<uddf_output_t *>(abstract);
    try {
        write_end(output, QVTOOL_SITE);
    } catch (const std::bad_alloc &) {
        QVTOOL_ERROR("Failed to allocate memory.");
        qvtool_output_set_error(output, QV_STATUS_NOMEMORY);
    }
    output->file.close();
    output->file.report(QVTOOL_SITE);
    return output->error;
}

} // namespace

qvtool_output_t *qvtool_uddf_output_new(const char *filename, const char *vendor, const char *product)
{
    if (filename == nullptr)
        return nullptr;

    uddf_output_t *output = qvtool_output_allocate<uddf_output_t>(&uddf_vtable);
    if (output == nullptr)
        return nullptr;

    try {
        output->vendor = vendor != nullptr ? vendor : "";
        output->product = product != nullptr ? product : "";
        make_header(output);
        output->ids = {"owner", "divecomputer", "divecomputer-manufacturer", "rebreather"};
    } catch (...) {
        qvtool_output_deallocate(output);
        return nullptr;
    }
    if (!output->file.open(filename)) {
        qvtool_output_deallocate(output);
        return nullptr;
    }
    return output;
}
