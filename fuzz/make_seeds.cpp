// Writes the seed corpus of the parser fuzz target, one folder per family
// (named as in qv_fuzz_parser_family_names): the records of parser_seeds.h
// and, sorted by the family their first four bytes name, the inputs given
// as arguments (the saved seeds and regression inputs), so that each
// family's fuzzing starts from all of them.
//
// Usage: make_seeds DIRECTORY [INPUT...]
#include "parser_seeds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "%s: write failed\n", path.c_str());
    return ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bytes.clear();
    unsigned char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    if (!ok)
        std::fprintf(stderr, "%s: read failed\n", path.c_str());
    return ok;
}

std::string basename_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [INPUT...]\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];

    std::vector<std::string> folders;
    for (const char *name : qv_fuzz_parser_family_names) {
        folders.push_back(directory + "/" + name);
        if (mkdir(folders.back().c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(folders.back().c_str());
            return 1;
        }
    }

    for (const qv_fuzz_seed_t &seed : qv_fuzz_parser_seeds()) {
        if (!write_file(folders[seed.family] + "/" + seed.name + ".bin", seed.input()))
            return 1;
    }

    // Inputs from elsewhere keep their name, with a prefix that keeps them
    // apart from the generated seeds.
    for (int i = 2; i < argc; i++) {
        std::vector<uint8_t> input;
        if (!read_file(argv[i], input))
            return 1;
        if (input.size() < QV_FUZZ_PARSER_PREFIX)
            continue;
        const size_t family = qv_fuzz_parser_family_index(input.data());
        if (!write_file(folders[family] + "/given-" + basename_of(argv[i]), input))
            return 1;
    }
    return 0;
}
