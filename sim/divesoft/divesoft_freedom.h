// The simulated Divesoft Freedom and Liberty: messages in HDLC frames.
//
// Every HDLC frame (0x7E, payload with 0x7D and 0x7E sent as 0x7D, byte ^
// 0x20, 0x7E) carries one fragment: byte 0 the sequence number (low
// nibble) and the fragment index modulo 16 (high nibble); byte 1 the flags
// (0x80 from the host, 0x40 on the last fragment); LE16 message type; LE16
// payload length n; n payload bytes; LE16 CRC-16/X.25 of all before it. A
// fragment with a bad CRC, without the host flag, or out of order is
// dropped with the message it belongs to.
//
// Requests and answers (type T answered with T + 1):
//   2  connect (LE16 1, client name)  -> 3: LE16 compression, protocol
//      major and minor, 16-character serial text, 16 more bytes (36)
//   4  device information             -> 5: model, hardware major and
//      minor, software major, minor, patch, LE32 build, serial text (26)
//   66 dive list (LE32 handle, 0xFFFFFFFF for the newest; direction;
//      count)                         -> 67 (version 1 logs) or 71
//      (version 2): up to count (at most 100) records from the dive older
//      than handle on, newest first: LE32 handle, 20-byte fingerprint, the
//      log's header (32 or 64 bytes)
//   64 dive data (LE32 handle, LE32 offset, LE32 length) -> 65: the log's
//      bytes in that range
// Unknown requests get no answer. Answers leave in fragments of at most
// fragment_size() payload bytes; over Bluetooth LE their frames travel in
// notifications of at most 244 bytes (an MTU of 247).
#ifndef QVSIM_DIVESOFT_FREEDOM_H
#define QVSIM_DIVESOFT_FREEDOM_H

#include "sim/core/device.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

class DivesoftFreedom : public Device {
public:
    struct Identity {
        unsigned int model = 0x13;  // 0x13 Freedom, 0x0A Liberty
        std::array<uint8_t, 2> hardware{3, 1};
        std::array<uint8_t, 3> software{1, 9, 2};
        uint32_t build = 2471;
        std::string serial = "DSFR-2301234567 "; // 16 characters
    };

    // Answers that go wrong. Each planned fault hits the answer to one
    // request: the occurrence-th (from 0) request of the given type.
    enum class Fault {
        bad_crc,        // the first fragment's CRC is wrong
        wrong_sequence, // the answer carries the next sequence number
        out_of_order,   // the first two fragments swap places (a lone fragment claims index 1)
        host_flags,     // the first fragment carries the host's flag 0x80
        wrong_type,     // the answer's type is one more than it should be
        short_fragment, // the first fragment loses its last payload byte (its length still claims it)
        silence,        // no answer
        overlong,       // the answer carries 16 bytes (0xFF) more than asked for
    };

    struct FaultPlan {
        Fault fault = Fault::silence;
        unsigned int type = 64;
        unsigned int occurrence = 0;
    };

    // One stored dive: its handle and log.
    struct Entry {
        uint32_t handle;
        std::vector<uint8_t> log;
    };

    DivesoftFreedom();
    explicit DivesoftFreedom(const Identity &identity);

    // Stores a dive log (logs are added oldest first; handles count up from
    // 0x100). All logs must share one header version.
    void add_dive(std::vector<uint8_t> log);

    // Payload bytes per answer fragment (default 256).
    void set_fragment_size(size_t n) { fragment_size_ = n == 0 ? 1 : n; }
    size_t fragment_size() const { return fragment_size_; }

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    void set_identity(const Identity &identity) { identity_ = identity; }
    const Identity &identity() const { return identity_; }
    const std::vector<Entry> &dives() const { return dives_; }
    // Every understood request's type, in order, and the handles the dive
    // list requests started from.
    const std::vector<unsigned int> &requests() const { return requests_; }
    const std::vector<uint32_t> &list_handles() const { return list_handles_; }
    unsigned int count(unsigned int type) const;
    // The host's fragments as received: byte 0 and flags of each, and the
    // payload lengths.
    struct Fragment {
        uint8_t head;
        uint8_t flags;
        unsigned int type;
        size_t length;
    };
    const std::vector<Fragment> &fragments() const { return fragments_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void fragment(Link &link, const std::vector<uint8_t> &frame);
    void handle(Link &link, unsigned int sequence, unsigned int type, const std::vector<uint8_t> &payload);
    void answer(Link &link, unsigned int sequence, unsigned int type, const std::vector<uint8_t> &payload,
                const std::optional<FaultPlan> &fault);
    void send_frame(Link &link, const std::vector<uint8_t> &fragment);
    std::optional<FaultPlan> take_fault(unsigned int type);

    Identity identity_;
    std::vector<Entry> dives_;
    size_t fragment_size_ = 256;

    // HDLC receive state.
    std::vector<uint8_t> frame_;
    bool in_frame_ = false;
    bool escaped_ = false;

    // The message being received.
    std::vector<uint8_t> message_;
    unsigned int message_index_ = 0;
    bool message_open_ = false;

    std::vector<FaultPlan> faults_;
    std::map<unsigned int, unsigned int> counts_;
    std::vector<unsigned int> requests_;
    std::vector<uint32_t> list_handles_;
    std::vector<Fragment> fragments_;
};

} // namespace qvsim

#endif
