#include "runtime/datetime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace ovk {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
  return v;
}

bool all_digits(const char* p, int n) {
  for (int i = 0; i < n; i++)
    if (!is_digit(p[i])) return false;
  return true;
}

// A converted time that does not fit the unsigned 32-bit range is a
// conversion failure, as is the error value -1 itself.
uint32_t to_u32(time_t t) {
  if (t < 0 || t > static_cast<time_t>(UINT32_MAX)) return 0;
  return static_cast<uint32_t>(t);
}

// Converts a broken-down UTC time. TZ is "UTC" for the conversion and then
// put back as it was (removed when it was not set), so that the process
// environment and the time zone state are unchanged afterwards.
time_t utc_to_time(std::tm* tm) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  time_t t = ::timegm(tm);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return t;
}

std::tm utc_fields(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

clock_fn test_clock = nullptr;

}  // namespace

uint32_t current_time() {
  return test_clock ? test_clock() : static_cast<uint32_t>(std::time(nullptr));
}

void datetime_test_set_clock(clock_fn now) { test_clock = now; }

// The buffers have room for any int the fields could hold.
const char* utc_date_string(uint32_t t) {
  static char buffer[40];
  std::tm tm = utc_fields(t);
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buffer;
}

const char* utc_datetime_string(uint32_t t) {
  static char buffer[72];
  std::tm tm = utc_fields(t);
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

const char* local_time_string(uint32_t t) {
  static char buffer[49];
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm) || !std::strftime(buffer, sizeof buffer, "%c", &tm))
    std::strcpy(buffer, "\?\?\?\?-\?\?-\?\?");
  return buffer;
}

const char* duration_string(uint32_t s) {
  static char buffer[48];
  unsigned years = s / 31536000;
  unsigned days = (s / 86400) % 365;
  unsigned hours = (s / 3600) % 24;
  unsigned minutes = (s / 60) % 60;
  if (years)
    std::snprintf(buffer, sizeof buffer, "%uy%ud%uh%um", years, days, hours, minutes);
  else if (days)
    std::snprintf(buffer, sizeof buffer, "%ud%uh%um", days, hours, minutes);
  else
    std::snprintf(buffer, sizeof buffer, "%uh%um", hours, minutes);
  return buffer;
}

uint32_t parse_iso_timestamp(const char* s) {
  // Checked strictly left to right, so a short text stops at its NUL.
  if (!s || !all_digits(s, 8) || s[8] != 'T' || !all_digits(s + 9, 6)) return 0;
  char end = s[15];
  if (end && end != ' ' && end != '\t' && end != '\n' && end != '\v' && end != '\f' &&
      end != '\r' && end != ':' && end != ',')
    return 0;
  std::tm tm{};
  tm.tm_year = digits_value(s, 4);
  tm.tm_mon = digits_value(s + 4, 2);
  tm.tm_mday = digits_value(s + 6, 2);
  tm.tm_hour = digits_value(s + 9, 2);
  tm.tm_min = digits_value(s + 11, 2);
  tm.tm_sec = digits_value(s + 13, 2);
  if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 61)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return to_u32(utc_to_time(&tm));
}

uint32_t parse_date_string(const char* s) {
  if (!s || std::strlen(s) != 10 || !all_digits(s, 4) || s[4] != '-' || !all_digits(s + 5, 2) ||
      s[7] != '-' || !all_digits(s + 8, 2))
    return 0;
  std::tm tm{};
  tm.tm_year = digits_value(s, 4);
  tm.tm_mon = digits_value(s + 5, 2);
  tm.tm_mday = digits_value(s + 8, 2);
  if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return to_u32(std::mktime(&tm));
}

}  // namespace ovk
