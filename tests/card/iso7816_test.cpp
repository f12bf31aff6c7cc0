// The ISO 7816 commands: the bytes each sends, what it makes of the card's
// answer, the argument checks, and the status map.
#include "card/iso7816.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/card/scripted_reader.h"
#include "tests/card/card_test.h"

namespace ovk {
namespace {

using test::bytes;
using test::hex;
using test::scripted_reader;
using test::to_hex;

// The answer data a command hands out, freed after the check.
struct answer {
  // Owned here once a command sets it. Use one object per call: a second call would overwrite the
  // pointer and leak the first buffer.
  unsigned char* p = nullptr;
  size_t n = 0;
  ~answer() { xfree(p); }
  std::string text() const { return to_hex(p, n); }
};

// The ASCII digits 123456, and 987654 for the new PIN. Both are six bytes long, which gives the Lc
// of 06 in the rows below.
const bytes pin = hex("313233343536");
const bytes newpin = hex("393837363534");
// Any bytes would do, since the scripted reader does no cryptography.
const bytes cryptogram = hex("A1A2A3A4");

struct command_case {
  const char* name;
  std::function<int(int slot, answer& a)> call;
  // Listed in the order they must happen. An empty list means that the call has to fail on its
  // arguments before anything is sent.
  std::vector<std::pair<const char*, const char*>> exchanges;  // sent, answer
  int rc;
  // Empty for each failing row, even where the card sent data along with its error status.
  const char* result;  // hex of the answer data handed out
};

// A function static is built on first use, so the table is ready when the suite asks for its size
// and names. The lambdas capture nothing and read the shared PINs only when called.
const std::vector<command_case>& command_cases() {
  // Spaces in the hex only set header, Lc, data and Le apart. In the get_data rows the second
  // argument chooses Le: 0 and -1 send the single byte 00, while a positive value sends the
  // extended form, 00 FF FE for 1 and 00 08 00 for 2048.
  static const std::vector<command_case> cases = {
      {"select_application",
       [](int s, answer&) {
         bytes aid = hex("D27600012401");
         // The final 0 sends P2 as 0C, which asks for no answer data; the next row passes 1 and
         // sends P2 as 00.
         return iso7816_select_application(s, aid.data(), aid.size(), 0);
       },
       {{"00 A4 04 0C 06 D27600012401", "9000"}}, 0, ""},
      {"select_application_with_answer",
       [](int s, answer&) {
         bytes aid = hex("D27600012401");
         return iso7816_select_application(s, aid.data(), aid.size(), 1);
       },
       {{"00 A4 04 00 06 D27600012401", "6A82"}}, ERR_FILE_OPEN, ""},
      {"select_master_file", [](int s, answer&) { return iso7816_select_file(s, 0x3F00, 1, nullptr, nullptr); },
       {{"00 A4 00 0C 02 3F00", "9000"}}, 0, ""},
      {"select_directory", [](int s, answer&) { return iso7816_select_file(s, 0x5015, 1, nullptr, nullptr); },
       {{"00 A4 01 0C 02 5015", "9000"}}, 0, ""},
      {"select_file", [](int s, answer&) { return iso7816_select_file(s, 0x4401, 0, nullptr, nullptr); },
       {{"00 A4 02 0C 02 4401", "9000"}}, 0, ""},
      {"select_file_with_answer",
       [](int s, answer& a) { return iso7816_select_file(s, 0x4401, 0, &a.p, &a.n); }, {},
       ERR_GENERAL, ""},
      {"select_path",
       [](int s, answer&) {
         unsigned short path[] = {0x3F00, 0x5015};
         // The count is in file identifiers, not bytes: two of them become four bytes, high byte
         // first, hence Lc 04.
         return iso7816_select_path(s, path, 2, nullptr, nullptr);
       },
       {{"00 A4 08 0C 04 3F00 5015", "9000"}}, 0, ""},
      {"select_path_too_long",
       [](int s, answer&) {
         // 200 identifiers would take 400 bytes, more than the 255 that a one-byte Lc can state.
         static unsigned short path[200] = {};
         return iso7816_select_path(s, path, 200, nullptr, nullptr);
       },
       {}, ERR_GENERAL, ""},
      {"list_directory", [](int s, answer& a) { return iso7816_list_directory(s, 1, &a.p, &a.n); },
       {{"80 AA 01 00 00", "4F01 9000"}}, 0, "4F 01"},
      {"list_files", [](int s, answer& a) { return iso7816_list_directory(s, 0, &a.p, &a.n); },
       {{"80 AA 02 00 00", "4F01 6A82"}}, ERR_FILE_OPEN, ""},
      {"apdu_direct",
       [](int s, answer& a) {
         bytes cmd = hex("00 CA 00 4F 00");
         // The status word is cut off what the caller gets: D2 76 90 00 leaves D2 76.
         return iso7816_apdu_direct(s, cmd.data(), cmd.size(), 0, &a.p, &a.n);
       },
       {{"00 CA 00 4F 00", "D276 9000"}}, 0, "D2 76"},
      {"apdu_direct_failure",
       [](int s, answer& a) {
         // The card sends data together with an error status here, and that data must not reach
         // the caller.
         bytes cmd = hex("00 CA 00 4F 00");
         return iso7816_apdu_direct(s, cmd.data(), cmd.size(), 0, &a.p, &a.n);
       },
       {{"00 CA 00 4F 00", "D276 6A88"}}, ERR_GENERAL, ""},
      {"verify", [](int s, answer&) { return iso7816_verify(s, 0x81, pin.data(), pin.size()); },
       {{"00 20 00 81 06 313233343536", "9000"}}, 0, ""},
      {"verify_wrong_pin",
       [](int s, answer&) { return iso7816_verify(s, 0x82, pin.data(), pin.size()); },
       {{"00 20 00 82 06 313233343536", "6982"}}, ERR_BAD_PASSPHRASE, ""},
      {"verify_blocked",
       [](int s, answer&) { return iso7816_verify(s, 0x83, pin.data(), pin.size()); },
       {{"00 20 00 83 06 313233343536", "6983"}}, ERR_INVALID_PASSPHRASE, ""},
      {"verify_without_pinpad_mode",
       [](int s, answer&) {
         // With 0 in the first field the PIN goes out as in a plain VERIFY.
         // PinpadVariantsAskTheReader sets it to 1 and passes no PIN.
         pinpad_info info = {0, 6, 8, 0};
         return iso7816_verify_pinpad(s, 0x81, pin.data(), pin.size(), &info);
       },
       {{"00 20 00 81 06 313233343536", "9000"}}, 0, ""},
      {"change_reference_data",
       [](int s, answer&) {
         // Old and new PIN are joined with no separator, 6 + 6 = 0C bytes, so the card itself has
         // to know where the old one ends.
         return iso7816_change_reference_data(s, 0x81, pin.data(), pin.size(), newpin.data(),
                                              newpin.size());
       },
       {{"00 24 00 81 0C 313233343536 393837363534", "9000"}}, 0, ""},
      {"change_reference_data_without_old",
       [](int s, answer&) {
         // No old PIN at all is allowed: P1 turns from 00 to 01 and only the new PIN is sent.
         return iso7816_change_reference_data(s, 0x83, nullptr, 0, newpin.data(), newpin.size());
       },
       {{"00 24 01 83 06 393837363534", "9000"}}, 0, ""},
      {"change_old_length_without_pin",
       [](int s, answer&) {
         // The old PIN's pointer and length must agree. A length without a pointer is refused
         // here, a pointer without a length in the next row.
         return iso7816_change_reference_data(s, 0x81, nullptr, 6, newpin.data(), newpin.size());
       },
       {}, ERR_INVALID_ARGUMENT, ""},
      {"change_old_pin_without_length",
       [](int s, answer&) {
         return iso7816_change_reference_data(s, 0x81, pin.data(), 0, newpin.data(),
                                              newpin.size());
       },
       {}, ERR_INVALID_ARGUMENT, ""},
      {"change_without_new_pin",
       [](int s, answer&) {
         // A valid old PIN doesn't make up for a missing new one.
         return iso7816_change_reference_data(s, 0x81, pin.data(), pin.size(), nullptr, 0);
       },
       {}, ERR_INVALID_ARGUMENT, ""},
      {"reset_retry_counter",
       [](int s, answer&) {
         // P1 02 means that the body holds the new PIN alone; the variant with a reset code sends
         // P1 00.
         return iso7816_reset_retry_counter(s, 0x81, newpin.data(), newpin.size());
       },
       {{"00 2C 02 81 06 393837363534", "9000"}}, 0, ""},
      {"reset_retry_counter_empty",
       [](int s, answer&) { return iso7816_reset_retry_counter(s, 0x81, newpin.data(), 0); }, {},
       ERR_INVALID_ARGUMENT, ""},
      {"reset_retry_counter_with_code",
       [](int s, answer&) {
         // The caller joins the two parts itself: an 8-byte code and a 6-byte PIN make the Lc of
         // 0E.
         bytes data = hex("3132333435363738 393837363534");
         return iso7816_reset_retry_counter_with_code(s, 0x81, data.data(), data.size());
       },
       {{"00 2C 00 81 0E 3132333435363738 393837363534", "9000"}}, 0, ""},
      {"get_data_short", [](int s, answer& a) { return iso7816_get_data(s, 0, 0x006E, &a.p, &a.n); },
       {{"00 CA 00 6E 00", "6E03010203 9000"}}, 0, "6E 03 01 02 03"},
      {"get_data_mode_minus_one",
       [](int s, answer& a) { return iso7816_get_data(s, -1, 0x5F52, &a.p, &a.n); },
       {{"00 CA 5F 52 00", "9000"}}, 0, ""},
      {"get_data_mode_one",
       [](int s, answer& a) { return iso7816_get_data(s, 1, 0x7F21, &a.p, &a.n); },
       {{"00 CA 7F 21 00 FF FE", "0102 9000"}}, 0, "01 02"},
      {"get_data_mode_2048",
       [](int s, answer& a) { return iso7816_get_data(s, 2048, 0x7F21, &a.p, &a.n); },
       {{"00 CA 7F 21 00 08 00", "0102 9000"}}, 0, "01 02"},
      {"get_data_not_found",
       [](int s, answer& a) { return iso7816_get_data(s, 0, 0x0101, &a.p, &a.n); },
       {{"00 CA 01 01 00", "6A88"}}, ERR_GENERAL, ""},
      {"get_data_without_result",
       [](int s, answer&) { return iso7816_get_data(s, 0, 0x006E, nullptr, nullptr); }, {},
       ERR_INVALID_ARGUMENT, ""},
      {"put_data",
       [](int s, answer&) {
         bytes v = hex("4D75");
         // The tag is split over P1 and P2, so 0x5B becomes 00 5B.
         return iso7816_put_data(s, 0, 0x5B, v.data(), v.size());
       },
       {{"00 DA 00 5B 02 4D75", "9000"}}, 0, ""},
      {"put_data_odd",
       [](int s, answer&) {
         bytes v = hex("4D00");
         // The odd instruction DB takes the place of DA. The argument error comes from the card's
         // 6A80 here, not from a check before sending.
         return iso7816_put_data_odd(s, 0, 0x3FFF, v.data(), v.size());
       },
       {{"00 DB 3F FF 02 4D00", "6A80"}}, ERR_INVALID_ARGUMENT, ""},
      {"manage_security_env",
       [](int s, answer&) {
         bytes v = hex("8301 81");
         // The two numbers go straight into P1 and P2, which is why 256 is refused two rows down.
         // Without data the command ends after its four header bytes, with no Lc.
         return iso7816_manage_security_env(s, 0x41, 0xB6, v.data(), v.size());
       },
       {{"00 22 41 B6 03 830181", "9000"}}, 0, ""},
      {"manage_security_env_no_data",
       [](int s, answer&) { return iso7816_manage_security_env(s, 0xF3, 0x01, nullptr, 0); },
       {{"00 22 F3 01", "9000"}}, 0, ""},
      {"manage_security_env_bad_p1",
       [](int s, answer&) { return iso7816_manage_security_env(s, 256, 0x01, nullptr, 0); }, {},
       ERR_INVALID_ARGUMENT, ""},
      {"compute_signature_short_asks_256",
       [](int s, answer& a) {
         // A short Le can't state 1024, so the command asks for the short form's maximum instead:
         // the byte 00, meaning 256.
         return iso7816_compute_signature(s, 0, cryptogram.data(), cryptogram.size(), 1024, &a.p,
                                          &a.n);
       },
       {{"00 2A 9E 9A 04 A1A2A3A4 00", "5151 9000"}}, 0, "51 51"},
      {"compute_signature_extended",
       [](int s, answer& a) {
         // The extended form has room for the full length: Lc is 00 00 04 and Le is 04 00, which
         // is 1024.
         return iso7816_compute_signature(s, 1, cryptogram.data(), cryptogram.size(), 1024, &a.p,
                                          &a.n);
       },
       {{"00 2A 9E 9A 00 00 04 A1A2A3A4 04 00", "5151 9000"}}, 0, "51 51"},
      {"compute_signature_without_data",
       [](int s, answer& a) { return iso7816_compute_signature(s, 0, nullptr, 0, 256, &a.p, &a.n); },
       {}, ERR_INVALID_ARGUMENT, ""},
      {"decipher_with_padding_indicator",
       [](int s, answer& a) {
         // The padding indicator 0 is sent as a byte ahead of the cryptogram, so Lc is 1 + 4 = 05.
         return iso7816_decipher(s, 0, cryptogram.data(), cryptogram.size(), 0, 0, &a.p, &a.n);
       },
       {{"00 2A 80 86 05 00 A1A2A3A4 00", "0B0C 9000"}}, 0, "0B 0C"},
      {"decipher_without_padding_indicator",
       [](int s, answer& a) {
         // -1 leaves the indicator byte out, and Lc drops to 04.
         return iso7816_decipher(s, 0, cryptogram.data(), cryptogram.size(), 0, -1, &a.p, &a.n);
       },
       {{"00 2A 80 86 04 A1A2A3A4 00", "0B0C 9000"}}, 0, "0B 0C"},
      {"internal_authenticate",
       [](int s, answer& a) {
         // The wish for 100 bytes isn't sent as 64 in the short form; Le is 00 here too.
         return iso7816_internal_authenticate(s, 0, cryptogram.data(), cryptogram.size(), 100,
                                              &a.p, &a.n);
       },
       {{"00 88 00 00 04 A1A2A3A4 00", "0D 9000"}}, 0, "0D"},
      {"generate_key_pair_short_keeps_le",
       [](int s, answer& a) {
         bytes crt = hex("B600");
         // Unlike compute_signature, this command doesn't lower a Le of 1024 to fit the short form
         // but refuses it, and nothing is sent.
         return iso7816_generate_key_pair(s, 0, crt.data(), crt.size(), 1024, &a.p, &a.n);
       },
       {}, ERR_INVALID_ARGUMENT, ""},
      {"generate_key_pair_extended",
       [](int s, answer& a) {
         bytes crt = hex("B600");
         return iso7816_generate_key_pair(s, 1, crt.data(), crt.size(), 1024, &a.p, &a.n);
       },
       {{"00 47 80 00 00 00 02 B600 04 00", "7F49 9000"}}, 0, "7F 49"},
      {"read_public_key",
       [](int s, answer& a) {
         bytes crt = hex("B800");
         // P1 81 reads the key that is there, where 80 in the row above generates a new one. The
         // two differ in this byte, so a mix-up would replace a key.
         return iso7816_read_public_key(s, 0, crt.data(), crt.size(), 0, &a.p, &a.n);
       },
       {{"00 47 81 00 02 B800 00", "7F49 9000"}}, 0, "7F 49"},
      {"read_record",
       [](int s, answer& a) { return iso7816_read_record(s, 1, 1, 0, &a.p, &a.n); },
       {{"00 B2 01 04 00", "0102 6282"}}, 0, "01 02"},
      {"read_record_short_ef",
       [](int s, answer& a) { return iso7816_read_record(s, 2, 1, 0x0C, &a.p, &a.n); },
       {{"00 B2 02 0C 00", "0102 9000"}}, 0, "01 02"},
      {"read_record_two_records",
       [](int s, answer& a) { return iso7816_read_record(s, 1, 2, 0, &a.p, &a.n); }, {},
       ERR_INVALID_ARGUMENT, ""},
      {"empty_answer",
       [](int s, answer& a) { return iso7816_get_data(s, 0, 0x006E, &a.p, &a.n); },
       {{"00 CA 00 6E 00", ""}}, ERR_GENERAL, ""},
  };
  return cases;
}

using IsoTest = test::card_test;

// The parameter is an index into command_cases(), not the row itself, so the test and its name
// both look the row up.
class IsoCommand : public IsoTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(IsoCommand, SendsAndMapsTheAnswer) {
  const command_case& c = command_cases()[GetParam()];
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The whole script is queued before the call, because one command may need several exchanges.
  for (const auto& [sent, ans] : c.exchanges) reader.expect(sent, ans);
  answer a;
  EXPECT_EQ(c.call(reader.slot(), a), c.rc);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
  // Catches a command too many or too few, and for a row without exchanges proves that nothing was
  // sent.
  EXPECT_EQ(reader.trace().size(), c.exchanges.size()) << reader.trace_text();
  EXPECT_EQ(a.text(), c.result);
  // A failure hands out nothing.
  if (c.rc) {
    // The empty text above shows only that the length is 0; a pointer left behind by a failed call
    // needs its own check.
    EXPECT_EQ(a.p, nullptr);
    EXPECT_EQ(a.n, 0u);
  }
}

// The range leaves out its end, so it covers each row once. The row names become test names and
// must stay unique and free of anything but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, IsoCommand, ::testing::Range<size_t>(0, command_cases().size()),
                         [](const auto& info) { return std::string(command_cases()[info.param].name); });

TEST_F(IsoTest, MissingCardIsNoCard) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The failure comes from the reader and not from a card status, and must still reach the caller
  // as its own error instead of ERR_GENERAL.
  reader.fail(APDU_HOST_NO_CARD);
  EXPECT_EQ(iso7816_verify(reader.slot(), 0x81, pin.data(), pin.size()), ERR_NO_CARD);
}

