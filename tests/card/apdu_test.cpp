// The APDU layer over a scripted reader: how commands are encoded (short,
// extended, chained, T=0), the 6Cxx and 61xx answers, bad answers, the
// slot operations, and what the card-I/O debug log shows of secrets.
#include "card/apdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/card/scripted_reader.h"
#include "tests/support/capture.h"
#include "tests/card/card_test.h"

namespace ovk {
namespace {

using test::bytes;
using test::hex;
using test::scripted_reader;
using test::to_hex;

// Fills n bytes counting up from start and wrapping after 255, so seq(300) ends in 0x2B.
// Neighbouring bytes differ, which lets a comparison catch data that was shifted, dropped or
// joined in the wrong order.
bytes seq(size_t n, uint8_t start = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ApduTest : public test::card_test {
 protected:
  // got_result is kept apart from result because an empty answer can still come with an allocated
  // buffer: a bare 9000 gives an empty result with got_result true.
  struct outcome {
    int sw;
    bytes result;
    bool got_result;
  };
  // Runs one apdu_send_simple call and takes over its buffer: the bytes are copied into the
  // outcome and the original is freed, so no caller has to release anything. Without data, Lc goes
  // out as -1, which differs from a length of 0. With want false both output pointers are null, so
  // result stays empty and got_result false whatever the card sent.
  static outcome send(int slot, int em, int cla, int ins, int p1, int p2, const bytes* data,
                      int le, bool want = true) {
    unsigned char* r = nullptr;
    size_t n = 0;
    int lc = data ? static_cast<int>(data->size()) : -1;
    int sw = apdu_send_simple(slot, em, cla, ins, p1, p2, lc, data ? data->data() : nullptr, le,
                              want ? &r : nullptr, want ? &n : nullptr, nullptr);
    outcome o{sw, r ? bytes(r, r + n) : bytes(), r != nullptr};
    xfree(r);
    return o;
  }
};

// One command, one scripted exchange or none: what goes out and what comes back.
struct encoding_case {
  const char* name;
  bool t0;
  // Selects the length mode: 0 is short only, 1 allows extended length, and a negative value asks
  // for command chaining. Below -1 it also gives the chunk size, so -254 means chunks of 254
  // bytes; -1 uses chunks of 255.
  int em;
  int ins, p1, p2;
  const char* data;  // hex, or NULL for no data
  // The expected answer length, with -1 for no Le at all. Zero is not the same as none: it is sent
  // as the byte 00.
  int le;
  const char* sent;    // the command expected on the wire, NULL: nothing is sent
  const char* answer;  // the card's answer
  // Zero is a marker, not a status: it picks the T=0 flow in which the first answer is 6110 and
  // the final status 0x9000 arrives through GET RESPONSE.
  int sw;
  const char* result;  // the result data (hex)
};

// The Le rows walk the limits of each form. 256 still fits a short command as 00; 257 needs the
// extended form 00 01 01, a zero marker followed by 0x0101; 65536 wraps to 00 00 behind the
// marker; 65537 has no encoding and gives 0x6700. Values above 0xFFFF, such as 0x10005, are host
// codes and cannot collide with the two status bytes of a card.
const encoding_case encoding_cases[] = {
    {"status_only_short", false, 0, 0x20, 0x00, 0x81, "313233343536", -1,
     "00 20 00 81 06 313233343536", "9000", 0x9000, ""},
    {"le_256_as_00", false, 0, 0xCA, 0x00, 0x6E, nullptr, 256, "00 CA 00 6E 00", "0102 9000",
     0x9000, "0102"},
    {"le_small", false, 0, 0xCA, 0x00, 0xC4, nullptr, 7, "00 CA 00 C4 07", "01 02 9000", 0x9000,
     "0102"},
    {"le_257_short_only", false, 0, 0xCA, 0x00, 0x6E, nullptr, 257, nullptr, "", 0x6700, ""},
    {"le_257_extended", false, 1, 0xCA, 0x00, 0x6E, nullptr, 257, "00 CA 00 6E 00 01 01",
     "0A0B 9000", 0x9000, "0A0B"},
    {"extended_without_data_or_le", false, 1, 0x20, 0x00, 0x81, nullptr, -1, "00 20 00 81",
     "63C3", 0x63C3, ""},
    {"extended_on_t0", true, 1, 0xCA, 0x00, 0x6E, nullptr, 257, nullptr, "", 0x10005, ""},
    {"le_past_two_bytes", false, 1, 0xCA, 0x00, 0x6E, nullptr, 65537, nullptr, "", 0x6700, ""},
    {"le_65536_as_0000", false, 1, 0xCA, 0x00, 0x6E, nullptr, 65536, "00 CA 00 6E 00 00 00",
     "9000", 0x9000, ""},
    {"le_too_big_for_chaining", false, -1, 0xCA, 0x00, 0x6E, nullptr, 300, nullptr, "", 0x10002,
     ""},
    {"t0_drops_le_after_data", true, 0, 0x2A, 0x9E, 0x9A, "AABBCC", 256, "00 2A 9E 9A 03 AABBCC",
     "6110", 0, ""},
    {"eof_reached_keeps_data", false, 0, 0xB0, 0x00, 0x00, nullptr, 0, "00 B0 00 00 00",
     "0102 6282", 0x6282, "0102"},
    {"other_status_no_data", false, 0, 0xCA, 0x00, 0x6E, nullptr, 256, "00 CA 00 6E 00",
     "0102 6A88", 0x6A88, ""},
};

class ApduEncoding : public ApduTest, public ::testing::WithParamInterface<encoding_case> {};

TEST_P(ApduEncoding, SendsAndAnswers) {
  const encoding_case& c = GetParam();
  scripted_reader reader(c.t0);
  ASSERT_GE(reader.open(), 0);
  // Rows without a sent command script nothing, so the later check for an empty trace shows that
  // the refusal came before any exchange.
  if (c.sent) reader.expect(c.sent, c.answer);
  // The T=0 case goes on with a GET RESPONSE for the 16 announced bytes.
  if (c.sw == 0) reader.expect("00 C0 00 00 10", "00112233445566778899AABBCCDDEEFF 9000");
  bytes data = c.data ? hex(c.data) : bytes();
  // A row without data must pass a null pointer rather than the empty vector, since send would
  // turn the latter into Lc 0 instead of -1.
  outcome o = send(reader.slot(), c.em, 0x00, c.ins, c.p1, c.p2, c.data ? &data : nullptr, c.le);
  EXPECT_EQ(o.sw, c.sw ? c.sw : 0x9000);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
  // A clean mismatch list alone would also fit a command that was never sent; requiring that no
  // step is left closes that gap.
  EXPECT_EQ(reader.steps_left(), 0u);
  if (!c.sent) {
    EXPECT_TRUE(reader.trace().empty());
  }
  // For the marker row the expected data is the 16 bytes of the GET RESPONSE step, not the row's
  // own empty result string.
  bytes want = c.sw ? hex(c.result) : hex("00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(to_hex(o.result), to_hex(want));
  // A buffer is handed out for 9000 and 6282 only. The 6A88 row answers with two data bytes as
  // well, and these must be dropped.
  EXPECT_EQ(o.got_result, c.sw == 0x9000 || c.sw == 0x6282 || c.sw == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ApduEncoding, ::testing::ValuesIn(encoding_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With chunks of 254 bytes, 300 bytes become 254 (FE) and 46 (2E). The class byte carries 0x10 on
// the first command to say that more follows and is plain on the last. Le is appended to the last
// command only, as only its answer carries data.
TEST_F(ApduTest, ChainingSplitsIntoChunks) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes data = seq(300);
  bytes first = cat({hex("10 DA 00 01 FE"), bytes(data.begin(), data.begin() + 254)});
  bytes last = cat({hex("00 DA 00 01 2E"), bytes(data.begin() + 254, data.end()), hex("00")});
  // The answers are queued without an expected command; the two commands are compared afterwards
  // from the trace.
  reader.answer(hex("9000")).answer(hex("0102 9000"));
  outcome o = send(reader.slot(), -254, 0x00, 0xDA, 0x00, 0x01, &data, 256);
  EXPECT_EQ(o.sw, 0x9000);
  ASSERT_EQ(reader.trace().size(), 2u);
  EXPECT_EQ(to_hex(reader.trace()[0]), to_hex(first));
  EXPECT_EQ(to_hex(reader.trace()[1]), to_hex(last));
  EXPECT_EQ(to_hex(o.result), "01 02");
}

TEST_F(ApduTest, ChainingStopsAtTheFirstFailure) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // Chunks of 255 would make three commands out of 600 bytes (255, 255, 90). The error to the
  // first must be returned at once, with the other two never sent.
  bytes data = seq(600);
  reader.answer(hex("6A80"));
  EXPECT_EQ(send(reader.slot(), -1, 0x00, 0xDB, 0x3F, 0xFF, &data, -1).sw, 0x6A80);
  EXPECT_EQ(reader.trace().size(), 1u);
}

TEST_F(ApduTest, DataThatCannotBeSent) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // Each length sits just past a limit or is paired with an unusable mode. 0x6700 reports a length
  // that the chosen mode cannot carry, 0x10002 a combination of arguments that makes no sense.
  const struct {
    int em, cla;
    size_t length;
    int sw;
  } cases[] = {
      {0, 0x00, 300, 0x6700},     // neither extended length nor chaining
      {1, 0x00, 65536, 0x6700},   // more than two Lc bytes can say
      {-1, 0x00, 16385, 0x6700},  // more than a chain may carry
      {-1, 0x10, 300, 0x10002},   // a class byte that uses the high bits already
      {-256, 0x00, 300, 0x10002}, // a chunk of no bytes would never end
  };
  for (const auto& c : cases) {
    bytes data = seq(c.length);
    EXPECT_EQ(send(reader.slot(), c.em, c.cla, 0xDA, 0x3F, 0xFF, &data, -1).sw, c.sw)
        << c.em << " " << c.length;
  }
  // The refusals must come before the first exchange, so that a card is not left in the middle of
  // a chain.
  EXPECT_TRUE(reader.trace().empty());
}

TEST_F(ApduTest, ExtendedLengthCommands) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes data = seq(300);
  // Extended Lc is a zero marker and two big-endian bytes: 300 is 0x012C, hence 00 01 2C.
  reader.expect(to_hex(cat({hex("00 DA 00 01 00 01 2C"), data})), "9000");
  EXPECT_EQ(send(reader.slot(), 1, 0x00, 0xDA, 0x00, 0x01, &data, -1).sw, 0x9000);
  // With Le the two Le bytes follow the data, and room is made for the
  // whole answer and its status word.
  reader.expect(to_hex(cat({hex("00 2A 80 86 00 01 2C"), data, hex("04 00")})),
                to_hex(cat({seq(1024), hex("9000")})));
  outcome o = send(reader.slot(), 1, 0x00, 0x2A, 0x80, 0x86, &data, 1024);
  EXPECT_EQ(o.sw, 0x9000);
  EXPECT_EQ(o.result, seq(1024));
  // 1024 bytes asked for plus two for the status word.
  EXPECT_EQ(reader.last_room(), 1026u);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
  // On T=0 extended length is not possible.
  scripted_reader t0(true);
  ASSERT_GE(t0.open(), 0);
  EXPECT_EQ(send(t0.slot(), 1, 0x00, 0xDA, 0x00, 0x01, &data, -1).sw, 0x10005);
  EXPECT_TRUE(t0.trace().empty());
}

// Lc and the data pointer have to agree: a positive Lc needs data, and -1 needs a null pointer.
// Other negative values are refused for Lc and for Le, though with different codes: 0x10002 for
// the data arguments, 0x6700 for Le.
TEST_F(ApduTest, ArgumentsThatDoNotFit) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  unsigned char byte = 0;
  EXPECT_EQ(apdu_send_simple(reader.slot(), 0, 0, 0xDA, 0, 1, 1, nullptr, -1, nullptr, nullptr,
                             nullptr),
            0x10002);
  EXPECT_EQ(apdu_send_simple(reader.slot(), 0, 0, 0xDA, 0, 1, -1, &byte, -1, nullptr, nullptr,
                             nullptr),
            0x10002);
  EXPECT_EQ(apdu_send_simple(reader.slot(), 1, 0, 0xDA, 0, 1, -5, &byte, -1, nullptr, nullptr,
                             nullptr),
            0x10002);
  EXPECT_EQ(apdu_send_simple(reader.slot(), 0, 0, 0xCA, 0, 1, -1, nullptr, -7, nullptr, nullptr,
                             nullptr),
            0x6700);
  EXPECT_TRUE(reader.trace().empty());
  // Two numbers lie outside the table of slots 0 to 3, and slot 1 lies inside it but was not
  // opened. All three give the same code.
  for (int slot : {-1, 4, 1})
    EXPECT_EQ(apdu_send_status_only(slot, 0, 0, 0xCA, 0, 0, -1, nullptr), 0x10004) << slot;
}

TEST_F(ApduTest, WrongLengthIsRetriedOnceWithTheLengthTheCardNames) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The low byte of 6C20 replaces the final Le byte, turning 00 into 20, and the same command goes
  // out again. The second answer is accepted although it holds only two of the 32 bytes.
  reader.expect("00 CA 00 6E 00", "6C20").expect("00 CA 00 6E 20", "0102 9000");
  outcome o = send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256);
  EXPECT_EQ(o.sw, 0x9000);
  EXPECT_EQ(to_hex(o.result), "01 02");
  // A second 6Cxx is the answer.
  reader.expect("00 CA 00 6E 00", "6C20").expect("00 CA 00 6E 20", "6C10");
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256).sw, 0x6C10);
  // Both scripted commands of the second round were used and no third followed, so the retry is
  // limited to one.
  EXPECT_EQ(reader.steps_left(), 0u);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
}

