// The card glue: the parsers of status lines, the PIN callback, opening
// the card, the key operations and their failure reports (over the test
// CT-API library's card), and the services for the card layers: status
// lines, log dumps, the serial number as hex, and the digest helpers.
#include "card/cardglue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "card/card-status.h"
#include "card/reader.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "openpgp/seskey.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"
#include "tests/card/card_test.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/pty.h"
#include "tests/support/test_card.h"

namespace ovk {
namespace {

// The handler's opaque pointer is the vector to fill. push_back builds a std::string from the
// line, so the text stays valid after the sender's buffer is gone.
int collect(void* opaque, const char* line) {
  static_cast<std::vector<std::string>*>(opaque)->push_back(line);
  return 0;
}

// Needs neither the secure pool nor a reader: the handler passes finished lines straight to
// collect, and gtest builds a fresh object, so an empty vector, for each test.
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
    // A "%" counts as an escape only with two more characters behind it; closer to the end it is
    // copied as it stands. In "a%0Ab" the "%" at index 1 takes "0A" as byte 10, i moves to 3 and
    // the loop goes on with "b". stoi throws if the two characters don't start with a hex digit.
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
  // "+" and "%" have to be escaped themselves, because the receiver gives both a meaning: a bare
  // "1+1" would arrive as "1 1", and a bare "%41" as "A".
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
    // The value goes out as pointer and length, not as a C string. One value makes one line, and
    // the check below cuts off the two characters "K " before decoding.
    card_send_status_info(&handler, "K", {{value.data(), value.size()}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line);
    // What was sent arrives unchanged.
    EXPECT_EQ(decode(lines[0].substr(2)), value);
  }
}

TEST_F(StatusLines, EmptyValuesAreSkipped) {
  // A value is skipped for length 0 and also for a null pointer, even one with length 5, which
  // must not be read. The skipped values leave no extra blank, so "1" and "AB" stand one blank
  // apart.
  card_send_status_info(&handler, "KEY-FPR", {{"1", 1}, {"", 0}, {"AB", 2}, {nullptr, 5}});
  EXPECT_EQ(lines, std::vector<std::string>{"KEY-FPR 1 AB"});
}

TEST_F(StatusLines, LineIsLimitedInCountedCharacters) {
  // The keyword (7), a blank and 940 source bytes fill the 948; escaped
  // bytes count one each although they take three characters.
  std::string value(2000, '\n');
  // The line comes out at 8 + 3 * 940 = 2828 characters, so a buffer sized for the counted limit
  // alone would be too small. The "X" behind the long value finds no room and is dropped, and the
  // cut never splits an escape.
  card_send_status_info(&handler, "PRIVATE", {{value.data(), value.size()}, {"X", 1}});
  ASSERT_EQ(lines.size(), 1u);
  std::string expected = "PRIVATE ";
  for (int i = 0; i < 940; i++) expected += "%0A";
  EXPECT_EQ(lines[0], expected);
}

TEST_F(StatusLines, MissingHandlerDropsTheLine) {
  // A null handler and a handler without a callback are both accepted, so callers need not test
  // for either before sending.
  card_send_status_info(nullptr, "K", {{"v", 1}});
  card_status_handler no_cb{nullptr, &lines};
  card_send_status_info(&no_cb, "K", {{"v", 1}});
  card_send_status_direct(&no_cb, "K", "v");
  EXPECT_TRUE(lines.empty());
}

TEST_F(StatusLines, DirectLines) {
  card_send_status_direct(&handler, "APPTYPE", "OPENPGP");
  // Null text sends the keyword alone, without a trailing blank.
  card_send_status_direct(&handler, "SERIALNO", nullptr);
  std::string long_text(2000, 'x');
  card_send_status_direct(&handler, "K", long_text.c_str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "APPTYPE OPENPGP");
  EXPECT_EQ(lines[1], "SERIALNO");
  // The text is cut, not refused: "K", a blank and 947 of the 2000 x's make 949 characters.
  EXPECT_EQ(lines[2].size(), 949u);
  lines.clear();
  test::fd_capture err(2);
  // Direct text is sent without escaping, so a line feed in it would split the status line in two.
  // The whole line is refused with a log message, where card_send_status_info would send "%0A".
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
  // Starts at 99 so that the 0 expected below proves the call wrote it.
  uint32_t stamp = 99;
  ASSERT_EQ(card_app_serial_hex(&app, &hex, &stamp), 0);
  EXPECT_STREQ(hex, "D276000124010200000500001A2B0000");
  EXPECT_EQ(stamp, 0u);
  // The hex string is allocated for the caller, who frees it. The calls after this only test that
  // a null argument is refused, and hex is not read again.
  xfree(hex);
  EXPECT_EQ(card_app_serial_hex(nullptr, &hex, &stamp), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(card_app_serial_hex(&app, nullptr, &stamp), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(card_app_serial_hex(&app, &hex, nullptr), ERR_INVALID_ARGUMENT);
}

TEST(CardLog, PrintHexShapes) {
  log_test_reset();
  const unsigned char b[] = {0x01, 0xAB};
  test::fd_capture err(2);
  // The first argument picks the shape: text gives the debug prefix, the text and a line end; an
  // empty string gives the bytes and a line end; null gives the bare bytes and leaves the line
  // open. That is why "|7|" from card_log_printf follows directly on the last "01 AB".
  card_log_printhex("text:", b, 2);
  card_log_printhex("", b, 2);
  card_log_printhex(nullptr, b, 2);
  card_log_printf("|%d|\n", 7);
  EXPECT_EQ(err.release(), "?: DBG: text: 01 AB\n01 AB\n01 AB|7|\n");
}

TEST(CardDigest, NamesAndHashing) {
  EXPECT_STREQ(card_digest_name(2), "SHA1");
  // An unknown algorithm number still gives a printable string and not null, so the name can go
  // straight into a log line.
  EXPECT_STREQ(card_digest_name(99), "?");
  unsigned char digest[20];
  plox_md_hash_buffer(2, digest, "abc", 3);
  const unsigned char sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(0, std::memcmp(digest, sha1_abc, 20));
}

TEST(CardDigestDeathTest, UnknownAlgorithmIsAnInternalError) {
  unsigned char digest[64];
  // EXPECT_DEATH runs the call in a child process, so the abort it expects doesn't end the test
  // run. Unlike card_digest_name, hashing has no harmless answer for an unknown number.
  EXPECT_DEATH(plox_md_hash_buffer(99, digest, "abc", 3), "this is a bug");
}

// ---- parsing what the card reports ----

const std::string FPR_A(40, 'A');
// Upper and lower case digits are mixed on purpose: byte 13 is written "ab" in lower case, so the
// checks on it show that both cases are read.
const std::string FPR_1 = "0123456789ABCDEF0123456789abcdef01234567";

// One case of the table: the lines are fed in order into one zeroed card_info, so a later line can
// replace or clear what an earlier one set, and check looks at the end state.
struct learn_row {
  const char* what;
  std::vector<std::string> lines;
  std::function<void(const card_info&)> check;
};

TEST(CardLearnStatus, EveryKeywordIntoItsField) {
  const learn_row rows[] = {
      {"serial of version 2",
       {"SERIALNO D276000124010200FFFF000000420000"},
       [](const card_info& i) {
         EXPECT_STREQ(i.serialno, "D276000124010200FFFF000000420000");
         EXPECT_EQ(i.is_v2, 1);
       }},
      {"serial of version 1.1",
       {"SERIALNO D276000124010101FFFF000000040000"},
       [](const card_info& i) { EXPECT_EQ(i.is_v2, 0); }},
      {"serial too short for a version",
       {"SERIALNO D27600012401020"},
       [](const card_info& i) {
         // The version is read from the 13th to 16th digit. This serial has 15, one too few, so it
         // is stored but not taken as version 2; the next case has exactly 16 and is.
         EXPECT_STREQ(i.serialno, "D27600012401020");
         EXPECT_EQ(i.is_v2, 0);
       }},
      {"serial is the run of hex digits, a second line replaces it",
       {"SERIALNO 1234", "SERIALNO\t\tD276000124010200zz%41"},
       [](const card_info& i) {
         // Both tabs before the value are skipped and the run stops at "z", so the "%41" behind it
         // is never looked at. The first serial, "1234", is replaced and not appended to.
         EXPECT_STREQ(i.serialno, "D276000124010200");
         EXPECT_EQ(i.is_v2, 1);
       }},
      {"escapes are decoded",
       {"LOGIN-DATA a+b%0Ac%2B100%", "DISP-NAME Doe<<John", "DISP-LANG deen",
        "PUBKEY-URL http://x/%3Fy", "APPTYPE NKS", "PRIVATE-DO-3 zero%00byte"},
       [](const card_info& i) {
         // "+" becomes a blank, "%0A" a line feed and "%2B" a plus sign. The last "%" has no two
         // digits behind it and stays a percent sign.
         EXPECT_STREQ(i.login_data, "a b\nc+100%");
         EXPECT_STREQ(i.disp_name, "Doe<<John");
         EXPECT_STREQ(i.disp_lang, "deen");
         EXPECT_STREQ(i.pubkey_url, "http://x/?y");
         EXPECT_STREQ(i.apptype, "NKS");
         // A decoded zero byte would end the C string early, so it is stored as 0xFF and the rest
         // stays readable. The literal is split because "b" is a hex digit and would otherwise be
         // read as part of the \xFF escape.
         EXPECT_STREQ(i.private_do[2], "zero\xFF" "byte");
       }},
      {"keywords match exactly",
       {"SERIALNOX 12", "LOGIN-DAT x", "PRIVATE-DO-5 x", "PRIVATE-DO-12 x", "PRIVATE-DO-0 x",
        "DISP-SEX", "KEY-FPR"},
       [](const card_info& i) {
         // A longer or shorter keyword must not match by its prefix, and private objects numbered
         // 0, 5 or 12 have no slot. A keyword without a value leaves its field as it was.
         EXPECT_EQ(i.serialno, nullptr);
         EXPECT_EQ(i.login_data, nullptr);
         for (char* d : i.private_do) EXPECT_EQ(d, nullptr);
         EXPECT_EQ(i.disp_sex, 0);
       }},
      {"sex", {"DISP-SEX 2"}, [](const card_info& i) { EXPECT_EQ(i.disp_sex, 2); }},
      {"sex unknown", {"DISP-SEX 1", "DISP-SEX 9"}, [](const card_info& i) { EXPECT_EQ(i.disp_sex, 0); }},
      {"fingerprint of 40 digits",
       {"KEY-FPR 2 " + FPR_1, "CA-FPR 3 " + FPR_A},
       [](const card_info& i) {
         // Key numbers on the line count from 1 and the arrays from 0, so "KEY-FPR 2" fills entry
         // 1 and "CA-FPR 3" entry 2.
         EXPECT_EQ(i.fpr_valid[1], 1);
         EXPECT_EQ(i.fpr[1][0], 0x01);
         EXPECT_EQ(i.fpr[1][13], 0xab);
         EXPECT_EQ(i.fpr[1][19], 0x67);
         EXPECT_EQ(i.cafpr_valid[2], 1);
         EXPECT_EQ(i.cafpr[2][5], 0xAA);
         // The sum is 0 only if none of these neighbouring flags was set, so neither fingerprint
         // landed in a wrong entry.
         EXPECT_EQ(i.fpr_valid[0] + i.fpr_valid[2] + i.cafpr_valid[0], 0);
       }},
      {"39 digits clear the flag",
       {"KEY-FPR 2 " + FPR_A, "KEY-FPR 2 " + FPR_A.substr(1)},
       [](const card_info& i) { EXPECT_EQ(i.fpr_valid[1], 0); }},
      {"41 digits clear the flag",
       {"KEY-FPR 2 " + FPR_A, "KEY-FPR 2 " + FPR_A + "A"},
       [](const card_info& i) { EXPECT_EQ(i.fpr_valid[1], 0); }},
      {"text after the digits clears the flag",
       {"CA-FPR 1 " + FPR_A, "CA-FPR 1 " + FPR_A + " x"},
       [](const card_info& i) { EXPECT_EQ(i.cafpr_valid[0], 0); }},
      {"key 4 and key 0 change nothing",
       {"KEY-FPR 1 " + FPR_A, "KEY-FPR 4 " + FPR_1, "KEY-FPR 0 " + FPR_1, "KEY-TIME 4 5",
        "KEY-ATTR 0 1 2048"},
       [](const card_info& i) {
         // Keys 4 and 0 would be entries 3 and -1, outside the three there are, so they must be
         // dropped before anything is stored. Entry 0 keeps the 0xAA bytes of the first line.
         EXPECT_EQ(i.fpr_valid[0], 1);
         EXPECT_EQ(i.fpr[0][0], 0xAA);
         EXPECT_EQ(i.fpr_time[0] + i.fpr_time[1] + i.fpr_time[2], 0u);
         EXPECT_EQ(i.key_attr[0].algo, 0);
       }},
      {"times and attributes",
       {"KEY-TIME 3 4000000000", "KEY-TIME\t1\t17", "KEY-ATTR 1 1 3072",
        "KEY-ATTR 2 17 1024 99 99", "KEY-ATTR 3 1"},
       [](const card_info& i) {
         // 4000000000 is above 2147483647, so parsing it as a signed 32-bit number would spoil it.
         EXPECT_EQ(i.fpr_time[2], 4000000000u);
         EXPECT_EQ(i.fpr_time[0], 17u);
         EXPECT_EQ(i.key_attr[0].algo, 1);
         EXPECT_EQ(i.key_attr[0].nbits, 3072u);
         // Numbers after the first three are ignored, while a line with too few, like the one for
         // key 3, stores nothing at all.
         EXPECT_EQ(i.key_attr[1].algo, 17);
         EXPECT_EQ(i.key_attr[1].nbits, 1024u);
         EXPECT_EQ(i.key_attr[2].algo, 0);
       }},
      {"counter in decimal", {"SIG-COUNTER 42"}, [](const card_info& i) { EXPECT_EQ(i.sig_counter, 42u); }},
      {"counter in hex", {"SIG-COUNTER 0x10"}, [](const card_info& i) { EXPECT_EQ(i.sig_counter, 16u); }},
      {"counter in octal", {"SIG-COUNTER 010"}, [](const card_info& i) { EXPECT_EQ(i.sig_counter, 8u); }},
      {"PIN status",
       {"CHV-STATUS +1+32+32+32+3+0+3"},
       [](const card_info& i) {
         // The order is one flag, three maximum lengths, then three retry counters. The leading
         // "+" decodes to a blank and is skipped.
         EXPECT_EQ(i.sig_pin_not_forced, 1);
         EXPECT_EQ(i.pin_max_len[0], 32);
         EXPECT_EQ(i.pin_max_len[2], 32);
         EXPECT_EQ(i.pin_retry[0], 3);
         EXPECT_EQ(i.pin_retry[1], 0);
         EXPECT_EQ(i.pin_retry[2], 3);
       }},
      {"PIN status with more than seven numbers, tabs between",
       {"CHV-STATUS 0+8%099+10+1+2+3+77+88"},
       [](const card_info& i) {
         // "8%099" decodes to 8, a tab and 9, so tabs part numbers as blanks do. The seven fields
         // are full after the 3, and 77 and 88 are ignored.
         EXPECT_EQ(i.sig_pin_not_forced, 0);
         EXPECT_EQ(i.pin_max_len[0], 8);
         EXPECT_EQ(i.pin_max_len[1], 9);
         EXPECT_EQ(i.pin_max_len[2], 10);
         EXPECT_EQ(i.pin_retry[2], 3);
       }},
      {"short PIN status fills what it has",
       {"CHV-STATUS 1+6"},
       [](const card_info& i) {
         // Parsing stops where the numbers end: 1 goes to the flag and 6 to the first length, and
         // the remaining fields keep the zero they started with.
         EXPECT_EQ(i.sig_pin_not_forced, 1);
         EXPECT_EQ(i.pin_max_len[0], 6);
         EXPECT_EQ(i.pin_max_len[1], 0);
       }},
      {"capabilities",
       {"EXTCAP aac=1", "EXTCAP ki=1+aac=0+other=1+=1"},
       [](const card_info& i) {
         // The later line wins for aac. An unknown name and an empty name before "=" are passed
         // over without stopping the words around them from being read.
         EXPECT_EQ(i.extcap.ki, 1u);
         EXPECT_EQ(i.extcap.aac, 0u);
       }},
      {"a word without a value changes nothing",
       {"EXTCAP ki=1+aac=1", "EXTCAP ki+aac"},
       [](const card_info& i) {
         EXPECT_EQ(i.extcap.ki, 1u);
         EXPECT_EQ(i.extcap.aac, 1u);
       }},
  };
  for (const auto& r : rows) {
    card_info info{};
    // The callback returns 0 even for malformed lines and unknown keywords, so one odd line
    // doesn't stop the reading of the rest.
    for (const auto& line : r.lines) EXPECT_EQ(card_learn_status_cb(&info, line.c_str()), 0);
    {
      SCOPED_TRACE(r.what);
      r.check(info);
    }
    // Release has to follow the check, which still reads the strings. The pointers are set to null
    // as well as freed, so a released card_info can be filled again.
    card_info_release(&info);
    EXPECT_EQ(info.serialno, nullptr);
  }
}

TEST(CardLearnStatus, WhatTheBuilderSendsArrivesUnchanged) {
  // Holds what needs care on the way: bytes above 0x7F, a plus sign, a percent sign, a line feed
  // and a control byte. The literal is split after \xB6 because the "e" would otherwise be read as
  // a further hex digit.
  const std::string value = "D\xC3\xB6" "e<<J + 100% \x0A\x01";
  card_info info{};
  card_status_handler handler{card_learn_status_cb, &info};
  card_send_status_info(&handler, "DISP-NAME", {{value.data(), value.size()}});
  EXPECT_EQ(std::string(info.disp_name), value);
  card_info_release(&info);
}

TEST(CardLearnStatus, ReleaseClearsStringsAndValidFlagsOnly) {
  card_info info{};
  for (const char* line : {"SERIALNO 00", "LOGIN-DATA x", "PRIVATE-DO-4 y", "SIG-COUNTER 3"})
    (void)card_learn_status_cb(&info, line);
  (void)card_learn_status_cb(&info, ("KEY-FPR 3 " + FPR_A).c_str());
  (void)card_learn_status_cb(&info, ("CA-FPR 1 " + FPR_A).c_str());
  // Only the strings and the validity flags are reset. Counters and fingerprint bytes keep their
  // old values, so a reader of fpr or cafpr must look at the matching flag first.
  card_info_release(&info);
  EXPECT_EQ(info.login_data, nullptr);
  EXPECT_EQ(info.private_do[3], nullptr);
  EXPECT_EQ(info.fpr_valid[2], 0);
  EXPECT_EQ(info.cafpr_valid[0], 0);
  EXPECT_EQ(info.sig_counter, 3u);
  EXPECT_EQ(info.fpr[2][0], 0xAA);
}

TEST(CardGenkeyStatus, FingerprintTimeAndKeyData) {
  log_test_reset();
  card_genkey_info info{};
  (void)card_genkey_status_cb(&info, ("KEY-FPR " + FPR_1).c_str());
  // The line carries no key number here, as it describes the one key just generated. A later
  // fingerprint with 39 digits clears the flag again.
  EXPECT_EQ(info.fpr_valid, 1);
  EXPECT_EQ(info.fpr[19], 0x67);
  (void)card_genkey_status_cb(&info, ("KEY-FPR " + FPR_1.substr(1)).c_str());
  EXPECT_EQ(info.fpr_valid, 0);
  (void)card_genkey_status_cb(&info, "KEY-CREATED-AT 1700000000");
  EXPECT_EQ(info.created_at, 1700000000u);
  (void)card_genkey_status_cb(&info, "KEY-DATA n 00C0FFEE");
  (void)card_genkey_status_cb(&info, "KEY-DATA e\t010001");
  // The two numbers arrive on separate lines, in hex and with a blank or a tab after the name.
  // Both are allocated and belong to the caller, who frees them with mpi_free below.
  ASSERT_NE(info.n, nullptr);
  ASSERT_NE(info.e, nullptr);
  // Leading zero digits don't change the number: "00C0FFEE" equals 0xC0FFEE.
  EXPECT_EQ(mpi_cmp_ui(info.n, 0xC0FFEE), 0);
  EXPECT_EQ(mpi_cmp_ui(info.e, 0x10001), 0);
  test::fd_capture err(2);
  (void)card_genkey_status_cb(&info, "KEY-DATA nn 01");
  (void)card_genkey_status_cb(&info, "KEY-DATA n 0xyz");
  // The two bad lines fail at different steps: "nn" is no known parameter name, while "0xyz"
  // follows a good name but is no hex number. Each has its own log message.
  std::string log = err.release();
  EXPECT_NE(log.find("unknown parameter name in received key data"), std::string::npos) << log;
  EXPECT_NE(log.find("error parsing received key data"), std::string::npos) << log;
  // A bad number leaves the one stored before.
  EXPECT_EQ(mpi_cmp_ui(info.n, 0xC0FFEE), 0);
  mpi_free(info.n);
  mpi_free(info.e);
}

// ---- the PIN callback ----

// Everything readable on a non-blocking descriptor now.
std::string read_available(int fd) {
  // The descriptor must be non-blocking. The write end stays open in this process, so there is no
  // end of file, and the loop stops when read returns -1 on the empty pipe; a blocking descriptor
  // would hang here.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// The command descriptor and the status stream as two pipes.
class PinDialogue : public test::secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    log_test_reset();
    ASSERT_EQ(pipe(answers_), 0);
    ASSERT_EQ(pipe(status_), 0);
    ASSERT_EQ(fcntl(status_[0], F_SETFL, O_NONBLOCK), 0);
    // With a command descriptor set, questions are announced on the status stream and their
    // answers read from this pipe, so the test needs no terminal.
    opt.command_fd = answers_[0];
    opt.batch = 0;
    set_status_fd(status_[1]);
    tty_set_no_terminal(1);
  }
  // The options and the status stream let go of the pipes before these are closed, so that no
  // later test reads from or writes to a closed or reused descriptor.
  void TearDown() override {
    tty_set_no_terminal(0);
    set_status_fd(-1);
    opt.command_fd = -1;
    close(status_[0]);
    close(answers_[0]);
    close(answers_[1]);
    secure_pool_test::TearDown();
  }
  // Answers are written before the question is asked. They wait in the pipe, so one thread can
  // play both sides as long as the text fits the pipe's buffer.
  void answer(const std::string& text) {
    ASSERT_EQ(write(answers_[1], text.data(), text.size()), ssize_t(text.size()));
  }
  // The status keywords and their texts, GOT_IT left out.
  std::vector<std::string> status() {
    std::vector<std::string> out;
    std::string all = read_available(status_[0]);
    size_t at = 0;
    while ((at = all.find("[ORVIK:] ", at)) != std::string::npos) {
      size_t end = all.find('\n', at);
      // The prefix "[ORVIK:] " is 9 characters long, so the text starts at + 9 and runs up to the
      // line end.
      std::string line = all.substr(at + 9, end - at - 9);
      if (line != "GOT_IT") out.push_back(line);
      at = end;
    }
    return out;
  }

  int answers_[2] = {-1, -1};
  int status_[2] = {-1, -1};
};

TEST_F(PinDialogue, FlagsChooseTheQuestions) {
  const std::string serial = "D276000124010200FFFF000000420000";
  const std::string keyref = serial + "/" + FPR_A;
  // opaque is the serial number or key reference the callback is given, or null for none. answers
  // holds the lines typed in advance, and statuses the exact sequence they must lead to.
  struct row {
    const char* info;
    const std::string* opaque;
    std::string answers;
    std::vector<std::string> statuses;
    int rc;
    const char* pin;
  };
  // "A" selects the Admin PIN, reported as number 3 instead of 1, and "N" a new PIN, which is
  // asked for twice. In the fourth row 111111 and 222222 differ, so the whole dialogue starts
  // again, with its NEED_PASSPHRASE_PIN line, and 333333 entered twice ends it.
  const row rows[] = {
      {"||Please enter the PIN", &keyref, "123456\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 1 " + keyref, "GET_HIDDEN passphrase.pin.ask"}, 0, "123456"},
      {"|A|Please enter the Admin PIN", &serial, "12345678\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 3 " + serial, "GET_HIDDEN passphrase.adminpin.ask"}, 0,
       "12345678"},
      {"|AN|New Admin PIN", &serial, "abcdefgh\nabcdefgh\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 3 " + serial, "GET_HIDDEN passphrase.adminpin.new.ask",
        "GET_HIDDEN passphrase.pin.repeat"},
       0, "abcdefgh"},
      {"|N|New PIN", nullptr, "111111\n222222\n333333\n333333\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 1", "GET_HIDDEN passphrase.pin.new.ask",
        "GET_HIDDEN passphrase.pin.repeat", "NEED_PASSPHRASE_PIN OPENPGP 1",
        "GET_HIDDEN passphrase.pin.new.ask", "GET_HIDDEN passphrase.pin.repeat"},
       0, "333333"},
      // Letters other than A and N are ignored; a bar without its pair is
      // no flag field.
      {"|xNz|PIN", nullptr, "222222\n222222\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 1", "GET_HIDDEN passphrase.pin.new.ask",
        "GET_HIDDEN passphrase.pin.repeat"},
       0, "222222"},
      {"|A no second bar", nullptr, "654321\n",
       {"NEED_PASSPHRASE_PIN OPENPGP 1", "GET_HIDDEN passphrase.pin.ask"}, 0, "654321"},
  };
  for (const auto& r : rows) {
    answer(r.answers);
    // The callback's opaque argument points to a string pointer, not to the text itself, so a
    // local variable is needed whose address can be passed.
    const char* text = r.opaque ? r.opaque->c_str() : nullptr;
    char* pin = nullptr;
    EXPECT_EQ(pin_cb(r.opaque ? &text : nullptr, r.info, &pin), r.rc) << r.info;
    // Comparing the full list also shows that the row asked no more and no fewer questions than it
    // has answers; an unread answer would be taken by the next row.
    EXPECT_EQ(status(), r.statuses) << r.info;
    ASSERT_NE(pin, nullptr) << r.info;
    EXPECT_STREQ(pin, r.pin) << r.info;
    // A PIN is a secret and must be kept in secure memory. The caller owns it and frees it.
    EXPECT_TRUE(secmem_contains(pin)) << r.info;
    xfree(pin);
  }
}

