#include "sim/cressi/cressi_leonardo.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace leonardo {

namespace {

constexpr unsigned int SIZE = RING_END - RING_BEGIN;

unsigned int ring_inc(unsigned int a, unsigned int n)
{
    return RING_BEGIN + (a - RING_BEGIN + n) % SIZE;
}

} // namespace

void add_sample(Dive &dive, unsigned int depth, unsigned int ascent)
{
    bytes::push16_le(dive.profile, (depth & 0x7FF) | (ascent & 3) << 14);
    dive.nsamples++;
}

void add_surface(Dive &dive, unsigned int seconds, unsigned int minutes)
{
    dive.profile.push_back(static_cast<uint8_t>(seconds));
    dive.profile.push_back(static_cast<uint8_t>(minutes & 7));
    dive.profile.push_back(0x00);
    dive.profile.push_back(0xFF);
}

std::vector<uint8_t> entry(const Dive &dive)
{
    std::vector<uint8_t> e(ENTRY_SIZE, 0x00);
    bytes::put16_le(e, 6, dive.nsamples);
    e[8] = static_cast<uint8_t>(dive.year - 2000);
    e[9] = static_cast<uint8_t>(dive.month);
    e[10] = static_cast<uint8_t>(dive.day);
    e[11] = static_cast<uint8_t>(dive.hour);
    e[12] = static_cast<uint8_t>(dive.minute);
    e[23] = static_cast<uint8_t>(dive.interval);
    e[25] = static_cast<uint8_t>(dive.oxygen);
    bytes::put16_le(e, 32, dive.maxdepth);
    e[34] = static_cast<uint8_t>(dive.temperature);
    return e;
}

std::vector<Dive> builtin_logbook(unsigned int model)
{
    struct Plan {
        unsigned int month, day, hour, minute, oxygen, depth, temperature, nsamples;
    };
    const Plan plans[] = {
        {4, 20, 8, 50, 21, 214, 19, 90},
        {6, 1, 11, 3, 32, 287, 22, 100},
        {9, 30, 15, 47, 36, 163, 24, 75},
    };
    std::vector<Dive> dives;
    for (const Plan &p : plans) {
        Dive d;
        d.month = p.month;
        d.day = p.day;
        d.hour = p.hour;
        d.minute = p.minute;
        d.oxygen = p.oxygen;
        d.temperature = p.temperature;
        d.interval = model == 0x06 ? 10 : 20;
        const unsigned int n = p.nsamples;
        for (unsigned int i = 0; i < n; ++i) {
            unsigned int depth;
            if (i < n / 6)
                depth = p.depth * (i + 1) / (n / 6);
            else if (i >= n - n / 4)
                depth = p.depth * (n - i) / (n / 4 + 1);
            else
                depth = p.depth - (i % 9) * 4;
            // A fast ascent near the end of the dive.
            const unsigned int ascent = i == n - n / 4 + 2 ? 2 : 0;
            add_sample(d, depth, ascent);
            // A short stay at the surface in the middle of the last dive.
            if (p.nsamples == 75 && i == n - 5)
                add_surface(d, 40, 1);
        }
        d.maxdepth = p.depth;
        dives.push_back(d);
    }
    return dives;
}

std::vector<uint8_t> build_image(unsigned int model, uint32_t serial, const std::vector<Dive> &dives,
                                 unsigned int first_slot, unsigned int start)
{
    if (dives.empty() || dives.size() > ENTRIES || first_slot >= ENTRIES || start < RING_BEGIN ||
        start > RING_END - 2)
        throw std::invalid_argument("a Leonardo logbook holds 1 to 60 dives");

    std::vector<uint8_t> memory(MEMORY_SIZE, 0xFF);
    memory[0] = static_cast<uint8_t>(model);
    bytes::put24_le(memory, 1, serial);

    unsigned int begin = start;
    unsigned int slot = first_slot;
    size_t total = 0;
    for (const Dive &dive : dives) {
        total += dive.profile.size() + 4;
        if (total >= SIZE)
            throw std::invalid_argument("the dives do not fit the profile ring");
        // Begin pointer (holding the end), samples, end pointer (holding the begin).
        const unsigned int end = ring_inc(begin, static_cast<unsigned int>(dive.profile.size()) + 2);
        if (begin > RING_END - 2 || end > RING_END - 2)
            throw std::invalid_argument("a profile pointer falls on the last byte of the ring");
        bytes::put16_le(memory, begin, end);
        for (size_t i = 0; i < dive.profile.size(); ++i)
            memory[ring_inc(begin, static_cast<unsigned int>(2 + i))] = dive.profile[i];
        bytes::put16_le(memory, end, begin);

        std::vector<uint8_t> e = entry(dive);
        bytes::put16_le(e, 2, begin);
        bytes::put16_le(e, 4, end);
        std::memcpy(memory.data() + LOGBOOK + slot * ENTRY_SIZE, e.data(), ENTRY_SIZE);

        begin = ring_inc(end, 2);
        slot = (slot + 1) % ENTRIES;
    }
    const unsigned int newest = (first_slot + static_cast<unsigned int>(dives.size()) - 1) % ENTRIES;
    bytes::put16_le(memory, 100, LOGBOOK + newest * ENTRY_SIZE);
    bytes::put16_le(memory, 102, begin);
    return memory;
}

} // namespace leonardo