TEST_F(ApduTest, WrongLengthWithoutAnLeByteIsTheResult) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes pin = hex("313233343536");
  // No Le was sent, so there is no byte to correct: the last PIN byte
  // must not be overwritten and resent.
  reader.answer(hex("6C08"));
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0x20, 0x00, 0x81, &pin, -1, false).sw, 0x6C08);
  // On T=0 the Le of a command with data is dropped: no retry either.
  scripted_reader t0(true);
  ASSERT_GE(t0.open(), 0);
  t0.answer(hex("6C08"));
  bytes data = hex("AABB");
  EXPECT_EQ(send(t0.slot(), 0, 0x00, 0x2A, 0x9E, 0x9A, &data, 256).sw, 0x6C08);
  // Extended commands are not retried.
  reader.answer(hex("6C08"));
  EXPECT_EQ(send(reader.slot(), 1, 0x00, 0xCA, 0x00, 0x6E, nullptr, 1000).sw, 0x6C08);
  // The PIN command and the extended one, each sent a single time.
  EXPECT_EQ(reader.trace().size(), 2u);
  EXPECT_EQ(t0.trace().size(), 1u);
}

TEST_F(ApduTest, MoreDataIsCollectedThroughGetResponse) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes first = seq(4), rest = seq(16, 100);
  // 6110 announces 16 bytes, so GET RESPONSE asks for 10. Data that came along with the first
  // status is kept and the rest is appended, making 20 bytes in all.
  reader.expect("00 CA 00 6E 00", to_hex(cat({first, hex("6110")})))
      .expect("00 C0 00 00 10", to_hex(cat({rest, hex("9000")})));
  outcome o = send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256);
  EXPECT_EQ(o.sw, 0x9000);
  EXPECT_EQ(o.result, cat({first, rest}));
  // Without a result wanted the data is read and dropped.
  reader.expect("00 DA 00 5B 01 41", "6102").expect("00 C0 00 00 02", "0102 9000");
  bytes name = hex("41");
  // GET RESPONSE is needed even though nobody wants the data: the caller gets the final 9000, not
  // the interim 6102.
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xDA, 0x00, 0x5B, &name, -1, false).sw, 0x9000);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
}

