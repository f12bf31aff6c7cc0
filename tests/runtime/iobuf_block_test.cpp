// OpenPGP partial body lengths through block_filter: golden encodings at
// the boundaries of the length forms, decoding of every form, truncated
// bodies, and round trips cut in every way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using test::chunker;
using test::fd_capture;
using test::memory_input;
using test::script_filter;
using test::script_filter_fn;

std::string body_bytes(size_t n, uint32_t seed = 1) { return test::random_bytes(n, seed); }

std::string octets(std::initializer_list<int> list) {
  std::string s;
  for (int c : list) s.push_back(static_cast<char>(c));
  return s;
}

using BlockFilterTest = test::iobuf_fixture;

// An output chain into memory: temp <- pass-through (makes it output) <-
// block_filter. `write` gets the head; the encoded bytes are returned.
template <typename Write>
std::string encode(Write write) {
  iobuf* t = iobuf_temp();
  script_filter pass;
  pass.pass_through = true;
  EXPECT_EQ(iobuf_push_filter(t, script_filter_fn, &pass), 0);
  EXPECT_EQ(set_partial_block_mode(t, 512), 0);
  write(t);
  EXPECT_EQ(set_partial_block_mode(t, 0), 0);
  EXPECT_EQ(iobuf_pop_all_filters(t), 0);
  std::string out(reinterpret_cast<const char*>(t->d.data), t->d.len);
  EXPECT_EQ(iobuf_close(t), 0);
  return out;
}

// Reads a partial body from `encoded` (its first octet handed over as the
// parser does), with the bytes below cut by `cut`; the bytes after the body
// must follow the one end of data.
std::string decode(const std::string& encoded, const std::string& after, chunker cut,
                   chunker reads) {
  iobuf* a = memory_input(encoded.substr(1) + after);
  script_filter below;
  below.pass_through = true;
  below.cut = cut;
  EXPECT_EQ(iobuf_push_filter(a, script_filter_fn, &below), 0);
  EXPECT_EQ(set_partial_block_mode(a, static_cast<unsigned char>(encoded[0])), 0);
  std::string body;
  char buf[9000];
  // A short read is the end: the next one would go on below.
  for (;;) {
    unsigned ask = static_cast<unsigned>(reads.next(sizeof buf));
    int n = iobuf_read(a, buf, ask);
    if (n == -1) break;
    body.append(buf, static_cast<size_t>(n));
    if (static_cast<unsigned>(n) < ask) break;
  }
  std::string rest;
  for (int c; (c = iobuf_get(a)) != -1;) rest.push_back(static_cast<char>(c));
  EXPECT_EQ(rest, after);
  EXPECT_EQ(iobuf_close(a), 0);
  return body;
}

// An independent reading of RFC 4880 4.2.2 for checking the encoder: the
// body, or "!" when the encoding is malformed or its first chunk is short.
std::string parse_partial(const std::string& s) {
  std::string body;
  size_t i = 0;
  bool first = true;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s.at(k)); };
  for (;;) {
    if (i >= s.size()) return "!";
    unsigned c = at(i++);
    size_t len;
    bool more = false;
    if (c < 192) {
      len = c;
    } else if (c < 224) {
      len = ((c - 192) << 8) + at(i) + 192;
      i += 1;
    } else if (c == 255) {
      len = (size_t{at(i)} << 24) | (size_t{at(i + 1)} << 16) | (size_t{at(i + 2)} << 8) | at(i + 3);
      i += 4;
    } else {
      len = size_t{1} << (c & 0x1f);
      more = true;
      if (first && len < 512) return "!";
    }
    first = false;
    if (i + len > s.size()) return "!";
    body += s.substr(i, len);
    i += len;
    if (!more) return i == s.size() ? body : "!";
  }
}