TEST_F(PinDialogue, NoAnswerIsAGeneralError) {
  // In batch mode nobody can be asked.
  opt.batch = 1;
  // A non-null start value, never dereferenced, shows that the callback itself sets the pointer to
  // null when it fails.
  char* pin = reinterpret_cast<char*>(1);
  test::fd_capture err(2);
  EXPECT_EQ(pin_cb(nullptr, "||PIN", &pin), ERR_GENERAL);
  opt.batch = 0;
  EXPECT_EQ(pin, nullptr);
  EXPECT_NE(err.release().find("can't query passphrase in batch mode"), std::string::npos);
  // No GET_HIDDEN appears: the request is announced and then reported as missing, without waiting
  // for input.
  EXPECT_EQ(status(), (std::vector<std::string>{"NEED_PASSPHRASE_PIN OPENPGP 1", "MISSING_PASSPHRASE"}));
}

TEST(PinConsole, PromptsAndTheMismatchText) {
  test::fresh_secure_pool();
  test::pty term;
  tty_test_reset(term.slave_name().c_str());
  opt.command_fd = -1;
  opt.batch = 0;
  alarm(20);  // a reading fault must fail the run, not hang it
  // pin_cb blocks while it reads from the terminal, so it runs in its own thread and this one
  // plays the user.
  auto reader = std::async(std::launch::async, [] {
    char* pin = nullptr;
    int rc = pin_cb(nullptr, "|AN|Please enter the new Admin PIN", &pin);
    std::string got = pin ? pin : "";
    xfree(pin);
    return std::make_pair(rc, got);
  });
  // The test waits for a prompt before typing, so no text can reach the wrong question. The first
  // pair differs in its last letter, which has to bring the first prompt back.
  std::string shown = term.read_until("Enter New Admin PIN: ");
  term.type("abcdefgh\n");
  shown += term.read_until("Repeat this PIN: ");
  term.type("abcdefgX\n");
  shown += term.read_until("Enter New Admin PIN: ");
  term.type("12345678\n");
  shown += term.read_until("Repeat this PIN: ");
  term.type("12345678\n");
  // Checked before get(), which would wait without limit. If this fails, the future's destructor
  // still waits for the thread, and then the alarm is what ends the process.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [rc, pin] = reader.get();
  alarm(0);
  // Collects what was printed after the last prompt, so that the check for typed text covers the
  // whole dialogue.
  shown += term.drain();
  tty_test_reset();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pin, "12345678");
  EXPECT_NE(shown.find("Please enter the new Admin PIN"), std::string::npos) << shown;
  EXPECT_NE(shown.find("PIN not correctly repeated; try again."), std::string::npos) << shown;
  // Nothing typed is shown.
  EXPECT_EQ(shown.find("abcdefgh"), std::string::npos) << shown;
  secmem_test_reset();
}

