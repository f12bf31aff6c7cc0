// The armor reader on arbitrary text (armored blocks, clear-signed
// messages, unarmored packets, junk), delivered and read in random pieces;
// the signature pump over the same bytes; and round trips, where armor the
// writer made must read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frontend/services.h"
#include "openpgp/armor.h"
#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/openpgp/filter_util.h"

using namespace ovk;
using test::chunker;

namespace {

std::string dearmor(const std::string& text, uint32_t seed, int keyblocks_only) {
  test::script_filter below;
  iobuf* a = test::cut_input(text, &below, chunker(chunker::random, seed));
  armor_context ctx{};
  ctx.keyblocks_only = keyblocks_only;
  std::string out;
  if (a && !push_armor_filter(&ctx, a)) out = test::read_to_end(a, chunker(chunker::random, seed + 1));
  (void)iobuf_close(a);
  return out;
}

std::string enarmor(const std::string& data, int what) {
  iobuf* out = iobuf_temp();
  armor_context ctx{};
  ctx.what = what;
  if (push_armor_filter(&ctx, out) ||
      iobuf_write(out, data.data(), static_cast<unsigned>(data.size())) ||
      pop_filter(out, armor_filter))
    std::abort();
  std::string text(data.size() * 2 + 4096, '\0');
  text.resize(iobuf_temp_to_buffer(out, text.data(), text.size()));
  (void)iobuf_close(out);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  opt.no_version = 1;
  fuzz::input in{data, size};
  uint8_t mode = in.byte();
  uint32_t seed = in.byte() + 1;
  opt.ignore_crc_error = (mode >> 2) & 1;
  opt.pgp2_compat = (mode >> 3) & 1;
  std::string bytes = in.rest();
  if (mode & 1) {
    int what = (mode >> 4) % 7;
    if (what == ARMOR_SIGNED_MESSAGE) what = ARMOR_MESSAGE;
    if (dearmor(enarmor(bytes, what), seed, 0) != bytes) std::abort();
    return 0;
  }
  dearmor(bytes, seed, (mode >> 1) & 1);
  armor_pump* pump = armor_pump_new();
  for (unsigned char c : bytes) {
    int r = armor_pump_step(pump, c);
    if (r == -1 || r == ARMOR_PUMP_BAD_CRC) break;
  }
  armor_pump_release(pump);
  return 0;
}
