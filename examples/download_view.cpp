// qvtool: the terminal view of a download.
#include "download_view.h"

#include "terminal.h"

#include <libquivelmarine/datetime.h>

#include <cstdio>

namespace {

using clock_type = std::chrono::steady_clock;

// "0:07", "12:34", "1:02:03".
std::string duration_text(uint64_t seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof(text), "%u:%02u:%02u", static_cast<unsigned int>(seconds / 3600),
                      static_cast<unsigned int>(seconds / 60 % 60), static_cast<unsigned int>(seconds % 60));
    else
        std::snprintf(text, sizeof(text), "%u:%02u", static_cast<unsigned int>(seconds / 60),
                      static_cast<unsigned int>(seconds % 60));
    return text;
}

// "512 B", "12.3 KiB", "4.5 MiB".
std::string bytes_text(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof(text), "%u B", static_cast<unsigned int>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// A maximum of 0 or all ones: the total is not known (yet).
bool known(unsigned int maximum)
{
    return maximum != 0 && maximum != 0xFFFFFFFFu;
}

} // namespace

bool download_view::wanted()
{
    return qvtool_stderr_is_terminal() && qvtool_loglevel() <= QV_LOGLEVEL_WARNING;
}

download_view::download_view(const qv_descriptor_t *descriptor, qvtool_units_t units)
    : console_{text_cb, prompt_cb, this}, units_(units), start_(clock_type::now())
{
    const char *vendor = qv_descriptor_get_vendor(descriptor);
    const char *product = qv_descriptor_get_product(descriptor);
    device_ = std::string(vendor != nullptr ? vendor : "") + (vendor != nullptr && product != nullptr ? " " : "") +
              (product != nullptr ? product : "");
    qvtool_details_hidden(true);
    qvtool_console_view(&console_);
    draw(true);
}

download_view::~download_view()
{
    if (!finished_) {
        flush_repeats();
        if (!pending_.empty())
            line(pending_);
        draw(true);
        std::fputc('\n', stderr);
    }
    qvtool_console_view(nullptr);
    qvtool_details_hidden(false);
}

void download_view::text_cb(void *userdata, const char *text, size_t size)
{
    static_cast<download_view *>(userdata)->text(text, size);
}

void download_view::prompt_cb(void *userdata, bool begins)
{
    auto *view = static_cast<download_view *>(userdata);
    view->prompting_ = begins;
    if (begins) {
        view->flush_repeats();
        view->clear();
    } else {
        view->draw(true);
    }
}

void download_view::text(const char *text, size_t size)
{
    pending_.append(text, size);
    size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
        std::string whole = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (!last_line_.empty() && whole == last_line_) {
            ++repeats_;
            continue;
        }
        flush_repeats();
        line(whole);
        last_line_ = whole;
    }
    draw(false);
}

void download_view::flush_repeats()
{
    if (repeats_ == 0)
        return;
    char text[64];
    std::snprintf(text, sizeof(text), "   (repeated %u more time%s)", repeats_, repeats_ == 1 ? "" : "s");
    repeats_ = 0;
    line(text);
}

void download_view::clear()
{
    if (shown_ == 0)
        return;
    // The line's start, blanks over what was shown, the start again.
    std::string blank(shown_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    shown_ = 0;
}

void download_view::line(const std::string &text)
{
    clear();
    std::string whole = text + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    drawn_once_ = false; // the status line has to come back
}

std::string download_view::status() const
{
    const uint64_t elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - start_).count());
    std::string text;
    if (!have_progress_ && dives_ == 0) {
        text = "Connecting to " + device_ + " | " + duration_text(elapsed);
        return text;
    }
    text = !finished_ ? "Downloading" : succeeded_ ? "Downloaded" : "Stopped";
    if (have_progress_ && known(maximum_)) {
        const unsigned int percent =
            static_cast<unsigned int>(static_cast<uint64_t>(current_ > maximum_ ? maximum_ : current_) * 100 / maximum_);
        char number[16];
        std::snprintf(number, sizeof(number), " %3u%%", percent);
        text += number;
    }
    text += " | " + bytes_text(bytes_) + " | " + duration_text(elapsed);
    if (!finished_ && have_progress_ && known(maximum_) && current_ > 0 && current_ < maximum_ && elapsed >= 1) {
        const uint64_t left = elapsed * (maximum_ - current_) / current_;
        text += ", about " + duration_text(left) + " left";
    }
    text += " | " + std::to_string(dives_) + (dives_ == 1 ? " dive" : " dives");
    return text;
}

