// The OpenPGP card application: selection over card images, the data
// objects and their cache (as APDU counts), getattr and setattr.
#include "card/app-openpgp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/services.h"
#include "runtime/logger.h"
#include "tests/card/openpgp_card.h"

namespace ovk {
namespace {

using test::ADMIN_PIN;
using test::fd_capture;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class OpenpgpApp : public test::openpgp_card_test {};

TEST_F(OpenpgpApp, SelectsVersion2) {
  open("openpgp-v2-keys.img");
  EXPECT_STREQ(app->apptype, "OPENPGP");
  // The version is bytes 6 and 7 of the application identifier checked below, 02 00.
  EXPECT_EQ(app->card_version, 0x0200u);
  ASSERT_EQ(app->serialnolen, 16u);
  EXPECT_EQ(test::to_hex(app->serialno, 16), "D2 76 00 01 24 01 02 00 FF FF 00 00 00 03 00 00");
  openpgp_app_state* s = state();
  EXPECT_TRUE(s->version2);
  EXPECT_TRUE(s->cmd_chaining);
  EXPECT_TRUE(s->ext_lc_le);
  EXPECT_TRUE(s->get_challenge && s->key_import && s->change_force_pw1 && s->private_dos &&
              s->algo_attr_change);
  EXPECT_FALSE(s->sm_support);
  EXPECT_EQ(s->max_get_challenge, 128u);
  EXPECT_EQ(s->max_cert3_len, 2048u);
  EXPECT_EQ(s->max_cmd_data, 2048u);
  EXPECT_EQ(s->max_rsp_data, 2048u);
  EXPECT_FALSE(app->chv1_forced);
  for (const key_attributes& k : s->keyattr) {
    EXPECT_EQ(k.modulus_bits, 1024u);
    EXPECT_EQ(k.exponent_bits, 32u);
    EXPECT_EQ(k.format, RSA_FMT_STD);
  }
  // Selection fills in the table of operations. A slot without an implementation still holds a
  // callable function, which returns ERR_GENERAL, so callers need not test for null.
  EXPECT_EQ(app->sign, openpgp_sign);
  EXPECT_EQ(app->check_pin, openpgp_check_pin);
  EXPECT_EQ(app->stub_slot9(app), ERR_GENERAL);
  EXPECT_EQ(log_get_error_count(0), 0);
}

TEST_F(OpenpgpApp, SelectsVersion11) {
  open("openpgp-v11.img");
  EXPECT_EQ(app->card_version, 0x0101u);
  openpgp_app_state* s = state();
  EXPECT_FALSE(s->version2);
  EXPECT_FALSE(s->cmd_chaining);
  EXPECT_FALSE(s->ext_lc_le);
  // One byte of capabilities: the flags, and no maximum sizes.
  EXPECT_TRUE(s->key_import && s->private_dos);
  EXPECT_FALSE(s->get_challenge);
  // All four limits are expected to be zero, so one sum covers them.
  EXPECT_EQ(s->max_get_challenge + s->max_cert3_len + s->max_cmd_data + s->max_rsp_data, 0u);
  EXPECT_TRUE(app->chv1_forced);
  EXPECT_EQ(s->keyattr[1].modulus_bits, 1024u);
  EXPECT_EQ(s->keyattr[1].format, RSA_FMT_STD);  // five bytes
  // CHV status bytes are read from the card on every use.
  size_t before = test::openpgp_card_test::sent("00 CA 00 C4");
  EXPECT_EQ(getattr("CHV-STATUS"), 0);
  EXPECT_EQ(getattr("CHV-STATUS"), 0);
  EXPECT_EQ(sent("00 CA 00 C4"), before + 2);
}

// The bytes are a category indicator, then Compact-TLV objects, then three status bytes. In the
// third case, 73 announces three bytes but only C0 01 remain before 05 90 00, so the capabilities
// are dropped while the status 5 is still read. In the last case 73 80 01 80 is complete, and its
// third byte, 80, turns on chaining but not extended lengths.
TEST_F(OpenpgpApp, HistoricalBytes) {
  struct hist_case {
    const char* bytes;
    const char* warning;  // nullptr: none
    bool chaining, ext;
    unsigned status;
  } cases[] = {
      {"00 31 C5", "warning: historical bytes are too short", false, false, 0},
      {"80 31 C5 73 C0 01 C0", "warning: bad category indicator in historical bytes", false,
       false, 0},
      {"00 31 C5 73 C0 01 05 90 00", "warning: bad Compact-TLV in historical bytes", false, false,
       5},
      {"00 05 90 00", nullptr, false, false, 5},
      {"00 31 C5 73 80 01 80 07 90 00", nullptr, true, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The historical bytes are parsed during selection, so the capture has to be in place before
    // open.
    fd_capture err(2);
    open("openpgp-v2-keys.img", std::string("do 5F52 ") + c.bytes + "\n");
    std::string text = err.release();
    if (c.warning)
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    EXPECT_EQ(state()->cmd_chaining, c.chaining);
    EXPECT_EQ(state()->ext_lc_le, c.ext);
    EXPECT_EQ(state()->status_indicator, c.status);
    close();
  }
}

// The flags sit after a line feed and the byte 14. F=1 sets no_sync alone and F=3 sets both, so
// the digit works as a bit mask. The flag must end at its digit: the extra 78 in the third case
// makes it count for nothing.
TEST_F(OpenpgpApp, LoginDataFlags) {
  struct login_case {
    const char* login;  // hex
    bool no_sync, def_pw2;
  } cases[] = {
      {"61 6C 69 63 65 0A 14 46 3D 33", true, true},           // alice LF 14 F=3
      {"61 6C 69 63 65 0A 14 46 3D 31", true, false},          // F=1
      {"61 6C 69 63 65 0A 14 46 3D 33 78", false, false},      // F=3x
      {"61 6C 69 63 65 0A 46 3D 33", false, false},            // no 14
      {"61 0A 14 58 3D 31 18 46 3D 33 0A 00", true, true},     // a later sequence
      {"61 6C 69 63 65", false, false},                        // no line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    open("openpgp-v2-keys.img", std::string("do 5E ") + c.login + "\n");
    EXPECT_EQ(state()->no_sync, c.no_sync);
    EXPECT_EQ(state()->def_pw2, c.def_pw2);
    close();
  }
}

TEST_F(OpenpgpApp, UnreadableCapabilitiesFailTheSelection) {
  struct fail_case {
    const char* command;
    const char* what;
  } cases[] = {
      {"00 CA 00 C4", "can't access CHV Status Bytes - invalid OpenPGP card?"},
      {"00 CA 00 6E", "can't access Extended Capability Flags - invalid OpenPGP card?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Answers this one command with status 6A88, so the selection runs normally up to the read
    // under test.
    replace = {{c.command, "6A88"}};
    // Only puts the card in; the selection is called by the test itself because its return code is
    // what is checked.
    insert("openpgp-v2-keys.img");
    fd_capture err(2);
    EXPECT_EQ(openpgp_app_select(app), ERR_GENERAL);
    EXPECT_NE(err.release().find(c.what), std::string::npos);
    // A failed selection must not leave application state attached to app.
    EXPECT_EQ(app->app_local, nullptr);
    close();
  }
  // A failing SELECT or identifier read is passed up as it is.
  for (const char* command : {"00 A4 04 00", "00 CA 00 4F"}) {
    replace = {{command, "6A82"}};
    insert("openpgp-v2-keys.img");
    // Status 6A82, file not found, arrives as ERR_FILE_OPEN and is not replaced by the general
    // error of the cases above.
    EXPECT_EQ(openpgp_app_select(app), ERR_FILE_OPEN);
    EXPECT_EQ(app->app_local, nullptr);
    close();
  }
}

TEST_F(OpenpgpApp, GetattrLines) {
  // C7 is the fingerprint of key 1, CF the creation time of key 2 with 0x2A = 42, and 5B the name
  // "Doe %". In the expected lines the space of the name becomes '+' and the percent sign "%25".
  open("openpgp-v2-keys.img",
       "do C7 " + std::string(40, '1') + "\ndo CF 00 00 00 2A\ndo 5B 44 6F 65 20 25\n");
  struct attr_case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"EXTCAP", {"EXTCAP gc=1+ki=1+fc=1+pd=1+mcl3=2048+aac=1+sm=0"}},
      {"KEY-ATTR", {"KEY-ATTR 1 1 1024 32 1", "KEY-ATTR 2 1 1024 32 1", "KEY-ATTR 3 1 1024 32 1"}},
      {"CHV-STATUS", {"CHV-STATUS +1+32+32+32+3+3+3"}},
      {"SIG-COUNTER", {"SIG-COUNTER 5"}},
      {"SERIALNO", {"SERIALNO D276000124010200FFFF000000030000 0"}},
      {"$DISPSERIALNO", {"$DISPSERIALNO FFFF00000003"}},
      {"$AUTHKEYID", {"$AUTHKEYID OPENPGP.3"}},
      {"LOGIN-DATA", {"LOGIN-DATA alice"}},
      {"DISP-NAME", {"DISP-NAME Doe+%25"}},
      {"DISP-SEX", {"DISP-SEX"}},
      {"KEY-FPR", {"KEY-FPR 1 " + std::string(40, '1')}},  // keys 2 and 3: zeros
      {"KEY-TIME", {"KEY-TIME 2 42"}},
      {"CA-FPR", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // An attribute with nothing to report, like the all-zero CA fingerprints, is still a success
    // and just sends no line.
    EXPECT_EQ(getattr(c.name), 0);
    EXPECT_EQ(lines, c.lines);
  }
  // Names are matched by case, so the lower-case form is as unknown as an invented one.
  EXPECT_EQ(getattr("key-fpr"), ERR_GENERAL);
  EXPECT_EQ(getattr("SOMETHING"), ERR_GENERAL);
}

TEST_F(OpenpgpApp, LearnReadsApplicationDataOnce) {
  open("openpgp-v2-keys.img");
  // Selection has already read some of these objects, so the checks compare with the counts at
  // this point, not with zero.
  size_t app_data = sent("00 CA 00 6E"), chv = sent("00 CA 00 C4"), counter = sent("00 CA 00 7A");
  EXPECT_EQ(openpgp_learn_status(app, &handler), 0);
  EXPECT_EQ(sent("00 CA 00 6E"), app_data + 1);
  EXPECT_EQ(sent("00 CA 00 C4"), chv + 1);
  EXPECT_EQ(sent("00 CA 00 7A"), counter + 1);
  EXPECT_EQ(openpgp_learn_status(app, &handler), 0);
  EXPECT_EQ(sent("00 CA 00 6E"), app_data + 1);  // from the cache
  EXPECT_EQ(sent("00 CA 00 C4"), chv + 2);       // always from the card
  EXPECT_EQ(sent("00 CA 00 7A"), counter + 2);
  // PRIVATE-DO-3 and -4 only once their PINs are verified.
  EXPECT_EQ(sent("00 CA 01 03"), 0u);
  // Still 1 after two learn calls, so the second one was answered from the cache.
  EXPECT_EQ(sent("00 CA 01 01"), 1u);  // cached like any DO
}

TEST_F(OpenpgpApp, SetattrWritesAndDropsWhatItChanges) {
  open("openpgp-v2-keys.img");
  ASSERT_EQ(getattr("DISP-NAME"), 0);
  ASSERT_EQ(getattr("DISP-NAME"), 0);
  // Two getattr calls but a single read: the second was served from the cache, so a later read
  // shows that the write dropped the entry.
  EXPECT_EQ(sent("00 CA 00 65"), 1u);
  pins = {ADMIN_PIN};
  const std::string name = "Roe<<Bob";
  ASSERT_EQ(openpgp_setattr(app, "DISP-NAME", pin_cb, this,
                            reinterpret_cast<const unsigned char*>(name.data()), name.size()),
            0);
  EXPECT_EQ(prompts, std::vector<std::string>{"|A|Please enter the Admin PIN"});
  lines.clear();
  ASSERT_EQ(getattr("DISP-NAME"), 0);
  EXPECT_EQ(sent("00 CA 00 65"), 2u);
  EXPECT_EQ(lines, std::vector<std::string>{"DISP-NAME Roe<<Bob"});

  // A part of a concatenated DO drops the DO around it, so a later read
  // sees the new value.
  struct part_case {
    const char* name;  // setattr name, or nullptr to write through store_fingerprint
    const char* getattr;
    const char* line;
  } parts[] = {
      {"CA-FPR-2", "CA-FPR", "CA-FPR 2 ABABABABABABABABABABABABABABABABABABABAB"},
  };
  for (const auto& p : parts) {
    // Fills the cache first; without this the extra read counted below would happen even if the
    // write had dropped nothing.
    ASSERT_EQ(getattr(p.getattr), 0);
    size_t before = sent("00 CA 00 6E");
    std::vector<unsigned char> fpr(20, 0xAB);
    ASSERT_EQ(openpgp_setattr(app, p.name, pin_cb, this, fpr.data(), fpr.size()), 0);
    lines.clear();
    ASSERT_EQ(getattr(p.getattr), 0);
    EXPECT_EQ(sent("00 CA 00 6E"), before + 1);
    EXPECT_EQ(lines, std::vector<std::string>{p.line});
  }
  // The fingerprint and time writes of a key.
  ASSERT_EQ(getattr("KEY-FPR"), 0);
  unsigned char fpr[20];
  const unsigned char n[] = {0xC5, 0x01}, e[] = {0x03};
  // The key number counts from 0 here, so 1 is reported as key 2, and 7 is the creation time that
  // KEY-TIME shows.
  ASSERT_EQ(store_fingerprint(app, 1, 7, n, 2, e, 1, fpr, app->card_version), 0);
  lines.clear();
  ASSERT_EQ(getattr("KEY-FPR"), 0);
  ASSERT_EQ(getattr("KEY-TIME"), 0);
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared, since the digits that follow are a hash of the key material and
  // the time.
  EXPECT_EQ(lines[0].substr(0, 10), "KEY-FPR 2 ");
  EXPECT_EQ(lines[1], "KEY-TIME 2 7");

  // CHV-STATUS-1 follows the written byte; LOGIN-DATA is parsed again.
  const unsigned char zero = 0;
  ASSERT_EQ(openpgp_setattr(app, "CHV-STATUS-1", pin_cb, this, &zero, 1), 0);
  EXPECT_TRUE(app->chv1_forced);
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, "\x14F" would swallow the F.
  const std::string login = "bob\n\x14" "F=3";
  ASSERT_EQ(openpgp_setattr(app, "LOGIN-DATA", pin_cb, this,
                            reinterpret_cast<const unsigned char*>(login.data()), login.size()),
            0);
  EXPECT_TRUE(state()->def_pw2);
  EXPECT_EQ(prompts.size(), 1u);  // the Admin PIN once
  EXPECT_EQ(openpgp_setattr(app, "NO-SUCH", pin_cb, this, &zero, 1), ERR_GENERAL);
}

// The value has the form "--force key algorithm bits". The cases spoil one part at a time: size,
// algorithm, key number, a missing field and the missing --force.
TEST_F(OpenpgpApp, SetattrKeyAttr) {
  struct attr_case {
    const char* value;
    int rc;
  } cases[] = {
      {"--force 2 1 512", ERR_INVALID_ARGUMENT},
      {"--force 2 17 2048", ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {"--force 4 1 2048", ERR_GENERAL},
      {"--force 2 1", ERR_GENERAL},
      {"2 1 2048", ERR_GENERAL},
      {"--force 2 1 4096", ERR_GENERAL},
  };
  open("openpgp-v2-keys.img");
  size_t before = commands();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(openpgp_setattr(app, "KEY-ATTR", pin_cb, this,
                              reinterpret_cast<const unsigned char*>(c.value), strlen(c.value)),
              c.rc);
  }
  EXPECT_TRUE(prompts.empty());
  // Parsing must be finished before any card access, so a malformed value causes neither a prompt
  // nor a command.
  EXPECT_EQ(commands(), before);  // all refused before the card is asked
  close();
  open("openpgp-v11.img");
  // The text could never parse, yet the answer is ERR_NOT_SUPPORTED, which shows that the card
  // version is checked before the value.
  const char* value = "nothing parsed";
  EXPECT_EQ(openpgp_setattr(app, "KEY-ATTR", pin_cb, this,
                            reinterpret_cast<const unsigned char*>(value), strlen(value)),
            ERR_NOT_SUPPORTED);
}

// Feeds in damaged answers and checks that none gets reported as real data. In the second case, C5
// claims 0x3C = 60 bytes inside a parent of only 12, so it is rejected. A signature counter must
// have three bytes: 00 01 02 gives 258, while the two-byte one is logged and reported as 0.
TEST_F(OpenpgpApp, BadCardData) {
  open("openpgp-v2-keys.img");
  struct bad_case {
    const char* command;
    // The complete response in hex, with the status word as its last two bytes.
    const char* answer;
    const char* attr;
    int rc;
    const char* message;  // in the log, or nullptr
    std::vector<std::string> lines;
  } cases[] = {
      // A 59-byte fingerprint DO sends nothing.
      {"00 CA 00 6E", "6E3F733DC53B" "1111111111111111111111111111111111111111111111111111111111"
                      "1111111111111111111111111111111111111111111111111111111111111111" "9000",
       "KEY-FPR", 0, nullptr, {}},
      // A value running past its parent: read on its own, which fails.
      {"00 CA 00 6E", "6E0E730CC53C11111111111111111111" "9000", "KEY-FPR", ERR_GENERAL,
       "warning: constructed DO too short", {}},
      {"00 CA 00 7A", "7A059303000102" "9000", "SIG-COUNTER", 0, nullptr, {"SIG-COUNTER 258"}},
      {"00 CA 00 7A", "7A0493020001" "9000", "SIG-COUNTER", 0,
       "invalid structure of OpenPGP card (DO 0x93)", {"SIG-COUNTER 0"}},
      {"00 CA 00 C4", "6A88", "CHV-STATUS", ERR_GENERAL, nullptr, {}},
      {"00 CA 00 C4", "6F00", "CHV-STATUS", ERR_GENERAL, nullptr, {}},
      {"00 CA 00 C4", "", "CHV-STATUS", ERR_GENERAL, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Without the flush a getattr could be answered from an earlier case's object and never see
    // the replaced response.
    cache_flush_all(app);
    replace = {{c.command, c.answer}};
    lines.clear();
    fd_capture err(2);
    EXPECT_EQ(getattr(c.attr), c.rc);
    std::string text = err.release();
    if (c.message) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(OpenpgpApp, VerboseDump) {
  // Set before open, because the dump is written while the card is being selected.
  opt.verbose = 2;
  fd_capture err(2);
  open("openpgp-v2-keys.img");
  std::string text = err.release();
  // A sample from each part of the dump: identifier, capabilities, key attributes and data
  // objects. Empty objects must appear as a pair of quotes and not be skipped.
  for (const char* line : {"AID: D2 76 00 01 24 01 02 00 FF FF 00 00 00 03 00 00",
                           "Get-Challenge ..: yes (128 bytes max)", "SM-Support .....: no\n",
                           "Key-Attr-encr ..: RSA, n=1024, e=32, fmt=std",
                           "DO `Login Data': 61 6C 69 63 65", "DO `URL': `'",
                           "DO `Name': `'", "Max-Rsp-Data ...: 2048"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace ovk
