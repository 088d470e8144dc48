#include "serial/packet.h"

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

unsigned char g_buf[G_BUF_SIZE];

namespace {

// Every frame the unit answers is exactly this long: a 5-byte payload.
constexpr int REPLY_FRAME_LEN = 11;

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

int build_frame(unsigned char* out, const unsigned char* payload, int len) {
    if (payload != out + 2) std::memmove(out + 2, payload, static_cast<size_t>(len));
    out[0] = static_cast<unsigned char>(len >> 8);
    out[1] = static_cast<unsigned char>(len);
    put_be32(out + 2 + len, Crc32_ComputeBuf(0, out + 2, static_cast<size_t>(len)));
    return len + FRAME_OVERHEAD;
}

int wrap_send_reply(int len, struct timeval* timeout) {
    if (len <= 0 || len > MAX_PACKET_LEN) {
        std::fprintf(stderr, "Invalid length requested\n");
        return 1;
    }
    // The frame protocol admits payloads up to 2054 bytes, but a request is
    // built in g_buf: anything longer than the buffer minus its framing would
    // be written past its end.
    if (len > MAX_REQUEST_LEN) {
        std::fprintf(stderr, "Request of %d bytes does not fit the packet buffer\n", len);
        return 1;
    }
    const int frame_len = build_frame(g_buf, g_buf + 2, len);
    const int count = command_response(commsfd, g_buf, frame_len, g_buf,
                                       REPLY_FRAME_LEN, timeout);
    if (count == -1 && debug >= 1)
        std::fprintf(stderr, "Error: bad command or response in wrap_send_reply()\n");
    if (debug >= 3) {
        std::printf("RX: ");
        show_buffer(g_buf, count);
    }
    return validate_response(count);
}

int validate_response(int count) {
    const int len = g_buf[0] * 256 + g_buf[1];
    if (len == 0 || len > MAX_PACKET_LEN) {
        std::fprintf(stderr, "Packet shows an invalid length.\n");
        std::printf("gbuf[0]=%02x, gbuf[1]=%02x\n", g_buf[0], g_buf[1]);
        return 1;
    }
    if (len + FRAME_OVERHEAD != count) {
        if (debug >= 3) std::fprintf(stderr, "Buffer length does not match size indicated in packet.\n");
        return 1;
    }
    // A count that agrees with the length field can still claim more than the
    // buffer holds (lengths 2043 to 2054); such a frame cannot be in g_buf.
    if (count > G_BUF_SIZE) {
        std::fprintf(stderr, "Packet does not fit the packet buffer.\n");
        return 1;
    }
    unsigned char crc[4];
    put_be32(crc, Crc32_ComputeBuf(0, g_buf + 2, static_cast<size_t>(len)));
    for (int k = 0; k < 4; ++k) {
        if (crc[k] != g_buf[2 + len + k]) {
            std::fprintf(stderr, "crc does not match\n");
            return 1;
        }
    }
    if (g_buf[2] & 0x80) {
        std::fprintf(stderr, "Packet contains error code 0x%x\n", g_buf[2]);
        return 1;
    }
    return 0;
}

}  // namespace kv3
