// Parse throughput: how many dives (and bytes of dive records) per second a
// parser decodes completely: the date, every summary field and every
// sample, as the download command does for each dive.
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "core/parser-private.h"
#include "sim/atomics/atomics_cobalt_dives.h"
#include "sim/citizen/citizen_aqualand_dives.h"
#include "sim/cochran/cochran_commander_dives.h"
#include "sim/deepblu/deepblu_cosmiq_dives.h"
#include "sim/deepsix/deepsix_excursion_dives.h"
#include "sim/cressi/cressi_edy_dives.h"
#include "sim/cressi/cressi_goa_dives.h"
#include "sim/cressi/cressi_leonardo.h"
#include "sim/diverite/diverite_nitekq_dives.h"
#include "sim/halcyon/halcyon_symbios_dives.h"
#include "sim/hw/hw_ostc_dives.h"
#include "sim/liquivision/liquivision_lynx_dives.h"
#include "sim/divesystem/divesystem_idive_dives.h"
#include "sim/divesoft/divesoft_freedom_dives.h"
#include "sim/mclean/mclean_extreme_dives.h"
#include "sim/seac/seac_screen_dives.h"
#include "sim/oceans/oceans_s1_dives.h"
#include "sim/mares/mares_iconhd_dives.h"
#include "sim/mares/mares_nemo_dives.h"
#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/oceanic/oceanic_veo250.h"
#include "sim/oceanic/oceanic_vtpro.h"
#include "sim/oceanic/pelagic_i330r.h"
#include "sim/reefnet/reefnet_dives.h"
#include "sim/shearwater/shearwater_dives.h"
#include "sim/sporasub/sporasub_sp2_dives.h"
#include "sim/tecdiving/tecdiving_divecomputereu_dives.h"
#include "sim/suunto/suunto_d9_dives.h"
#include "sim/suunto/suunto_eon_dives.h"
#include "sim/suunto/suunto_eonsteel_dives.h"
#include "sim/suunto/suunto_solution_dives.h"
#include "sim/suunto/suunto_vyper_dives.h"
#include "sim/uwatec/uwatec_aladin_dives.h"
#include "sim/uwatec/uwatec_smart_dives.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

struct Totals {
    uint64_t samples = 0;
    double depth = 0.0;
};

void count_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *totals = static_cast<Totals *>(userdata);
    totals->samples++;
    if (type == QV_SAMPLE_DEPTH)
        totals->depth += value->depth;
}

// Decodes one record the way an application does; aborts the benchmark on
// a failure, which would make the figures meaningless.
void parse_dive(benchmark::State &state, qv_context_t *context, qv_family_t family, unsigned int model,
                const std::vector<uint8_t> &record)
{
    qv_parser_t *parser = nullptr;
    if (qv_parser_create_family(&parser, context, family, model, record.data(), record.size()) !=
        QV_STATUS_SUCCESS) {
        state.SkipWithError("the parser refused a dive");
        return;
    }

    qv_datetime_t datetime;
    qv_parser_get_datetime(parser, &datetime);
    benchmark::DoNotOptimize(datetime);

    unsigned int divetime = 0, ngasmixes = 0, ntanks = 0;
    double maxdepth = 0.0, surface = 0.0, minimum = 0.0;
    qv_divemode_t divemode = 0;
    qv_decomodel_t decomodel;
    qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime);
    qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth);
    qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &surface);
    qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &minimum);
    qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &divemode);
    qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &decomodel);
    qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngasmixes);
    for (unsigned int i = 0; i < ngasmixes; i++) {
        qv_gasmix_t gasmix;
        qv_parser_get_field(parser, QV_FIELD_GASMIX, i, &gasmix);
        benchmark::DoNotOptimize(gasmix);
    }
    qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &ntanks);
    for (unsigned int i = 0; i < ntanks; i++) {
        qv_tank_t tank;
        qv_parser_get_field(parser, QV_FIELD_TANK, i, &tank);
        benchmark::DoNotOptimize(tank);
    }
    benchmark::DoNotOptimize(divetime + maxdepth + surface + minimum + divemode + decomodel.conservatism);

    Totals totals;
    if (qv_parser_samples_foreach(parser, count_sample, &totals) != QV_STATUS_SUCCESS)
        state.SkipWithError("the samples of a dive failed");
    benchmark::DoNotOptimize(totals);

    qv_parser_destroy(parser);
}

