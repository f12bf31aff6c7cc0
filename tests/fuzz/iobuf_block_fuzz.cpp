// The partial-length filter on input: arbitrary chunk lengths read from a
// memory buffer cut into random pieces, with reads of random sizes; and
// round trips, where a body written through the output filter must read
// back unchanged, with nothing after it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/script_filter.h"

using namespace ovk;
using test::chunker;

namespace {

// Reads the body the filter yields and, after it, what is left below. The
// parser hands over only a partial-length octet (224 to 254) as the first;
// any other byte is taken as one of those.
void read_all(const std::string& encoded, uint32_t seed, std::string* body, std::string* rest) {
  if (encoded.empty()) return;
  unsigned first = static_cast<unsigned char>(encoded[0]);
  if (first < 224 || first > 254) first = 224 + first % 31;
  iobuf* a = test::memory_input(encoded.substr(1));
  test::script_filter below;
  below.pass_through = true;
  below.cut = chunker(chunker::random, seed);
  if (iobuf_push_filter(a, test::script_filter_fn, &below) ||
      set_partial_block_mode(a, static_cast<int>(first))) {
    (void)iobuf_close(a);
    return;
  }
  chunker reads(chunker::random, seed + 1);
  char buf[9000];
  for (;;) {
    unsigned ask = static_cast<unsigned>(reads.next(sizeof buf));
    int n = iobuf_read(a, buf, ask);
    if (n == -1) break;
    body->append(buf, static_cast<size_t>(n));
    if (static_cast<unsigned>(n) < ask) break;
  }
  for (int c; (c = iobuf_get(a)) != -1;) rest->push_back(static_cast<char>(c));
  (void)iobuf_close(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  fuzz::input in{data, size};
  uint8_t mode = in.byte();
  uint32_t seed = in.byte() + 1;
  std::string bytes = in.rest();
  std::string body, rest;
  if (!(mode & 1)) {
    read_all(bytes, seed, &body, &rest);
    return 0;
  }

  iobuf* t = iobuf_temp();
  test::script_filter pass;
  pass.pass_through = true;
  if (iobuf_push_filter(t, test::script_filter_fn, &pass) || set_partial_block_mode(t, 512))
    std::abort();
  chunker writes(chunker::random, seed + 2);
  for (size_t at = 0; at < bytes.size();) {
    size_t n = writes.next(bytes.size() - at);
    if (iobuf_write(t, bytes.data() + at, static_cast<unsigned>(n))) std::abort();
    at += n;
  }
  if (set_partial_block_mode(t, 0) || iobuf_pop_all_filters(t)) std::abort();
  std::string encoded(reinterpret_cast<const char*>(t->d.data), t->d.len);
  (void)iobuf_close(t);

  // A body shorter than the first chunk goes out with one plain length, as
  // the header of a packet of known length would carry it.
  auto first = static_cast<unsigned char>(encoded[0]);
  if (first < 224 || first == 255) {
    size_t len = first, at = 1;
    if (first >= 192 && first < 224) {
      len = ((first - 192u) << 8) + static_cast<unsigned char>(encoded[1]) + 192;
      at = 2;
    } else if (first == 255) {
      len = 0;
      for (at = 1; at < 5; at++) len = len << 8 | static_cast<unsigned char>(encoded[at]);
    }
    if (len != bytes.size() || encoded.compare(at, std::string::npos, bytes) != 0) std::abort();
    return 0;
  }
  read_all(encoded, seed, &body, &rest);
  if (body != bytes || !rest.empty()) std::abort();
  return 0;
}
