// ASCII armor: CRC-24 vectors, every kind written and read back in every
// chunking, the header lines, clear-signed input, damaged armor, unarmored
// pass-through and the signature pump.
#include "openpgp/armor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/openpgp/filter_util.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::chunker;
using test::fd_capture;

class ArmorTest : public test::filter_fixture {
 protected:
  // The base SetUp runs first, so no_version is set on top of whatever it prepares. Without the
  // Version line the writer puts the empty line directly after the BEGIN line, which the exact
  // text comparisons below rely on; HeaderLinesOfTheWriter turns the line back on for itself.
  void SetUp() override {
    test::filter_fixture::SetUp();
    opt.no_version = 1;
  }
};

// Armors `data` as `what`, written in the pieces `cut` chooses.
std::string enarmor(const std::string& data, int what, chunker cut = chunker(),
                    const char* extra = nullptr) {
  iobuf* out = iobuf_temp();
  armor_context ctx{};
  ctx.what = what;
  ctx.extra_headers = extra;
  EXPECT_EQ(push_armor_filter(&ctx, out), 0);
  // The chunker is told how many bytes remain and picks the size of the next write. The loop
  // advances by that size, so a piece of zero bytes would never let it end. Empty data skips the
  // loop altogether.
  for (size_t i = 0; i < data.size();) {
    size_t k = cut.next(data.size() - i);
    EXPECT_EQ(iobuf_write(out, data.data() + i, static_cast<unsigned>(k)), 0);
    i += k;
  }
  // Popping the filter makes it finish the armor: the last partial group with its pads, the
  // checksum line and the END line. It has to happen before the text is taken out of the temp
  // buffer.
  EXPECT_EQ(pop_filter(out, armor_filter), 0);
  // The text is cut at 1 MiB. The longest input here, 20000 bytes, gives about 27 KB of armor.
  std::string text(1 << 20, '\0');
  text.resize(iobuf_temp_to_buffer(out, text.data(), text.size()));
  EXPECT_EQ(iobuf_close(out), 0);
  return text;
}

struct decoded {
  std::string bytes;
  int rc = 0;           // the first failure a read saw (the record's error flag)
  int no_data_found = 0;
};

// Reads `text` through the armor filter; the record below delivers it in
// the pieces `cut` chooses, and reads take `cut`'s pieces too.
decoded dearmor(const std::string& text, chunker cut = chunker(), int keyblocks_only = 0) {
  decoded r;
  // Declared before the input that reads through it and in the same scope, so it is still alive
  // when iobuf_close runs below.
  test::script_filter below;
  iobuf* in = test::cut_input(text, &below, cut);
  armor_context* ctx = armor_context_new();
  ctx->keyblocks_only = keyblocks_only;
  EXPECT_EQ(push_armor_filter(ctx, in), 0);
  r.bytes = test::read_to_end(in, cut);
  // Whatever error the record holds is reported as ERR_INVALID_ARMOR, so a test can tell failure
  // from success by rc but not one error code from another.
  if (in->error) r.rc = ERR_INVALID_ARMOR;
  EXPECT_EQ(iobuf_close(in), 0);
  // The flag is read after the close, once the filter can no longer change it, and before the
  // release, after which ctx must not be touched.
  r.no_data_found = ctx->no_data_found;
  armor_context_release(ctx);
  return r;
}

TEST_F(ArmorTest, Crc24Vectors) {
  auto cases = test::read_vec_file(test::data_path("hash/crc24.vec"));
  // Guards against a vector file that parses to nothing or nearly nothing, with which the loop
  // would pass without checking much.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    auto in = test::hex_bytes(c.fields.at("In"));
    uint32_t want = static_cast<uint32_t>(std::stoul(c.fields.at("Out"), nullptr, 16));
    EXPECT_EQ(crc24_update(CRC24_INIT, in.data(), in.size()), want) << "line " << c.line;
    // Bytewise gives the same as the sliced path.
    uint32_t crc = CRC24_INIT;
    // The running value goes back in as the start of the next call, so this also shows that a
    // checksum can be carried across calls of any size.
    for (unsigned char b : in) crc = crc24_update(crc, &b, 1);
    EXPECT_EQ(crc, want) << "line " << c.line;
  }
}