TEST_F(BlockFilterTest, GoldenEncodings) {
  struct part {
    std::string head;  // length octets
    size_t n;          // body bytes after them
  };
  struct row {
    std::vector<unsigned> flushes;  // bytes written, each followed by a flush
    std::vector<part> expected;
  };
  const std::vector<row> rows = {
      {{}, {{octets({0x00}), 0}}},
      {{191}, {{octets({0xBF}), 191}}},
      {{192}, {{octets({0xC0, 0x00}), 192}}},
      {{300}, {{octets({0xC0, 0x6C}), 300}}},  // no chunk shorter than 512
      {{511}, {{octets({0xC1, 0x3F}), 511}}},
      {{512}, {{octets({0xE9}), 512}, {octets({0x00}), 0}}},
      {{1000}, {{octets({0xE9}), 512}, {octets({0xC1, 0x28}), 488}}},
      {{1023}, {{octets({0xE9}), 512}, {octets({0xC1, 0x3F}), 511}}},
      {{1024}, {{octets({0xEA}), 1024}, {octets({0x00}), 0}}},
      {{1000, 1000}, {{octets({0xE9}), 512}, {octets({0xEA}), 1024}, {octets({0xC1, 0x10}), 464}}},
      {{8192}, {{octets({0xED}), 8192}, {octets({0x00}), 0}}},
      {{100, 8192}, {{octets({0xED}), 8192}, {octets({0x64}), 100}}},
      {{8191}, {{octets({0xEC}), 4096}, {octets({0xEB}), 2048}, {octets({0xEA}), 1024},
                {octets({0xE9}), 512}, {octets({0xC1, 0x3F}), 511}}},
  };
  for (const row& r : rows) {
    size_t total = 0;
    for (unsigned n : r.flushes) total += n;
    SCOPED_TRACE("body of " + std::to_string(total));
    std::string data = body_bytes(total);
    std::string got = encode([&](iobuf* a) {
      size_t at = 0;
      for (unsigned n : r.flushes) {
        ASSERT_EQ(iobuf_write(a, data.data() + at, n), 0);
        ASSERT_EQ(iobuf_flush(a), 0);
        at += n;
      }
    });
    std::string want;
    size_t at = 0;
    for (const part& p : r.expected) {
      want += p.head + data.substr(at, p.n);
      at += p.n;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(parse_partial(got), data);
  }
}

TEST_F(BlockFilterTest, DecodesEveryLengthForm) {
  struct part {
    std::string head;
    size_t n;
  };
  const std::vector<std::vector<part>> bodies = {
      {{octets({0xE1}), 2}, {octets({0x03}), 3}},
      {{octets({0xE0}), 1}, {octets({0x00}), 0}},
      {{octets({0xE0}), 1}, {octets({0xBF}), 191}},
      {{octets({0xE9}), 512}, {octets({0xC0, 0x00}), 192}},
      {{octets({0xE9}), 512}, {octets({0xDF, 0xFF}), 8383}},
      {{octets({0xE9}), 512}, {octets({0xFF, 0x00, 0x00, 0x20, 0xC0}), 8384}},
      {{octets({0xE9}), 512}, {octets({0xFF, 0x00, 0x00, 0x00, 0x00}), 0}},
      {{octets({0xF0}), 65536}, {octets({0xE0}), 1}, {octets({0xED}), 8192}, {octets({0x05}), 5}},
  };
  for (const auto& parts : bodies) {
    std::string encoded, want;
    uint32_t seed = 1;
    for (const part& p : parts) {
      std::string bytes = body_bytes(p.n, seed++);
      encoded += p.head + bytes;
      want += bytes;
    }
    for (const chunker& cut : test::all_chunkings()) {
      SCOPED_TRACE(cut.name() + " body of " + std::to_string(want.size()));
      EXPECT_EQ(decode(encoded, "after", cut, chunker(chunker::random, 4)), want);
    }
  }
}

TEST_F(BlockFilterTest, RoundTripsCutInEveryWay) {
  const size_t sizes[] = {0, 1, 511, 512, 513, 8191, 8192, 8193, 20000, 70000};
  for (size_t size : sizes) {
    std::string data = body_bytes(size, static_cast<uint32_t>(size));
    for (const chunker& cut : test::all_chunkings()) {
      SCOPED_TRACE(cut.name() + " size " + std::to_string(size));
      chunker pieces = cut;
      std::string encoded = encode([&](iobuf* a) {
        for (size_t at = 0; at < data.size();) {
          size_t n = pieces.next(data.size() - at);
          ASSERT_EQ(iobuf_write(a, data.data() + at, static_cast<unsigned>(n)), 0);
          at += n;
        }
      });
      ASSERT_EQ(parse_partial(encoded), data);
      if (static_cast<unsigned char>(encoded[0]) < 224) continue;  // a single final length
      EXPECT_EQ(decode(encoded, "", cut, cut), data);
    }
  }
}

TEST_F(BlockFilterTest, TruncatedBodies) {
  struct row {
    std::string tail;  // after the first octet 0xE1 and its two bytes
    const char* message;
  };
  const row rows[] = {
      {"", "block_filter: 1st length byte missing\n"},
      {octets({0xC0}), "block_filter: 2nd length byte missing\n"},
      {octets({0xFF, 0x00, 0x00}), "block_filter: invalid 4 byte length\n"},
      {octets({0x05}) + "abc", "read error (size="},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    log_test_reset();
    iobuf* a = memory_input("xy" + r.tail);
    ASSERT_EQ(set_partial_block_mode(a, 0xE1), 0);
    fd_capture err(2);
    char buf[100];
    int n = iobuf_read(a, buf, sizeof buf);
    std::string log = err.release();
    EXPECT_NE(log.find(r.message), std::string::npos) << log;
    EXPECT_EQ(log_get_error_count(0), 1);
    EXPECT_EQ(a->error, 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "xy");
    EXPECT_EQ(iobuf_get(a), -1);
    fd_capture quiet(2);
    EXPECT_EQ(iobuf_close(a), 0);
  }
}

TEST_F(BlockFilterTest, ReleaseInTheMiddleOfAChunkIsAnError) {
  // A chunk longer than a buffer, from a source of 8192-byte buffers.
  iobuf* a = memory_input("");
  script_filter source;
  source.steps = {{body_bytes(20000), 0}};
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &source), 0);
  ASSERT_EQ(set_partial_block_mode(a, 0xEE), 0);
  char buf[10];
  ASSERT_EQ(iobuf_read(a, buf, sizeof buf), 10);
  fd_capture err(2);
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(err.release(), "?: block_filter: pending bytes!\n");
  EXPECT_EQ(log_get_error_count(0), 1);
}

