/*
 * Plays the Aladin's unasked memory dump. Each transfer copies the stored image, stamps the
 * current clock into it, appends the sum and reverses every byte's bits. Opening the link
 * schedules the first transfer, and each transfer schedules the next when a repeat period is set;
 * fault plans are matched against a running transfer count.
 */
#include "sim/uwatec/uwatec_aladin.h"

#include "sim/uwatec/uwatec_aladin_dives.h"

#include <stdexcept>

namespace qvsim {

namespace {

constexpr size_t MEMORY_SIZE = 2048;
constexpr size_t OFFSET_CLOCK = 0x7FC;
constexpr size_t TRUNCATION = 100;

} // namespace

UwatecAladin::UwatecAladin(std::vector<uint8_t> image, uint32_t clock) : image_(std::move(image)), clock_(clock)
{
    if (image_.size() != MEMORY_SIZE)
        throw std::invalid_argument("an Aladin memory image holds 2048 bytes");
}

std::vector<uint8_t> UwatecAladin::answer(uint64_t now_ms) const
{
    std::vector<uint8_t> bytes = image_;
    // The clock advances by one for every 500 ms of link time: a clock_ of 1000 at 2600 ms gives
    // 1005.
    const uint32_t clock = clock_ + static_cast<uint32_t>(now_ms / 500);
    for (size_t i = 0; i < 4; i++)
        bytes[OFFSET_CLOCK + i] = static_cast<uint8_t>(clock >> (24 - 8 * i));
    unsigned int sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    // The sum covers all 2048 bytes and goes out low byte first, which makes 2050 bytes in all.
    bytes.push_back(static_cast<uint8_t>(sum));
    bytes.push_back(static_cast<uint8_t>(sum >> 8));
    return bytes;
}

void UwatecAladin::on_open(Link &link)
{
    link.call_after(start_delay_, [this](Link &l) { transfer(l); });
}

void UwatecAladin::transfer(Link &link)
{
    // Silent transfers count too. Every matching plan is erased, so each plan strikes only once,
    // and several plans can combine on one transfer.
    const unsigned int occurrence = transfers_++;
    bool struck[4] = {};
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->occurrence == occurrence) {
            struck[static_cast<int>(it->fault)] = true;
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }

    if (!struck[static_cast<int>(Fault::silence)]) {
        std::vector<uint8_t> bytes = answer(link.now());
        if (struck[static_cast<int>(Fault::bad_checksum)])
            bytes[MEMORY_SIZE]++;
        if (struck[static_cast<int>(Fault::truncated)])
            bytes.resize(bytes.size() - TRUNCATION);
        aladin::reverse_bits(bytes);
        if (struck[static_cast<int>(Fault::broken_preamble)])
            link.send({0x55, 0x55, 0x00});
        link.send(bytes);
    }

    if (repeat_ != 0)
        link.call_after(repeat_, [this](Link &l) { transfer(l); });
}

} // namespace qvsim
