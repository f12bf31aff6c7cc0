// The glue's services for the card layers: status lines, log dumps, the
// serial number as hex, and the digest helpers.
#include "card/cardglue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

int collect(void* opaque, const char* line) {
  static_cast<std::vector<std::string>*>(opaque)->push_back(line);
  return 0;
}

class StatusLines : public ::testing::Test {
 protected:
  void SetUp() override { log_test_reset(); }
  std::vector<std::string> lines;
  card_status_handler handler{collect, &lines};
};

// The receiving side's decoding: "%XX" is the byte, "+" a blank.
std::string decode(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i] == '+' ? ' ' : value[i];
    }
  }
  return out;
}

TEST_F(StatusLines, ValuesAreEscaped) {
  const std::pair<std::string, const char*> cases[] = {
      {"a\nb", "K a%0Ab"},
      {"two words", "K two+words"},
      {"1+1", "K 1%2B1"},
      {std::string("\x01\x1F", 2), "K %01%1F"},
      {"100%", "K 100%25"},
      {"%41", "K %2541"},
  };
  for (const auto& [value, line] : cases) {
    lines.clear();
    card_send_status_info(&handler, "K", {{value.data(), value.size()}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line);
    // What was sent arrives unchanged.
    EXPECT_EQ(decode(lines[0].substr(2)), value);
  }
}

TEST_F(StatusLines, EmptyValuesAreSkipped) {
  card_send_status_info(&handler, "KEY-FPR", {{"1", 1}, {"", 0}, {"AB", 2}, {nullptr, 5}});
  EXPECT_EQ(lines, std::vector<std::string>{"KEY-FPR 1 AB"});
}

TEST_F(StatusLines, LineIsLimitedInCountedCharacters) {
  // The keyword (7), a blank and 940 source bytes fill the 948; escaped
  // bytes count one each although they take three characters.
  std::string value(2000, '\n');
  card_send_status_info(&handler, "PRIVATE", {{value.data(), value.size()}, {"X", 1}});
  ASSERT_EQ(lines.size(), 1u);
  std::string expected = "PRIVATE ";
  for (int i = 0; i < 940; i++) expected += "%0A";
  EXPECT_EQ(lines[0], expected);
}

TEST_F(StatusLines, MissingHandlerDropsTheLine) {
  card_send_status_info(nullptr, "K", {{"v", 1}});
  card_status_handler no_cb{nullptr, &lines};
  card_send_status_info(&no_cb, "K", {{"v", 1}});
  card_send_status_direct(&no_cb, "K", "v");
  EXPECT_TRUE(lines.empty());
}

TEST_F(StatusLines, DirectLines) {
  card_send_status_direct(&handler, "APPTYPE", "OPENPGP");
  card_send_status_direct(&handler, "SERIALNO", nullptr);
  std::string long_text(2000, 'x');
  card_send_status_direct(&handler, "K", long_text.c_str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "APPTYPE OPENPGP");
  EXPECT_EQ(lines[1], "SERIALNO");
  EXPECT_EQ(lines[2].size(), 949u);
  lines.clear();
  test::fd_capture err(2);
  card_send_status_direct(&handler, "K", "two\nlines");
  EXPECT_NE(err.release().find("error: LF detected in status line - not sending"),
            std::string::npos);
  EXPECT_TRUE(lines.empty());
}

TEST(CardSerial, UpperCaseHexAndStamp) {
  unsigned char serial[] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x02, 0x00,
                            0x00, 0x05, 0x00, 0x00, 0x1a, 0x2b, 0x00, 0x00};
  card_app app{};
  app.serialno = serial;
  app.serialnolen = sizeof serial;
  char* hex = nullptr;
  uint32_t stamp = 99;
  ASSERT_EQ(card_app_serial_hex(&app, &hex, &stamp), 0);
  EXPECT_STREQ(hex, "D276000124010200000500001A2B0000");
  EXPECT_EQ(stamp, 0u);
  xfree(hex);
  EXPECT_EQ(card_app_serial_hex(nullptr, &hex, &stamp), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(card_app_serial_hex(&app, nullptr, &stamp), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(card_app_serial_hex(&app, &hex, nullptr), ERR_INVALID_ARGUMENT);
}

TEST(CardLog, PrintHexShapes) {
  log_test_reset();
  const unsigned char b[] = {0x01, 0xAB};
  test::fd_capture err(2);
  card_log_printhex("text:", b, 2);
  card_log_printhex("", b, 2);
  card_log_printhex(nullptr, b, 2);
  card_log_printf("|%d|\n", 7);
  EXPECT_EQ(err.release(), "?: DBG: text: 01 AB\n01 AB\n01 AB|7|\n");
}

TEST(CardDigest, NamesAndHashing) {
  EXPECT_STREQ(card_digest_name(2), "SHA1");
  EXPECT_STREQ(card_digest_name(99), "?");
  unsigned char digest[20];
  plox_md_hash_buffer(2, digest, "abc", 3);
  const unsigned char sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(0, std::memcmp(digest, sha1_abc, 20));
}

TEST(CardDigestDeathTest, UnknownAlgorithmIsAnInternalError) {
  unsigned char digest[64];
  EXPECT_DEATH(plox_md_hash_buffer(99, digest, "abc", 3), "this is a bug");
}

}  // namespace
}  // namespace ovk
