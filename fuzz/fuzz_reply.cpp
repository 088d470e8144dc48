// libFuzzer target for what the ECU sends back: any bytes as a framed reply
// in the packet buffer (validate_response) and as a monitor reply triple
// (check_status), at every debug level that changes what is printed.
//
// Build: cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKV3_FUZZ=ON
//        cmake --build build-fuzz --target fuzz_reply
// Run:   build-fuzz/fuzz_reply -close_fd_mask=3 corpus/
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "monitor/link.h"
#include "serial/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the debug level; the rest is the reply.
    kv3::debug = data[0] % 6;
    ++data;
    --size;

    // A read never puts more than the buffer holds into it, but the count it
    // reports may be anything a caller passes on.
    const size_t stored = size < sizeof kv3::g_buf ? size : sizeof kv3::g_buf;
    std::memset(kv3::g_buf, 0, sizeof kv3::g_buf);
    std::memcpy(kv3::g_buf, data, stored);
    const int verdict = kv3::validate_response(static_cast<int>(size));
    if (verdict != 0 && verdict != 1) std::abort();
    // A frame passed as good must be whole and carry its own length.
    if (verdict == 0 && static_cast<size_t>(kv3::g_buf[0] * 256 + kv3::g_buf[1] + kv3::FRAME_OVERHEAD) != size)
        std::abort();

    unsigned char triple[3] = {0, 0, 0};
    std::memcpy(triple, data, size < 3 ? size : 3);
    const uint8_t status = kv3::check_status(triple);
    if ((status == 0) != (triple[0] == kv3::ERR_NONE)) std::abort();
    return 0;
}
