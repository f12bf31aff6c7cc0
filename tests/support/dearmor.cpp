/*
 * Turns ASCII-armored text into raw packet bytes, one string per block. A line-by-line state
 * machine waits for a BEGIN line, skips armor headers up to a blank line, then gathers base64
 * until the checksum line, where the CRC-24 decides whether the block is kept. On failure, blocks
 * finished earlier stay in the caller's vector.
 */
#include "tests/support/dearmor.h"

#include <cstdint>
#include <sstream>

namespace ovk::test {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of base64 `line` (padding allowed at its end).
bool decode_line(const std::string& line, std::string* out) {
  // Bits left at the end of a line are dropped, not carried over, so a body line before the last
  // must hold a multiple of four characters. For "TQ==", T is 19 and Q is 16: acc is 1232, bits is
  // 12, and 1232 >> 4 gives 77, the letter M.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : line) {
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// The CRC-24 of RFC 4880, 6.1.
uint32_t crc24(const std::string& data) {
  uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<uint32_t>(c) << 16;
    for (int i = 0; i < 8; i++) {
      crc <<= 1;
      // The polynomial includes bit 24, so the XOR also clears the bit just shifted out and crc
      // stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

}  // namespace

bool dearmor_blocks(const std::string& text, std::vector<std::string>* blocks, std::string* why) {
  std::istringstream in(text);
  std::string line;
  enum { outside, headers, body, cleartext } state = outside;
  std::string data;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    switch (state) {
      case outside:
      case cleartext:
        if (line == "-----BEGIN PGP SIGNED MESSAGE-----") {
          state = cleartext;
        } else if (line.rfind("-----BEGIN PGP ", 0) == 0) {
          state = headers;
          data.clear();
        }
        break;
      case headers:
        if (line.empty()) state = body;
        break;
      case body:
        if (line.rfind("-----END PGP ", 0) == 0) {
          *why = "block without checksum";
          return false;
        }
        if (!line.empty() && line[0] == '=') {
          std::string sum;
          if (!decode_line(line.substr(1), &sum) || sum.size() != 3) {
            *why = "bad checksum line";
            return false;
          }
          // Going through unsigned char keeps bytes above 0x7F from sign-extending into the higher
          // bytes.
          uint32_t want = (static_cast<uint32_t>(static_cast<unsigned char>(sum[0])) << 16) |
                          (static_cast<unsigned char>(sum[1]) << 8) |
                          static_cast<unsigned char>(sum[2]);
          if (crc24(data) != want) {
            *why = "CRC-24 mismatch";
            return false;
          }
          blocks->push_back(data);
          // The END line that follows is skipped in the outside state, so an END seen in body
          // means no checksum came.
          state = outside;
        } else if (!decode_line(line, &data)) {
          *why = "bad base64 line: " + line;
          return false;
        }
        break;
    }
  }
  if (state == headers || state == body) {
    *why = "unterminated block";
    return false;
  }
  return true;
}

}  // namespace ovk::test
