// The OpenPGP card application's PINs on cards of version 2.0 and 1.1,
// checked against the test card's PINs and retry counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "frontend/services.h"
#include "runtime/logger.h"
#include "tests/card/openpgp_card.h"

namespace ovk {
namespace {

using test::ADMIN_PIN;
using test::bytes;
using test::fd_capture;
using test::RESET_CODE;
using test::USER_PIN;

// Both helpers look into the test card itself, not into the application's cache or flags, so a
// check shows what really reached the card.
class OpenpgpPin : public test::openpgp_card_test {
 protected:
  // The PW status bytes as the card holds them now.
  std::string counters() { return test::to_hex(*card.data_object(0x00C4)); }
  // Takes the card's own PIN references: 0x81 to 0x83 for the PINs and 0 for the Reset Code. A
  // reference the card has no PIN for gives an empty string, so a comparison fails cleanly instead
  // of following a null pointer.
  std::string card_pin(int reference) {
    const bytes* p = card.pin(reference);
    return p ? std::string(p->begin(), p->end()) : "";
  }
};

// One entered PIN has to serve two VERIFY commands, because a version 2 card keeps separate states
// for references 81 and 82 although the PIN behind them is the same.
TEST_F(OpenpgpPin, VerifyUserPin) {
  open("openpgp-v2-keys.img");
  pins = {USER_PIN};
  ASSERT_EQ(verify_user_pin(app, pin_cb, this), 0);
  EXPECT_EQ(prompts, std::vector<std::string>{"||Please enter the PIN"});
  EXPECT_EQ(sent("00 20 00 82"), 1u);
  EXPECT_EQ(sent("00 20 00 81"), 1u);  // CHV1 with the same PIN
  EXPECT_TRUE(app->chv1_verified && app->chv2_verified);
  // With both flags set, a repeated call must succeed without asking again, so the prompt count
  // stays at 1.
  ASSERT_EQ(verify_user_pin(app, pin_cb, this), 0);
  EXPECT_EQ(prompts.size(), 1u);
}

// The minimum is 6 characters for the user PIN and 8 for the Admin PIN, so 5 and 7 are the longest
// values that must still be refused. The check has to come before VERIFY, since a wrong PIN sent
// to the card costs a retry.
TEST_F(OpenpgpPin, ShortPinsNeverReachTheCard) {
  open("openpgp-v2-keys.img");
  size_t before = commands();
  pins = {"12345"};
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), ERR_BAD_PASSPHRASE);
  pins = {"1234567"};
  EXPECT_EQ(verify_admin_pin(app, pin_cb, this), ERR_BAD_PASSPHRASE);
  char* value = nullptr;
  pins = {"12345"};
  // Calls the lower level directly to check its out parameter: on failure the caller must not be
  // handed a PIN buffer.
  EXPECT_EQ(verify_chv(app, pin_cb, this, 1, 0, &value), ERR_BAD_PASSPHRASE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(sent("00 20"), 0u);
  EXPECT_EQ(commands(), before + 1);  // the Admin PIN counter
  // A cancelled prompt is passed up.
  pins = {"!56"};
  // The callback's own error code has to come back unchanged, not folded into ERR_BAD_PASSPHRASE,
  // so that a caller can tell a cancel from a wrong PIN.
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), ERR_CANCELED);
}

// The first getattr fills the cache with DO 6E, and the read count is taken after it. A failed
// VERIFY must drop that entry, so the same getattr afterwards costs exactly one more read.
TEST_F(OpenpgpPin, WrongPinCountsAndDropsTheVolatileCache) {
  open("openpgp-v2-keys.img");
  ASSERT_EQ(getattr("KEY-FPR"), 0);
  size_t reads = sent("00 CA 00 6E");
  pins = {"654321"};
  fd_capture err(2);
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), ERR_BAD_PASSPHRASE);
  EXPECT_NE(err.release().find("verify CHV2 failed: "), std::string::npos);
  EXPECT_FALSE(app->chv2_verified);
  // The last three bytes are the retry counters of PW1, the Reset Code and the Admin PIN. One
  // wrong user PIN takes the first of them from 03 to 02 and leaves the others alone.
  EXPECT_EQ(counters(), "01 20 20 20 02 03 03");
  ASSERT_EQ(getattr("KEY-FPR"), 0);
  EXPECT_EQ(sent("00 CA 00 6E"), reads + 1);
  // The right PIN restores the counter.
  pins = {USER_PIN};
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), 0);
  EXPECT_EQ(counters(), "01 20 20 20 03 03 03");
}