TEST_F(BlockFilterTest, FailedFinalWriteIsReturnedByThePop) {
  // The pop writes the final length into the record below; when that
  // record's flush fails the pop says so.
  iobuf* t = iobuf_temp();
  script_filter below;
  below.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &below), 0);
  ASSERT_EQ(set_partial_block_mode(t, 512), 0);
  below.fail_flush_at = below.flushes + 1;
  std::string data = body_bytes(7680 + 511);
  ASSERT_EQ(iobuf_write(t, data.data(), 7680), 0);
  ASSERT_EQ(iobuf_flush(t), 0);  // 7684 bytes of chunks now wait below
  ASSERT_EQ(iobuf_write(t, data.data() + 7680, 511), 0);
  fd_capture err(2);
  EXPECT_EQ(set_partial_block_mode(t, 0), ERR_FILE_WRITE);
  std::string log = err.release();
  EXPECT_NE(log.find("block_filter: write error: "), std::string::npos) << log;
  EXPECT_EQ(t->filter_ctx, &below);  // popped all the same
  fd_capture quiet(2);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST_F(BlockFilterTest, InputPopInTheMiddleOfABody) {
  // Input chains lose the filter by themselves at the body's end; a pop
  // before it leaves the rest of the chunk to the record below.
  iobuf* a = memory_input("");
  script_filter source;
  source.steps = {{std::string(16384, 'b') + octets({0x00}), 0}};
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &source), 0);
  iobuf_debug_mode = 1;
  fd_capture err(2);
  ASSERT_EQ(set_partial_block_mode(a, 0xEE), 0);
  char buf[10];
  ASSERT_EQ(iobuf_read(a, buf, sizeof buf), 10);
  EXPECT_EQ(set_partial_block_mode(a, 0), 0);
  std::string log = err.release();
  EXPECT_NE(log.find("DBG: init block_filter 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("DBG: pop_filter called in set_partial_block_mode - please report\n"),
            std::string::npos);
  EXPECT_NE(log.find("?: block_filter: pending bytes!\n"), std::string::npos);
  EXPECT_NE(log.find("DBG: free block_filter 0x"), std::string::npos);
  EXPECT_EQ(a->filter_ctx, &source);
  iobuf_debug_mode = 0;
  char rest[9000];
  EXPECT_EQ(iobuf_read(a, rest, sizeof rest), 16384 + 1 - 8192);
  EXPECT_EQ(iobuf_close(a), 0);
}

using BlockFilterDeathTest = BlockFilterTest;

TEST_F(BlockFilterDeathTest, TempRecordsHaveNoPartialMode) {
  EXPECT_DEATH((void)set_partial_block_mode(iobuf_temp(), 512), "this is a bug");
}

}  // namespace
}  // namespace ovk
