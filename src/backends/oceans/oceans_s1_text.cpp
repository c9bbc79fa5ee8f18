/*
 * Splits the S1 text into non-empty lines and reads the fields of a line with a chained scanner.
 * oceans_s1_lines keeps a position in the text and returns views into it, so the text must outlive
 * the lines it hands out. oceans_s1_scan keeps a position and an ok flag. Once a step fails, each
 * later reader does nothing, so a whole chain of literal and number calls is judged once by
 * done(), which also requires that only blanks remain.
 */
#include "backends/oceans/oceans_s1_text.h"

#include <limits>

bool oceans_s1_lines::next(std::string_view &line)
{
    // Each pass takes one piece ending at CR or LF; a CRLF pair yields an empty piece, which the
    // loop skips.
    while (pos_ < text_.size()) {
        size_t end = pos_;
        while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n')
            end++;
        std::string_view candidate = text_.substr(pos_, end - pos_);
        // Steps past the terminator, or stays at the end for a last line that has none.
        pos_ = end < text_.size() ? end + 1 : end;
        size_t skip = 0;
        while (skip < candidate.size() && (candidate[skip] == ' ' || candidate[skip] == '\t'))
            skip++;
        candidate.remove_prefix(skip);
        if (!candidate.empty()) {
            line = candidate;
            return true;
        }
    }
    return false;
}

void oceans_s1_scan::skip_spaces()
{
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t'))
        pos_++;
}

oceans_s1_scan &oceans_s1_scan::literal(std::string_view text)
{
    // substr stops at the end of the line, so a literal longer than what is left simply fails to
    // match.
    if (ok_ && line_.substr(pos_, text.size()) == text)
        pos_ += text.size();
    else
        ok_ = false;
    return *this;
}

// Collects digits while the value stays within limit; fails when there are no digits or on
// overflow.
bool oceans_s1_scan::digits(uint64_t limit, unsigned int base, uint64_t &value)
{
    value = 0;
    size_t count = 0;
    while (pos_ < line_.size()) {
        const char c = line_[pos_];
        unsigned int digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned int>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned int>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned int>(c - 'A' + 10);
        else
            break;
        // Rejects a digit that would push the value past limit, without computing the overflowing
        // product. With limit 4294967295 and value 429496729, digit 5 passes ((4294967295-5)/10 =
        // 429496729) and digit 6 fails.
        if (value > (limit - digit) / base)
            return false; // does not fit
        value = value * base + digit;
        pos_++;
        count++;
    }
    return count != 0;
}

oceans_s1_scan &oceans_s1_scan::u32(unsigned int &value)
{
    if (!ok_)
        return *this;
    // Blanks are allowed only before the number, and no sign is accepted, so "-1" fails because no
    // digits are found.
    skip_spaces();
    uint64_t v = 0;
    if (!digits(std::numeric_limits<unsigned int>::max(), 10, v)) {
        ok_ = false;
        return *this;
    }
    value = static_cast<unsigned int>(v);
    return *this;
}

oceans_s1_scan &oceans_s1_scan::hex(unsigned int &value)
{
    if (!ok_)
        return *this;
    skip_spaces();
    // A prefix with no digits after it fails.
    if (line_.substr(pos_, 2) == "0x" || line_.substr(pos_, 2) == "0X")
        pos_ += 2;
    uint64_t v = 0;
    if (!digits(std::numeric_limits<unsigned int>::max(), 16, v)) {
        ok_ = false;
        return *this;
    }
    value = static_cast<unsigned int>(v);
    return *this;
}

oceans_s1_scan &oceans_s1_scan::i64(int64_t &value)
{
    if (!ok_)
        return *this;
    skip_spaces();
    bool negative = false;
    if (pos_ < line_.size() && (line_[pos_] == '-' || line_[pos_] == '+')) {
        negative = line_[pos_] == '-';
        pos_++;
    }
    // The magnitude of the most negative value is one more than the largest.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t v = 0;
    if (!digits(limit, 10, v)) {
        ok_ = false;
        return *this;
    }
    // A magnitude of 2^63 cannot be negated as an int64_t, so it maps directly to the minimum.
    if (negative)
        value = v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    else
        value = static_cast<int64_t>(v);
    return *this;
}

oceans_s1_scan &oceans_s1_scan::i32(int &value)
{
    int64_t v = 0;
    i64(v);
    // Read as 64 bits first so that a value outside int fails instead of wrapping.
    if (ok_ && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))
        ok_ = false;
    if (ok_)
        value = static_cast<int>(v);
    return *this;
}

bool oceans_s1_scan::done()
{
    if (!ok_)
        return false;
    skip_spaces();
    return pos_ == line_.size();
}

bool oceans_s1_starts_with(std::string_view line, std::string_view word)
{
    // A plain prefix test: "dive" also matches "divelog", so callers must test the longer word
    // first.
    return line.substr(0, word.size()) == word;
}

bool oceans_s1_parse_dive(std::string_view line, oceans_s1_dive_line &dive)
{
    // Fields go to a local copy first, so the caller's record stays untouched when the line fails.
    oceans_s1_dive_line parsed;
    oceans_s1_scan scan(line);
    scan.literal("dive").u32(parsed.number).literal(",").u32(parsed.mode).literal(",").u32(parsed.oxygen);
    scan.literal(",").i64(parsed.start);
    if (!scan.done())
        return false;
    dive = parsed;
    return true;
}