TEST(CardManufacturer, NamesById) {
  // 0xFF00 and 0xFFFE are tried beside 0xFFFF because the last value is a test card and not part
  // of the unmanaged range. 0x2A00 is 0x002A with its bytes swapped and must not be found.
  const std::pair<unsigned, const char*> rows[] = {
      {0x0001, "PPC Card Systems"}, {0x0002, "Prism"},     {0x0003, "OpenFortress"},
      {0x0004, "Wewid AB"},         {0x0005, "ZeitControl"}, {0x002A, "Magrathea"},
      {0xF517, "FSIJ"},             {0x0000, "test card"}, {0xFFFF, "test card"},
      {0xFF00, "unmanaged S/N range"}, {0xFFFE, "unmanaged S/N range"},
      {0x0006, "unknown"},          {0xFE17, "unknown"},   {0x2A00, "unknown"},
  };
  for (const auto& [id, name] : rows) EXPECT_STREQ(card_manufacturer_name(id), name) << id;
}

// ---- the current card, over the test CT-API library ----

const char SERIAL_A[] = "D276000124010200FFFF000000420000";
// Differs from SERIAL_A in one digit, 43 for 42. No image with this number is ever inserted, so a
// reference to it asks for a card that isn't there.
const char SERIAL_B[] = "D276000124010200FFFF000000430000";