// The last status byte decides what happens: 3 gives the plain prompt, 2 adds the remaining
// attempts to it, and 0 refuses without asking. With six bytes the Admin PIN counter is missing
// altogether, which is a general error and not a locked card.
TEST_F(OpenpgpPin, AdminPinPromptFollowsTheCounter) {
  struct counter_case {
    const char* c4;
    std::vector<std::string> prompts;
    int rc;
    const char* info;
  } cases[] = {
      {"01 20 20 20 03 03 03", {"|A|Please enter the Admin PIN"}, 0,
       "3 Admin PIN attempts remaining before card is permanently locked"},
      {"01 20 20 20 03 03 02", {"|A|Please enter the Admin PIN%0A[remaining attempts: 2]"}, 0,
       "2 Admin PIN attempts"},
      {"01 20 20 20 03 03 00", {}, ERR_BAD_PASSPHRASE, "card is permanently locked!"},
      {"01 20 20 20 03 03", {}, ERR_GENERAL, "error retrieving CHV status from card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c4);
    // The extra image line replaces DO C4, so each case starts from a card with its own counters,
    // without real failed attempts.
    open("openpgp-v2-keys.img", std::string("do C4 ") + c.c4 + "\n");
    prompts.clear();
    pins = {ADMIN_PIN};
    fd_capture err(2);
    EXPECT_EQ(verify_admin_pin(app, pin_cb, this), c.rc);
    EXPECT_NE(err.release().find(c.info), std::string::npos);
    EXPECT_EQ(prompts, c.prompts);
    // The flag must be set exactly when the call succeeded; a refused case must not leave the
    // Admin PIN marked as verified.
    EXPECT_EQ(app->chv3_verified, c.rc == 0);
    close();
  }
}

// A key reference is the card's 32 hex digit serial number, alone, followed by a slash and free
// text, or followed by exactly "[CHV3]". The failing cases break one part each: trailing text,
// another serial, 31 digits, another application number, or nothing at all. With "[CHV3]" a prompt
// comes at a full counter of 3, while 2 and 0 are refused unasked with different codes.
TEST_F(OpenpgpPin, CheckPin) {
  const std::string serial = "D276000124010200FFFF000000030000";
  struct check_case {
    std::string keyref;
    const char* c4;
    int rc;
    std::vector<std::string> prompts;
  } cases[] = {
      {serial, "01 20 20 20 03 03 03", 0, {"||Please enter the PIN"}},
      {serial + "/anything", "01 20 20 20 03 03 03", 0, {"||Please enter the PIN"}},
      {serial + "[CHV3]", "01 20 20 20 03 03 03", 0, {"|A|Please enter the Admin PIN"}},
      {serial + "[CHV3]", "01 20 20 20 03 03 02", ERR_GENERAL, {}},
      {serial + "[CHV3]", "01 20 20 20 03 03 00", ERR_BAD_PASSPHRASE, {}},
      {serial + "[CHV3]x", "01 20 20 20 03 03 03", ERR_GENERAL, {}},
      {serial + "x", "01 20 20 20 03 03 03", ERR_GENERAL, {}},
      {"D276000124010200FFFF000000040000", "01 20 20 20 03 03 03", ERR_GENERAL, {}},
      {"D276000124010200FFFF00000003000", "01 20 20 20 03 03 03", ERR_GENERAL, {}},
      {"D276000124020200FFFF000000030000", "01 20 20 20 03 03 03", ERR_GENERAL, {}},
      {"", "01 20 20 20 03 03 03", ERR_INVALID_ARGUMENT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyref + " " + c.c4);
    open("openpgp-v2-keys.img", std::string("do C4 ") + c.c4 + "\n");
    prompts.clear();
    // The second character of the expected prompt picks the answer: "||Please..." has '|' there
    // and gets the user PIN, "|A|..." has 'A' and gets the Admin PIN. The empty test must come
    // first, since prompts[0] does not exist in the refused cases.
    pins = {c.prompts.empty() || c.prompts[0][1] == '|' ? USER_PIN : ADMIN_PIN};
    EXPECT_EQ(openpgp_check_pin(app, c.keyref.c_str(), pin_cb, this), c.rc);
    EXPECT_EQ(prompts, c.prompts);
    close();
  }
  // "[CHV3]" asks the Admin PIN even when it was verified before.
  open("openpgp-v2-keys.img");
  // Two answers are queued because the second call must prompt again; a count of 1 below would
  // mean it had relied on the earlier verification.
  pins = {ADMIN_PIN, ADMIN_PIN};
  ASSERT_EQ(verify_admin_pin(app, pin_cb, this), 0);
  ASSERT_EQ(openpgp_check_pin(app, (serial + "[CHV3]").c_str(), pin_cb, this), 0);
  EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(OpenpgpPin, DefaultPinAndItsFallback) {
  // The factory PIN on the card: no prompt.
  const std::string factory = test::to_hex(reinterpret_cast<const uint8_t*>(OPENPGP_FACTORY_PIN),
                                           strlen(OPENPGP_FACTORY_PIN));
  // The login data is "a", a line feed, the byte 14 and "F=3", which sets def_pw2 during
  // selection. The second line makes the factory PIN the one the card accepts for reference 81.
  open("openpgp-v2-keys.img", "do 5E 61 0A 14 46 3D 33\npin 81 " + factory + "\n");
  ASSERT_TRUE(state()->def_pw2);
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), 0);
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(app->chv2_verified);
  close();
  // Another PIN on the card: refused once, then asked.
  open("openpgp-v2-keys.img", "do 5E 61 0A 14 46 3D 33\n");
  fd_capture err(2);
  // The refused factory PIN ends this call with an error instead of falling through to a prompt.
  // It also clears def_pw2, and that is what lets the next call ask the user.
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), ERR_BAD_PASSPHRASE);
  EXPECT_NE(err.release().find("failed to use default PIN as CHV2: "), std::string::npos);
  EXPECT_TRUE(prompts.empty());
  EXPECT_FALSE(state()->def_pw2);
  pins = {USER_PIN};
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), 0);
  EXPECT_EQ(prompts.size(), 1u);
}