TEST_F(ApduTest, MoreDataGrowsPastTheFirstBuffer) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // 40 answers of 256 bytes: 10240 bytes, more than the first 4096.
  reader.answer(hex("6100"));
  bytes all;
  for (int i = 0; i < 40; i++) {
    // Each block starts one value higher than the one before, so swapped or repeated blocks would
    // show in the final comparison.
    bytes part = seq(256, static_cast<uint8_t>(i));
    all = cat({all, part});
    // 6100 gives no exact count and means that 256 bytes or more are waiting; only the last block
    // ends in 9000, which stops the collecting.
    reader.answer(cat({part, hex(i == 39 ? "9000" : "6100")}));
  }
  outcome o = send(reader.slot(), 0, 0x00, 0xCA, 0x7F, 0x21, nullptr, 256);
  EXPECT_EQ(o.sw, 0x9000);
  EXPECT_EQ(o.result, all);
}

TEST_F(ApduTest, UnexpectedStatusEndsGetResponse) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  // The first answer brings a byte and promises two more, but the follow-up fails. The caller must
  // see the later status, 6A80, not the 61xx before it.
  reader.answer(hex("01 6102")).answer(hex("6A80"));
  test::fd_capture err(2);
  outcome o = send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256);
  std::string log = err.release();
  EXPECT_EQ(o.sw, 0x6A80);
  EXPECT_NE(log.find("apdu_send_simple(0) got unexpected status 6A80 from get response"),
            std::string::npos)
      << log;
}

