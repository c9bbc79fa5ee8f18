/*
 * Serves the Cochran wire protocol. Received bytes collect in input_, and command peels off whole
 * commands using their first byte and the model's command length. Answers go out through the
 * link's timers; memory reads go out after READ_ANSWER_DELAY. A wake-up comes from the end of a
 * line break or, with an idle period set, from idle_tick's periodic check. Injected faults are
 * consumed once each by take, keyed to the wake-up and memory-read counters, which advance whether
 * or not a fault strikes. last_activity_ is shared by the answer paths and idle_tick so the idle
 * heartbeat waits out answers still scheduled.
 */
#include "sim/cochran/cochran_commander.h"

#include "sim/cochran/cochran_commander_dives.h"

#include <algorithm>
#include <stdexcept>

namespace qvsim {

namespace {

constexpr uint8_t HEARTBEAT = 0xAA;
constexpr uint8_t BAD_HEARTBEAT = 0x55;
constexpr size_t ID_SIZE = 67;
constexpr size_t PAGE = 512;
constexpr size_t TRUNCATION = 100;
// The device answers a memory read once the host has had time to switch
// its line (it waits 45 ms after the command).
constexpr uint64_t READ_ANSWER_DELAY = 50;
constexpr uint64_t ANSWER_DELAY = 5;

// Reads a little-endian value of n bytes, where n must be at most 4 to fit. For example, 9D FF 00
// gives 0xFF9D.
uint32_t le(const uint8_t *p, size_t n)
{
    uint32_t value = 0;
    for (size_t i = 0; i < n; i++)
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    return value;
}

} // namespace

CochranCommander::CochranCommander(unsigned int model, std::vector<uint8_t> config, std::vector<uint8_t> memory,
                                   std::vector<uint8_t> id)
    : model_(model), config_(std::move(config)), memory_(std::move(memory)), id_(std::move(id))
{
    const cochran::Layout &l = cochran::layout(model);
    // Only the configuration and identification sizes are checked; memory may be any size, because
    // reads beyond it are answered with FF.
    if (config_.size() != l.config_size)
        throw std::invalid_argument("the configuration area has the wrong size for the model");
    if (id_.size() != ID_SIZE)
        throw std::invalid_argument("an identification record holds 67 bytes");
}

// Removes the first plan matching both kind and occurrence, so each plan strikes at most once.
bool CochranCommander::take(Fault fault, unsigned int occurrence)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->fault == fault && it->occurrence == occurrence) {
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

void CochranCommander::on_open(Link &link)
{
    last_activity_ = link.now();
    // With a zero period, idle ticks are never scheduled, and only the end of a line break wakes
    // the device.
    if (idle_period_ != 0)
        link.call_after(idle_period_, [this](Link &l) { idle_tick(l); });
}

void CochranCommander::idle_tick(Link &link)
{
    // last_activity_ may lie ahead (an answer scheduled to go out later).
    if (link.now() >= last_activity_ + idle_period_ && input_.empty()) {
        heartbeat(link);
        last_activity_ = link.now();
    }
    // The tick always re-arms itself, whether or not it sent a heartbeat.
    link.call_after(idle_period_, [this](Link &l) { idle_tick(l); });
}

void CochranCommander::heartbeat(Link &link)
{
    // The count advances even when no_heartbeat swallows the byte, so occurrence numbers keep
    // matching wake-ups seen.
    const unsigned int occurrence = wakeups_++;
    if (take(Fault::no_heartbeat, occurrence))
        return;
    // bad_heartbeat is only looked up, and so only consumed, when no_heartbeat did not strike this
    // wake-up.
    link.send({take(Fault::bad_heartbeat, occurrence) ? BAD_HEARTBEAT : HEARTBEAT});
}

void CochranCommander::on_line_change(Link &link, const Lines &lines)
{
    // The end of a break wakes the device; the heartbeat follows once the
    // host waits for it (after its purge, which drops what is due).
    if (brk_ && !lines.brk) {
        // Partial commands and answers still due are dropped, so bytes from before the break
        // cannot become part of a command after it.
        input_.clear();
        link.cancel_pending();
        link.call_after(1, [this](Link &l) { heartbeat(l); });
    }
    // Keeping the last level means only a change from break to no break wakes the device.
    brk_ = lines.brk;
}

void CochranCommander::on_configure(Link &link, const LineSettings &settings)
{
    // The rate is only recorded here; the speed check for reads uses link.settings() at the moment
    // the answer goes out.
    baudrates_.push_back(settings.baudrate);
}

void CochranCommander::on_receive(Link &link, const uint8_t *data, size_t size)
{
    last_activity_ = link.now();
    input_.insert(input_.end(), data, data + size);
    command(link);
}

void CochranCommander::command(Link &link)
{
    while (!input_.empty()) {
        const uint8_t code = input_[0];
        size_t length = 0;
        // The command length depends on the first byte and the model. 0x96 carries a page byte
        // except on model 0, and 0x15 exists only from model 1 up, two bytes longer from model 3.
        if (code == 0x05)
            length = 6;
        else if (code == 0x96)
            length = model_ == 0 ? 1 : 2;
        else if (code == 0x15)
            length = model_ >= 3 ? 10 : model_ >= 1 ? 8 : 0;

        if (length == 0) {
            // Not a command this model knows: ignored.
            input_.erase(input_.begin());
            continue;
        }
        // A partial command stays buffered until later bytes complete it.
        if (input_.size() < length)
            return;

        const std::vector<uint8_t> cmd(input_.begin(), input_.begin() + static_cast<long>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));

        if (code == 0x96) {
            // A page lying wholly past the configuration area is answered with 512 zero bytes. For
            // example, with a 1024-byte area pages 0 and 1 are copied and page 2 is zeros.
            const size_t page = model_ == 0 ? 0 : cmd[1];
            std::vector<uint8_t> answer(PAGE, 0x00);
            if ((page + 1) * PAGE <= config_.size())
                std::copy(config_.begin() + static_cast<long>(page * PAGE),
                          config_.begin() + static_cast<long>((page + 1) * PAGE), answer.begin());
            config_reads_++;
            link.send_after(ANSWER_DELAY, answer);
            // The answer still due counts as activity, so the idle heartbeat does not fire before
            // it goes out.
            last_activity_ = link.now() + ANSWER_DELAY;
            continue;
        }

        if (code == 0x05) {
            const uint32_t address = le(cmd.data() + 1, 3);
            const uint32_t size = le(cmd.data() + 4, 2);
            // With id_on_second_ false the command for 0xFF9D gets id_ and the one for 0x7FBD gets
            // zeros; setting it true swaps the two.
            const bool first = address == 0xFF9D && size == 0x43;
            const bool second = address == 0x7FBD && size == 0x43;
            if (first || second) {
                if (first != id_on_second_)
                    link.send_after(ANSWER_DELAY, id_);
                else
                    link.send_after(ANSWER_DELAY, std::vector<uint8_t>(ID_SIZE, 0x00));
                last_activity_ = link.now() + ANSWER_DELAY;
                continue;
            }
            if (model_ == 0)
                answer_read(link, address, size == 0 ? 0x10000 : size);
            continue;
        }

        // 0x15: the Commander's and EMC's memory read, with its closing byte.
        if (model_ >= 3) {
            // If the closing byte does not match, the command is consumed without an answer and is
            // not counted as a read.
            if (cmd[9] == 0x05)
                answer_read(link, le(cmd.data() + 1, 4), le(cmd.data() + 5, 4));
        } else if (cmd[7] == 0x04) {
            answer_read(link, le(cmd.data() + 1, 3), le(cmd.data() + 4, 3));
        }
    }
}