// The fingerprint of key `slot` (1..3) as the card image stores it.
std::string image_fpr(const std::string& image, int slot) {
  std::smatch m;
  std::string tag = slot == 1 ? "C7" : slot == 2 ? "C8" : "C9";
  // The pattern starts with a line feed, so a "do" line is matched only at the start of a line and
  // not as the first line of the image. If nothing matches, the test is marked as failed and an
  // empty string is returned.
  EXPECT_TRUE(std::regex_search(image, m, std::regex("\ndo " + tag + " ([0-9A-F ]+)\n")));
  std::string fpr;
  for (char c : m[1].str())
    if (c != ' ') fpr += c;
  return fpr;
}

// The key packets of a committed key file.
std::vector<packet_ptr> read_keys(const std::string& name) {
  std::vector<packet_ptr> keys;
  iobuf_ptr in(iobuf_open(test::data_path(name).c_str()));
  EXPECT_TRUE(in);
  for (;;) {
    // A fresh zeroed packet each round, because a key packet is moved into the result. Any other
    // packet is freed when pkt goes out of scope.
    packet_ptr pkt(static_cast<packet*>(xmalloc_zeroed(sizeof(packet))));
    init_packet(pkt.get());
    // Any nonzero result ends the reading, the end of the file as well as an error, so a damaged
    // file shows up as missing keys.
    if (parse_next_packet(in.get(), pkt.get())) break;
    int t = pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY)
      keys.push_back(std::move(pkt));
  }
  return keys;
}

