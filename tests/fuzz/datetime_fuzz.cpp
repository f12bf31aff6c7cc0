// The date parsers over arbitrary text. A timestamp that parses, written
// back in the same form from its UTC fields, parses to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/datetime.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t t = parse_iso_timestamp(text.c_str());
  if (t) {
    std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char iso[32];
    std::snprintf(iso, sizeof iso, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (parse_iso_timestamp(iso) != t) std::abort();
    (void)utc_datetime_string(t);
  }
  (void)parse_date_string(text.c_str());
  (void)duration_string(t);
  return 0;
}