// The steps build on each other, so their order matters. The Admin PIN becomes 87654321 in the
// second step and is the answer expected in every later reset, while PW1 goes from USER_PIN to
// 654321, 111111 and finally 222222.
TEST_F(OpenpgpPin, ChangeOnVersion2) {
  open("openpgp-v2-keys.img");
  // CHV1: the current and the new PIN.
  pins = {USER_PIN, "654321"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "1", 0, pin_cb, this), 0);
  EXPECT_EQ(prompts, (std::vector<std::string>{"||Please enter the PIN", "|N|New PIN"}));
  EXPECT_EQ(card_pin(0x81), "654321");
  // CHV3.
  prompts.clear();
  pins = {ADMIN_PIN, "87654321"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "3", 0, pin_cb, this), 0);
  EXPECT_EQ(prompts,
            (std::vector<std::string>{"|A|Please enter the Admin PIN", "|AN|New Admin PIN"}));
  EXPECT_EQ(card_pin(0x83), "87654321");
  // CHV2 unblocks PW1 with the Reset Code.
  prompts.clear();
  pins = {RESET_CODE, "111111"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "2", 0, pin_cb, this), 0);
  EXPECT_EQ(prompts, (std::vector<std::string>{"||Please enter the Reset Code for the card",
                                               "|N|New PIN"}));
  // P1 is 00 here because the command itself carries the Reset Code; the reset under the Admin PIN
  // further down uses P1 02 instead.
  EXPECT_EQ(sent("00 2C 00 81"), 1u);
  EXPECT_EQ(card_pin(0x81), "111111");
  // Reset mode for CHV2 sets a new Reset Code of at least 8 characters.
  prompts.clear();
  // The Admin PIN is accepted and only the new code fails, having 5 characters. The Admin PIN is
  // queued again for the retry, because reset mode asks for it each time.
  pins = {"87654321", "short"};
  EXPECT_EQ(openpgp_change_pin(app, &handler, "2", 1, pin_cb, this), ERR_BAD_PASSPHRASE);
  pins = {"87654321", "newcode!"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "2", 1, pin_cb, this), 0);
  EXPECT_EQ(prompts.back(), "|RN|New Reset Code");
  EXPECT_EQ(card_pin(0), "newcode!");
  // Reset mode for CHV1 resets PW1 under the Admin PIN.
  pins = {"87654321", "222222"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "1", 1, pin_cb, this), 0);
  EXPECT_EQ(sent("00 2C 02 81"), 1u);
  EXPECT_EQ(card_pin(0x81), "222222");
  // PW1 has just been replaced, so neither flag may survive from a verification with the old
  // value.
  EXPECT_FALSE(app->chv1_verified || app->chv2_verified);
  // Refused before anything is asked.
  prompts.clear();
  EXPECT_EQ(openpgp_change_pin(app, &handler, "3", 1, pin_cb, this), ERR_GENERAL);
  EXPECT_EQ(openpgp_change_pin(app, &handler, "4", 0, pin_cb, this), ERR_GENERAL);
  EXPECT_TRUE(prompts.empty());
}

