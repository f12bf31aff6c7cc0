// The decoder of %-escapes in keyserver helper replies and URLs.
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
  std::string text(reinterpret_cast<const char*>(data), size);
  char* out = decode_percent_escapes(text.c_str());
  // Decoding never lengthens a text.
  if (std::strlen(out) > std::strlen(text.c_str())) std::abort();
  xfree(out);
  return 0;
}
