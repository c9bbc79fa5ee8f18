// Writes the seed corpus of the parser fuzz target: every dive of the
// simulators' built-in logbooks, encoded in its device's format and
// prefixed with its family index and model (parser_harness.h).
//
// Usage: make_seeds DIRECTORY
#include "parser_harness.h"

#include "sim/hw/hw_ostc_dives.h"
#include "sim/oceanic/oceanic_atom2_dives.h"
#include "sim/shearwater/shearwater_dives.h"
#include "sim/suunto/suunto_vyper_dives.h"
#include "sim/uwatec/uwatec_smart_dives.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Index of family in the harness table.
uint32_t family_index(qv_family_t family)
{
    for (size_t i = 0; i < qv_fuzz_parser_families.size(); i++) {
        if (qv_fuzz_parser_families[i] == family)
            return static_cast<uint32_t>(i);
    }
    std::fprintf(stderr, "family 0x%08X is not in the fuzz table\n", static_cast<unsigned int>(family));
    std::exit(1);
}

void put_le32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool write_seed(const std::string &path, qv_family_t family, uint32_t model, const std::vector<uint8_t> &record)
{
    std::vector<uint8_t> input;
    put_le32(input, family_index(family));
    put_le32(input, model);
    input.insert(input.end(), record.begin(), record.end());

    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = std::fwrite(input.data(), 1, input.size(), file) == input.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "%s: write failed\n", path.c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];

    // Suunto Vyper: the Vyper model (0x0A), every dive of the logbook.
    const auto dives = qvsim::vyper::builtin_logbook();
    for (size_t i = 0; i < dives.size(); i++) {
        char name[64];
        std::snprintf(name, sizeof(name), "/suunto_vyper_%zu.bin", i + 1);
        if (!write_seed(directory + name, QV_FAMILY_SUUNTO_VYPER, 0x0A, qvsim::vyper::encode(dives[i])))
            return 1;
    }

    // Shearwater: the logbook as a Predator delivers it (16-byte samples and
    // the identity block), in a Petrel's older block format and in the
    // record format.
    {
        namespace sw = qvsim::shearwater;
        const auto logbook = sw::builtin_logbook();
        for (size_t i = 0; i < logbook.size(); i++) {
            char name[64];
            const unsigned int number = static_cast<unsigned int>(i + 1);
            std::snprintf(name, sizeof(name), "/shearwater_predator_%zu.bin", i + 1);
            if (!write_seed(directory + name, QV_FAMILY_SHEARWATER_PREDATOR, 2,
                            sw::encode_blocks(logbook[i], number, 16, sw::Identity{1, 0x10, 2})))
                return 1;
            std::snprintf(name, sizeof(name), "/shearwater_petrel_blocks_%zu.bin", i + 1);
            if (!write_seed(directory + name, QV_FAMILY_SHEARWATER_PETREL, 3,
                            sw::encode_blocks(logbook[i], number, 32, sw::Identity{1, 0x10, 3})))
                return 1;
            std::snprintf(name, sizeof(name), "/shearwater_petrel_records_%zu.bin", i + 1);
            if (!write_seed(directory + name, QV_FAMILY_SHEARWATER_PETREL, 8,
                            sw::encode_records(logbook[i], sw::Identity{1, 0x10, 8})))
                return 1;
        }
    }
    // Uwatec Smart: the logbook in every record format (Smart Pro, Aladin
    // Tec and Tec 2G, Smart Com, Smart Tec, Galileo and the G2 layout).
    for (unsigned int model : {0x10u, 0x12u, 0x13u, 0x14u, 0x18u, 0x20u, 0x32u}) {
        const auto logbook = qvsim::uwatec::builtin_logbook(model);
        for (size_t i = 0; i < logbook.size(); i++) {
            char name[64];
            std::snprintf(name, sizeof(name), "/uwatec_smart_%02x_%zu.bin", model, i + 1);
            if (!write_seed(directory + name, QV_FAMILY_UWATEC_SMART, model, qvsim::uwatec::encode(logbook[i])))
                return 1;
        }
    }
    // Oceanic Atom 2: the logbook in the record format of every simulated
    // model (their page fields zero: the parser does not read them).
    for (unsigned int model : qvsim::atom2::models()) {
        const auto logbook = qvsim::atom2::builtin_logbook(model);
        for (size_t i = 0; i < logbook.size(); i++) {
            char name[64];
            std::snprintf(name, sizeof(name), "/oceanic_atom2_%04x_%zu.bin", model, i + 1);
            if (!write_seed(directory + name, QV_FAMILY_OCEANIC_ATOM2, model, qvsim::atom2::encode(logbook[i], model)))
                return 1;
        }
    }
    // Heinrichs Weikamp: the logbook in the OSTC 3's formats 0x23 and 0x24
    // and in the classic OSTC's format 0x21.
    {
        const auto logbook = qvsim::hw::builtin_logbook();
        for (size_t i = 0; i < logbook.size(); i++) {
            char name[64];
            std::snprintf(name, sizeof(name), "/hw_ostc3_%zu.bin", i + 1);
            if (!write_seed(directory + name, QV_FAMILY_HW_OSTC3, 0x0A, qvsim::hw::encode(logbook[i])))
                return 1;
            std::snprintf(name, sizeof(name), "/hw_ostc_%zu.bin", i + 1);
            if (!write_seed(directory + name, QV_FAMILY_HW_OSTC, 0, qvsim::hw::encode_classic(logbook[i])))
                return 1;
        }
        // The OSTC 4's (model 0x43) and the Frog's (model 0) own formats.
        std::vector<std::vector<uint8_t>> ostc4;
        for (const auto &dive : qvsim::hw::builtin_ostc4_logbook())
            ostc4.push_back(qvsim::hw::encode_ostc4(dive));
        const std::vector<std::vector<uint8_t>> frog =
            qvsim::hw::encode_frog_logbook(qvsim::hw::builtin_frog_logbook());
        const struct {
            const char *prefix;
            uint32_t model;
            const std::vector<std::vector<uint8_t>> *records;
        } sets[] = {{"hw_ostc4", 0x43, &ostc4}, {"hw_frog", 0, &frog}};
        for (const auto &set : sets) {
            for (size_t i = 0; i < set.records->size(); i++) {
                char name[64];
                std::snprintf(name, sizeof(name), "/%s_%zu.bin", set.prefix, i + 1);
                if (!write_seed(directory + name, QV_FAMILY_HW_OSTC3, set.model, (*set.records)[i]))
                    return 1;
            }
        }
    }
    return 0;
}