TEST_F(ArmorTest, EveryKindIsWrittenAndReadBack) {
  // The index is the armor kind passed as `what`. Slot 3 is null because that number stands for
  // clear-signed text, which armor_begin_line_kind reports but this test does not write.
  static const char* begins[] = {"MESSAGE", "PUBLIC KEY BLOCK", "SIGNATURE", nullptr,
                                 "ARMORED FILE", "PRIVATE KEY BLOCK", "SECRET KEY BLOCK"};
  std::string data = test::random_bytes(1000, 7);
  for (int what = 0; what < 7; what++) {
    if (!begins[what]) continue;
    std::string text = enarmor(data, what);
    std::string kind = begins[what];
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
    // prefix test: the BEGIN line, then the empty line that ends the header.
    EXPECT_EQ(text.rfind("-----BEGIN PGP " + kind + "-----\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n-----END PGP " + kind + "-----\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(dearmor(text).bytes, data) << what;
  }
}

TEST_F(ArmorTest, RoundTripInEveryChunking) {
  // The sizes surround the 3-byte group and the 48-byte line: 47 leaves two bytes over and takes
  // one pad, 48 fills a line exactly, 49 and 100 leave one byte over and take two pads. 20000
  // bytes run over 417 lines.
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u, 20000u}) {
    std::string data = test::random_bytes(n, static_cast<uint32_t>(n));
    for (const auto& cut : test::all_chunkings()) {
      std::string text = enarmor(data, ARMOR_MESSAGE, cut);
      // The armor must depend on the data alone. A line break or pad placed at the edge of a write
      // would show up as a difference from the text made with the default chunker.
      EXPECT_EQ(text, enarmor(data, ARMOR_MESSAGE)) << cut.name();
      decoded d = dearmor(text, cut);
      EXPECT_EQ(d.rc, 0);
      EXPECT_EQ(d.bytes, data) << n << " " << cut.name();
    }
  }
}

// "=" and the checksum of `data` in radix-64.
std::string crc_line(const std::string& data) {
  uint32_t crc = crc24_update(CRC24_INIT, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
  // The 24-bit value is laid out high byte first. Three bytes make exactly four characters, which
  // matters because radix64_encode_buffer adds no pads. For no data the value is the initial
  // 0xB704CE, which encodes to "twTO" as in the test below.
  unsigned char b[3] = {static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 8),
                        static_cast<unsigned char>(crc)};
  xptr<char> s(radix64_encode_buffer(b, 3));
  return "=" + std::string(s.get()) + "\n";
}

TEST_F(ArmorTest, LineLayoutPadsAndChecksum) {
  const std::string head = "-----BEGIN PGP MESSAGE-----\n\n";
  const std::string tail = "-----END PGP MESSAGE-----\n";
  // Nothing written: still a whole armor with the checksum of no data.
  EXPECT_EQ(enarmor("", ARMOR_MESSAGE), head + "=twTO\n" + tail);
  EXPECT_EQ(enarmor("\x01", ARMOR_MESSAGE), head + "AQ==\n" + crc_line("\x01") + tail);
  EXPECT_EQ(enarmor("ab", ARMOR_MESSAGE), head + "YWI=\n" + crc_line("ab") + tail);
  // 48 bytes fill one line of 64 characters; no empty line follows it.
  std::string d48(48, 'x');
  std::string text = enarmor(d48, ARMOR_MESSAGE);
  std::string line(64, '\0');
  // Three 'x' bytes (0x78) encode to "eHh4", and 16 such groups cover the 48 bytes.
  for (int i = 0; i < 16; i++) line.replace(i * 4, 4, "eHh4");
  EXPECT_EQ(text, head + line + "\n" + crc_line(d48) + tail);
  // 49 bytes: a second line with the last byte and its pads.
  EXPECT_EQ(enarmor(d48 + "x", ARMOR_MESSAGE), head + line + "\neA==\n" + crc_line(d48 + "x") + tail);
}