class CardGlue : public test::card_test {
 protected:
  void SetUp() override {
    card_test::SetUp();
    image_ = dir_.file("card.img");
    // A CT-API slot keeps to short lengths: the card chains instead.
    insert("rsa3k-card-a.img", "do 5E 61 6C 69 63 65\ndo 5F52 00 31 C5 73 C0 01 80 00 90 00\n");
    // Has to come after card_test::SetUp, which sets the driver back to null. The card itself is
    // opened by the first operation that needs it, so a test can still change the driver or the
    // image.
    opt.ctapi_driver = const_cast<char*>(OVK_TEST_CTAPI);
    ASSERT_EQ(pipe(answers_), 0);
    ASSERT_EQ(pipe(status_), 0);
    ASSERT_EQ(fcntl(status_[0], F_SETFL, O_NONBLOCK), 0);
    opt.command_fd = answers_[0];
    set_status_fd(status_[1]);
    tty_set_no_terminal(1);
  }
  void TearDown() override {
    // The card is closed first, while its reader slot and driver are still there;
    // card_test::TearDown resets both.
    card_close();
    tty_set_no_terminal(0);
    set_status_fd(-1);
    opt.command_fd = -1;
    opt.batch = 0;
    opt.limit_card_insert_tries = 0;
    close(status_[0]);
    close(answers_[0]);
    close(answers_[1]);
    card_test::TearDown();
  }
  // A copy of a committed image (with extra lines) in the terminal; an
  // empty name empties it.
  void insert(const std::string& name, const std::string& extra = "") {
    // text_ keeps the last image, so keyref still gives valid references while the terminal is
    // empty.
    if (name.empty()) {
      unsetenv("OVK_TEST_CTAPI_CARD");
      return;
    }
    text_ = test::read_file(test::data_path("card/" + name)) + extra;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable names it.
    std::ofstream(image_) << text_;
    setenv("OVK_TEST_CTAPI_CARD", image_.c_str(), 1);
  }
  void answer(const std::string& text) {
    ASSERT_EQ(write(answers_[1], text.data(), text.size()), ssize_t(text.size()));
  }
  std::string status() { return read_available(status_[0]); }
  std::string keyref(int slot) { return std::string(SERIAL_A) + "/" + image_fpr(text_, slot); }
  // The card's own retry counter of PW1, as it reports it.
  int pin_tries() {
    // "CHV-STATUS" fills only numbers, so there is nothing to release. The call opens the card if
    // none is open.
    card_info info{};
    EXPECT_EQ(card_getattr("CHV-STATUS", &info), 0);
    return info.pin_retry[0];
  }

