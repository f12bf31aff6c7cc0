// The %-expansion of notation, policy and keyserver URL and photo viewer
// templates: two bytes choose the image type and the validity, the rest is
// the template.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/misc.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  fuzz::input in{data, size};
  expando_args args{};
  args.imagetype = in.byte();
  uint8_t validity = in.byte();
  args.validity_info = static_cast<char>(validity & 0x7f);
  args.validity_string = validity & 0x80 ? "full" : nullptr;
  std::string text = in.rest();
  char* out = percent_expand(text.c_str(), &args);
  if (out && std::strlen(out) >= PERCENT_EXPAND_MAX) std::abort();
  xfree(out);
  return 0;
}
