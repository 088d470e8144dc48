// Framed packets of new-serial firmware: length, payload, CRC-32.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "protocol/crc32.h"

namespace kv3 {

constexpr int G_BUF_SIZE = 2048;
constexpr int MAX_PACKET_LEN = 2054;  // largest payload length a frame may announce
constexpr int FRAME_OVERHEAD = 6;     // length field and CRC-32
// Largest request payload that fits g_buf together with its framing.
constexpr int MAX_REQUEST_LEN = G_BUF_SIZE - FRAME_OVERHEAD;

extern unsigned char g_buf[G_BUF_SIZE];

// Lays out a request frame in out: the length (2 bytes, most significant
// first), the len payload bytes, the CRC-32 of the payload (4 bytes, most
// significant first). The payload may already stand at out + 2. out must hold
// len + FRAME_OVERHEAD bytes; returns that length.
int build_frame(unsigned char* out, const unsigned char* payload, int len);

// Frames the len payload bytes at g_buf[2], sends them, reads an 11-byte reply.
// 0: valid reply without error code in g_buf; 1 otherwise, also for a refused
// length (0, above MAX_PACKET_LEN, or above MAX_REQUEST_LEN), which sends nothing.
// timeout bounds the wait for the reply; nullptr: the exchange's own bound.
int wrap_send_reply(int len, struct timeval* timeout = nullptr);

// 0 when g_buf holds a well-formed frame of count bytes with a good status byte.
int validate_response(int count);

}  // namespace kv3