  test::env_guard env_{"OVK_TEST_CTAPI_CARD"};
  test::temp_dir dir_;
  // image_ is the path handed to the test library, and text_ the content last written there, from
  // which image_fpr takes the expected fingerprints.
  std::string image_, text_;
  int answers_[2] = {-1, -1};
  int status_[2] = {-1, -1};
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Globals, because spy_deinit is installed as a plain function pointer and can't carry state of
// its own.
int deinit_calls = 0;
bool cache_was_wiped = false;

// Checks, as the application's state goes, that its cached objects were
// wiped first.
void spy_deinit(card_app* app) {
  deinit_calls++;
  // Starts as true and is cleared by the first byte that isn't zero, so an empty cache would pass
  // too; the test therefore checks beforehand that there is an entry. The walk must come before
  // openpgp_deinit, which takes the state down.
  cache_was_wiped = true;
  for (do_cache_entry* c = app->app_local->cache; c; c = c->next)
    for (size_t i = 0; i < c->length; i++) cache_was_wiped &= !c->bytes()[i];
  openpgp_deinit(app);
}

TEST_F(CardGlue, LearnsTheCardAndCloseWipesItsCache) {
  card_info info{};
  ASSERT_EQ(card_learn(&info), 0);
  // Exactly one line: opening reports the card with its serial number, and learning it adds no
  // further line.
  EXPECT_EQ(status(), std::string("[ORVIK:] CARDCTRL 3 ") + SERIAL_A + "\n");
  EXPECT_STREQ(info.serialno, SERIAL_A);
  EXPECT_EQ(info.is_v2, 1);
  EXPECT_STREQ(info.login_data, "alice");
  EXPECT_EQ(info.sig_pin_not_forced, 1);
  EXPECT_EQ(info.pin_retry[0], 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(info.fpr_valid[i], 1) << i;
    // The expected value comes from the image text and not from a constant, so the image can be
    // replaced without touching this test.
    EXPECT_EQ(test::hex(info.fpr[i], 20), image_fpr(text_, i + 1)) << i;
    EXPECT_EQ(info.fpr_time[i], 1767225600u) << i;
    EXPECT_EQ(info.key_attr[i].algo, 1) << i;
    EXPECT_EQ(info.key_attr[i].nbits, 3072u) << i;
  }
  card_info_release(&info);

  // The login data sits in the application's cache until the card closes.
  card_app* app = card_current();
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->app_local->cache, nullptr);
  // Replaces the hook on the open card, so card_close runs the spy, which then calls the real
  // function.
  app->deinit = spy_deinit;
  deinit_calls = 0;
  card_close();
  EXPECT_EQ(card_current(), nullptr);
  EXPECT_EQ(deinit_calls, 1);
  EXPECT_TRUE(cache_was_wiped);
  // A second close has nothing to do; a later operation opens the card anew.
  card_close();
  // A full retry counter read after the close shows that the card was opened again by itself and
  // that closing cost no PIN try.
  EXPECT_EQ(pin_tries(), 3);
  EXPECT_NE(card_current(), nullptr);
}

TEST_F(CardGlue, NoReader) {
  opt.ctapi_driver = const_cast<char*>("/nonexistent/ctapi.so");
  test::fd_capture err(2);
  EXPECT_EQ(card_open(), nullptr);
  // Start values that can't be right: the null and 0 below show that card_pksign clears its
  // results even when it fails before reaching a card.
  unsigned char* sig = reinterpret_cast<unsigned char*>(1);
  size_t siglen = 9;
  // Tries to open the card once more after card_open has failed, hence the two CARDCTRL 5 lines at
  // the end.
  EXPECT_EQ(card_pksign(keyref(1).c_str(), 8, "0123456789abcdef0123456789abcdef", 32, &sig, &siglen),
            ERR_GENERAL);
  EXPECT_EQ(sig, nullptr);
  EXPECT_EQ(siglen, 0u);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "card reader not available")) << log;
  // A card that cannot be opened is no failed card operation.
  EXPECT_EQ(status(), "[ORVIK:] CARDCTRL 5\n[ORVIK:] CARDCTRL 5\n");
}

TEST_F(CardGlue, NoCardAsksUnlessLimitedOrInBatchMode) {
  insert("");
  struct row {
    const char* what;
    int batch, limit;
    std::string answers, statuses;
  };
  // A limit of 0 means no limit, so only batch mode or a "c" ends the asking. With a limit of 2
  // the first try fails, the question is answered with an empty line, the second try fails and no
  // further question follows. With a limit of 1 nothing is asked.
  const row rows[] = {
      {"one try", 0, 1, "", "[ORVIK:] CARDCTRL 4\n"},
      {"batch mode", 1, 0, "", "[ORVIK:] CARDCTRL 4\n"},
      {"cancelled", 0, 0, "c\n",
       "[ORVIK:] CARDCTRL 1\n[ORVIK:] GET_LINE cardctrl.insert_card.okay\n[ORVIK:] GOT_IT\n"
       "[ORVIK:] CARDCTRL 4\n"},
      {"two tries", 0, 2, "\n",
       "[ORVIK:] CARDCTRL 1\n[ORVIK:] GET_LINE cardctrl.insert_card.okay\n[ORVIK:] GOT_IT\n"
       "[ORVIK:] CARDCTRL 4\n"},
  };
  for (const auto& r : rows) {
    opt.batch = r.batch;
    opt.limit_card_insert_tries = r.limit;
    answer(r.answers);
    test::fd_capture err(2);
    EXPECT_EQ(card_open(), nullptr) << r.what;
    EXPECT_TRUE(has(err.release(), "selecting openpgp failed: ")) << r.what;
    EXPECT_EQ(status(), r.statuses) << r.what;
  }
}

