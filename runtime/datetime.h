// Dates and durations: the current time, the date formats of the listings,
// the parsers of user-given dates and the duration text of the listings.
//
// Times are unsigned 32-bit seconds since 1970-01-01 00:00 UTC; every value
// of that range (up to 2106-02-07 06:28:15) prints as a real date. The
// display functions return static buffers that the next call of the same
// function overwrites; a caller that needs two results at once copies the
// first. The parsers return 0 for every malformed or out-of-range input
// (so the epoch itself reads as an error) and never log.
#pragma once

#include <cstdint>

namespace ovk {

uint32_t current_time();
// Test hook: `now` answers current_time in place of the system clock, so
// that signatures made "now" are the same bytes in every run; NULL
// restores the system clock.
using clock_fn = uint32_t (*)();
void datetime_test_set_clock(clock_fn now);

// "YYYY-MM-DD" of the UTC date.
const char* utc_date_string(uint32_t t);
// "YYYY-MM-DD HH:MM:SS" in UTC.
const char* utc_datetime_string(uint32_t t);
// The local time in the "%c" form of strftime.
const char* local_time_string(uint32_t t);
// "[Ny][Nd]NhNm": years of 365 days, then days, hours and minutes; the year
// part is left out when it is 0, the day part when both are 0.
const char* duration_string(uint32_t seconds);

// "YYYYMMDDTHHMMSS" (UTC), ended by the end of the text, white space, ":"
// or ",".
uint32_t parse_iso_timestamp(const char* text);
// "YYYY-MM-DD", exactly ten characters: local midnight of that date.
uint32_t parse_date_string(const char* text);

}  // namespace ovk