// Answers no card should give: each is a code, never a crash or a hang.
struct bad_answer_case {
  const char* name;
  std::vector<const char*> answers;  // then the responder's, when repeat is set
  // Once the listed answers are used up, this one is given to every further command; null means
  // that no responder is set.
  const char* repeat;
  int sw;
};

// Fewer than two bytes hold no status word and give 0x10003. The rows with 0x1000A are about
// bounds: a card that keeps announcing data without sending it, one that never stops sending, and
// answers of 300 bytes where at most 256 or 16 were asked for.
const bad_answer_case bad_answer_cases[] = {
    {"empty", {""}, nullptr, 0x10003},
    {"one_byte", {"90"}, nullptr, 0x10003},
    {"empty_get_response", {"6110", ""}, nullptr, 0x10003},
    {"more_announced_none_sent", {"6110"}, "6110", 0x1000A},
    {"endless_more_data", {"6100"}, "*256 6100", 0x1000A},
    {"over_long", {"*300 9000"}, nullptr, 0x1000A},
    {"over_long_get_response", {"6110", "*300 9000"}, nullptr, 0x1000A},
};

class ApduBadAnswer : public ApduTest, public ::testing::WithParamInterface<bad_answer_case> {};

// Turns a table pattern into bytes. "*N hex" stands for N counting bytes followed by the hex part,
// so "*256 6100" gives 258 bytes; other patterns are plain hex. The blank after the number is
// required because both halves are cut there.
bytes answer_bytes(const char* pattern) {
  std::string s = pattern;
  if (s.size() > 0 && s[0] == '*') {
    size_t blank = s.find(' ');
    return cat({seq(std::stoul(s.substr(1, blank - 1))), hex(s.substr(blank + 1))});
  }
  return hex(s);
}