TEST_F(ArmorTest, HeaderLinesOfTheWriter) {
  opt.no_version = 0;
  string_list* comments = nullptr;
  // Line breaks inside a comment have to come out as visible two-character escapes. Written raw,
  // they would split the comment into further header lines.
  string_list_append(&comments, "one\ntwo\rthree\vfour");
  string_list_append(&comments, "second");
  opt.comments = comments;
  std::string text = enarmor("z", ARMOR_SIGNATURE, chunker(), "Charset: UTF-8\nX: y\n");
  // The global pointer is cleared before the list is freed, so that no later armor writer walks
  // freed memory.
  opt.comments = nullptr;
  string_list_free(comments);
  std::string want_version = std::string("Version: Orvik v") + frontend_usage_text(13) + " (" +
                             frontend_usage_text(17) + ")\n";
  // This fixes the order of the header lines: version, comments in list order, then the extra
  // headers copied as given with their own line ends, then the empty line. "eg==" is the single
  // byte 'z'.
  EXPECT_EQ(text.rfind("-----BEGIN PGP SIGNATURE-----\n" + want_version +
                           "Comment: one\\ntwo\\rthree\\vfour\nComment: second\n"
                           "Charset: UTF-8\nX: y\n\neg==\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(dearmor(text).bytes, "z");
}

TEST_F(ArmorTest, CancelledWriterWritesNothingMore) {
  iobuf* out = iobuf_temp();
  armor_context ctx{};
  ASSERT_EQ(push_armor_filter(&ctx, out), 0);
  ASSERT_EQ(iobuf_write(out, "abc", 3), 0);
  // The flush makes the filter write the BEGIN line and encode "abc" as "YWJj" before the cancel.
  // After the cancel, the pop must not add the line end, checksum and END line that it writes in
  // enarmor.
  ASSERT_EQ(iobuf_flush(out), 0);
  size_t length = 0;
  armor_filter(&ctx, IOBUFCTRL_CANCEL, nullptr, nullptr, &length);
  ASSERT_EQ(pop_filter(out, armor_filter), 0);
  std::string text(4096, '\0');
  text.resize(iobuf_temp_to_buffer(out, text.data(), text.size()));
  EXPECT_EQ(text, "-----BEGIN PGP MESSAGE-----\n\nYWJj");
  EXPECT_EQ(iobuf_close(out), 0);
}

TEST_F(ArmorTest, UnknownKindIsAnInternalError) {
  // The kinds run from 0 to 6, so 7 is the first number past the end. The process is expected to
  // die with the message, which is why this runs as a death test.
  EXPECT_DEATH(enarmor("x", 7), "afx->what=7");
}

TEST_F(ArmorTest, ReaderDetails) {
  std::string data = test::random_bytes(300, 3);
  std::string text = enarmor(data, ARMOR_MESSAGE);
  // CR LF line ends, extra blanks and a missing checksum are all accepted.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(dearmor(crlf).bytes, data);
  std::string no_crc = text;
  // The search starts past the 29 characters of the BEGIN line and the empty line. The checksum
  // line is '=', four characters and a newline, so erasing six characters after the found newline
  // removes it whole.
  size_t eq = no_crc.find("\n=", 30);
  no_crc.erase(eq + 1, 6);
  decoded d = dearmor(no_crc);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.bytes, data);
  // Without pad and checksum (300 is a multiple of 3) the END line ends
  // the data: its letters are never decoded.
  EXPECT_EQ(no_crc.find('='), std::string::npos);
  EXPECT_EQ(dearmor(no_crc).bytes, data);
  // Two armored messages in a row are one stream.
  EXPECT_EQ(dearmor(text + "junk between\n" + enarmor("second", ARMOR_MESSAGE)).bytes,
            data + "second");
  // keyblocks_only passes over other kinds.
  EXPECT_EQ(dearmor(text + enarmor("key", ARMOR_PUBLIC_KEY), chunker(), 1).bytes, "key");
  // Text before the BEGIN line is ignored.
  EXPECT_EQ(dearmor("Hello,\nhere it is:\n\n" + text).bytes, data);
}

TEST_F(ArmorTest, QuotedPrintableEscapeIsRepairedAndReported) {
  std::string text = enarmor("ab", ARMOR_MESSAGE);  // "YWI=" then the checksum
  size_t pos = text.find("YWI=");
  // Quoted-printable encoding turns '=' into "=3D". Only the pad is altered here; the '=' that
  // opens the checksum line stays, so the checksum can still be verified after the repair.
  text.replace(pos, 4, "YWI=3D");
  fd_capture err(2);
  decoded d = dearmor(text);
  std::string log = err.release();
  EXPECT_EQ(d.bytes, "ab");
  EXPECT_EQ(d.rc, 0);
  EXPECT_NE(log.find("quoted printable character in armor - probably a buggy MTA has been used"),
            std::string::npos)
      << log;
}

// Damaged armor, each with the message it gives and what is read.
TEST_F(ArmorTest, DamagedArmorFixtures) {
  // A message and an error are separate outcomes. The two checksum cases set the read's error yet
  // still deliver the data, while skipped characters, overlong headers and missing armor are
  // logged with rc left at 0.
  struct fixture {
    const char* file;
    const char* message;   // must appear on standard error ("" for none)
    int rc;                // the read's error
    const char* bytes;     // what is read
  };
  static const fixture cases[] = {
      {"bad-crc.asc", "CRC error; ", ERR_INVALID_ARMOR, "hello world\n"},
      {"short-crc.asc", "malformed CRC", ERR_INVALID_ARMOR, "hello world\n"},
      {"bad-chars.asc", "invalid radix64 character 2A skipped", 0, "hello world\n"},
      {"missing-end.asc", "", 0, "hello world\n"},
      {"long-header.asc", "invalid armor: line longer than 20000 characters", 0, "hello world\n"},
      {"begin-alone.asc", "no valid OpenPGP data found.", 0, ""},
      {"begin-end.asc", "invalid armor header: -----END PGP MESSAGE-----", 0, ""},
      {"bad-header.asc", "invalid armor header: aGVsbG8gd29ybGQK", 0, "hello world\n"},
      {"no-armor.txt", "no valid OpenPGP data found.", 0, ""},
  };
  for (const auto& c : cases) {
    std::string text = test::read_file(test::data_path(std::string("openpgp/armor/") + c.file));
    // The log is captured anew for each chunking, so message, error and bytes must all be
    // independent of where the input is cut.
    for (const auto& cut : test::all_chunkings()) {
      fd_capture err(2);
      decoded d = dearmor(text, cut);
      std::string log = err.release();
      EXPECT_EQ(d.rc, c.rc) << c.file;
      EXPECT_EQ(d.bytes, c.bytes) << c.file << " " << cut.name();
      if (*c.message) {
        EXPECT_NE(log.find(c.message), std::string::npos) << c.file << ": " << log;
      } else {
        // An empty message demands complete silence: a missing END line is accepted without a
        // warning.
        EXPECT_EQ(log, "") << c.file;
      }
    }
  }
}

TEST_F(ArmorTest, IgnoredCrcErrorStillDelivers) {
  // The option drops the error but not the warning, so the message is still expected while rc
  // stays 0.
  opt.ignore_crc_error = 1;
  std::string text = test::read_file(test::data_path("openpgp/armor/bad-crc.asc"));
  fd_capture err(2);
  decoded d = dearmor(text);
  EXPECT_NE(err.release().find("CRC error"), std::string::npos);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.bytes, "hello world\n");
}

