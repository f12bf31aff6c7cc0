#include "card/tlv.h"

#include <algorithm>

#include "runtime/errors.h"

namespace ovk {

const uint8_t* tlv_find_nested(const uint8_t* buffer, size_t length, int tag, size_t* nbytes,
                               int level) {
  const uint8_t* p = buffer;
  size_t n = length;
  for (;;) {
    if (n < 2) return nullptr;
    if (*p == 0x00 || *p == 0xFF) {
      p++, n--;
      continue;
    }
    int b = *p;
    bool constructed = (b & 0x20) != 0;
    int this_tag = b;
    if ((b & 0x1F) == 0x1F) {
      p++, n--;
      // Tags of more than two bytes do not occur on the card; they end the
      // search rather than being guessed at.
      if (n < 2 || (*p & 0x1F) == 0x1F) return nullptr;
      this_tag = (b << 8) | (*p & 0x7F);
    }
    p++, n--;

    size_t len = *p++;
    n--;
    if (len == 0x81) {
      if (n < 1) return nullptr;
      len = *p++;
      n--;
    } else if (len == 0x82) {
      if (n < 2) return nullptr;
      len = size_t(p[0]) << 8 | p[1];
      p += 2, n -= 2;
    } else if (len >= 0x80) {
      return nullptr;
    }

    if (constructed && level < TLV_MAX_NESTING) {
      const uint8_t* inner = tlv_find_nested(p, std::min(len, n), tag, nbytes, level + 1);
      if (inner) return inner;
    }
    if (this_tag == tag) {
      *nbytes = len;
      return p;
    }
    if (len > n) return nullptr;
    p += len, n -= len;
  }
}

const uint8_t* tlv_find_unchecked(const uint8_t* buffer, size_t length, int tag, size_t* nbytes) {
  return tlv_find_nested(buffer, length, tag, nbytes, 0);
}

const uint8_t* tlv_find(const uint8_t* buffer, size_t length, int tag, size_t* nbytes) {
  size_t len = 0;
  const uint8_t* value = tlv_find_nested(buffer, length, tag, &len, 0);
  if (!value) return nullptr;
  // The value starts inside the buffer; it must also end there.
  if (len > length - size_t(value - buffer)) return nullptr;
  *nbytes = len;
  return value;
}

int sexp_next_token(const uint8_t** cursor, size_t* remaining, int* depth, const uint8_t** token,
                    size_t* token_length) {
  const uint8_t* p = *cursor;
  size_t n = *remaining;
  *token = nullptr;
  *token_length = 0;

  if (!n) return *depth == 0 ? 0 : ERR_INVALID_ARGUMENT;
  if (*p == '(') {
    ++*depth;
    *cursor = p + 1;
    *remaining = n - 1;
    return 0;
  }
  if (*p == ')') {
    if (*depth == 0) return ERR_INVALID_ARGUMENT;
    --*depth;
    *token_length = 1;
    *cursor = p + 1;
    *remaining = n - 1;
    return 0;
  }

  // A length prefix never exceeds the bytes that follow it, so the digits
  // can stop as soon as they pass that count: no length can overflow.
  size_t v = 0;
  for (;;) {
    if (!n) return ERR_INVALID_ARGUMENT;  // digits up to the last byte
    uint8_t c = *p;
    if (c == ':') break;
    if (c < '0' || c > '9') return ERR_INVALID_ARGUMENT;
    v = v * 10 + (c - '0');
    p++, n--;
    if (v > n) return ERR_INVALID_ARGUMENT;
  }
  p++, n--;  // the ':'
  if (v > n) return ERR_INVALID_ARGUMENT;
  *token = p;
  *token_length = v;
  *cursor = p + v;
  *remaining = n - v;
  return 0;
}

int ber_parse_header(const uint8_t** cursor, size_t* remaining, ber_header* hdr) {
  const uint8_t* p = *cursor;
  size_t n = *remaining;
  ber_header h{};

  if (!n) return ERR_EOF;
  int c = *p++;
  n--, h.nhdr++;
  h.klass = c >> 6;
  h.constructed = (c & 0x20) != 0;
  h.tag = c & 0x1F;
  if (h.tag == 0x1F) {
    h.tag = 0;
    do {
      if (!n) return ERR_EOF;
      c = *p++;
      n--, h.nhdr++;
      if (h.tag > (BER_MAX_TAG >> 7)) return ERR_GENERAL;
      h.tag = h.tag << 7 | (c & 0x7F);
    } while (c & 0x80);
  }

  if (!n) return ERR_EOF;
  c = *p++;
  n--, h.nhdr++;
  if (c < 0x80) {
    h.length = size_t(c);
  } else if (c == 0x80) {
    h.ndef = true;
  } else if (c == 0xFF) {
    return ERR_GENERAL;
  } else {
    unsigned count = c & 0x7F;
    if (count > BER_MAX_LENGTH_BYTES) return ERR_GENERAL;
    for (; count; count--) {
      if (!n) return ERR_EOF;
      h.length = h.length << 8 | *p++;
      n--, h.nhdr++;
    }
  }
  // End of contents: whatever length it claims, it has none.
  if (h.klass == 0 && h.tag == 0) h.length = 0;

  *cursor = p;
  *remaining = n;
  *hdr = h;
  return 0;
}

}  // namespace ovk