TEST_F(IsoTest, ChangeReferenceDataJoinsThePinsInSecureMemory) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The answer is given without naming the command expected; the table already checks the bytes
  // sent.
  reader.answer(hex("9000"));
  EXPECT_EQ(iso7816_change_reference_data(reader.slot(), 0x81, pin.data(), pin.size(),
                                          newpin.data(), newpin.size()),
            0);
  ASSERT_EQ(reader.secure_commands().size(), 1u);
  // The joined command holds both PINs in the clear, so its buffer belongs in secure memory.
  EXPECT_TRUE(reader.secure_commands()[0]);
}

TEST_F(IsoTest, DecipheredDataComesFromTheSecurePool) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  reader.answer(hex("0102 9000"));
  answer a;
  EXPECT_EQ(iso7816_decipher(reader.slot(), 0, cryptogram.data(), cryptogram.size(), 0, 2, &a.p,
                             &a.n),
            0);
  // Checked while `a` still owns the buffer, which is freed at the end of the test.
  EXPECT_TRUE(secmem_contains(a.p));
}

TEST_F(IsoTest, GetChallengeAsksInChunksOf254) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // 300 bytes are asked for as 254 (FE) and then 46 (2E). Different fill bytes show up a second
  // chunk stored at the wrong place.
  bytes first(254, 0x11), second(46, 0x22);
  reader.expect("00 84 00 00 FE", to_hex(first) + " 9000")
      .expect("00 84 00 00 2E", to_hex(second) + " 9000");
  unsigned char buf[300];
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 300, buf), 0);
  EXPECT_EQ(bytes(buf, buf + 254), first);
  EXPECT_EQ(bytes(buf + 254, buf + 300), second);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
  // Extra bytes are ignored; a short answer is asked again for the rest.
  reader.expect("00 84 00 00 04", "0102030405 9000")
      .expect("00 84 00 00 04", "AABB 9000")
      .expect("00 84 00 00 02", "CCDD 9000");
  // Five bytes come back for four, and the fifth must not be stored or counted.
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 4, buf), 0);
  EXPECT_EQ(to_hex(buf, 4), "01 02 03 04");
  // AA BB fills half, so the next command asks for the two bytes missing and CC DD goes in behind
  // them.
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 4, buf), 0);
  EXPECT_EQ(to_hex(buf, 4), "AA BB CC DD");
  // A card that answers with nothing would never fill the buffer.
  reader.expect("00 84 00 00 04", "9000");
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 4, buf), ERR_GENERAL);
  reader.expect("00 84 00 00 04", "6A81");
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 4, buf), ERR_NOT_SUPPORTED);
  // No exchange is scripted for this call: a length of zero is refused before sending.
  EXPECT_EQ(iso7816_get_challenge(reader.slot(), 0, buf), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(reader.steps_left(), 0u);
}