void CochranCommander::answer_read(Link &link, uint32_t address, uint32_t size)
{
    // The read is counted and logged before faults are checked, so silenced reads still appear in
    // reads().
    const unsigned int occurrence = memory_reads_++;
    reads_.push_back({address, size});
    if (take(Fault::silence, occurrence))
        return;
    const bool truncated = take(Fault::truncated, occurrence);

    // Speed is checked when the answer goes out, after the delay, so a host that changes its rate
    // after sending the command still receives it.
    link.call_after(READ_ANSWER_DELAY, [this, address, size, truncated](Link &l) {
        const unsigned int highspeed = cochran::layout(model_).highspeed;
        // Bytes sent at a rate the host is not listening at never arrive
        // as data.
        if (check_speed_ && l.settings().baudrate != highspeed)
            return;
        std::vector<uint8_t> answer(size, 0xFF);
        // Bytes beyond memory_ read as FF. For example, with 0x18000 bytes of memory, a read of
        // 0x200 at 0x17F00 copies 0x100 bytes and leaves 0x100 bytes of FF.
        if (address < memory_.size()) {
            const size_t n = std::min<size_t>(size, memory_.size() - address);
            std::copy(memory_.begin() + address, memory_.begin() + static_cast<long>(address + n), answer.begin());
        }
        if (truncated)
            answer.resize(answer.size() > TRUNCATION ? answer.size() - TRUNCATION : 0);
        l.send(answer);
        last_activity_ = l.now();
    });
}

} // namespace qvsim
