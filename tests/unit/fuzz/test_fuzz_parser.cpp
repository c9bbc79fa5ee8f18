// Replays the parser fuzz target's seed corpus and its saved crash inputs
// through the same harness, compiled here without libFuzzer, so that every
// input that once broke a parser stays covered by the ordinary test run;
// checks the seeds written for each family (every header version and model
// layout, each a whole dive) and the selection of one family.
#include "../../fuzz/parser_harness.h"
#include "../../fuzz/parser_seeds.h"

#include "sim/suunto/suunto_vyper_dives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path &directory)
{
    std::vector<fs::path> files;
    if (!fs::is_directory(directory))
        return files;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    }
    return files;
}

std::vector<uint8_t> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path fuzz_dir = fs::path(QV_TEST_SOURCE_DIR) / "fuzz";

// A seed is a whole, valid dive of a family the harness knows: the fuzzer
// starts from the paths a real dive takes.
TEST(FuzzParserCorpus, SeedsAreValidDives)
{
    std::vector<fs::path> seeds = files_in(fuzz_dir / "corpus" / "parser");
    ASSERT_FALSE(seeds.empty());

    qv_context_t *context = nullptr;
    ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
    for (const fs::path &seed : seeds) {
        SCOPED_TRACE(seed.string());
        std::vector<uint8_t> input = read_file(seed);
        ASSERT_GT(input.size(), QV_FUZZ_PARSER_PREFIX);
        uint32_t index = qv_fuzz::read_le32(input.data());
        ASSERT_LT(index, qv_fuzz_parser_families.size());

        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_create_family(&parser, context, qv_fuzz_parser_families[index],
                                          qv_fuzz::read_le32(input.data() + 4), input.data() + QV_FUZZ_PARSER_PREFIX,
                                          input.size() - QV_FUZZ_PARSER_PREFIX),
                  QV_STATUS_SUCCESS);
        qv_fuzz::Samples samples;
        EXPECT_EQ(qv_parser_samples_foreach(parser, qv_fuzz::on_sample, &samples), QV_STATUS_SUCCESS);
        EXPECT_GT(samples.count, 10u);
        qv_parser_destroy(parser);

        EXPECT_EQ(qv_fuzz_parser_run(input.data(), input.size()), 0);
    }
    qv_context_free(context);
}

// Every saved input runs to its end (a crash would end the test program).
TEST(FuzzParserCorpus, RegressionsRunClean)
{
    std::vector<fs::path> inputs = files_in(fuzz_dir / "regressions" / "parser");
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input.string());
        std::vector<uint8_t> bytes = read_file(input);
        EXPECT_EQ(qv_fuzz_parser_run(bytes.data(), bytes.size()), 0);
    }
}

// The harness on the simulator's dives, cut at every length: each prefix of
// a dive is a record the parsers must refuse or decode without a stray read.
TEST(FuzzParserCorpus, EveryPrefixOfTheSimulatorsDives)
{
    for (const qvsim::vyper::Dive &dive : qvsim::vyper::builtin_logbook()) {
        std::vector<uint8_t> record = qvsim::vyper::encode(dive);
        std::vector<uint8_t> input = {0, 0, 0, 0, 0x0A, 0, 0, 0};
        input.insert(input.end(), record.begin(), record.end());
        for (size_t size = 0; size <= input.size(); size++)
            EXPECT_EQ(qv_fuzz_parser_run(input.data(), size), 0);
    }
}

// ---------------------------------------------------------------------------
// The seeds of the per-family fuzzing (parser_seeds.h).

const std::vector<qv_fuzz_seed_t> &generated_seeds()
{
    static const std::vector<qv_fuzz_seed_t> seeds = qv_fuzz_parser_seeds();
    return seeds;
}

size_t family_index(qv_family_t family)
{
    for (size_t i = 0; i < qv_fuzz_parser_families.size(); i++) {
        if (qv_fuzz_parser_families[i] == family)
            return i;
    }
    ADD_FAILURE() << "family " << family << " is not fuzzed";
    return qv_fuzz_parser_families.size();
}