TEST_F(IsoTest, ReadBinary) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The read's code, and the data it handed out as hex.
  auto read = [&](size_t offset, size_t nmax, std::string* text) {
    // Made anew for each read, so one read's buffer is freed before the next begins.
    answer a;
    int rc = iso7816_read_binary(reader.slot(), offset, nmax, &a.p, &a.n);
    if (rc) {
      // Shows that whatever was collected before the error isn't handed out.
      EXPECT_EQ(a.p, nullptr);
    }
    *text = a.text();
    return rc;
  };
  std::string text;
  // The whole file, until the card reports its end.
  reader.expect("00 B0 00 00 00", to_hex(bytes(256, 1)) + " 9000")
      .expect("00 B0 01 00 00", "0202 6282");
  // A limit of 0 reads to the end. The first 256 bytes move the offset to 0x0100, sent as P1 01
  // and P2 00. The warning 6282 ends the read, and the two bytes that came with it are kept.
  EXPECT_EQ(read(0, 0, &text), 0);
  EXPECT_EQ(text, to_hex(bytes(256, 1)) + " 02 02");
  // Past the end after some data: done.
  reader.expect("00 B0 00 10 00", "0303 9000").expect("00 B0 00 12 00", "6B00");
  // Two bytes move the offset from 0x10 to 0x12. 6B00 is an argument error in the status map, but
  // once data has arrived it only marks the end.
  EXPECT_EQ(read(0x10, 0, &text), 0);
  EXPECT_EQ(text, "03 03");
  // A counted read asks for what is still missing; 6Cxx is asked again
  // with the length the card names.
  reader.expect("00 B0 00 00 05", "6C03")
      .expect("00 B0 00 00 03", "6C03")
      .expect("00 B0 00 00 03", "010203 9000")
      .expect("00 B0 00 03 02", "0405 9000");
  // The request for 5 shrinks to the 3 the card names, and a second 6C03 is simply followed once
  // more. The three bytes leave 2 missing, read from offset 3.
  EXPECT_EQ(read(0, 5, &text), 0);
  EXPECT_EQ(text, "01 02 03 04 05");
  // An error frees what was collected.
  reader.expect("00 B0 00 00 04", "01 9000").expect("00 B0 00 01 03", "6982");
  // One byte has arrived when 6982 comes, so the read fails as a whole and doesn't return a part.
  EXPECT_EQ(read(0, 4, &text), ERR_BAD_PASSPHRASE);
  // An empty answer ends the read instead of asking for ever.
  reader.expect("00 B0 00 00 00", "01 9000").expect("00 B0 00 01 00", "9000");
  EXPECT_EQ(read(0, 0, &text), 0);
  EXPECT_EQ(text, "01");
  // The offset stops below 0x8000.
  reader.expect("00 B0 7F FF 00", "0102 9000");
  // 0x7FFF is the highest start that fits, as the top bit of P1 isn't part of the offset. The two
  // bytes carry the position past the limit, and the read ends with success instead of sending
  // another command.
  EXPECT_EQ(read(0x7FFF, 0, &text), 0);
  EXPECT_EQ(text, "01 02");
  // Refused before sending, so the script stays untouched and the checks below still find it used
  // up.
  EXPECT_EQ(read(0x8000, 0, &text), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(reader.steps_left(), 0u);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
}