TEST_P(ApduBadAnswer, GivesACode) {
  const bad_answer_case& c = GetParam();
  // The limits must hold in both modes, since a caller that drops the data could otherwise be kept
  // in the loop just as long.
  for (bool want : {true, false}) {
    scripted_reader reader;
    ASSERT_GE(reader.open(), 0);
    for (const char* a : c.answers) reader.answer(answer_bytes(a));
    size_t exchanges = 0;
    if (c.repeat) {
      bytes r = answer_bytes(c.repeat);
      // The answer is captured by value because r ends with this block, while the counter is
      // captured by reference so that the check below sees the calls.
      reader.set_responder([r, &exchanges](const uint8_t*, size_t) {
        exchanges++;
        return r;
      });
    }
    test::fd_capture err(2);
    outcome o = send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256, want);
    (void)err.release();
    EXPECT_EQ(o.sw, c.sw) << (want ? "with result" : "without result");
    // Nothing is handed out on failure, even when many blocks had already been collected.
    EXPECT_FALSE(o.got_result);
    // The endless card is stopped after 64 KiB of data.
    EXPECT_LE(exchanges, 257u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ApduBadAnswer, ::testing::ValuesIn(bad_answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host code from the reader layer is returned unchanged rather than folded into a general error,
// and its text goes to the log.
TEST_F(ApduTest, HostErrorsOfTheBackEndPassUp) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  reader.fail(0x10008);
  test::fd_capture err(2);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x6E, nullptr, 256).sw, 0x10008);
  EXPECT_NE(err.release().find("apdu_send_simple(0) failed: no card"), std::string::npos);
}

// Unlike apdu_send_simple, the direct call returns 0 for a completed exchange and leaves the
// status word at the end of the result, so the caller has to look for card errors there.
TEST_F(ApduTest, SendDirect) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  unsigned char* r = nullptr;
  size_t n = 0;
  bytes cmd = hex("00 CA 00 4F 00");
  reader.expect("00 CA 00 4F 00", "D2760001 9000");
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 0, &r, &n), 0);
  EXPECT_EQ(to_hex(r, n), "D2 76 00 01 90 00");
  xfree(r);
  // With handle-more the 61xx answers are collected; without, they are the result.
  reader.answer(hex("01 6102")).expect("00 C0 00 00 02", "0203 9000");
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 1, &r, &n), 0);
  // The interim 6102 is removed from the middle: one byte, then two, then only the final status.
  EXPECT_EQ(to_hex(r, n), "01 02 03 90 00");
  xfree(r);
  reader.answer(hex("01 6102"));
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 0, &r, &n), 0);
  EXPECT_EQ(to_hex(r, n), "01 61 02");
  xfree(r);
  // The extended length sizes the room for the answer.
  reader.answer(hex("9000"));
  EXPECT_EQ(apdu_send_direct(reader.slot(), 2048, cmd.data(), cmd.size(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(reader.last_room(), 2050u);
  reader.answer(hex("90"));
  test::fd_capture err(2);
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 0, &r, &n), 0x10003);
  // r still held the pointer freed further up, so null here shows that the failing call cleared it
  // itself.
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(err.release().find("apdu_send_direct(0) failed: unknown host status error"),
            std::string::npos);
  // cmd holds only five bytes, so this call relies on the length being refused before the buffer
  // is read.
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), 65536, 0, &r, &n), 0x10002);
  EXPECT_EQ(apdu_send_direct(3, 0, cmd.data(), cmd.size(), 0, &r, &n), 0x10004);
  EXPECT_EQ(reader.mismatches(), std::vector<std::string>{});
}