// Every family with a parser in the dispatch table is fuzzed (and so gets
// its own run in scripts/fuzz.sh), and every fuzzed family has seeds.
TEST(FuzzParserSeeds, EveryParserFamilyIsFuzzedWithSeeds)
{
    std::set<qv_family_t> with_parser;
    for (const qv_parser_backend_t &row : qv_parser_backends()) {
        if (row.create != nullptr || row.create_extra != nullptr)
            with_parser.insert(row.family);
    }
    const std::set<qv_family_t> fuzzed(qv_fuzz_parser_families.begin(), qv_fuzz_parser_families.end());
    EXPECT_EQ(fuzzed, with_parser);

    std::map<size_t, size_t> seeds;
    for (const qv_fuzz_seed_t &seed : generated_seeds())
        seeds[seed.family]++;
    for (size_t i = 0; i < qv_fuzz_parser_families.size(); i++)
        EXPECT_GE(seeds[i], 3u) << qv_fuzz_parser_family_names[i];
}

// Every seed is a whole dive its family's parser decodes, so that the
// fuzzing of a version or layout starts from its real paths, not from an
// early refusal. Each file name is used once in its family's folder.
TEST(FuzzParserSeeds, EverySeedIsAWholeDive)
{
    qv_context_t *context = nullptr;
    ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
    std::set<std::pair<size_t, std::string>> names;
    for (const qv_fuzz_seed_t &seed : generated_seeds()) {
        SCOPED_TRACE(seed.name);
        ASSERT_LT(seed.family, qv_fuzz_parser_families.size());
        EXPECT_TRUE(names.insert({seed.family, seed.name}).second);

        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_create_family(&parser, context, qv_fuzz_parser_families[seed.family], seed.model,
                                          seed.record.data(), seed.record.size()),
                  QV_STATUS_SUCCESS);
        // The Solution keeps no date in its dives.
        const qv_status_t dated = qv_fuzz_parser_families[seed.family] == QV_FAMILY_SUUNTO_SOLUTION
                                      ? QV_STATUS_UNSUPPORTED
                                      : QV_STATUS_SUCCESS;
        qv_datetime_t datetime = {};
        EXPECT_EQ(qv_parser_get_datetime(parser, &datetime), dated);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        qv_fuzz::Samples samples;
        EXPECT_EQ(qv_parser_samples_foreach(parser, qv_fuzz::on_sample, &samples), QV_STATUS_SUCCESS);
        EXPECT_GT(samples.count, 10u);
        qv_parser_destroy(parser);

        std::vector<uint8_t> input = seed.input();
        EXPECT_EQ(qv_fuzz_parser_run(input.data(), input.size()), 0);
    }
    qv_context_free(context);
}

// The header versions each Heinrichs Weikamp parser accepts, at the byte
// where it reads the version, and the OSTC 4 and 5 numbering.
TEST(FuzzParserSeeds, EveryHeaderVersionOfTheHwParsers)
{
    std::map<size_t, std::set<unsigned int>> versions;
    std::map<size_t, std::set<unsigned int>> models;
    const size_t ostc = family_index(QV_FAMILY_HW_OSTC);
    for (const qv_fuzz_seed_t &seed : generated_seeds()) {
        const size_t at = seed.family == ostc ? 2 : 8;
        if (seed.record.size() > at)
            versions[seed.family].insert(seed.record[at]);
        models[seed.family].insert(seed.model);
    }
    const std::set<unsigned int> all = {0x20, 0x21, 0x22, 0x23, 0x24};
    for (qv_family_t family : {QV_FAMILY_HW_OSTC, QV_FAMILY_HW_OSTC3, QV_FAMILY_HW_FROG}) {
        const size_t index = family_index(family);
        EXPECT_EQ(versions[index], all) << qv_fuzz_parser_family_names[index];
        if (family != QV_FAMILY_HW_OSTC) {
            EXPECT_EQ(models[index].count(0x43), 1u) << qv_fuzz_parser_family_names[index];
            EXPECT_EQ(models[index].count(0x44), 1u) << qv_fuzz_parser_family_names[index];
        }
    }
}

// Every model of the model table whose records differ by model has seeds
// (but the models stored in another family's format without a parser yet).
TEST(FuzzParserSeeds, EveryModelLayoutOfTheTable)
{
    std::map<size_t, std::set<unsigned int>> seeded;
    for (const qv_fuzz_seed_t &seed : generated_seeds())
        seeded[seed.family].insert(seed.model);
    for (qv_family_t family : {QV_FAMILY_OCEANIC_ATOM2, QV_FAMILY_PELAGIC_I330R, QV_FAMILY_UWATEC_SMART,
                               QV_FAMILY_SUUNTO_VYPER2, QV_FAMILY_SUUNTO_D9, QV_FAMILY_UWATEC_ALADIN}) {
        const std::vector<unsigned int> models = qv_fuzz_seeds::table_models(family);
        EXPECT_FALSE(models.empty());
        for (unsigned int model : models) {
            if (qv_fuzz_seeds::has_parser(family, model)) {
                EXPECT_EQ(seeded[family_index(family)].count(model), 1u) << std::hex << family << " model " << model;
            }
        }
    }
}