void download_view::draw(bool force)
{
    if (prompting_)
        return;
    const auto now = clock_type::now();
    if (!force && drawn_once_ && now - drawn_at_ < std::chrono::milliseconds(100))
        return;
    std::string text = status();
    // A line longer than the terminal would wrap and could not be
    // rewritten in place.
    const size_t columns = qvtool_stderr_columns();
    if (columns > 1 && text.size() > columns - 1)
        text.resize(columns - 1);
    std::string out = "\r" + text;
    if (text.size() < shown_)
        out += std::string(shown_ - text.size(), ' ') + "\r" + text;
    std::fwrite(out.data(), 1, out.size(), stderr);
    shown_ = text.size();
    drawn_at_ = now;
    drawn_once_ = true;
}

void download_view::progress(unsigned int current, unsigned int maximum)
{
    current_ = current;
    maximum_ = maximum;
    const bool first = !have_progress_;
    have_progress_ = true;
    draw(first);
}

void download_view::waiting()
{
    flush_repeats();
    line("Waiting for you: start the transfer on the dive computer.");
    draw(true);
}

void download_view::dive(unsigned int number, unsigned int size, qv_parser_t *parser)
{
    ++dives_;
    bytes_ += size;

    char text[160];
    int n = std::snprintf(text, sizeof(text), "Dive %u:", number);
    std::string summary(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (parser == nullptr) {
        summary += " could not be decoded";
    } else {
        qv_datetime_t dt = {};
        if (qv_parser_get_datetime(parser, &dt) == QV_STATUS_SUCCESS) {
            std::snprintf(text, sizeof(text), " %04d-%02d-%02d %02d:%02d", static_cast<int>(dt.year),
                          static_cast<int>(dt.month), static_cast<int>(dt.day), static_cast<int>(dt.hour),
                          static_cast<int>(dt.minute));
            summary += text;
        } else {
            summary += " (no date)";
        }
        unsigned int divetime = 0;
        if (qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime) == QV_STATUS_SUCCESS)
            summary += ", " + duration_text(divetime);
        double maxdepth = 0.0;
        if (qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth) == QV_STATUS_SUCCESS) {
            if (units_ == QVTOOL_UNITS_IMPERIAL)
                std::snprintf(text, sizeof(text), ", %.1f ft", maxdepth / 0.3048);
            else
                std::snprintf(text, sizeof(text), ", %.1f m", maxdepth);
            summary += text;
        }
    }
    flush_repeats();
    line(summary);
    last_line_.clear();
    draw(true);
}

void download_view::finish(bool succeeded, bool output_ok, unsigned int dives, const char *target, bool raw)
{
    flush_repeats();
    if (!pending_.empty()) {
        line(pending_);
        pending_.clear();
    }
    finished_ = true;
    succeeded_ = succeeded;
    if (!succeeded && !have_progress_ && dives_ == 0) {
        // It never got going: the errors say why.
        clear();
    } else {
        draw(true);
        std::fputc('\n', stderr);
        shown_ = 0;
    }

    if (!output_ok || (dives == 0 && !succeeded))
        return;
    const std::string count = std::to_string(dives) + (dives == 1 ? " dive" : " dives");
    const std::string where = std::string(raw ? "files named from " : "") + (target != nullptr ? target : "");
    std::string text;
    if (dives == 0)
        text = "No new dives.";
    else if (succeeded)
        text = "Wrote " + count + " to " + where + ".";
    else
        text = "The " + count + " received before the download stopped " + (dives == 1 ? "is" : "are") + " in " +
               where + ".";
    std::fprintf(stderr, "%s\n", text.c_str());
}