TEST_F(ArmorTest, NoDataSetsTheFlagAndTheStatusLine) {
  fd_capture out(1);
  // Standard output is captured before the status lines are directed to it, and they are switched
  // off again before the capture is released.
  set_status_fd(1);
  decoded d = dearmor("just text\n");
  set_status_fd(-1);
  EXPECT_EQ(d.no_data_found, 1);
  EXPECT_NE(out.release().find("[ORVIK:] NODATA 1"), std::string::npos);
}

// Unarmored input is recognised from a peeked byte and copied exactly, also
// when its first "line" is longer than every buffer and the line limit.
TEST_F(ArmorTest, PassThroughIsLossless) {
  std::string packet = "\x99\x01\x0d" + test::random_bytes(300, 9);
  std::string no_newline = "\x99" + std::string(3 * MAX_ARMOR_LINE, 'A') + "tail";
  // The first byte settles that this is binary. The CR LF pairs and the BEGIN line after it are
  // then plain data that must be neither normalised nor decoded.
  std::string with_cr = "\x8c\r\n\r\n-----BEGIN PGP MESSAGE-----\n";
  for (const std::string& in : {packet, no_newline, with_cr}) {
    for (const auto& cut : test::all_chunkings()) {
      fd_capture err(2);
      decoded d = dearmor(in, cut);
      EXPECT_EQ(d.bytes, in) << cut.name();
      EXPECT_EQ(err.release(), "");
    }
  }
}