// Codes without a text fall back by range: 0x10010 gets the host wording, 0x1234 the card wording.
// For 61xx the low byte is a count, so 0x61FF has the same text as any other value of it.
TEST_F(ApduTest, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {0x6A88, "reference not found"},   {0x10003, "unknown host status error"},
      {0x1234, "unknown status error"},  {0, "unknown status error"},
      {0x9000, "success"},               {0x61FF, "more data available"},
      {0x10008, "no card"},              {0x1000F, "already connected"},
      {0x10010, "unknown host status error"}, {0x6B00, "bad P0 or P1"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(apdu_status_text(code), text) << code;
}

// ---- slots ----

int failing_disconnect(int) { return 0x1000A; }
int plain_close(int) { return 0; }
// Succeeds but reports the active bit alone, without the bit for a present card. This is what
// makes activation answer 0x10008 further down.
int no_card_status(int, unsigned* status) {
  *status = APDU_CARD_ACTIVE;
  return 0;
}
// A reader with only three operations. Null entries are operations it lacks; sending and the
// pinpad check then answer 0x10005.
const reader_ops failing_ops = {nullptr, nullptr, failing_disconnect, plain_close,
                                nullptr, no_card_status, nullptr, nullptr};

TEST_F(ApduTest, CloseFreesTheSlotEvenWhenTheDisconnectFails) {
  int slot = apdu_open_reader_with(&failing_ops, nullptr, 0, nullptr);
  ASSERT_EQ(slot, 0);
  // The error of the disconnect is passed on, yet the slot is released anyway; otherwise a failing
  // reader would occupy it for good. The second close therefore finds no open slot and gives
  // 0x10004.
  EXPECT_EQ(apdu_close_reader(slot), 0x1000A);
  // Starts at 1 so that the 0 below can only come from the call.
  int in_use = 1;
  EXPECT_EQ(apdu_slot_in_use(slot, &in_use), 0);
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(apdu_close_reader(slot), 0x10004);
}

TEST_F(ApduTest, SlotTableAndOperations) {
  std::vector<int> slots;
  for (int i = 0; i < MAX_READER; i++) slots.push_back(apdu_open_reader_with(&failing_ops, nullptr, 0, nullptr));
  // Slots are handed out from the lowest free number upwards.
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3}));
  test::fd_capture err(2);
  EXPECT_EQ(apdu_open_reader_with(&failing_ops, nullptr, 0, nullptr), -1);
  EXPECT_NE(err.release().find("new_reader_slot: out of slots"), std::string::npos);
  // Without a card present activation reports it; shutting down keeps the slot.
  EXPECT_EQ(apdu_activate_card(1), 0x10008);
  // The code comes from failing_disconnect. Slot 2 stays open, which the next two calls show by
  // answering 0x10005 (not supported) rather than 0x10004 (no such open slot).
  EXPECT_EQ(apdu_shutdown_reader(2), 0x1000A);
  EXPECT_EQ(apdu_check_pinpad(2, 0x20, nullptr), 0x10005);
  EXPECT_EQ(apdu_send_status_only(2, 0, 0, 0xCA, 0, 0, -1, nullptr), 0x10005);
  EXPECT_EQ(apdu_copy_atr(2, nullptr), nullptr);
  // The disconnect fails for these readers too, and still every slot has to end up free.
  apdu_close_all_readers();
  for (int i = 0; i < MAX_READER; i++) {
    int in_use = 1;
    EXPECT_EQ(apdu_slot_in_use(i, &in_use), 0);
    EXPECT_EQ(in_use, 0) << i;
  }
  EXPECT_EQ(apdu_slot_in_use(4, nullptr), 0x10004);
}

