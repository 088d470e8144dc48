// The unit's own firmware in normal mode: 'Q', 'F', framed requests and the
// boot-entry phrase.
#include <zlib.h>

#include <cstring>

#include "sim/protocol.h"
#include "sim/ecu.h"

namespace kv3sim {

namespace {

constexpr bool phrase_has(char c) {
    for (int i = 0; i < BOOT_PHRASE_LEN; ++i)
        if (BOOT_PHRASE[i] == c) return true;
    return false;
}
// The firmware tells the single-letter commands from the phrase by their first
// byte, so the phrase must not contain them.
static_assert(!phrase_has('Q') && !phrase_has('F'), "phrase clashes with a command letter");

bool is_phrase_prefix(const std::vector<uint8_t>& bytes) {
    return bytes.size() <= static_cast<size_t>(BOOT_PHRASE_LEN) &&
           std::memcmp(bytes.data(), BOOT_PHRASE, bytes.size()) == 0;
}

uint32_t crc_of(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

}  // namespace

Reply Ecu::frame(const std::vector<uint8_t>& payload) const {
    std::vector<uint8_t> f;
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    put32(f, crc_of(payload.data(), payload.size()));
    return reply(std::move(f));
}

void Ecu::firmware_byte(uint8_t b, std::vector<Reply>& replies) {
    if (config_.new_serial) new_serial_byte(b, replies);
    else old_serial_byte(b, replies);
}

bool Ecu::single_letter(uint8_t b, std::vector<Reply>& replies) {
    if (b == 'Q' || b == 'F') {
        // Counted for the faults; no error code fits these replies.
        error_for(b);
        if (fault_drops_command()) {
            log_rx({b});
            return true;
        }
    }
    if (b == 'Q') {
        log_rx({b});
        replies.push_back(reply(std::vector<uint8_t>(config_.q_reply.begin(), config_.q_reply.end())));
        return true;
    }
    if (b == 'F') {
        log_rx({b});
        if (!config_.f_reply.empty())
            replies.push_back(reply(std::vector<uint8_t>(config_.f_reply.begin(), config_.f_reply.end())));
        return true;
    }
    return false;
}

void Ecu::old_serial_byte(uint8_t b, std::vector<Reply>& replies) {
    if (b == 'Q' || b == 'F') {
        if (!pending_.empty()) log_rx(pending_);
        pending_.clear();
        single_letter(b, replies);
        return;
    }
    if (!config_.boot_entry) {
        log_rx({b});
        return;
    }
    // Keep the longest tail of what came in that can still grow into the
    // phrase; everything before it was noise, which this firmware ignores.
    pending_.push_back(b);
    std::vector<uint8_t> ignored;
    while (!pending_.empty() && !is_phrase_prefix(pending_)) {
        ignored.push_back(pending_.front());
        pending_.erase(pending_.begin());
    }
    if (!ignored.empty()) log_rx(ignored);
    if (pending_.size() == static_cast<size_t>(BOOT_PHRASE_LEN)) {
        log_rx(pending_);
        enter(Mode::Monitor, "boot-entry phrase: monitor");
    }
}

void Ecu::new_serial_byte(uint8_t b, std::vector<Reply>& replies) {
    if (pending_.empty()) {
        if (single_letter(b, replies)) return;
        // A length high byte above this cannot start a valid frame. Answering
        // at once (rather than waiting for more) is what lets the loader see,
        // from its wake-up's three bytes, that firmware and not the monitor
        // is listening.
        if (b > (FRAME_MAX_PAYLOAD >> 8)) {
            log_rx({b});
            replies.push_back(frame({FRAME_STRAY_BYTE}));
            return;
        }
        pending_.push_back(b);
        return;
    }
    pending_.push_back(b);
    size_t length = static_cast<size_t>(pending_[0]) << 8 | pending_[1];
    if (pending_.size() == 2 && (length == 0 || length > FRAME_MAX_PAYLOAD)) {
        log_rx(pending_);
        pending_.clear();
        replies.push_back(frame({FRAME_BAD_LENGTH}));
        return;
    }
    if (pending_.size() == length + FRAME_OVERHEAD) {
        log_rx(pending_);
        handle_frame(replies);
        // handle_frame may have switched to the monitor, which clears pending_.
        pending_.clear();
    }
}

void Ecu::handle_frame(std::vector<Reply>& replies) {
    size_t length = pending_.size() - FRAME_OVERHEAD;
    const uint8_t* payload = &pending_[2];
    uint32_t sent = 0;
    for (size_t i = 0; i < 4; ++i) sent = sent << 8 | pending_[2 + length + i];
    if (crc_of(payload, length) != sent) {
        replies.push_back(frame({FRAME_BAD_CRC}));
        return;
    }
    if (config_.boot_entry && length == static_cast<size_t>(BOOT_PHRASE_LEN) &&
        std::memcmp(payload, BOOT_PHRASE, length) == 0) {
        enter(Mode::Monitor, "framed boot-entry phrase: monitor");
        return;
    }
    uint8_t request = payload[0];
    if (request == 'M' && length == 1) {
        const ErrorOn* e = error_for(request);
        if (fault_drops_command()) return;
        replies.push_back(frame({e ? e->code : uint8_t{0x00}, static_cast<uint8_t>(config_.monver >> 8),
                                 static_cast<uint8_t>(config_.monver)}));
        return;
    }
    if (request == 'k') {
        // Payload: 'k', canid, table, offset/256, length/256 (0 = 256), 0x00, 0x08.
        // canid and the last two bytes are not looked at.
        const ErrorOn* e = error_for(request);
        if (fault_drops_command()) return;
        uint8_t status = e ? e->code : 0x00;
        uint32_t crc = 0;
        bool good = length == 7;
        if (good) {
            uint32_t table = payload[2];
            uint32_t start = table << 16 | static_cast<uint32_t>(payload[3]) << 8;
            uint32_t bytes = (payload[4] == 0 ? 256u : payload[4]) * 256u;
            good = table >= (PFLASH_BASE >> 16) && table < (PFLASH_END >> 16) && start + bytes <= PFLASH_END;
            if (good) crc = memories_.crc32(start, bytes);
        }
        if (!good) status = FRAME_BAD_RANGE;
        std::vector<uint8_t> p{status};
        put32(p, crc);
        replies.push_back(frame(p));
        return;
    }
    replies.push_back(frame({FRAME_UNKNOWN}));
}

}  // namespace kv3sim