TEST_F(ArmorTest, InputLooksArmored) {
  struct probe {
    std::string bytes;
    int want;
  };
  // The high bit alone does not decide. It is clear in '-', which means armored, but a byte with
  // it set must also carry a packet tag that the check accepts as a start: 0x99 holds tag 6 and
  // counts as binary, 0x9c holds tag 7 and does not. Empty input counts as not armored.
  const probe cases[] = {
      {"", 0},         {"-----BEGIN", 1}, {"\x99\x01", 0}, {"\x85", 0},   {"\xa3\x01", 0},
      {"\xc2\x10", 0}, {"\xcb", 0},       {"\xfd", 0},     {"\x9c", 1},   {"\xc7", 1},
      {"\xf0", 1},     {"\xb4", 1},       {"\x84", 0},     {"\xd0", 0},   {"\xce", 1},
  };
  for (const auto& c : cases) {
    iobuf_ptr in(test::memory_input(c.bytes));
    EXPECT_EQ(input_looks_armored(in.get()), c.want) << test::to_hex(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    if (!c.bytes.empty()) {
      // The check may only look at the first byte; it must still be the next one read, or the
      // following reader would lose it.
      EXPECT_EQ(iobuf_get(in.get()), static_cast<unsigned char>(c.bytes[0]));
    }
  }
}

TEST_F(ArmorTest, Radix64EncodeBuffer) {
  // This encoder leaves out the pads, unlike the armor writer: "f" gives "Zg", not "Zg==". None of
  // the inputs contains a zero byte, so strlen gives their true length.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) {
    xptr<char> s(radix64_encode_buffer(reinterpret_cast<const unsigned char*>(in), std::strlen(in)));
    EXPECT_STREQ(s.get(), want);
  }
}

