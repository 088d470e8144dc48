// The block-CRC comparison with the running firmware: 64 KB blocks, then the
// 16 KB pieces of a block that differs, then the marked sectors of a piece
// that differs. The quick reflash uses it to find the sectors to rewrite, the
// verify after a reflash to find the sectors that do not hold the file.
#pragma once
#include <cstdint>
#include <sys/time.h>

namespace kv3 {

struct CrcExpectation {
    const uint8_t* image;      // what the flash should hold (PFLASH_SIZE bytes)
    const uint8_t* alternate;  // a second content a sector may hold instead, or nullptr
    int report_level;          // debug level from which matches and differences are shown
    // What a lost link means for the run, said before it stops: asking a unit
    // that is gone again and again, with a pause after each request, would
    // keep a dead run going for many minutes.
    const char* on_lost_link = "the check cannot go on";
    // Whether a lost or unreliable link ends the run at once. The check after
    // a reflash does not: it says what the unit is left holding first.
    bool stop_when_lost = true;
    // Whether a sector whose request went unanswered is asked again (the
    // check after a reflash, where an unanswered request is no finding)
    // rather than taken as differing (the quick reflash, which rewrites it).
    // Either way three unanswered requests in a row end the comparison.
    bool ask_again = false;
};

// Compares block b (0-15) with the ECU's flash and clears pf_64k[b] and the
// pf_1k marks of every range found equal: the marks left set are the sectors
// that differ. A failed request never counts as equal. When asked_block_crc
// is given, the block's own sum has already been asked for and is not asked
// again. False when the comparison was given up because the link was lost or
// unreliable (only where expect.stop_when_lost is false): the marks left are
// then not a finding.
bool compare_block(int b, const CrcExpectation& expect, const uint32_t* asked_block_crc = nullptr);

// One block-CRC request for length bytes from offset in block b: true with the
// ECU's sum in crc, false (messages of the packet layer) when no valid answer
// came. timeout bounds the wait for the answer; nullptr: the exchange's own bound.
bool fetch_range_crc(int b, uint32_t offset, uint32_t length, uint32_t& crc,
                     struct timeval* timeout = nullptr);

}  // namespace kv3
