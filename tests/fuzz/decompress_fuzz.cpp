// The inflater of compressed packets on arbitrary bodies (ZIP or ZLIB),
// delivered and read in random pieces; round trips, where what the
// deflater wrote must inflate to the same bytes; and bodies of known
// length, where the bytes after the body must be left for the next reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "openpgp/compress.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/openpgp/filter_util.h"

using namespace ovk;
using test::chunker;

namespace {

std::string inflate_body(const std::string& body, int algo, uint32_t seed) {
  test::script_filter below;
  iobuf* a = test::cut_input(body, &below, chunker(chunker::random, seed));
  if (!a) return "";
  // The chain frees the context (pushed as owned).
  auto* zfx = static_cast<compress_context*>(xcalloc(1, sizeof(compress_context)));
  std::string out;
  if (!push_compress_filter2(a, zfx, algo, 1)) out = test::read_to_end(a, chunker(chunker::random, seed + 1));
  (void)iobuf_close(a);
  return out;
}

// The deflated body (the packet without its two header bytes).
std::string deflate_body(const std::string& data, int algo) {
  iobuf* out = iobuf_temp();
  compress_context zfx{};
  if (push_compress_filter(out, &zfx, algo) ||
      iobuf_write(out, data.data(), static_cast<unsigned>(data.size())) ||
      pop_filter(out, compress_filter))
    std::abort();
  std::string bytes(data.size() + data.size() / 8 + 4096, '\0');
  bytes.resize(iobuf_temp_to_buffer(out, bytes.data(), bytes.size()));
  (void)iobuf_close(out);
  return bytes.substr(2);
}

// Inflates the first `limit` bytes of `bytes` as a body of known length;
// unless the inflater failed, what follows must still be there, whole.
void inflate_known_length(const std::string& bytes, size_t limit, int algo, uint32_t seed) {
  test::script_filter below;
  iobuf* a = test::cut_input(bytes, &below, chunker(chunker::random, seed));
  if (!a) return;
  auto* zfx = static_cast<compress_context*>(xcalloc(1, sizeof(compress_context)));
  zfx->known_length = 1;
  zfx->left = static_cast<uint32_t>(limit);
  if (!push_compress_filter2(a, zfx, algo, 1)) {
    (void)test::read_to_short_read(a, chunker(chunker::random, seed + 1));
    if (!a->error && test::read_to_end(a, chunker()) != bytes.substr(limit)) std::abort();
  }
  (void)iobuf_close(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  fuzz::input in{data, size};
  uint8_t mode = in.byte();
  uint32_t seed = in.byte() + 1;
  int algo = (mode & 2) ? COMPRESS_ALGO_ZLIB : COMPRESS_ALGO_ZIP;
  std::string bytes = in.rest();
  if (mode & 4) {
    size_t limit = bytes.empty() ? 0 : (static_cast<size_t>(seed) * 131) % (bytes.size() + 1);
    inflate_known_length(bytes, limit, algo, seed);
    return 0;
  }
  if (mode & 1) {
    if (inflate_body(deflate_body(bytes, algo), algo, seed) != bytes) std::abort();
    return 0;
  }
  inflate_body(bytes, algo, seed);
  return 0;
}