qv_context_t *quiet_context()
{
    qv_context_t *context = nullptr;
    qv_context_new(&context);
    qv_context_set_loglevel(context, QV_LOGLEVEL_NONE);
    return context;
}

// Runs over the records in turn, one dive per iteration.
void run(benchmark::State &state, qv_family_t family, unsigned int model,
         const std::vector<std::vector<uint8_t>> &records)
{
    qv_context_t *context = quiet_context();
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &record = records[next];
        parse_dive(state, context, family, model, record);
        bytes += static_cast<int64_t>(record.size());
        next = (next + 1) % records.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
    state.counters["record_bytes"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
    qv_context_free(context);
}

// The Vyper simulator's built-in logbook.
void BM_ParseVyperLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::vyper::Dive &dive : qvsim::vyper::builtin_logbook())
        records.push_back(qvsim::vyper::encode(dive));
    run(state, QV_FAMILY_SUUNTO_VYPER, 0x0A, records);
}
BENCHMARK(BM_ParseVyperLogbook);

// The longest dive a Vyper holds: a profile that fills its whole 8 KiB ring
// (about 8000 sample periods), to show the cost per profile byte.
void BM_ParseVyperFullMemoryDive(benchmark::State &state)
{
    qvsim::vyper::Dive dive = qvsim::vyper::builtin_logbook().at(1);
    dive.profile.clear();
    static constexpr int pattern[] = {10, 10, 10, 0, 1, -1, 0, 2, -2, 0, -10, -10, -10};
    while (qvsim::vyper::encode(dive).size() + sizeof(pattern) / sizeof(pattern[0]) <= 8000) {
        for (int feet : pattern)
            dive.profile.push_back(qvsim::vyper::depth(feet));
        dive.profile.push_back(qvsim::vyper::event(qvsim::vyper::EVENT_BOOKMARK));
    }
    run(state, QV_FAMILY_SUUNTO_VYPER, 0x0A, {qvsim::vyper::encode(dive)});
}
BENCHMARK(BM_ParseVyperFullMemoryDive);

} // namespace

namespace {

// The Shearwater simulator's built-in logbook, in the Predator's block
// format and in the Petrel family's record format.
void BM_ParseShearwaterPredatorLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    unsigned int number = 1;
    for (const qvsim::shearwater::Dive &dive : qvsim::shearwater::builtin_logbook())
        records.push_back(qvsim::shearwater::encode_blocks(dive, number++, 16, qvsim::shearwater::Identity{1, 0x10, 2}));
    run(state, QV_FAMILY_SHEARWATER_PREDATOR, 2, records);
}
BENCHMARK(BM_ParseShearwaterPredatorLogbook);

void BM_ParseShearwaterPetrelLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::shearwater::Dive &dive : qvsim::shearwater::builtin_logbook())
        records.push_back(qvsim::shearwater::encode_records(dive, qvsim::shearwater::Identity{1, 0x10, 5}));
    run(state, QV_FAMILY_SHEARWATER_PETREL, 5, records);
}
BENCHMARK(BM_ParseShearwaterPetrelLogbook);

// The Uwatec Smart simulator's built-in logbook in the Galileo format
// (the Meridian's, prefix-nibble sample types) and in the Smart Com's
// leading-ones format.
void BM_ParseUwatecGalileoLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::uwatec::Dive &dive : qvsim::uwatec::builtin_logbook(0x20))
        records.push_back(qvsim::uwatec::encode(dive));
    run(state, QV_FAMILY_UWATEC_SMART, 0x20, records);
}
BENCHMARK(BM_ParseUwatecGalileoLogbook);

void BM_ParseUwatecSmartComLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::uwatec::Dive &dive : qvsim::uwatec::builtin_logbook(0x14))
        records.push_back(qvsim::uwatec::encode(dive));
    run(state, QV_FAMILY_UWATEC_SMART, 0x14, records);
}
BENCHMARK(BM_ParseUwatecSmartComLogbook);

// The classic Aladin logbook (the simulators' three dives) as the Aladin
// Pro and the Aladin Air Z O2 record them; the Memomouse delivers the same
// records.
void BM_ParseUwatecAladinLogbook(benchmark::State &state)
{
    const unsigned int model = static_cast<unsigned int>(state.range(0));
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::aladin::Dive &dive : qvsim::aladin::builtin_logbook(model))
        records.push_back(qvsim::aladin::encode(dive, 0x03E8F5));
    run(state, QV_FAMILY_UWATEC_ALADIN, model, records);
}
BENCHMARK(BM_ParseUwatecAladinLogbook)->Arg(0x3F)->Arg(0xA4);

