// Character-set conversion of outside text: UTF-8 to the native set with
// every escaping mode, the native set to UTF-8, the Latin-1 guess and the
// display writer, for the built-in sets and ones iconv converts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/convert.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

const char* const charsets[] = {"utf-8", "iso-8859-1", "koi8-r", "iso-8859-2", "cp1252", "euc-jp"};

bool valid_utf8(const char* s) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p;) {
    int n = *p < 0x80 ? 1 : (*p & 0xe0) == 0xc0 ? 2 : (*p & 0xf0) == 0xe0 ? 3 : (*p & 0xf8) == 0xf0 ? 4 : 0;
    if (!n) return false;
    for (int i = 1; i < n; i++)
      if ((p[i] & 0xc0) != 0x80) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  static FILE* sink = std::fopen("/dev/null", "w");
  fuzz::input in{data, size};
  uint8_t pick = in.byte();
  int delim = "\0:<\n"[pick >> 6 & 3];
  if ((pick >> 5 & 1)) delim = -1;
  (void)select_native_charset(charsets[(pick & 0x1f) % std::size(charsets)]);
  std::string text = in.rest();

  char* native = utf8_to_native(text.data(), text.size(), delim);
  // Escaped output never holds the delimiter it was asked to escape.
  if (delim > 0 && std::strchr(native, delim)) std::abort();
  char* back = native_to_utf8(native);
  xfree(back);
  xfree(native);

  char* utf8 = native_to_utf8(text.c_str());
  xfree(utf8);
  char* guessed = maybe_latin1_to_utf8(text.c_str());
  // Text that is UTF-8 comes back as it is.
  if (valid_utf8(text.c_str()) && std::strcmp(guessed, text.c_str()) != 0) std::abort();
  xfree(guessed);

  print_utf8(sink, text.data(), text.size());
  print_utf8_delim(sink, text.data(), text.size(), delim > 0 ? delim : ':');
  return 0;
}