TEST_F(CardGlue, SignaturesVerifyWithTheKeyOnTheCard) {
  // The key reference as a caller builds it from the stub of the signing
  // key, and the public key to check with.
  std::string fpr = image_fpr(text_, 1);
  xptr<char> ref;
  // Points into a packet owned by pubs, so it is valid only as long as that vector is.
  public_key* pk = nullptr;
  auto stubs = read_keys("card/rsa3k-stubs-a.sec");
  auto pubs = read_keys("card/rsa3k.pub");
  for (auto& p : stubs) {
    unsigned char f[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    secret_key* sk = p->pkt.secret_key;
    fingerprint_from_secret_key(sk, f, &n);
    // The stub keeps no secret key, only the serial number of its card, in the place of the
    // protection IV. The reference is built from that and the key's fingerprint, and must equal
    // keyref(1).
    if (test::hex(f, n) == fpr) ref.reset(card_make_keyref(sk->protect.iv, sk->protect.ivlen, sk));
  }
  for (auto& p : pubs) {
    unsigned char f[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_public_key(p->pkt.public_key, f, &n);
    if (test::hex(f, n) == fpr) pk = p->pkt.public_key;
  }
  ASSERT_TRUE(ref);
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(std::string(ref.get()), keyref(1));

  for (int round = 0; round < 2; round++) {
    std::string message = "message " + std::to_string(round);
    md_ptr md(md_open(DIGEST_ALGO_SHA256, 0));
    md_write(md.get(), message.data(), message.size());
    md_final(md.get());
    // Only the first round has an answer waiting. A second PIN question would find the pipe empty,
    // so the PIN has to be still in force on the card.
    if (!round) answer("123456\n");
    unsigned char* sig = nullptr;
    size_t siglen = 0;
    ASSERT_EQ(card_pksign(ref.get(), DIGEST_ALGO_SHA256, md_read(md.get(), DIGEST_ALGO_SHA256), 32,
                          &sig, &siglen),
              0);
    xptr<unsigned char> sig_owner(sig);
    // The size of the modulus: 3072 bits are 384 bytes.
    EXPECT_EQ(siglen, 384u);
    mpi* frame = nullptr;
    // Builds the padded number a correct signature must yield under the public key. The check is
    // done in software with the public key file, independently of the card that signed.
    ASSERT_EQ(encode_digest_for_signature(pk, nullptr, md.get(), DIGEST_ALGO_SHA256, &frame), 0);
    mpi_ptr frame_owner(frame);
    mpi_ptr value(mpi_alloc(0));
    mpi_set_from_bytes(value.get(), sig, unsigned(siglen), 0);
    mpi* data[1] = {value.get()};
    EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_RSA, frame, data, pk->public_mpis), 0) << round;
    // One PIN entry serves both signatures.
    std::string st = status();
    EXPECT_EQ(has(st, "NEED_PASSPHRASE_PIN OPENPGP 1 " + keyref(1) + "\n"), round == 0) << st;
  }
  card_info info{};
  ASSERT_EQ(card_getattr("SIG-COUNTER", &info), 0);
  // One for each of the two signatures, as counted by the card.
  EXPECT_EQ(info.sig_counter, 2u);
}

TEST_F(CardGlue, WrongAndBlockedPins) {
  std::string ref = keyref(2);
  unsigned char cryptogram[384];
  // The content doesn't matter: the PIN is refused before anything is decrypted.
  std::memset(cryptogram, 0x42, sizeof cryptogram);
  // The counter starts at 3. Attempts 1 and 2 leave 2 and 1 and count as a bad PIN; attempt 3 uses
  // up the last try and is already answered as blocked, and attempt 4 finds the counter at 0.
  for (int attempt = 1; attempt <= 4; attempt++) {
    answer("654321\n");
    unsigned char* frame = reinterpret_cast<unsigned char*>(1);
    size_t n = 5;
    test::fd_capture err(2);
    int rc = card_pkdecrypt(ref.c_str(), cryptogram, sizeof cryptogram, &frame, &n);
    std::string log = err.release();
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(n, 0u);
    std::string st = status();
    // The card answers the try that uses up the counter as blocked.
    if (attempt <= 2) {
      EXPECT_EQ(rc, ERR_BAD_PASSPHRASE) << attempt << log;
      EXPECT_TRUE(has(st, "[ORVIK:] SC_OP_FAILURE 2\n")) << attempt << st;
      EXPECT_EQ(pin_tries(), 3 - attempt);
    } else {
      // A blocked PIN is a card error like any other.
      EXPECT_EQ(rc, ERR_INVALID_PASSPHRASE) << log;
      EXPECT_TRUE(has(st, "[ORVIK:] SC_OP_FAILURE\n")) << st;
      EXPECT_EQ(pin_tries(), 0);
    }
    // The card stays open through every failure.
    EXPECT_NE(card_current(), nullptr);
  }
}

TEST_F(CardGlue, KeyReferencesWithoutASerialNumber) {
  // A reference must start with exactly 32 hex digits, ended by the string's end or a "/". These
  // have none, 14, 33, a name in place of digits, and 31 digits followed by a "G".
  const std::string bad[] = {"", "D2760001240102/" + FPR_A, std::string(SERIAL_A) + "0/" + FPR_A,
                             "OPENPGP.1", "D276000124010200FFFF00000042000G"};
  for (const auto& ref : bad) {
    unsigned char* out = nullptr;
    size_t n = 0;
    test::fd_capture err(2);
    EXPECT_EQ(card_pksign(ref.c_str(), 8, "x", 1, &out, &n), ERR_GENERAL) << ref;
    EXPECT_TRUE(has(err.release(), "invalid serial number in keyring detected")) << ref;
    std::string st = status();
    EXPECT_TRUE(has(st, "[ORVIK:] SC_OP_FAILURE\n")) << ref << st;
    // The reference is refused before the PIN is asked for, so a broken one never costs the user
    // an entry.
    EXPECT_FALSE(has(st, "NEED_PASSPHRASE_PIN")) << ref << st;
  }
}

TEST_F(CardGlue, AnotherCardInBatchModeFailsWithoutAQuestion) {
  ASSERT_NE(card_open(), nullptr);
  (void)status();
  opt.batch = 1;
  // The right fingerprint with another card's serial number: the serial decides which card is
  // wanted, even if the key would match.
  std::string ref = std::string(SERIAL_B) + "/" + image_fpr(text_, 1);
  unsigned char* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(card_pksign(ref.c_str(), 8, "x", 1, &out, &n), ERR_GENERAL);
  // The first line names the wanted card, not the one in the reader. The failure follows at once,
  // since in batch mode nobody can swap cards.
  EXPECT_EQ(status(), std::string("[ORVIK:] CARDCTRL 1 ") + SERIAL_B +
                          "\n[ORVIK:] SC_OP_FAILURE\n");
}

TEST_F(CardGlue, FailuresAreAnnouncedByKind) {
  ASSERT_NE(card_open(), nullptr);
  (void)status();
  // Static, so that the lambda below can read it without a capture; only a lambda without captures
  // converts to the function pointer that app->sign is.
  static int code;
  card_app* app = card_current();
  app->sign = [](card_app*, const char*, int, card_pin_cb, void*, const void*, size_t,
                 unsigned char** out, size_t* outlen) {
    // A result handed out beside a failure is not passed on.
    *out = static_cast<unsigned char*>(xmalloc(4));
    *outlen = 4;
    return code;
  };
  // Only a cancelled entry and a wrong PIN get a number of their own, 1 and 2. A blocked PIN and
  // other errors share the bare line, and success sends none.
  const std::pair<int, const char*> rows[] = {
      {ERR_CANCELED, "[ORVIK:] SC_OP_FAILURE 1\n"},
      {ERR_BAD_PASSPHRASE, "[ORVIK:] SC_OP_FAILURE 2\n"},
      {ERR_INVALID_PASSPHRASE, "[ORVIK:] SC_OP_FAILURE\n"},
      {ERR_GENERAL, "[ORVIK:] SC_OP_FAILURE\n"},
      {0, ""},
  };
  for (const auto& [rc, line] : rows) {
    code = rc;
    unsigned char* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(card_pksign(keyref(1).c_str(), 8, "x", 1, &out, &n), rc);
    EXPECT_EQ(status(), line) << rc;
    // The result is null exactly when the call failed, although the stub allocates one each time.
    // On success the caller owns it.
    EXPECT_EQ(out == nullptr, rc != 0) << rc;
    EXPECT_EQ(n, rc ? 0u : 4u) << rc;
    xfree(out);
  }
}