TEST_F(ApduTest, StatusChangesAndActivation) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  unsigned status = 0, changed = 0;
  // The first reading counts as a change and forgets the ATR, so that
  // activation resets the card.
  EXPECT_EQ(apdu_get_status(reader.slot(), &status, &changed), 0);
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(apdu_get_status(reader.slot(), &status, &changed), 0);
  // The counter moves on changes, not on readings, so a second look at the same state leaves it at
  // 1.
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(apdu_copy_atr(reader.slot(), nullptr), nullptr);
  EXPECT_EQ(apdu_activate_card(reader.slot()), 0);
  EXPECT_EQ(reader.resets(), 1u);
  size_t n = 0;
  unsigned char* atr = apdu_copy_atr(reader.slot(), &n);
  EXPECT_EQ(to_hex(atr, n), "3B 00");
  xfree(atr);
  EXPECT_EQ(apdu_activate_card(reader.slot()), 0);
  // The first activation stored an ATR, so the second finds the card ready and does not reset it
  // again. A needless reset would matter, as it commonly ends a card's verified PIN state.
  EXPECT_EQ(reader.resets(), 1u);
  EXPECT_EQ(apdu_connect_card(reader.slot()), 0);
  EXPECT_EQ(apdu_disconnect_card(reader.slot()), 0);
  EXPECT_EQ(apdu_set_progress_handler(reader.slot(), nullptr, nullptr), 0);
}

// ---- what the card-I/O debug log shows ----

class ApduDebugLog : public ApduTest {
 protected:
  void SetUp() override {
    ApduTest::SetUp();
    // Set after the base SetUp so that nothing done there to the global options can override it.
    opt.debug = DBG_CARD_IO_VALUE;
  }
};

// The secret's bytes must appear neither as hex nor as text.
void expect_hidden(const std::string& log, const bytes& secret) {
  // The search uses the same spaced upper-case form as the dump. The secret must not be empty,
  // because an empty string is found in any log and the check would fail.
  EXPECT_EQ(log.find(to_hex(secret)), std::string::npos) << log;
  std::string text(secret.begin(), secret.end());
  EXPECT_EQ(log.find(text), std::string::npos) << log;
}

TEST_F(ApduDebugLog, PinsAndKeysAreShownAsTheirLength) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes pin = hex("313233343536"), admin = hex("3132333435363738");
  bytes both = cat({pin, hex("393837363534")});
  bytes reset_code = hex("5253545556575859");
  bytes key = seq(300, 0x40);
  // Five calls need six answers: the 300-byte key is chained as 255 and 45 bytes.
  for (int i = 0; i < 6; i++) reader.answer(hex("9000"));
  test::fd_capture err(2);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0x20, 0x00, 0x81, &pin, -1, false).sw, 0x9000);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0x24, 0x00, 0x81, &both, -1, false).sw, 0x9000);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0x2C, 0x02, 0x81, &admin, -1, false).sw, 0x9000);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xDA, 0x00, 0xD3, &reset_code, -1, false).sw, 0x9000);
  EXPECT_EQ(send(reader.slot(), -1, 0x00, 0xDB, 0x3F, 0xFF, &key, -1, false).sw, 0x9000);
  std::string log = err.release();
  expect_hidden(log, pin);
  expect_hidden(log, both);
  expect_hidden(log, admin);
  expect_hidden(log, reset_code);
  // The start and the end of the key lie in different chunks, so both commands of the chain are
  // checked for leaks.
  expect_hidden(log, bytes(key.begin(), key.begin() + 8));
  expect_hidden(log, bytes(key.end() - 8, key.end()));
  // Header, Lc and status stay visible.
  EXPECT_NE(log.find("SCRIPT_data: 00 20 00 81 06 [6 bytes]"), std::string::npos) << log;
  EXPECT_NE(log.find("SCRIPT_data: 10 DB 3F FF FF [255 bytes]"), std::string::npos) << log;
  EXPECT_NE(log.find("SCRIPT_data: 00 DB 3F FF 2D [45 bytes]"), std::string::npos) << log;
  EXPECT_NE(log.find("send apdu: c=00 i=20 p1=00 p2=81 lc=6 le=-1 em=0"), std::string::npos);
  EXPECT_NE(log.find("response: sw=9000  datalen=0"), std::string::npos);
  // The buffers of these commands lie in the secure pool.
  for (bool secure : reader.secure_commands()) EXPECT_TRUE(secure);
}