// The Mares simulators' logbooks: the Icon HD memory format, the Genius
// object format (header and checksummed profile records), the Nemo's
// records (scuba dives and freedive series) and the Darwin's.
void BM_ParseMaresIconHDLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::mares::Dive &dive : qvsim::mares::iconhd_logbook())
        records.push_back(qvsim::mares::encode_memory(dive, 20));
    run(state, QV_FAMILY_MARES_ICONHD, 20, records);
}
BENCHMARK(BM_ParseMaresIconHDLogbook);

void BM_ParseMaresGeniusLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::mares::Dive &dive : qvsim::mares::genius_logbook()) {
        std::vector<uint8_t> record = qvsim::mares::encode_header(dive);
        const std::vector<uint8_t> profile = qvsim::mares::encode_profile(dive);
        record.insert(record.end(), profile.begin(), profile.end());
        records.push_back(record);
    }
    run(state, QV_FAMILY_MARES_ICONHD, 28, records);
}
BENCHMARK(BM_ParseMaresGeniusLogbook);

void BM_ParseMaresNemoLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::mares::NemoDive &dive : qvsim::mares::nemo_logbook(0))
        records.push_back(qvsim::mares::encode_nemo(dive, 0));
    run(state, QV_FAMILY_MARES_NEMO, 0, records);
}
BENCHMARK(BM_ParseMaresNemoLogbook);

void BM_ParseMaresDarwinLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::mares::NemoDive &dive : qvsim::mares::darwin_logbook(1))
        records.push_back(qvsim::mares::encode_darwin(dive, 1));
    run(state, QV_FAMILY_MARES_DARWIN, 1, records);
}
BENCHMARK(BM_ParseMaresDarwinLogbook);

// The Atom 2 simulator's built-in logbook in the Atom 2.0 format (8-byte
// samples with running temperature and pressure) and in the Sage format
// (16-byte samples with deco state).
void BM_ParseOceanicAtom2Logbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::atom2::Dive &dive : qvsim::atom2::builtin_logbook())
        records.push_back(qvsim::atom2::encode(dive, qvsim::atom2::MODEL_ATOM2));
    run(state, QV_FAMILY_OCEANIC_ATOM2, qvsim::atom2::MODEL_ATOM2, records);
}
BENCHMARK(BM_ParseOceanicAtom2Logbook);

void BM_ParseOceanicSageLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::atom2::Dive &dive : qvsim::atom2::builtin_logbook())
        records.push_back(qvsim::atom2::encode(dive, qvsim::atom2::MODEL_SAGE));
    run(state, QV_FAMILY_OCEANIC_ATOM2, qvsim::atom2::MODEL_SAGE, records);
}
BENCHMARK(BM_ParseOceanicSageLogbook);

// The VT Pro simulator's logbook (8-byte samples stamped with their minute,
// one dive whose samples share their minutes), the Veo 250's and the
// i330R's (16-byte samples).
void BM_ParseOceanicVtproLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::vtpro::Dive &dive : qvsim::vtpro::builtin_logbook(qvsim::vtpro::MODEL_VTPRO))
        records.push_back(qvsim::vtpro::encode(dive, qvsim::vtpro::MODEL_VTPRO));
    run(state, QV_FAMILY_OCEANIC_VTPRO, qvsim::vtpro::MODEL_VTPRO, records);
}
BENCHMARK(BM_ParseOceanicVtproLogbook);

void BM_ParseOceanicVeo250Logbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::veo250::Dive &dive : qvsim::veo250::builtin_logbook(qvsim::veo250::MODEL_VEO250))
        records.push_back(qvsim::veo250::encode(dive, qvsim::veo250::MODEL_VEO250));
    run(state, QV_FAMILY_OCEANIC_VEO250, qvsim::veo250::MODEL_VEO250, records);
}
BENCHMARK(BM_ParseOceanicVeo250Logbook);

