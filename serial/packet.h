// Framed packets of new-serial firmware: length, payload, CRC-32.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv3 {

constexpr int G_BUF_SIZE = 2048;
constexpr int MAX_PACKET_LEN = 2054;  // largest payload length a frame may announce

extern unsigned char g_buf[G_BUF_SIZE];

// Standard CRC-32 (IEEE 802.3 / zlib); crc 0 starts a new sum, chaining allowed.
uint32_t Crc32_ComputeBuf(uint32_t crc, const void* data, size_t len);

// Frames the len payload bytes at g_buf[2], sends them, reads an 11-byte reply.
// 0: valid reply without error code in g_buf; 1 otherwise (also for a refused length).
int wrap_send_reply(int len);

// 0 when g_buf holds a well-formed frame of count bytes with a good status byte.
int validate_response(int count);

}  // namespace kv3
