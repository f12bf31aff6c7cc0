// Literal data output: the output cap across packets, text mode written
// byte for byte, the clear-signed hashing rule, the PLAINTEXT status, and
// the hashing of detached data.
#include "frontend/plaintext.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/frontend/mainproc_harness.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::has;

class PlaintextTest : public test::message_test {};

std::string sha1_hex(const std::string& data) {
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  md_write(md.get(), data.data(), data.size());
  md_final(md.get());
  return test::to_hex(md_read(md.get(), DIGEST_ALGO_SHA1), 20);
}

// A plaintext record over `body` of unknown length (as partial lengths
// give), written through write_literal_data; the SHA-1 of what was hashed.
std::string hash_partial_body(const std::string& body, int clearsig, int mode, int* rc) {
  iobuf_ptr in(test::memory_input(body));
  plaintext pt{};
  pt.source = in.get();
  pt.partial = 1;
  pt.mode = mode;
  md_filter_context digests{};
  digests.md = md_open(DIGEST_ALGO_SHA1, 0);
  *rc = write_literal_data(&pt, &digests, 1, clearsig);
  md_final(digests.md);
  std::string hex = test::to_hex(md_read(digests.md, DIGEST_ALGO_SHA1), 20);
  md_filter_release_context(&digests);
  return hex;
}

TEST_F(PlaintextTest, ClearSignedLineEnds) {
  int rc = -5;
  // The last line end is not hashed; inner ones become CR LF.
  std::string want = sha1_hex("first\r\nsecond");
  for (const char* body : {"first\r\nsecond\r\n", "first\nsecond\n", "first\nsecond"}) {
    EXPECT_EQ(hash_partial_body(body, 1, 't', &rc), want) << body;
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(hash_partial_body("a\r\r\nb\n\n", 1, 't', &rc), sha1_hex("a\r\r\nb\r\n"));
  // Not clear-signed: every byte as it is.
  EXPECT_EQ(hash_partial_body("x\r\ny\n", 0, 't', &rc), sha1_hex("x\r\ny\n"));
  // A known length with a clear-signature start is refused.
  iobuf_ptr in(test::memory_input("abc"));
  plaintext pt{};
  pt.source = in.get();
  pt.len = 3;
  {
    test::fd_capture err(2);
    EXPECT_EQ(write_literal_data(&pt, nullptr, 1, 1), ERR_UNEXPECTED_DATA);
    EXPECT_TRUE(has(err.release(), "clearsig encountered while not expected"));
  }
}

// Text-mode data is written unchanged to standard output; the PLAINTEXT
// status carries mode, time and the escaped name.
TEST_F(PlaintextTest, TextModeAndStatus) {
  opt.outfile = const_cast<char*>("-");
  std::string text = "a\r\nb\nc\r";
  test::processed p = run(test::literal_packet("my file%", text, 't'));
  EXPECT_EQ(p.out, text);
  EXPECT_TRUE(has(p.status, "[ORVIK:] PLAINTEXT 74 1593835520 my%20file%25\n")) << p.status;
  EXPECT_TRUE(has(p.status, "[ORVIK:] PLAINTEXT_LENGTH 7\n")) << p.status;
  opt.outfile = nullptr;
}

// --max-output counts over every literal packet of the run.
TEST_F(PlaintextTest, OutputCapSpansTheRun) {
  opt.outfile = const_cast<char*>("-");
  opt.max_output = 10;
  opt.flags |= OPT_FLAG_ALLOW_MULTIPLE_MESSAGES;
  test::processed p = run(test::literal_packet("a", "123456") + test::literal_packet("b", "7890ab"));
  EXPECT_EQ(p.out, "123456");
  EXPECT_TRUE(has(p.log, "exceeded --max-output limit")) << p.log;
  EXPECT_GT(p.errors, 0);
  opt.outfile = nullptr;
}

// Detached data: md gets the bytes, md2 the PGP 2 line ends (LF after a
// lone CR, CR before a lone LF).
TEST_F(PlaintextTest, HashDataStream) {
  std::string data = "one\ntwo\r\nthree\rfour";
  iobuf_ptr in(test::memory_input(data));
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0)), md2(md_open(DIGEST_ALGO_SHA1, 0));
  hash_data_stream(md.get(), md2.get(), in.get(), 0);
  md_final(md.get());
  md_final(md2.get());
  EXPECT_EQ(test::to_hex(md_read(md.get(), 2), 20), sha1_hex(data));
  EXPECT_EQ(test::to_hex(md_read(md2.get(), 2), 20), sha1_hex("one\r\ntwo\r\nthree\r\nfour"));
  // In text mode through the canonical-text filter.
  iobuf_ptr text(test::memory_input("x  \ny\n"));
  md.reset(md_open(DIGEST_ALGO_SHA1, 0));
  hash_data_stream(md.get(), nullptr, text.get(), 1);
  md_final(md.get());
  EXPECT_EQ(test::to_hex(md_read(md.get(), 2), 20), sha1_hex("x  \r\ny\r\n"));
}

TEST_F(PlaintextTest, OutgoingNames) {
  plaintext* pt = literal_packet_with_name("/some/dir/report.txt", nullptr);
  EXPECT_EQ(std::string(pt->name, static_cast<size_t>(pt->namelen)), "report.txt");
  xfree(pt);
  opt.set_filename = const_cast<char*>("dir/other.bin");
  pt = literal_packet_with_name("/x/y", nullptr);
  EXPECT_EQ(std::string(pt->name, static_cast<size_t>(pt->namelen)), "other.bin");
  xfree(pt);
  opt.set_filename = nullptr;
  pt = literal_packet_with_name(nullptr, nullptr);
  EXPECT_EQ(pt->namelen, 0);
  xfree(pt);
}

}  // namespace
}  // namespace ovk
