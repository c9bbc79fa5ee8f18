// libFuzzer target: the dive-record parsers of every family in
// qv_fuzz_parser_families (parser_harness.h describes the input layout).
// With QV_FUZZ_FAMILY set to a family's name (qv_fuzz_parser_family_names)
// every input goes to that family's parser, so that a run fuzzes one family
// only; without it the input's first bytes choose the family.
#include "parser_harness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *family = std::getenv("QV_FUZZ_FAMILY");
    if (!qv_fuzz_parser_select(family)) {
        std::fprintf(stderr, "QV_FUZZ_FAMILY: no parser family is called \"%s\"; the families are:", family);
        for (const char *name : qv_fuzz_parser_family_names)
            std::fprintf(stderr, " %s", name);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return qv_fuzz_parser_run(data, size);
}