TEST_F(IsoTest, PinpadVariantsAskTheReader) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The first field now asks for PIN-pad use, unlike in the table's row.
  pinpad_info info = {1, 6, 8, 0};
  // No back end has a PIN pad; the PIN-pad send ignores the information.
  EXPECT_EQ(iso7816_check_pinpad(reader.slot(), 0x20, &info), ERR_NOT_SUPPORTED);
  // A slot other than the one opened above gives a general error, so callers can tell it from a
  // reader without a PIN pad.
  EXPECT_EQ(iso7816_check_pinpad(3, 0x20, &info), ERR_GENERAL);
  reader.expect("00 20 00 81", "9000");
  // With no PIN passed, only the four header bytes go out, without Lc or data.
  EXPECT_EQ(iso7816_verify_pinpad(reader.slot(), 0x81, nullptr, 0, &info), 0);
}

TEST(IsoStatusMap, Table) {
  // Values above 0xFFFF can't be a card's two status bytes, so failures on the host's side share
  // the map without clashing. 6C00 is matched exactly, and 6C10 falls to ERR_GENERAL like any
  // unknown value. 6282 is an error here too, so the reads that accept it must deal with it
  // themselves.
  const std::pair<int, int> cases[] = {
      {0x9000, 0},
      {0x6100, 0},
      {0x61FF, 0},
      {0, 0},
      {0x6982, ERR_BAD_PASSPHRASE},
      {0x6983, ERR_INVALID_PASSPHRASE},
      {0x6A82, ERR_FILE_OPEN},
      {0x6700, ERR_INVALID_ARGUMENT},
      {0x6A80, ERR_INVALID_ARGUMENT},
      {0x6B00, ERR_INVALID_ARGUMENT},
      {0x6C00, ERR_INVALID_ARGUMENT},
      {0x6C10, ERR_GENERAL},
      {0x6882, ERR_NOT_SUPPORTED},
      {0x6884, ERR_NOT_SUPPORTED},
      {0x6A81, ERR_NOT_SUPPORTED},
      {0x6285, ERR_GENERAL},
      {0x6581, ERR_GENERAL},
      {0x6985, ERR_GENERAL},
      {0x6A83, ERR_GENERAL},
      {0x6A88, ERR_GENERAL},
      {0x6D00, ERR_GENERAL},
      {0x6E00, ERR_GENERAL},
      {0x6282, ERR_GENERAL},
      {0x10001, ERR_RESOURCE_LIMIT},
      {0x10002, ERR_INVALID_ARGUMENT},
      {0x10005, ERR_NOT_SUPPORTED},
      {0x1000E, ERR_NOT_SUPPORTED},
      {0x10008, ERR_NO_CARD},
      {0x1000D, ERR_CANCELED},
      {0x10003, ERR_GENERAL},
      {0x10004, ERR_GENERAL},
      {0x10006, ERR_GENERAL},
      {0x1000A, ERR_GENERAL},
      {0x1000F, ERR_GENERAL},
      {0x1234, ERR_GENERAL},
  };
  // Prints the failing status in hex, the form used in the table.
  for (const auto& [sw, rc] : cases) EXPECT_EQ(iso7816_map_status(sw), rc) << std::hex << sw;
}

}  // namespace
}  // namespace ovk
