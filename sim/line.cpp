/*
 * Carries the loader's bytes to the unit and its replies back, injecting the configured faults by
 * position. receive batches the bytes that survive; deliver feeds a batch to the unit and then
 * damages the replies. The three counters start at 1 and run across calls, so positions count from
 * the start of the link.
 */
#include "sim/line.h"

#include "sim/transcript.h"

namespace kv3sim {

Line::Line(Ecu& ecu, const LineConfig& config, Transcript* transcript)
    : ecu_(ecu), config_(config), transcript_(transcript) {}

void Line::note(const std::string& text) {
    if (transcript_) transcript_->note(text);
    events_.push_back(text);
}

std::vector<std::string> Line::take_events() {
    std::vector<std::string> e;
    e.swap(events_);
    return e;
}

void Line::deliver(std::vector<uint8_t>& batch, std::vector<Reply>& replies) {
    if (batch.empty()) return;
    std::vector<Reply> fresh;
    ecu_.feed(batch.data(), batch.size(), fresh);
    batch.clear();
    for (Reply& r : fresh) {
        ++replies_;
        // Garbling goes by reply number and loss by sent byte, and a lost byte still uses up its
        // number. A reply that loses all its bytes is still returned, empty.
        if (config_.garble.count(replies_)) {
            for (uint8_t& b : r.bytes) b = static_cast<uint8_t>(~b);
            note("reply " + std::to_string(replies_) + " garbled");
        }
        std::vector<uint8_t> kept;
        for (uint8_t b : r.bytes) {
            ++sent_;
            if (config_.drop_tx.count(sent_)) note("sent byte " + std::to_string(sent_) + " lost");
            else kept.push_back(b);
        }
        r.bytes.swap(kept);
        replies.push_back(std::move(r));
    }
}

std::vector<Reply> Line::receive(const uint8_t* data, size_t n) {
    std::vector<Reply> replies;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < n && !cut_; ++i) {
        ++received_;
        // Earlier bytes are delivered first, so with silent_from 5 bytes 1-4 still get their
        // answers. Later ones are only counted.
        if (config_.silent_from != 0 && received_ >= config_.silent_from) {
            if (received_ == config_.silent_from) {
                deliver(batch, replies);
                note("unit silent from received byte " + std::to_string(received_));
            }
            continue;
        }
        if (config_.drop_rx.count(received_)) {
            note("received byte " + std::to_string(received_) + " lost");
        } else {
            batch.push_back(data[i]);
        }
        // The byte that reaches the limit is still delivered before the cut.
        if (config_.cut_after != 0 && received_ >= config_.cut_after) {
            deliver(batch, replies);
            cut_ = true;
            note("link cut after received byte " + std::to_string(received_));
        }
    }
    deliver(batch, replies);
    if (ecu_.take_cut() && !cut_) {
        cut_ = true;
        note("link cut by a fault");
    }
    return replies;
}

}  // namespace kv3sim