// The counterpart to the hidden cases: the same instruction, DA, is dumped in full for object 00
// 5B but masked for 00 D3 above. The decision thus depends on P1 and P2 too, and ordinary data
// stays out of the secure pool.
TEST_F(ApduDebugLog, OrdinaryDataIsDumped) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes name = hex("4D7573746572");
  reader.answer(hex("9000")).answer(hex("0A0B0C 9000"));
  test::fd_capture err(2);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xDA, 0x00, 0x5B, &name, -1, false).sw, 0x9000);
  EXPECT_EQ(send(reader.slot(), 0, 0x00, 0xCA, 0x00, 0x5E, nullptr, 256).sw, 0x9000);
  std::string log = err.release();
  EXPECT_NE(log.find("SCRIPT_data: 00 DA 00 5B 06 4D 75 73 74 65 72"), std::string::npos) << log;
  EXPECT_NE(log.find("      dump:  0A 0B 0C"), std::string::npos) << log;
  EXPECT_FALSE(reader.secure_commands()[0]);
}

TEST_F(ApduDebugLog, DecipheredDataIsShownAsItsLength) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes cryptogram = seq(16), session = hex("0123456789ABCDEF"), tail = hex("FEDCBA98");
  // The secret is split over two answers, 8 bytes with 6104 and 4 more with 9000. Both parts must
  // stay hidden, and the joined result is logged as 12 bytes.
  reader.answer(cat({session, hex("6104")})).answer(cat({tail, hex("9000")}));
  test::fd_capture err(2);
  outcome o = send(reader.slot(), 0, 0x00, 0x2A, 0x80, 0x86, &cryptogram, 256);
  std::string log = err.release();
  EXPECT_EQ(o.sw, 0x9000);
  EXPECT_EQ(o.result, cat({session, tail}));
  expect_hidden(log, session);
  expect_hidden(log, tail);
  EXPECT_NE(log.find("      dump:  [12 bytes]"), std::string::npos) << log;
  // The answers landed in the secure pool, and so did the result.
  for (bool secure : reader.secure_answers()) EXPECT_TRUE(secure);
  // Sent directly, the same holds.
  bytes cmd = cat({hex("00 2A 80 86 10"), cryptogram, hex("00")});
  reader.answer(cat({session, hex("9000")}));
  unsigned char* r = nullptr;
  size_t n = 0;
  test::fd_capture err2(2);
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 1, &r, &n), 0);
  log = err2.release();
  // Has to be asked before xfree, while the result is still allocated.
  EXPECT_TRUE(secmem_contains(r));
  xfree(r);
  expect_hidden(log, session);
}

TEST_F(ApduDebugLog, DirectCommandsHidePins) {
  scripted_reader reader;
  ASSERT_GE(reader.open(), 0);
  bytes cmd = hex("00 20 00 82 06 393939393939");
  reader.answer(hex("9000"));
  test::fd_capture err(2);
  EXPECT_EQ(apdu_send_direct(reader.slot(), 0, cmd.data(), cmd.size(), 0, nullptr, nullptr), 0);
  std::string log = err.release();
  expect_hidden(log, hex("393939393939"));
  EXPECT_NE(log.find("00 20 00 82 06 [6 bytes]"), std::string::npos) << log;
  // The caller's vector is ordinary memory, so the command must have been copied into the secure
  // pool before it reached the reader.
  EXPECT_TRUE(reader.secure_commands()[0]);
}

TEST_F(ApduDebugLog, CommandDumpShapes) {
  // Extended with Le, and a malformed length: the data stays hidden.
  const std::pair<const char*, const char*> cases[] = {
      {"00 DA 00 E0 00 00 03 AABBCC 00 00", "X: 00 DA 00 E0 00 00 03 [3 bytes] 00 00"},
      {"00 20 00 81 09 AABBCC", "X: 00 20 00 81 09 [3 bytes]"},
      {"00 20 00 81 03 AABBCC 00", "X: 00 20 00 81 03 [3 bytes] 00"},
      {"00 20 00 81", "X: 00 20 00 81"},
      {"00 CA 00 6E 00", "X: 00 CA 00 6E 00"},
  };
  // The placeholder counts the data bytes really there: with Lc 09 and three bytes left it says 3.
  // Bytes behind the data that Lc covers are shown as Le, such as the final 00 00 of the extended
  // command. Commands without data, of four or five bytes, are printed whole.
  for (const auto& [apdu, shown] : cases) {
    bytes b = hex(apdu);
    test::fd_capture err(2);
    // Called directly, without a reader or a slot, because the dump depends only on the bytes
    // passed in.
    apdu_log_command("X:", b.data(), b.size());
    std::string log = err.release();
    EXPECT_NE(log.find(shown), std::string::npos) << log;
    EXPECT_EQ(log.find("AA BB CC"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ovk