void BM_ParsePelagicI330rLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::i330r::Dive &dive : qvsim::i330r::builtin_logbook())
        records.push_back(qvsim::i330r::encode(dive, qvsim::i330r::MODEL_I330R));
    run(state, QV_FAMILY_PELAGIC_I330R, qvsim::i330r::MODEL_I330R, records);
}
BENCHMARK(BM_ParsePelagicI330rLogbook);

// The OSTC 3 simulator's built-in logbook (formats 0x23 and 0x24: events,
// gas changes, ppO2 sensors, positions) and the same dives in the classic
// OSTC's format 0x21.
void BM_ParseHwOstc3Logbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::hw::Dive &dive : qvsim::hw::builtin_logbook())
        records.push_back(qvsim::hw::encode(dive));
    run(state, QV_FAMILY_HW_OSTC3, 0x0A, records);
}
BENCHMARK(BM_ParseHwOstc3Logbook);

void BM_ParseHwOstcClassicLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::hw::Dive &dive : qvsim::hw::builtin_logbook())
        records.push_back(qvsim::hw::encode_classic(dive));
    run(state, QV_FAMILY_HW_OSTC, 0, records);
}
BENCHMARK(BM_ParseHwOstcClassicLogbook);

} // namespace

namespace {

// The Suunto D9 simulator's built-in logbook in the record formats of the
// D9 (depth, tank pressure and temperature every sample), the Vyper 2
// (depth and temperature), the D4i (temperature every third sample) and
// the DX (eleven gas mixes, closed circuit with setpoints).
void parse_d9_logbook(benchmark::State &state, qv_family_t family, unsigned int model)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::d9::Dive &dive : qvsim::d9::builtin_logbook(model))
        records.push_back(qvsim::d9::encode(dive, model, qvsim::d9::default_id(model)));
    run(state, family, model, records);
}

void BM_ParseSuuntoD9Logbook(benchmark::State &state)
{
    parse_d9_logbook(state, QV_FAMILY_SUUNTO_D9, qvsim::d9::MODEL_D9);
}
BENCHMARK(BM_ParseSuuntoD9Logbook);

void BM_ParseSuuntoVyper2Logbook(benchmark::State &state)
{
    parse_d9_logbook(state, QV_FAMILY_SUUNTO_VYPER2, qvsim::d9::MODEL_VYPER2);
}
BENCHMARK(BM_ParseSuuntoVyper2Logbook);

void BM_ParseSuuntoD4iLogbook(benchmark::State &state)
{
    parse_d9_logbook(state, QV_FAMILY_SUUNTO_D9, qvsim::d9::MODEL_D4I);
}
BENCHMARK(BM_ParseSuuntoD4iLogbook);

void BM_ParseSuuntoDxLogbook(benchmark::State &state)
{
    parse_d9_logbook(state, QV_FAMILY_SUUNTO_D9, qvsim::d9::MODEL_DX);
}
BENCHMARK(BM_ParseSuuntoDxLogbook);

// The Solution simulator's built-in logbook (3-minute samples, no date).
void BM_ParseSuuntoSolutionLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::solution::Dive &dive : qvsim::solution::builtin_logbook())
        records.push_back(qvsim::solution::encode(dive));
    run(state, QV_FAMILY_SUUNTO_SOLUTION, 0, records);
}
BENCHMARK(BM_ParseSuuntoSolutionLogbook);

// The Eon simulator's built-in logbook, and the same dives as the Spyder
// stores them (model 1 of the Vyper family, decoded by the Eon parser).
void BM_ParseSuuntoEonLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::eon::Dive &dive : qvsim::eon::builtin_logbook())
        records.push_back(qvsim::eon::encode(dive));
    run(state, QV_FAMILY_SUUNTO_EON, 0, records);
}
BENCHMARK(BM_ParseSuuntoEonLogbook);

void BM_ParseSuuntoSpyderLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::eon::Dive &dive : qvsim::eon::builtin_logbook())
        records.push_back(qvsim::eon::encode(dive, true));
    run(state, QV_FAMILY_SUUNTO_VYPER, 1, records);
}
BENCHMARK(BM_ParseSuuntoSpyderLogbook);