TEST_F(CardGlue, PinNumbersAndResetMode) {
  ASSERT_NE(card_open(), nullptr);
  static std::vector<std::string> calls;
  calls.clear();
  card_current()->change_pin = [](card_app*, card_status_handler*, const char* chvno,
                                  unsigned flags, card_pin_cb, void*) {
    calls.push_back(std::string(chvno) + (flags ? " reset" : ""));
    return 0;
  };
  // Numbers above 100 ask for reset mode: 101 becomes PIN "1" with a nonzero flag, 102 becomes
  // "2". The bare serial number is enough as a reference here.
  for (int n : {1, 2, 3, 101, 102}) EXPECT_EQ(card_passwd(n, SERIAL_A), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2", "3", "1 reset", "2 reset"}));
}

TEST_F(CardGlue, CertificatesAreNotKeptOnTheCard) {
  unsigned char* cert = reinterpret_cast<unsigned char*>(1);
  size_t n = 1;
  test::fd_capture err(2);
  EXPECT_EQ(card_readcert("OPENPGP.3", &cert, &n), ERR_NOT_SUPPORTED);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(card_writecert("OPENPGP.3", nullptr, 0), ERR_NOT_SUPPORTED);
  err.release();
  // Both calls are refused without opening the card.
  EXPECT_EQ(card_current(), nullptr);
}

TEST_F(CardGlue, SignatureCounterExpando) {
  // The counter is a big-endian number of three bytes: 00 01 07 is 1 * 256 + 7 = 263. A value
  // above 255 shows that more than the last byte is read.
  insert("rsa3k-card-a.img", "do 93 00 01 07\n");
  secret_key sk{};
  expando_args args{};
  args.sk = &sk;
  EXPECT_EQ(test::take_text(percent_expand("n=%c", &args)), "n=0");
  EXPECT_EQ(card_current(), nullptr);  // a key off the card asks no card
  // Both settings together mark a key as being on a card; only then does "%c" ask the card for its
  // counter.
  sk.is_protected = 1;
  sk.protect.s2k.mode = S2K_MODE_DIVERT_TO_CARD;
  EXPECT_EQ(test::take_text(percent_expand("n=%c", &args)), "n=263");
  // Without a card to ask the counter is 0.
  card_close();
  // The terminal is emptied after the close, so the next expansion has to open a card and fails.
  // Batch mode keeps it from asking for one.
  insert("");
  opt.batch = 1;
  test::fd_capture err(2);
  EXPECT_EQ(test::take_text(percent_expand("n=%c", &args)), "n=0");
}

// The card answers command `fail_at` (counted from 0) of the open slot
// with `fail_sw` instead; the others go to the card.
int fail_at = -1, sent_commands = 0;
unsigned fail_sw = 0x6F00;
// Global, because the slot keeps a pointer to it beyond a single call.
reader_ops faulty_ops;

int faulty_send(int slot, const unsigned char* apdu, size_t apdulen, unsigned char* buffer,
                size_t* buflen, pinpad_info* pininfo) {
  // Counts every command, the failing one included, so sent_commands ends as the total. With
  // fail_at at -1 no command matches.
  if (sent_commands++ == fail_at) {
    // A status word is sent high byte first: 0x6982 becomes 69 82. These two bytes are the whole
    // answer, without data.
    buffer[0] = static_cast<unsigned char>(fail_sw >> 8);
    buffer[1] = static_cast<unsigned char>(fail_sw);
    *buflen = 2;
    // 0 says that the exchange itself worked; the error is only in the status word, as with a real
    // card that refuses a command.
    return 0;
  }
  return ctapi_reader_ops.send_apdu(slot, apdu, apdulen, buffer, buflen, pininfo);
}

TEST_F(CardGlue, CardErrorsAtEachStep) {
  // Learning the card and signing, with each of their commands failing in
  // turn: an error code (announced for the signature, nothing handed out)
  // or, where the step is optional, success; the card stays open.
  unsigned char digest[32] = {1};
  // The PIN without a question; in batch mode nothing else is asked.
  store_static_passphrase("123456");
  opt.batch = 1;
  int learn_failures = 0, sign_failures = 0, rounds = 0;
  for (unsigned sw : {0x6F00u, 0x6982u, 0x6A88u, 0x6700u}) {
    // No end condition here: the loop stops after the first round in which the fault was never
    // reached. If a round sends 12 commands, they are numbered 0 to 11, and the round with fail_at
    // 12 runs without a fault and is the last for this status word.
    for (fail_at = 0;; fail_at++, rounds++) {
      // The card is opened with the real functions, so selecting the application is neither
      // counted nor disturbed; the faults start with the first command after it.
      ASSERT_NE(card_open(), nullptr);
      (void)status();
      reader_slot* s = reader_slot_at(card_current()->slot);
      // Copies the slot's table and replaces only the sending, so the slot's other operations
      // still go to the test library.
      faulty_ops = *s->ops;
      faulty_ops.send_apdu = faulty_send;
      s->ops = &faulty_ops;
      fail_sw = sw;
      sent_commands = 0;
      card_info info{};
      test::fd_capture err(2);
      int learnt = card_learn(&info);
      card_info_release(&info);
      unsigned char* sig = nullptr;
      size_t n = 0;
      int rc = card_pksign(keyref(1).c_str(), 8, digest, sizeof digest, &sig, &n);
      std::string log = err.release();
      std::string st = status();
      learn_failures += learnt != 0;
      sign_failures += rc != 0;
      if (rc) {
        EXPECT_EQ(sig, nullptr);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(has(st, "SC_OP_FAILURE")) << fail_at << " " << std::hex << sw << st;
      } else {
        EXPECT_EQ(n, 384u) << fail_at << " " << std::hex << sw;
      }
      xfree(sig);
      ASSERT_NE(card_current(), nullptr);
      // The real table is put back before closing, so the commands of the close can't fail and
      // don't add to sent_commands, which the check below compares with fail_at.
      s->ops = &ctapi_reader_ops;
      card_close();
      // Stop once the fault falls past every command.
      if (sent_commands <= fail_at) break;
    }
  }
  // Learning reads only optional objects (the selection read the rest):
  // it goes on past a failing read; the signing's steps are not optional.
  EXPECT_EQ(learn_failures, 0);
  // Together with the count of rounds, guards against a loop that passes because no fault ever
  // reached the card.
  EXPECT_GT(sign_failures, 0);
  EXPECT_GT(rounds, 20);
}

}  // namespace
}  // namespace ovk
