/*
 * Simulates a Citizen Aqualand. After the byte 7F the device sends its stored record one packet
 * per FF received, each packet 20 ms after the request. The constructor accepts only records made
 * of whole packets in which just the last packet ends with FF. on_receive can first insist on DTR
 * and 4800 8N1, then walks the received bytes. Fault plans can drop or shorten one packet, or make
 * the watch endless, so it answers past the record with zero packets and never sends the closing
 * FF.
 */
#include "sim/citizen/citizen_aqualand.h"

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_INIT = 0x7F;
constexpr uint8_t CMD_NEXT = 0xFF;
constexpr size_t SHORTENED = 10;
constexpr uint64_t ANSWER_DELAY_MS = 20;

} // namespace

CitizenAqualand::CitizenAqualand(std::vector<uint8_t> record) : record_(std::move(record))
{
    if (record_.empty() || record_.size() % PACKET != 0)
        throw std::invalid_argument("an Aqualand record is a whole number of 32-byte packets");
    // Checks each packet's last byte: FF must appear exactly at the record's end, so two packets
    // where the first ends in FF are rejected.
    for (size_t end = PACKET; end <= record_.size(); end += PACKET) {
        if ((record_[end - 1] == 0xFF) != (end == record_.size()))
            throw std::invalid_argument("only the last Aqualand packet ends with FF");
    }
}

void CitizenAqualand::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // In strict mode a whole chunk is dropped, wake bytes included, while DTR is low or the line
    // is not 4800 8N1.
    if (strict_) {
        const LineSettings settings = link.settings();
        if (!link.lines().dtr || settings.baudrate != 4800 || settings.databits != 8 ||
            settings.parity != QV_PARITY_NONE || settings.stopbits != QV_STOPBITS_ONE)
            return;
    }

    for (size_t i = 0; i < size; ++i) {
        // A wake byte at any point restarts the download from the first packet.
        if (data[i] == CMD_INIT) {
            awake_ = true;
            next_ = 0;
            continue;
        }
        if (data[i] != CMD_NEXT || !awake_)
            continue;

        // Requests are counted even when no packet goes out.
        requests_++;
        const unsigned int count = static_cast<unsigned int>(record_.size() / PACKET);
        if (next_ >= count && !endless_)
            continue;

        // Past the record, an endless watch sends this all-zero packet.
        std::vector<uint8_t> packet(PACKET, 0x00);
        if (next_ < count)
            packet.assign(record_.begin() + static_cast<ptrdiff_t>(next_ * PACKET),
                          record_.begin() + static_cast<ptrdiff_t>((next_ + 1) * PACKET));
        const unsigned int index = next_++;

        bool silent = false;
        // The first plan that is endless, or whose occurrence equals this packet's index, is
        // applied and removed; at most one per request. A non-silence fault cuts 10 bytes, leaving
        // 22.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->fault == Fault::endless) {
                endless_ = true;
                faults_.erase(it);
                break;
            }
            if (it->occurrence == index) {
                if (it->fault == Fault::silence)
                    silent = true;
                else
                    packet.resize(PACKET - SHORTENED);
                faults_.erase(it);
                break;
            }
        }
        // A watch gone astray never sends the closing FF.
        if (endless_ && packet.size() == PACKET && packet.back() == 0xFF)
            packet.back() = 0x00;
        // A silenced packet still uses up its index and its request, but does not count in
        // packets_.
        if (silent)
            continue;
        packets_++;
        link.send_after(ANSWER_DELAY_MS, std::move(packet));
    }
}

} // namespace qvsim