// The EON Steel simulator's built-in logbook (self-describing logs, a sample
// group every 10 seconds), each dive with its start time in front.
void BM_ParseSuuntoEonSteelLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::eonsteel::Dive &dive : qvsim::eonsteel::builtin_logbook()) {
        std::vector<uint8_t> record = {static_cast<uint8_t>(dive.start), static_cast<uint8_t>(dive.start >> 8),
                                       static_cast<uint8_t>(dive.start >> 16), static_cast<uint8_t>(dive.start >> 24)};
        const std::vector<uint8_t> log = qvsim::eonsteel::encode_dive(dive);
        record.insert(record.end(), log.begin(), log.end());
        records.push_back(std::move(record));
    }
    run(state, QV_FAMILY_SUUNTO_EONSTEEL, 0, records);
}
BENCHMARK(BM_ParseSuuntoEonSteelLogbook);

// The NiTek Q simulator's built-in logbook (typed records, open and closed
// circuit).
void BM_ParseDiveriteNitekqLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::nitekq::Dive &dive : qvsim::nitekq::builtin_logbook())
        records.push_back(qvsim::nitekq::encode(dive));
    run(state, QV_FAMILY_DIVERITE_NITEKQ, 0, records);
}
BENCHMARK(BM_ParseDiveriteNitekqLogbook);

// The Aqualand's metric and imperial dives (12-bit BCD depth runs).
void BM_ParseCitizenAqualandLogbook(benchmark::State &state)
{
    const std::vector<std::vector<uint8_t>> records = {qvsim::aqualand::encode(qvsim::aqualand::builtin_dive()),
                                                       qvsim::aqualand::encode(qvsim::aqualand::imperial_dive())};
    run(state, QV_FAMILY_CITIZEN_AQUALAND, 0, records);
}
BENCHMARK(BM_ParseCitizenAqualandLogbook);

// The Cobalt simulator's built-in logbook (16-byte samples, gas table).
void BM_ParseAtomicsCobaltLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::cobalt::Dive &dive : qvsim::cobalt::builtin_logbook())
        records.push_back(qvsim::cobalt::encode(dive));
    run(state, QV_FAMILY_ATOMICS_COBALT, 2, records);
}
BENCHMARK(BM_ParseAtomicsCobaltLogbook);

// The Cochran simulator's built-in logbooks: the Commander's 2-byte samples
// of one second and the EMC's 3-byte ones (three dives each).
std::vector<std::vector<uint8_t>> cochran_records(unsigned int model)
{
    std::vector<std::vector<uint8_t>> records;
    const qvsim::cochran::Layout &l = qvsim::cochran::layout(model);
    for (const qvsim::cochran::Dive &dive : qvsim::cochran::builtin_logbook(model)) {
        std::vector<uint8_t> record = qvsim::cochran::encode_entry(model, dive, 0, l.profile_begin, l.profile_begin);
        record.insert(record.end(), dive.profile.begin(), dive.profile.end());
        records.push_back(std::move(record));
    }
    return records;
}

void BM_ParseCochranCommanderLogbook(benchmark::State &state)
{
    run(state, QV_FAMILY_COCHRAN_COMMANDER, 2, cochran_records(2));
}
BENCHMARK(BM_ParseCochranCommanderLogbook);

void BM_ParseCochranEmcLogbook(benchmark::State &state)
{
    run(state, QV_FAMILY_COCHRAN_COMMANDER, 4, cochran_records(4));
}
BENCHMARK(BM_ParseCochranEmcLogbook);

// The Reefnet simulators' built-in logbook (a sample every 10 seconds) in
// each of the three record formats.
std::vector<std::vector<uint8_t>> reefnet_records(std::vector<uint8_t> (*encode)(const qvsim::reefnet::Dive &))
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::reefnet::Dive &dive : qvsim::reefnet::builtin_logbook(10, 45792000))
        records.push_back(encode(dive));
    return records;
}

void BM_ParseReefnetSensusLogbook(benchmark::State &state)
{
    run(state, QV_FAMILY_REEFNET_SENSUS, 1, reefnet_records(qvsim::reefnet::encode_sensus));
}
BENCHMARK(BM_ParseReefnetSensusLogbook);

void BM_ParseReefnetSensusProLogbook(benchmark::State &state)
{
    run(state, QV_FAMILY_REEFNET_SENSUSPRO, 2, reefnet_records(qvsim::reefnet::encode_sensuspro));
}
BENCHMARK(BM_ParseReefnetSensusProLogbook);

std::vector<uint8_t> encode_sensusultra(const qvsim::reefnet::Dive &dive)
{
    return qvsim::reefnet::encode_sensusultra(dive);
}