TEST_F(ArmorTest, BeginLineKinds) {
  // The results are the same numbers as `what` in the writer. Blanks, tabs and a line end may
  // follow the closing dashes; other text, a sixth dash, lower case or a missing dash gives -1.
  const std::pair<const char*, int> cases[] = {
      {"-----BEGIN PGP MESSAGE-----", 0},
      {"-----BEGIN PGP MESSAGE-----\n", 0},
      {"-----BEGIN PGP SIGNATURE----- \t\r\n", 2},
      {"-----BEGIN PGP SIGNED MESSAGE-----\r\n", 3},
      {"-----BEGIN PGP SECRET KEY BLOCK-----", 6},
      {"-----BEGIN PGP MESSAGE-----x", -1},
      {"-----BEGIN PGP MESSAGE------", -1},
      {"-----BEGIN PGP MESSAGE, PART 1/2-----", -1},
      {"-----begin pgp message-----", -1},
      {"----BEGIN PGP MESSAGE-----", -1},
      {"-----BEGIN PGP MESSAGE", -1},
      {"--------------", -1},
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(armor_begin_line_kind(reinterpret_cast<const unsigned char*>(line), std::strlen(line)),
              want)
        << line;
  // With this compliance setting a blank after the closing dashes is no longer tolerated, while a
  // CR LF line end still is.
  opt.compliance = 2;
  const char* loose = "-----BEGIN PGP MESSAGE----- \n";
  EXPECT_EQ(armor_begin_line_kind(reinterpret_cast<const unsigned char*>(loose), std::strlen(loose)), -1);
  const char* strict = "-----BEGIN PGP MESSAGE-----\r\n";
  EXPECT_EQ(armor_begin_line_kind(reinterpret_cast<const unsigned char*>(strict), std::strlen(strict)), 0);
}

// Header lines that are printed (unknown, invalid, verbose) are escaped.
TEST_F(ArmorTest, PrintedHeaderLinesAreEscaped) {
  // The BEGIN line has 27 characters and a newline, so what remains starts with the empty line.
  // Header lines put in front of it are therefore properly ended.
  std::string body = enarmor("hi", ARMOR_MESSAGE).substr(28);  // after the BEGIN line
  std::string text = "-----BEGIN PGP MESSAGE-----\nComment: fine\nX-Evil: \x1b[31mred\x07\n" + body;
  {
    fd_capture err(2);
    EXPECT_EQ(dearmor(text).bytes, "hi");
    std::string log = err.release();
    EXPECT_NE(log.find("unknown armor header: X-Evil: \\x1b[31mred\\x07"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // A known header is not printed unless verbose is set, which the next block does.
    EXPECT_EQ(log.find("fine"), std::string::npos);
  }
  {
    opt.verbose = 1;
    fd_capture err(2);
    EXPECT_EQ(dearmor(text).bytes, "hi");
    std::string log = err.release();
    EXPECT_NE(log.find("armor header: Comment: fine"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos);
  }
  {
    opt.verbose = 0;
    std::string bad = "-----BEGIN PGP MESSAGE-----\n\x01no colon\n" + body;
    fd_capture err(2);
    dearmor(bad);
    std::string log = err.release();
    EXPECT_NE(log.find("invalid armor header: \\x01no colon"), std::string::npos) << log;
  }
}

TEST_F(ArmorTest, BadHeaderInRfc2440ModeIsInvalidArmor) {
  opt.compliance = 2;
  std::string text = test::read_file(test::data_path("openpgp/armor/bad-header.asc"));
  // The same file only logs a message and is still decoded in DamagedArmorFixtures; here it ends
  // the process with status 1. The status output is set inside the statement, so it changes only
  // the child process.
  EXPECT_EXIT(
      {
        set_status_fd(1);
        dearmor(text);
      },
      ::testing::ExitedWithCode(1), "invalid armor header");
}

// ---- clear-signed input ----

struct clear_parts {
  std::string control;    // the control packet's body after the session marker
  std::string text;       // the literal packet's data
  std::string rest;       // the decoded signature
  // Set as the last step of split_clear, so each early return leaves it false. The other fields
  // mean nothing until it has been checked.
  bool ok = false;
};

// Splits what the reader makes of a clear-signed message.
clear_parts split_clear(const std::string& s) {
  clear_parts p;
  size_t sidlen;
  const unsigned char* sid = process_session_id(&sidlen);
  if (s.size() < 2 || static_cast<unsigned char>(s[0]) != 0xff) return p;
  size_t len = static_cast<unsigned char>(s[1]);
  if (s.compare(2, sidlen, reinterpret_cast<const char*>(sid), sidlen)) return p;
  // The length byte counts the session marker as well as the body, so the marker's size is taken
  // off here.
  p.control = s.substr(2 + sidlen, len - sidlen);
  size_t i = 2 + len;
  // A new-form literal packet header whose first two chunks are partial: 0xe1 announces 2 bytes
  // (mode 't' and an empty name), 0xe2 announces 4 bytes (a zero date). The explicit size 9 is
  // needed because the string contains zero bytes.
  static const std::string lit("\xcb\xe1t\x00\xe2\x00\x00\x00\x00", 9);
  if (s.compare(i, lit.size(), lit)) return p;
  i += lit.size();
  for (;;) {
    if (i >= s.size()) return p;
    unsigned c = static_cast<unsigned char>(s[i++]);
    // 0xe9 is a partial length of 2^9 = 512 bytes, the one chunk size this helper understands. Any
    // other length byte is taken as the final one and ends the loop.
    if (c == 0xe9) {
      p.text += s.substr(i, 512);
      i += 512;
      continue;
    }
    size_t n = c;
    // Two-byte lengths start at 192: for C1 2F this gives (1 << 8) + 47 + 192 = 495.
    if (c >= 192) n = ((c - 192) << 8) + static_cast<unsigned char>(s[i++]) + 192;
    p.text += s.substr(i, n);
    i += n;
    break;
  }
  p.rest = s.substr(i);
  p.ok = true;
  return p;
}

std::string signature_armor(const std::string& sig) {
  return enarmor(sig, ARMOR_SIGNATURE);
}

TEST_F(ArmorTest, ClearSignedTextBecomesPackets) {
  std::string sig = test::random_bytes(100, 5);
  std::string msg =
      "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n"
      "first line  \t\n"
      "- -dash escaped\n"
      "- -----BEGIN PGP SIGNATURE-----\n"
      "crlf stays \r\n"
      "-unescaped dash\n"
      "last\n" +
      signature_armor(sig);
  for (const auto& cut : test::all_chunkings()) {
    fd_capture err(2);
    decoded d = dearmor(msg, cut);
    std::string log = err.release();
    clear_parts p = split_clear(d.bytes);
    ASSERT_TRUE(p.ok) << cut.name();
    EXPECT_EQ(p.control, std::string("\x01\x01\x08", 3));  // start, dash-escaped, SHA256
    // Blanks before a line end are dropped but a CR LF stays as it is, and "- " is taken off
    // escaped lines. The newline after "last" belongs to the armor that follows, not to the text.
    // The badly escaped line is reported yet kept unchanged.
    EXPECT_EQ(p.text,
              "first line\n-dash escaped\n-----BEGIN PGP SIGNATURE-----\ncrlf stays\r\n"
              "-unescaped dash\nlast");
    EXPECT_EQ(p.rest, sig);
    EXPECT_NE(log.find("invalid dash escaped line: -unescaped dash"), std::string::npos) << log;
  }
}

TEST_F(ArmorTest, ClearTextControlPacketAndLongText) {
  // No Hash header: MD5 alone, and a trailing tab is kept (PGP 2 rule).
  std::string text;
  for (int i = 0; i < 200; i++) text += "line " + std::to_string(i) + " of the text\t\n";
  std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\n\n" + text + signature_armor("S");
  for (const auto& cut : test::all_chunkings()) {
    clear_parts p = split_clear(dearmor(msg, cut).bytes);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.control, std::string("\x01\x01\x01", 3));
    // One character shorter than the input: the newline before the signature armor is not part of
    // the text, while the tab in front of it stays.
    EXPECT_EQ(p.text, text.substr(0, text.size() - 1));
    EXPECT_EQ(p.rest, "S");
  }
  opt.pgp2_compat = 0;
  clear_parts p = split_clear(dearmor(msg).bytes);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.text.find('\t'), std::string::npos);
  // Several Hash headers and not dash-escaped text.
  std::string raw = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1, SHA512\nHash: RIPEMD160\n"
                    "NotDashEscaped: yes\n\n-- raw\n- kept\nend  \n" + signature_armor("T");
  p = split_clear(dearmor(raw).bytes);
  ASSERT_TRUE(p.ok);
  // The second byte is 0 because the text is not dash-escaped. The digest numbers come in
  // ascending order, 3, 2 and 10 being an exception to that only in how the header lists them:
  // SHA1 is 2, SHA512 is 10 and RIPEMD160 is 3.
  EXPECT_EQ(p.control, std::string("\x01\x00\x03\x02\x0a", 5));
  EXPECT_EQ(p.text, "-- raw\n- kept\nend  \n");
  EXPECT_EQ(p.rest, "T");
}

TEST_F(ArmorTest, HashHeaderLists) {
  struct hash_case {
    const char* header;
    std::string control;   // empty: the header is rejected
  };
  const hash_case cases[] = {
      {"Hash: SHA", std::string("\x01\x01\x02", 3)},
      {"Hash: SHA2", std::string("\x01\x01\x0b", 3)},
      {"Hash: SHA1,SHA256", std::string("\x01\x01\x02\x08", 4)},
      {"Hash:  SHA1 ,\tSHA256 ", std::string("\x01\x01\x02\x08", 4)},
      {"Hash: MD5", std::string("\x01\x01\x01", 3)},
      {"Hash: SHA384", std::string("\x01\x01\x09", 3)},
      {"Hash: SHA1 foo", ""},
      {"Hash: WHIRLPOOL", ""},
      {"Hash: SHA1,", ""},
      {"Hash:", ""},
      {"Comment: not here", ""},
  };
  for (const auto& c : cases) {
    std::string msg = std::string("-----BEGIN PGP SIGNED MESSAGE-----\n") + c.header +
                      "\n\ntext\n" + signature_armor("S");
    fd_capture err(2);
    clear_parts p = split_clear(dearmor(msg).bytes);
    std::string log = err.release();
    ASSERT_TRUE(p.ok) << c.header;
    if (c.control.empty()) {
      EXPECT_NE(log.find("invalid clearsig header"), std::string::npos) << c.header;
      // A rejected header does not stop the message: the packets still appear, with MD5 as the
      // sole digest, just as when no Hash header is given.
      EXPECT_EQ(p.control, std::string("\x01\x01\x01", 3)) << c.header;
    } else {
      EXPECT_EQ(p.control, c.control) << c.header;
      EXPECT_EQ(log, "") << c.header;
    }
  }
}

// Another armor line ends dash-escaped text, also a second clear-text
// BEGIN line, so clear text never nests.
TEST_F(ArmorTest, UnexpectedArmorEndsTheText) {
  for (const char* line : {"-----BEGIN PGP MESSAGE-----", "-----BEGIN PGP SIGNED MESSAGE-----"}) {
    // The input stops right after the unexpected line, with no signature behind it. The literal
    // packet must nevertheless be closed properly, or split_clear would not report ok.
    std::string msg = std::string("-----BEGIN PGP SIGNED MESSAGE-----\n\ntext\n") + line + "\n";
    fd_capture err(2);
    clear_parts p = split_clear(dearmor(msg).bytes);
    std::string log = err.release();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.text, "text");
    EXPECT_NE(log.find(std::string("unexpected armor: ") + line), std::string::npos) << log;
  }
}

// The peers' armor: each fixture decodes to what `sq dearmor` made of it
// (tests/data/openpgp/armor/sq-dearmored/make.py).
TEST_F(ArmorTest, PeersArmorMatchesSqDearmor) {
  const std::string out = "openpgp/armor/sq-dearmored/";
  for (const char* name : {"js-enc-sign-carol.asc", "sq-carol.key", "sq-carol.rev",
                           "sq-dave-protected.key", "sq-detached.asc"}) {
    std::string text = test::read_file(test::data_path(std::string("interop/") + name));
    std::string want = test::read_file(test::data_path(out + name + ".bin"));
    for (const auto& cut : test::all_chunkings()) {
      fd_capture err(2);
      decoded d = dearmor(text, cut);
      EXPECT_EQ(d.rc, 0) << name;
      EXPECT_EQ(d.bytes, want) << name << " " << cut.name();
      EXPECT_EQ(err.release(), "") << name;
    }
  }
  for (const char* name : {"js-clearsigned.asc", "sq-clearsigned.asc"}) {
    std::string text = test::read_file(test::data_path(std::string("interop/") + name));
    std::string want = test::read_file(test::data_path(out + name + ".sig"));
    for (const auto& cut : test::all_chunkings()) {
      fd_capture err(2);
      clear_parts p = split_clear(dearmor(text, cut).bytes);
      err.release();
      ASSERT_TRUE(p.ok) << name;
      EXPECT_EQ(p.control, std::string("\x01\x01\x0a", 3)) << name;  // SHA512
      // The stored fixture holds the signature alone, so the text is checked only by its opening
      // words.
      EXPECT_EQ(p.text.rfind("Dear peer,", 0), 0u) << name;
      EXPECT_EQ(p.rest, want) << name << " " << cut.name();
    }
  }
}

// ---- the pump ----

std::string pump_all(const std::string& in, int* last) {
  armor_pump* p = armor_pump_new();
  std::string out;
  *last = ARMOR_PUMP_NOTHING;
  for (unsigned char c : in) {
    int r = armor_pump_step(p, c);
    // A step returns a decoded byte as 0 to 255, ARMOR_PUMP_NOTHING when it has no output yet, or
    // a code that ends the run. Nothing more is fed after such a code, and if the input runs out
    // first `last` stays ARMOR_PUMP_NOTHING.
    if (r >= 0 && r < 256) out += static_cast<char>(r);
    else if (r != ARMOR_PUMP_NOTHING) {
      *last = r;
      break;
    }
  }
  armor_pump_release(p);
  return out;
}

TEST_F(ArmorTest, PumpDecodesASignature) {
  std::string sig = test::random_bytes(200, 11);
  std::string text = "noise\n" + signature_armor(sig);
  int last;
  EXPECT_EQ(pump_all(text, &last), sig);
  EXPECT_EQ(last, -1);
  std::string bad = text;
  size_t eq = bad.rfind("\n=") + 2;
  // The replacement is another valid radix-64 character, so the checksum is well formed but wrong,
  // and the result is ARMOR_PUMP_BAD_CRC rather than a complaint about the character.
  bad[eq] = bad[eq] == 'A' ? 'B' : 'A';
  fd_capture err(2);
  // The pump hands out bytes as it goes, so the whole signature has already been delivered when
  // the checksum fails. A caller must look at the final code before relying on the bytes.
  EXPECT_EQ(pump_all(bad, &last), sig);
  EXPECT_EQ(last, ARMOR_PUMP_BAD_CRC);
  EXPECT_NE(err.release().find("CRC error"), std::string::npos);
  opt.ignore_crc_error = 1;
  pump_all(bad, &last);
  EXPECT_EQ(last, -1);
  // Binary input passes through.
  std::string bin = "\x89\x01\x02zz";
  EXPECT_EQ(pump_all(bin, &last), bin);
}

}  // namespace
}  // namespace ovk
