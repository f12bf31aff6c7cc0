#include "runtime/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/env.h"

namespace ovk {
namespace {

// Sets TZ and makes the C library read it again.
void set_tz(const char* tz) {
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
}

// Each test starts in UTC; the previous TZ comes back afterwards.
class DatetimeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tz("UTC"); }
  test::env_guard tz_{"TZ"};
};

TEST_F(DatetimeTest, DurationString) {
  struct row {
    uint32_t seconds;
    const char* text;
  };
  const row rows[] = {
      {0, "0h0m"},          {59, "0h0m"},          {3661, "1h1m"},
      {90000, "1d1h0m"},    {31536000, "1y0d0h0m"}, {31536000 + 60, "1y0d0h1m"},
      {UINT32_MAX, "136y70d6h28m"},
  };
  for (const auto& r : rows) EXPECT_STREQ(duration_string(r.seconds), r.text) << r.seconds;
}

// Every unsigned 32-bit time is a real date, also past 2038.
TEST_F(DatetimeTest, UtcStringsCoverTheWholeRange) {
  struct row {
    uint32_t t;
    const char* date;
    const char* datetime;
  };
  const row rows[] = {
      {0, "1970-01-01", "1970-01-01 00:00:00"},
      {1293883200, "2011-01-01", "2011-01-01 12:00:00"},
      {0x7FFFFFFF, "2038-01-19", "2038-01-19 03:14:07"},
      {0x80000000, "2038-01-19", "2038-01-19 03:14:08"},
      {UINT32_MAX, "2106-02-07", "2106-02-07 06:28:15"},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(utc_date_string(r.t), r.date) << r.t;
    EXPECT_STREQ(utc_datetime_string(r.t), r.datetime) << r.t;
  }
}

TEST_F(DatetimeTest, LocalTimeString) {
  EXPECT_STREQ(local_time_string(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_STREQ(local_time_string(UINT32_MAX), "Sun Feb  7 06:28:15 2106");
  set_tz("XYZ-5");
  EXPECT_STREQ(local_time_string(0), "Thu Jan  1 05:00:00 1970");
}

TEST_F(DatetimeTest, ParseIsoTimestamp) {
  struct row {
    const char* text;
    uint32_t t;
  };
  const row rows[] = {
      {"20110101T120000", 1293883200},
      {"20110101T120000 rest", 1293883200},
      {"20110101T120000\n", 1293883200},
      {"20110101T120000:", 1293883200},
      {"20110101T120000,", 1293883200},
      {"20110101T120061", 1293883261},  // leap seconds are accepted and roll over
      {"21060207T062815", UINT32_MAX},
      {"19700101T000000", 0},  // the epoch reads as an error
      {"21060207T062816", 0},  // beyond the 32-bit range
      {"20110101T120000Z", 0},
      {"20111301T120000", 0},
      {"20110001T120000", 0},
      {"20110132T120000", 0},
      {"20110100T120000", 0},
      {"20110101T240000", 0},
      {"20110101T126000", 0},
      {"20110101T120062", 0},
      {"19691231T235959", 0},
      {"20110101t120000", 0},
      {"2011010xT120000", 0},
      {"20110101T12000", 0},
      {"2011", 0},
      {"", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_iso_timestamp(r.text), r.t) << r.text;
}

// The conversion is UTC whatever the local zone, and TZ is left as it was:
// still set to the same value, or still unset.
TEST_F(DatetimeTest, IsoTimestampKeepsTz) {
  set_tz("XYZ-5");
  EXPECT_EQ(parse_iso_timestamp("20110101T120000"), 1293883200u);
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), "XYZ-5");
  EXPECT_STREQ(local_time_string(0), "Thu Jan  1 05:00:00 1970");
  set_tz(nullptr);
  EXPECT_EQ(parse_iso_timestamp("20110101T120000"), 1293883200u);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

TEST_F(DatetimeTest, ParseDateStringIsLocalMidnight) {
  struct row {
    const char* text;
    uint32_t t;
  };
  const row rows[] = {
      {"2011-01-01", 1293840000}, {"2106-02-07", 4294944000u}, {"2106-02-08", 0},
      {"2011-1-01", 0},           {"1969-12-31", 0},           {"2011-13-01", 0},
      {"2011-00-10", 0},          {"2011-01-32", 0},           {"2011-01-01 ", 0},
      {"2011/01/01", 0},          {"20110101", 0},             {"", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_date_string(r.text), r.t) << r.text;

  set_tz("XYZ-5");
  EXPECT_EQ(parse_date_string("2011-01-01"), 1293840000u - 5 * 3600);
  EXPECT_EQ(parse_date_string("1970-01-01"), 0u);  // before the epoch in UTC
}

}  // namespace
}  // namespace ovk