void BM_ParseReefnetSensusUltraLogbook(benchmark::State &state)
{
    run(state, QV_FAMILY_REEFNET_SENSUSULTRA, 3, reefnet_records(encode_sensusultra));
}
BENCHMARK(BM_ParseReefnetSensusUltraLogbook);

// The McLean Extreme simulator's built-in logbook (10-second samples).
void BM_ParseMcleanExtremeLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::mclean::Dive &dive : qvsim::mclean::builtin_logbook())
        records.push_back(qvsim::mclean::encode(dive));
    run(state, QV_FAMILY_MCLEAN_EXTREME, 0, records);
}
BENCHMARK(BM_ParseMcleanExtremeLogbook);

// The Divesoft Freedom simulator's built-in logbook (version 2 headers,
// 16-byte records: points every 30 s, sensors, tank pressures, events).
void BM_ParseDivesoftFreedomLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::divesoft::Dive &dive : qvsim::divesoft::builtin_logbook(2))
        records.push_back(qvsim::divesoft::encode(dive));
    run(state, QV_FAMILY_DIVESOFT_FREEDOM, 0x13, records);
}
BENCHMARK(BM_ParseDivesoftFreedomLogbook);

// The DiveSystem simulator's built-in logbook as an iX3M 2 sends it (64-byte
// records with tank pressure, heading and a position).
void BM_ParseDivesystemIdiveLogbook(benchmark::State &state)
{
    namespace ds = qvsim::divesystem;
    std::vector<std::vector<uint8_t>> records;
    for (const ds::Dive &dive : ds::builtin_logbook(ds::Layout::apos4))
        records.push_back(ds::encode(dive, ds::Layout::apos4, 40203005));
    run(state, QV_FAMILY_DIVESYSTEM_IDIVE, 0x92, records);
}
BENCHMARK(BM_ParseDivesystemIdiveLogbook);

// The Seac simulator's built-in logbook (64-byte records), as a Tablet's.
void BM_ParseSeacScreenLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::seac::Dive &dive : qvsim::seac::builtin_logbook())
        records.push_back(qvsim::seac::encode(dive));
    run(state, QV_FAMILY_SEAC_SCREEN, qvsim::seac::MODEL_TABLET, records);
}
BENCHMARK(BM_ParseSeacScreenLogbook);

// The Halcyon Symbios simulator's built-in logbook (type-length records).
void BM_ParseHalcyonSymbiosLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::HalcyonSymbios::Dive &dive : qvsim::symbios::builtin_logbook())
        records.push_back(dive.data);
    run(state, QV_FAMILY_HALCYON_SYMBIOS, 0, records);
}
BENCHMARK(BM_ParseHalcyonSymbiosLogbook);

// The Tecdiving DiveComputer.eu simulator's built-in logbook (8-byte samples).
void BM_ParseTecdivingDivecomputereuLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::divecomputereu::Dive &dive : qvsim::divecomputereu::builtin_logbook())
        records.push_back(qvsim::divecomputereu::encode(dive));
    run(state, QV_FAMILY_TECDIVING_DIVECOMPUTEREU, 0, records);
}
BENCHMARK(BM_ParseTecdivingDivecomputereuLogbook);

// The Deepblu Cosmiq+ simulator's built-in logbook (20-, 30- and 1-second samples).
void BM_ParseDeepbluCosmiqLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::deepblu::Dive &dive : qvsim::deepblu::builtin_logbook())
        records.push_back(qvsim::deepblu::encode(dive));
    run(state, QV_FAMILY_DEEPBLU_COSMIQ, 0, records);
}
BENCHMARK(BM_ParseDeepbluCosmiqLogbook);

// The Deep Six Excursion simulator's built-in logbook (two dives in the
// fixed format, two in the descriptor format; 5- to 20-second samples).
void BM_ParseDeepsixExcursionLogbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::deepsix::Dive &dive : qvsim::deepsix::builtin_logbook())
        records.push_back(qvsim::deepsix::encode(dive));
    run(state, QV_FAMILY_DEEPSIX_EXCURSION, 0, records);
}
BENCHMARK(BM_ParseDeepsixExcursionLogbook);

// The Oceans S1 simulator's built-in text logs (10- and 1-second samples).
void BM_ParseOceansS1Logbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::s1::Dive &dive : qvsim::s1::builtin_logbook()) {
        const std::string text = qvsim::s1::encode_log(dive);
        records.emplace_back(text.begin(), text.end());
    }
    run(state, QV_FAMILY_OCEANS_S1, 0, records);
}
BENCHMARK(BM_ParseOceansS1Logbook);

