// The text of the Oceans S1: the lines of its dive lists and dive logs, and
// the strict readers of their numeric fields.
#ifndef QV_OCEANS_S1_TEXT_H
#define QV_OCEANS_S1_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// One line at a time from a text whose lines end at CR or LF. Leading
// spaces and tabs are skipped; empty lines are never returned.
class oceans_s1_lines {
public:
    oceans_s1_lines(const unsigned char *data, size_t size)
        : text_(reinterpret_cast<const char *>(data), data == nullptr ? 0 : size)
    {
    }

    // The next non-empty line, false at the end of the text.
    bool next(std::string_view &line);

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Reads the fields of one line in order. Each number may follow spaces;
// literal text must match exactly; at the end only spaces may remain. A
// number that does not fit its type (or an unsigned one with a sign) does
// not match.
class oceans_s1_scan {
public:
    explicit oceans_s1_scan(std::string_view line) : line_(line) {}

    oceans_s1_scan &literal(std::string_view text);
    oceans_s1_scan &u32(unsigned int &value);
    oceans_s1_scan &i32(int &value);
    oceans_s1_scan &i64(int64_t &value);
    // A hexadecimal number, with or without a leading "0x".
    oceans_s1_scan &hex(unsigned int &value);

    // True when every field matched and nothing but spaces is left.
    bool done();

private:
    void skip_spaces();
    bool digits(uint64_t limit, unsigned int base, uint64_t &value);

    std::string_view line_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// True when line starts with the word (the line kinds are told apart by
// their first word: "divelog", "dive", "continue", "enddive", "endlog").
bool oceans_s1_starts_with(std::string_view line, std::string_view word);

// Each parsed line kind.
struct oceans_s1_dive_line {
    unsigned int number = 0;
    unsigned int mode = 0;
    unsigned int oxygen = 0;
    int64_t start = 0;
};

// "dive %u,%u,%u,%I64d"
bool oceans_s1_parse_dive(std::string_view line, oceans_s1_dive_line &dive);

#endif