// Covers failures before the card is asked to change anything and refusals by the card itself. In
// the first case the sixth status byte, the Reset Code counter, is 00, so nothing is prompted. The
// wrong values in the last two cases are long enough to pass the length check and fail on the
// card.
TEST_F(OpenpgpPin, ChangeErrorsOnVersion2) {
  struct change_case {
    const char* c4;
    const char* chv;
    std::vector<std::string> answers;
    int rc;
    // Text expected in the log; with nullptr only the return code and the unchanged PIN are
    // checked.
    const char* message;
  } cases[] = {
      {"01 20 20 20 03 00 03", "2", {}, ERR_BAD_PASSPHRASE,
       "Reset Code not or not anymore available"},
      {"01 20 20 20 03 03 03", "2", {"short"}, ERR_BAD_PASSPHRASE,
       "Reset Code is too short; minimum length is 8"},
      {"01 20 20 20 03 03 03", "1", {"12345"}, ERR_BAD_PASSPHRASE,
       "PIN for CHV1 is too short; minimum length is 6"},
      {"01 20 20 20 03 03 03", "3", {"1234567"}, ERR_BAD_PASSPHRASE,
       "PIN for CHV3 is too short; minimum length is 8"},
      {"01 20 20 20 03 03 03", "1", {USER_PIN, "!56"}, ERR_CANCELED, "error getting new PIN: "},
      // The card refuses a wrong current PIN and counts it.
      {"01 20 20 20 03 03 03", "1", {"999999", "654321"}, ERR_BAD_PASSPHRASE, nullptr},
      {"01 20 20 20 03 03 03", "2", {"wrongcode", "654321"}, ERR_BAD_PASSPHRASE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chv) + " " + c.c4);
    open("openpgp-v2-keys.img", std::string("do C4 ") + c.c4 + "\n");
    pins.assign(c.answers.begin(), c.answers.end());
    fd_capture err(2);
    EXPECT_EQ(openpgp_change_pin(app, &handler, c.chv, 0, pin_cb, this), c.rc);
    std::string text = err.release();
    if (c.message) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Whatever went wrong, PW1 must still be the old one: a failed change may not leave the card
    // half updated.
    EXPECT_EQ(card_pin(0x81), USER_PIN);
    close();
  }
}