// The Shearwater record format in the log versions the parser tells apart,
// and both block formats.
TEST(FuzzParserSeeds, EveryShearwaterFormat)
{
    std::set<unsigned int> logversions;
    std::set<unsigned int> block_logversions;
    std::set<size_t> predator_sizes;
    for (const qv_fuzz_seed_t &seed : generated_seeds()) {
        const std::vector<uint8_t> &r = seed.record;
        if (seed.family == family_index(QV_FAMILY_SHEARWATER_PETREL) && r.size() >= 128) {
            if (r[0] == 0xFF) {
                block_logversions.insert(r[127]); // the header block's last byte
            } else {
                // The record format keeps it in the opening record 4.
                for (size_t at = 0; at + 32 <= r.size(); at += 32) {
                    if (r[at] == 0x14)
                        logversions.insert(r[at + 16]);
                }
            }
        }
        if (seed.family == family_index(QV_FAMILY_SHEARWATER_PREDATOR))
            predator_sizes.insert(seed.record.size() % 256);
    }
    EXPECT_EQ(logversions, (std::set<unsigned int>{7, 9, 13, 14, 17}));
    EXPECT_EQ(block_logversions, (std::set<unsigned int>{6, 7}));
    // With and without the 128-byte identity block.
    EXPECT_EQ(predator_sizes, (std::set<size_t>{0, 128}));
}

// A selected family takes every input, whatever its prefix says; an empty
// name gives the choice back to the prefix; an unknown name changes nothing.
TEST(FuzzParserFamily, SelectionOverridesThePrefix)
{
    // The other tests of this program choose by prefix, whatever happens here.
    struct Reset {
        ~Reset() { qv_fuzz_parser_select(nullptr); }
    } reset;

    const uint8_t vyper_input[QV_FUZZ_PARSER_PREFIX] = {0, 0, 0, 0, 0x0A, 0, 0, 0};
    const uint8_t wrapping[QV_FUZZ_PARSER_PREFIX] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    ASSERT_EQ(qv_fuzz_parser_family_names.size(), qv_fuzz_parser_families.size());

    EXPECT_EQ(qv_fuzz_parser_family_index(vyper_input), family_index(QV_FAMILY_SUUNTO_VYPER));
    EXPECT_EQ(qv_fuzz_parser_family_index(wrapping), 0xFFFFFFFFu % qv_fuzz_parser_families.size());

    for (size_t i = 0; i < qv_fuzz_parser_families.size(); i++) {
        ASSERT_TRUE(qv_fuzz_parser_select(qv_fuzz_parser_family_names[i]));
        EXPECT_EQ(qv_fuzz_parser_family_index(vyper_input), i) << qv_fuzz_parser_family_names[i];
        EXPECT_EQ(qv_fuzz_parser_family_index(wrapping), i) << qv_fuzz_parser_family_names[i];
    }

    ASSERT_TRUE(qv_fuzz_parser_select("ostc"));
    EXPECT_FALSE(qv_fuzz_parser_select("OSTC"));
    EXPECT_FALSE(qv_fuzz_parser_select("no-such-family"));
    EXPECT_EQ(qv_fuzz_parser_family_index(vyper_input), family_index(QV_FAMILY_HW_OSTC));

    // A selected family parses a seed of another family's layout without
    // harm (it is an arbitrary record to it).
    const std::vector<uint8_t> input = generated_seeds().front().input();
    EXPECT_EQ(qv_fuzz_parser_run(input.data(), input.size()), 0);

    EXPECT_TRUE(qv_fuzz_parser_select(""));
    EXPECT_EQ(qv_fuzz_parser_family_index(vyper_input), family_index(QV_FAMILY_SUUNTO_VYPER));
    EXPECT_TRUE(qv_fuzz_parser_select(nullptr));
    EXPECT_EQ(qv_fuzz_parser_family_index(wrapping), 0xFFFFFFFFu % qv_fuzz_parser_families.size());
}

} // namespace