// The Liquivision simulator's built-in logbook as the Lynx delivers it.
void BM_ParseLiquivisionLynxLogbook(benchmark::State &state)
{
    namespace lx = qvsim::lynx;
    std::vector<std::vector<uint8_t>> records;
    for (const lx::Dive &dive : lx::builtin_logbook())
        records.push_back(lx::delivered(lx::encode(dive, 2, lx::DEFAULT_VERSION), lx::DEFAULT_VERSION));
    run(state, QV_FAMILY_LIQUIVISION_LYNX, 2, records);
}
BENCHMARK(BM_ParseLiquivisionLynxLogbook);

// The Sporasub SP2 simulator's built-in logbook (breath-hold dives).
void BM_ParseSporasubSp2Logbook(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> records;
    for (const qvsim::sp2::Dive &dive : qvsim::sp2::builtin_logbook())
        records.push_back(qvsim::sp2::encode(dive));
    run(state, QV_FAMILY_SPORASUB_SP2, 0, records);
}
BENCHMARK(BM_ParseSporasubSp2Logbook);

// The Cressi Edy simulator's built-in logbook (one-second samples).
void BM_ParseCressiEdyLogbook(benchmark::State &state)
{
    namespace edy = qvsim::edy;
    std::vector<std::vector<uint8_t>> records;
    for (const edy::Dive &dive : edy::builtin_logbook(edy::MODEL_EDY))
        records.push_back(edy::encode(dive, edy::MODEL_EDY, 32));
    run(state, QV_FAMILY_CRESSI_EDY, edy::MODEL_EDY, records);
}
BENCHMARK(BM_ParseCressiEdyLogbook);

// The Zeagle N2iTiON3 simulator's built-in logbook (the Edy parser).
void BM_ParseZeagleN2ition3Logbook(benchmark::State &state)
{
    namespace edy = qvsim::edy;
    std::vector<std::vector<uint8_t>> records;
    for (const edy::Dive &dive : edy::builtin_logbook(edy::MODEL_ZEAGLE))
        records.push_back(edy::encode(dive, edy::MODEL_ZEAGLE));
    run(state, QV_FAMILY_ZEAGLE_N2ITION3, 0, records);
}
BENCHMARK(BM_ParseZeagleN2ition3Logbook);

// The Cressi Leonardo simulator's built-in logbook: entry and profile.
void BM_ParseCressiLeonardoLogbook(benchmark::State &state)
{
    namespace leo = qvsim::leonardo;
    std::vector<std::vector<uint8_t>> records;
    for (const leo::Dive &dive : leo::builtin_logbook(0x01)) {
        std::vector<uint8_t> record = leo::entry(dive);
        record.insert(record.end(), dive.profile.begin(), dive.profile.end());
        records.push_back(record);
    }
    run(state, QV_FAMILY_CRESSI_LEONARDO, 0x01, records);
}
BENCHMARK(BM_ParseCressiLeonardoLogbook);

// The Cressi Goa simulator's built-in logbook in data format 4 (scuba,
// free dive, gauge and advanced free dive), as the download delivers it.
void BM_ParseCressiGoaLogbook(benchmark::State &state)
{
    namespace goa = qvsim::goa;
    const std::vector<uint8_t> id = {0x67, 0x61, 0x2F, 0x00, 0x02, 0xFA, 0x00, 0x00, 0x00, 0x04, 0x00};
    std::vector<std::vector<uint8_t>> records;
    for (const goa::Dive &dive : goa::builtin_logbook(4)) {
        const std::vector<uint8_t> data = goa::encode(dive, 4);
        const std::vector<uint8_t> entry = goa::entry(dive, data, 4);
        std::vector<uint8_t> record = {static_cast<uint8_t>(id.size()), static_cast<uint8_t>(entry.size())};
        record.insert(record.end(), id.begin(), id.end());
        record.insert(record.end(), entry.begin(), entry.end());
        record.insert(record.end(), data.begin(), data.end());
        records.push_back(record);
    }
    run(state, QV_FAMILY_CRESSI_GOA, 0x02, records);
}
BENCHMARK(BM_ParseCressiGoaLogbook);

} // namespace

BENCHMARK_MAIN();