namespace {

const char DOWNLOAD[] = "{123DBA}";
const char ACK[] = "{!D5B3}";

uint16_t crc16(const uint8_t *data, size_t size)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

void append_hex(std::vector<uint8_t> &out, const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(digits[data[i] >> 4]));
        out.push_back(static_cast<uint8_t>(digits[data[i] & 0x0F]));
    }
}

void append_crc(std::vector<uint8_t> &out, uint16_t crc)
{
    const uint8_t be[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    append_hex(out, be, 2);
}

int hexval(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool decode(const uint8_t *text, size_t n, uint8_t *out)
{
    for (size_t i = 0; i < n; ++i) {
        const int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace

CressiLeonardo::CressiLeonardo(std::vector<uint8_t> memory) : memory_(std::move(memory))
{
    if (memory_.size() != leonardo::MEMORY_SIZE)
        throw std::invalid_argument("a Leonardo memory image holds 32000 bytes");
}

void CressiLeonardo::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        while (!input_.empty() && input_.front() != '{')
            input_.erase(input_.begin());
        if (input_.size() >= 8 && std::memcmp(input_.data(), DOWNLOAD, 8) == 0) {
            input_.erase(input_.begin(), input_.begin() + 8);
            serve_download(link);
            continue;
        }
        if (input_.size() < 14) {
            // A partial download request or read request: wait for more.
            return;
        }
        if (input_[13] == '}') {
            std::vector<uint8_t> request(input_.begin(), input_.begin() + 14);
            input_.erase(input_.begin(), input_.begin() + 14);
            serve_read(link, request);
            continue;
        }
        input_.erase(input_.begin()); // not a request: resynchronise
    }
}

std::vector<uint8_t> CressiLeonardo::spoil(Request request, std::vector<uint8_t> bytes, size_t crc_at)
{
    const uint8_t key = request == Request::download ? 0 : 1;
    auto plan = take_planned(faults_, counts_, key,
                             [request](const FaultPlan &p) { return p.request == request; });
    if (!plan)
        return bytes;
    switch (plan->fault) {
    case Fault::silence:
        return {};
    case Fault::bad_crc:
        bytes[crc_at + 3] = bytes[crc_at + 3] == '0' ? '1' : '0';
        break;
    case Fault::bad_frame:
        bytes[0] = '[';
        break;
    case Fault::bad_ack:
        bytes[1] = '?';
        break;
    case Fault::short_answer:
        bytes.resize(bytes.size() / 2);
        break;
    }
    return bytes;
}

void CressiLeonardo::serve_download(Link &link)
{
    downloads_++;
    std::vector<uint8_t> out(ACK, ACK + 7);
    out.insert(out.end(), memory_.begin(), memory_.end());
    append_crc(out, crc16(memory_.data(), memory_.size()));
    const size_t crc_at = out.size() - 4;
    out = spoil(Request::download, std::move(out), crc_at);
    link.send(out);
}

void CressiLeonardo::serve_read(Link &link, const std::vector<uint8_t> &request)
{
    uint8_t raw[4] = {};
    uint8_t crc[2] = {};
    if (!decode(request.data() + 1, 4, raw) || !decode(request.data() + 9, 2, crc))
        return;
    if ((crc[0] << 8 | crc[1]) != crc16(request.data() + 1, 8))
        return;
    const unsigned int address = raw[0] << 8 | raw[1];
    const unsigned int count = raw[3];
    if (count == 0 || count > 32)
        return;

    reads_++;
    uint8_t data[32] = {};
    for (unsigned int i = 0; i < count; ++i)
        data[i] = memory_[(address + i) % memory_.size()];
    std::vector<uint8_t> out = {'{'};
    append_hex(out, data, count);
    append_crc(out, crc16(out.data() + 1, 2 * count));
    out.push_back('}');
    const size_t crc_at = out.size() - 5;
    out = spoil(Request::read, std::move(out), crc_at);
    link.send(out);
}

} // namespace qvsim