// A version 1.1 card stores CHV1 and CHV2 as two separate PINs, so one change by the user takes
// two VERIFY and two change commands, and both stored values have to be compared.
TEST_F(OpenpgpPin, Version1KeepsChv1AndChv2InStep) {
  open("openpgp-v11.img");
  ASSERT_TRUE(app->chv1_forced);
  // Changing CHV1 verifies CHV2 and CHV1 with the old PIN, then sets both.
  pins = {USER_PIN, "654321"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "1", 0, pin_cb, this), 0);
  EXPECT_EQ(sent("00 20 00 82"), 1u);
  EXPECT_EQ(sent("00 20 00 81"), 1u);
  // P1 01 means that the command carries only the new PIN, which is why the old one had to be
  // verified first.
  EXPECT_EQ(sent("00 24 01 81"), 1u);
  EXPECT_EQ(sent("00 24 01 82"), 1u);
  EXPECT_EQ(card_pin(0x81), "654321");
  EXPECT_EQ(card_pin(0x82), "654321");
  EXPECT_TRUE(app->chv1_forced);
  // CHV3 under the Admin PIN, without the old value.
  pins = {ADMIN_PIN, "87654321"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "3", 0, pin_cb, this), 0);
  EXPECT_EQ(card_pin(0x83), "87654321");
  // Reset mode resets both.
  pins = {"87654321", "333333"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "2", 1, pin_cb, this), 0);
  EXPECT_EQ(card_pin(0x81), "333333");
  EXPECT_EQ(card_pin(0x82), "333333");
  close();
  // Two different PINs on the card (CHV1 not forced, so verified with
  // CHV2): CHV1 fails after CHV2 succeeded.
  open("openpgp-v11.img", "pin 81 39 39 39 39 39 39\ndo C4 01 20 20 20 03 03 03\n");
  pins = {USER_PIN};
  EXPECT_EQ(verify_user_pin(app, pin_cb, this), ERR_GENERAL);
  EXPECT_TRUE(app->chv2_verified);
  EXPECT_FALSE(app->chv1_verified);
}

TEST_F(OpenpgpPin, PinsStayOutOfTheLogAndInSecureMemory) {
  opt.debug = DBG_CARD_IO_VALUE;
  opt.verbose = 2;
  // The capture starts before the card is opened, so the traffic of the selection is searched as
  // well.
  fd_capture err(2);
  open("openpgp-v2-keys.img");
  // Two answers for each of the three changes, in the order of the calls below.
  pins = {USER_PIN, "654321", ADMIN_PIN, "87654321", RESET_CODE, "111111"};
  ASSERT_EQ(openpgp_change_pin(app, &handler, "1", 0, pin_cb, this), 0);
  ASSERT_EQ(openpgp_change_pin(app, &handler, "3", 0, pin_cb, this), 0);
  ASSERT_EQ(openpgp_change_pin(app, &handler, "2", 0, pin_cb, this), 0);
  std::string text = err.release();
  for (const char* secret : {USER_PIN, "654321", ADMIN_PIN, "87654321", RESET_CODE, "111111"}) {
    // Each secret is searched for in two forms, as spaced hex like a command dump prints it and as
    // plain text.
    std::string h = test::to_hex(reinterpret_cast<const uint8_t*>(secret), strlen(secret));
    EXPECT_EQ(text.find(h), std::string::npos) << secret;
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const auto& trace = reader.trace();
  // The trace and the secure flags run in parallel, one entry per command. Byte 1 is the
  // instruction: 20 verifies, 24 changes and 2C resets a PIN, so these are the commands that carry
  // PIN values.
  for (size_t i = 0; i < trace.size(); i++)
    if (trace[i][1] == 0x24 || trace[i][1] == 0x2C || trace[i][1] == 0x20) {
      EXPECT_TRUE(reader.secure_commands()[i]) << test::to_hex(trace[i]);
    }
}

}  // namespace
}  // namespace ovk
