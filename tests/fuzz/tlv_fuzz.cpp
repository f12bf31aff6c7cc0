// The card's TLV search, the BER header parser and the S-expression
// scanner over arbitrary bytes. The first two bytes pick the tag searched
// for; the rest is the data. Every result must point into the data (the
// checked search must also end there), and the scanners must only ever
// move forward, by exactly what they report.
#include <cstdint>
#include <cstdlib>

#include "card/tlv.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

bool inside(const uint8_t* p, const uint8_t* begin, size_t n) {
  return p >= begin && p <= begin + n;
}

void search(const uint8_t* data, size_t n, int tag) {
  size_t len = 0;
  const uint8_t* loose = tlv_find_unchecked(data, n, tag, &len);
  if (loose && !inside(loose, data, n)) std::abort();
  size_t checked_len = 0;
  const uint8_t* checked = tlv_find(data, n, tag, &checked_len);
  if (checked) {
    if (checked != loose || checked_len != len) std::abort();
    if (checked_len > n - size_t(checked - data)) std::abort();
  } else if (loose && len <= n - size_t(loose - data)) {
    std::abort();  // a value within the data that only the loose search found
  }
}

void scan_sexp(const uint8_t* data, size_t n) {
  const uint8_t* p = data;
  size_t left = n;
  int depth = 0;
  while (left) {
    const uint8_t* tok;
    size_t len;
    const uint8_t* before = p;
    size_t before_left = left;
    if (sexp_next_token(&p, &left, &depth, &tok, &len) != 0) {
      if (p != before || left != before_left) std::abort();
      return;
    }
    if (p <= before || size_t(p - before) != before_left - left || depth < 0) std::abort();
    if (tok && (tok < before || tok + len > p)) std::abort();
  }
}

void scan_ber(const uint8_t* data, size_t n) {
  const uint8_t* p = data;
  size_t left = n;
  while (left) {
    ber_header h{};
    const uint8_t* before = p;
    if (ber_parse_header(&p, &left, &h) != 0) {
      if (p != before) std::abort();
      return;
    }
    if (h.nhdr == 0 || size_t(p - before) != h.nhdr || h.klass < 0 || h.klass > 3 || h.tag < 0)
      std::abort();
    // Step over the value where it fits, else stop.
    if (h.ndef || h.constructed) continue;
    if (h.length > left) return;
    p += h.length;
    left -= h.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  int tag = int(in.u16());
  // One-byte tags are asked for by their number alone.
  if ((tag >> 8 & 0x1F) != 0x1F) tag &= 0xFF;
  search(in.p, in.n, tag);
  scan_sexp(in.p, in.n);
  scan_ber(in.p, in.n);
  return 0;
}
