// The buffer machinery over memory records and scripted filters: push and
// pop, the automatic pop at a filter's end, the readers, limits, writes,
// flushes, temp records and close.
#include "runtime/iobuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/script_filter.h"

namespace ovk {
namespace {

using test::chunker;
using test::fd_capture;
using test::memory_input;
using test::random_bytes;
using test::script_filter;
using test::script_filter_fn;

// Copies the head record's buffer from its start, whatever has been read already. With filters on
// top it shows just the bytes waiting in the head, so pop them first.
std::string content(const iobuf* temp) {
  return std::string(reinterpret_cast<const char*>(temp->d.data), temp->d.len);
}

using IobufTest = test::iobuf_fixture;

// Readers of a whole stream, each in its own way of asking.
std::string read_by_get(iobuf* a) {
  std::string out;
  // Stops at the first -1, which may be a filter's end and not the stream's, so a second call
  // carries on with the bytes below. c stays an int because a byte 0xff held in a char could pass
  // for -1.
  for (int c; (c = iobuf_get(a)) != -1;) out.push_back(static_cast<char>(c));
  return out;
}

std::string read_by_read(iobuf* a, chunker cut) {
  std::string out;
  char buf[20000];
  for (int n; (n = iobuf_read(a, buf, static_cast<unsigned>(cut.next(sizeof buf)))) != -1;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string read_by_line(iobuf* a) {
  std::string out;
  // Null and size 0 make the first call allocate. Later calls reuse or grow the buffer through the
  // same two variables, so one xfree after the loop is enough.
  unsigned char* line = nullptr;
  unsigned size = 0;
  for (;;) {
    // Set again for each line because the call writes to it: after a cut it comes back as 0. The
    // value is far above the longest test line.
    unsigned max = 1u << 30;
    unsigned n = iobuf_read_line(a, &line, &size, &max);
    if (!n) break;
    EXPECT_EQ(line[n], 0);
    out.append(reinterpret_cast<const char*>(line), n);
  }
  xfree(line);
  return out;
}

// f1 lies directly over the memory record and f3 is the head, so the text climbs through three
// layers that cut it differently. However the reader asks, it must come out whole, in one run up
// to a single -1.
TEST_F(IobufTest, EveryReaderOverEveryCuttingThroughStackedFilters) {
  // Text with lines of many lengths, some longer than a buffer.
  std::string data;
  std::mt19937 rng(7);
  while (data.size() < 40000) {
    // About two lines in three get 0 to 79 bytes, the others up to 11999. A length of 0 gives an
    // empty line, which must not be taken for the end.
    size_t len = rng() % 3 ? rng() % 80 : rng() % 12000;
    for (size_t i = 0; i < len; i++) data.push_back(static_cast<char>('a' + rng() % 26));
    data.push_back('\n');
  }
  data += "no newline at the end";
  for (const chunker& cut : test::all_chunkings()) {
    for (int reader = 0; reader < 3; reader++) {
      SCOPED_TRACE(cut.name() + " reader " + std::to_string(reader));
      iobuf* a = memory_input(data);
      script_filter f1, f2, f3;
      f1.pass_through = f2.pass_through = f3.pass_through = true;
      f1.cut = cut;
      f2.cut = chunker(chunker::random, 9);
      f3.cut = cut;
      // f2 masks the text and f3 restores it: 'a' is 0x61, leaves f2 as 0x3b and leaves f3 as 0x61
      // again. Skipping either layer would spoil the text.
      f2.xor_mask = f3.xor_mask = 0x5a;  // undone by the next layer up
      ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f1), 0);
      ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f2), 0);
      ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f3), 0);
      EXPECT_EQ(a->depth, 3);
      std::string got = reader == 0   ? read_by_get(a)
                        : reader == 1 ? read_by_read(a, cut)
                                      : read_by_line(a);
      EXPECT_EQ(got, data);
      // The position counts what the caller has read, so it must survive the removal of all three
      // filters.
      EXPECT_EQ(iobuf_tell(a), data.size());
      EXPECT_EQ(f1.count(IOBUFCTRL_FREE) + f2.count(IOBUFCTRL_FREE) + f3.count(IOBUFCTRL_FREE), 3);
      EXPECT_EQ(iobuf_close(a), 0);
    }
  }
}

// Each step pairs the bytes handed up with a return code, -1 being the end. In the first script
// the end comes from a further call that finds no step left. All three must look the same to the
// reader: ABC, one -1, then the data below.
TEST_F(IobufTest, FilterEndIsSeenOnceThenTheBytesBelowFollow) {
  // The end may come with the last bytes or in a call of its own.
  const std::vector<std::vector<script_filter::step>> scripts = {
      {{"ABC", 0}},
      {{"ABC", -1}},
      {{"A", 0}, {"BC", 0}, {"", -1}},
  };
  for (const auto& steps : scripts) {
    iobuf* a = memory_input("below");
    iobuf* handle = a;
    script_filter f;
    f.steps = steps;
    ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
    EXPECT_STREQ(a->description, "script_filter");
    EXPECT_EQ(read_by_get(a), "ABC");
    EXPECT_EQ(f.count(IOBUFCTRL_FREE), 1);
    EXPECT_EQ(read_by_get(a), "below");
    EXPECT_EQ(a, handle);
    EXPECT_EQ(a->chain, nullptr);
    EXPECT_EQ(a->depth, 0);
    EXPECT_EQ(iobuf_readbyte(a), -1);
    EXPECT_EQ(iobuf_close(a), 0);
    EXPECT_EQ(f.count(IOBUFCTRL_FREE), 1);
  }
}

// The count returned is what was available, which can be less than asked. -1 is kept for a read
// that wants bytes and finds none, so asking for 0 bytes gives 0 even at the end.
TEST_F(IobufTest, ReadCounts) {
  iobuf* a = memory_input("0123456789");
  char buf[32];
  EXPECT_EQ(iobuf_read(a, buf, 0), 0);
  EXPECT_EQ(iobuf_read(a, buf, 4), 4);
  EXPECT_EQ(iobuf_read(a, nullptr, 2), 2);  // dropped
  // 4 bytes were copied and 2 dropped, so 4 of the 10 are left for a request of 32.
  EXPECT_EQ(iobuf_read(a, buf, 32), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(iobuf_read(a, buf, 32), -1);
  EXPECT_EQ(iobuf_read(a, buf, 0), 0);
  EXPECT_EQ(iobuf_tell(a), 10u);
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(IobufTest, PeekDoesNotConsume) {
  iobuf* a = memory_input("abcdef");
  unsigned char buf[8];
  EXPECT_EQ(iobuf_get(a), 'a');
  EXPECT_EQ(iobuf_get(a), 'b');
  ASSERT_EQ(iobuf_peek(a, buf, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "cde");
  EXPECT_EQ(iobuf_readbyte(a), 'c');
  EXPECT_EQ(iobuf_peek(a, buf, 8), 3);  // only what the buffer holds
  EXPECT_EQ(iobuf_close(a), 0);

  // A peek at an empty buffer refills it and puts the first byte back.
  a = memory_input("xyz");
  script_filter f;
  f.steps = {{"PQ", -1}};
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
  ASSERT_EQ(iobuf_peek(a, buf, 1), 1);
  EXPECT_EQ(buf[0], 'P');
  EXPECT_EQ(iobuf_tell(a), 0u);
  EXPECT_EQ(iobuf_get(a), 'P');
  EXPECT_EQ(iobuf_get(a), 'Q');
  // This -1 does not use up the filter's end: the get after it still sees the end, and then
  // reading goes on with xyz.
  EXPECT_EQ(iobuf_peek(a, buf, 1), -1);  // the filter has ended
  EXPECT_EQ(iobuf_get(a), -1);
  EXPECT_EQ(read_by_get(a), "xyz");
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(IobufTest, SkipAndLimit) {
  std::string data = random_bytes(30000, 3);
  for (const chunker& cut : test::all_chunkings()) {
    SCOPED_TRACE(cut.name());
    iobuf* a = memory_input(data);
    script_filter f;
    f.pass_through = true;
    f.cut = cut;
    ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
    iobuf_skip(a, 10000, 0);
    EXPECT_EQ(iobuf_tell(a), 10000u);
    EXPECT_EQ(iobuf_get(a), static_cast<unsigned char>(data[10000]));

    // One byte was read after the skip, so the 100 allowed bytes are 10001 to 10100. The reads
    // below take 60 and then 40 of them, the second starting at 10061.
    iobuf_set_limit(a, 100);
    EXPECT_EQ(a->slow_path, 1);
    EXPECT_EQ(iobuf_tell(a), 10001u);
    char buf[500];
    EXPECT_EQ(iobuf_read(a, buf, 60), 60);
    EXPECT_EQ(iobuf_read(a, buf, 500), 40);
    EXPECT_EQ(std::string(buf, 40), data.substr(10061, 40));
    EXPECT_EQ(iobuf_get(a), -1);
    EXPECT_EQ(iobuf_read(a, buf, 1), -1);
    // At the limit a skip moves nothing: the position stays at 10001 + 100 = 10101, where reading
    // resumes once the limit is lifted.
    iobuf_skip(a, 5, 0);
    EXPECT_EQ(iobuf_tell(a), 10101u);
    iobuf_set_limit(a, 0);
    EXPECT_EQ(a->slow_path, 0);
    EXPECT_EQ(iobuf_get(a), static_cast<unsigned char>(data[10101]));

    iobuf_skip(a, 0, 1);
    EXPECT_EQ(iobuf_tell(a), data.size());
    EXPECT_EQ(iobuf_get(a), -1);
    EXPECT_EQ(iobuf_close(a), 0);
  }
}

// The line buffer starts at 256 bytes and takes 253 from the stream before it is full. The limit
// matters only then: below 253 the line is cut, from 253 on the buffer grows. So 200 bytes under a
// limit of 100 come back whole, while 300 bytes under 252 are cut.
TEST_F(IobufTest, ReadLineCutsAndGrows) {
  struct row {
    size_t line_length;   // bytes before the newline
    unsigned max_length;
    unsigned expected;    // bytes returned
    // Zero tells the caller that the line was cut; otherwise its limit comes back unchanged.
    unsigned max_after;
    unsigned size_after;  // line_size afterwards
  };
  // Each size leaves three bytes over. 601 bytes exceed the 253 of a 256-byte buffer and the 509
  // of a 512-byte one, but fit the 765 of 768. 1501 bytes exceed the 1021 of 1024 as well and end
  // at 2048.
  const row rows[] = {
      {300, 100, 254, 0, 256},        // cut: 253 kept, newline added
      {600, 100000, 601, 100000, 768},  // grows 256 -> 512 -> 768
      {200, 100, 201, 100, 256},      // fits: no cut below the room
      {252, 100, 253, 100, 256},      // exactly the room with its newline... 
      {253, 100, 254, 0, 256},        // ...one more: marked cut, nothing lost
      {1500, 100000, 1501, 100000, 2048},  // steps of 1024 from 1024 on
      {300, 253, 301, 253, 512},      // the limit equal to the room: grows, whole
      {300, 254, 301, 254, 512},      // just above the room: grows, whole
      {300, 252, 254, 0, 256},        // just below: cut
  };
  for (const chunker& cut : test::all_chunkings()) {
    for (const row& r : rows) {
      SCOPED_TRACE(cut.name() + " length " + std::to_string(r.line_length));
      std::string line(r.line_length, 'x');
      for (size_t i = 0; i < line.size(); i++) line[i] = static_cast<char>('a' + i % 26);
      iobuf* a = memory_input(line + "\nnext\n");
      script_filter f;
      f.pass_through = true;
      f.cut = cut;
      ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
      unsigned char* buf = nullptr;
      unsigned size = 0, max = r.max_length;
      unsigned n = iobuf_read_line(a, &buf, &size, &max);
      EXPECT_EQ(n, r.expected);
      EXPECT_EQ(max, r.max_after);
      EXPECT_EQ(size, r.size_after);
      std::string want = line.substr(0, n - 1) + "\n";
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), want);
      max = 100;
      // Getting "next" straight away shows that the rest of a cut line was read and dropped up to
      // its newline.
      EXPECT_EQ(iobuf_read_line(a, &buf, &size, &max), 5u);
      EXPECT_STREQ(reinterpret_cast<char*>(buf), "next\n");
      EXPECT_EQ(iobuf_read_line(a, &buf, &size, &max), 0u);
      EXPECT_EQ(buf[0], 0);
      xfree(buf);
      EXPECT_EQ(iobuf_close(a), 0);
    }
  }
}

// A limit on the stream counts as the end of the data, not as a cut: the four bytes come back with
// no newline added.
TEST_F(IobufTest, ReadLineHonoursALimit) {
  iobuf* a = memory_input("abcdef\nghi\n");
  iobuf_set_limit(a, 4);
  unsigned char* buf = nullptr;
  unsigned size = 0, max = 100;
  EXPECT_EQ(iobuf_read_line(a, &buf, &size, &max), 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "abcd");
  xfree(buf);
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(IobufTest, TempRecordGrowsAndReadsBack) {
  iobuf* t = iobuf_temp();
  EXPECT_EQ(t->use, IOBUF_USE_TEMP);
  std::string data = random_bytes(20000, 5);
  EXPECT_EQ(iobuf_write(t, data.data(), static_cast<unsigned>(data.size())), 0);
  // 20000 bytes are more than 16384, so doubling stops at 32768.
  EXPECT_EQ(t->d.size, 32768u);
  EXPECT_EQ(iobuf_writebyte(t, 'X'), 0);
  EXPECT_EQ(iobuf_writestr(t, "yz"), 0);
  data += "Xyz";
  EXPECT_EQ(content(t), data);
  char copy[10];
  EXPECT_EQ(iobuf_temp_to_buffer(t, copy, sizeof copy), 10u);
  EXPECT_EQ(std::string(copy, 10), data.substr(0, 10));
  EXPECT_EQ(read_by_get(t), data);  // reads back, then end of data
  EXPECT_EQ(iobuf_close(t), 0);

  // The end of data seen on an empty temp record is not final: it can still be written to.
  iobuf* e = iobuf_temp_with_content("", 0);
  EXPECT_EQ(iobuf_get(e), -1);
  EXPECT_EQ(iobuf_writestr(e, "grows"), 0);
  EXPECT_EQ(content(e), "grows");
  EXPECT_EQ(iobuf_close(e), 0);
}

// Filling a temp record costs time linear in its size: the buffer doubles,
// so 64 MiB written in odd-sized pieces takes a few dozen copies, not
// thousands.
TEST_F(IobufTest, TempRecordFillsSixtyFourMebibytes) {
  constexpr size_t total = size_t{64} << 20;
  std::string piece = random_bytes(4093, 9);
  iobuf* t = iobuf_temp();
  size_t written = 0;
  unsigned grown = 0, last_size = t->d.size;
  while (written < total) {
    // 16396 whole pieces make 67108828 bytes, so the last write is shortened to 36.
    unsigned n = static_cast<unsigned>(std::min(piece.size(), total - written));
    ASSERT_EQ(iobuf_write(t, piece.data(), n), 0);
    written += n;
    if (t->d.size != last_size) grown++, last_size = t->d.size;
  }
  ASSERT_EQ(t->d.len, total);
  // Fourteen doublings multiply a size by 16384, which takes 4096 bytes to 64 MiB.
  EXPECT_LE(grown, 14u);
  EXPECT_LT(t->d.size, 2 * total + 8192);
  // Each probe finds its offset in the repeated piece and compares up to that piece's end. The
  // second, at 33554415, falls on offset 1, so 4092 bytes are compared.
  for (size_t at : {size_t{0}, total / 2 - 17, total - piece.size()})
    EXPECT_EQ(std::memcmp(t->d.data + at, piece.data() + at % piece.size(),
                          std::min(piece.size() - at % piece.size(), total - at)),
              0)
        << at;
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST_F(IobufTest, TempContentPassesThroughPushedFilter) {
  iobuf* t = iobuf_temp();
  ASSERT_EQ(iobuf_writestr(t, "held "), 0);
  script_filter f;
  f.pass_through = true;
  // The space in "held " is 0x20 itself and becomes a NUL, so the expected string needs its length
  // given: 4 letters, the NUL and 5 letters make 10.
  f.xor_mask = 0x20;  // flips the case of letters
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
  // The head is now an output record, and the temp record below it collects the filter's output.
  // Text written before the push must pass through the filter too, ahead of the later text.
  EXPECT_EQ(t->use, IOBUF_USE_OUTPUT);
  EXPECT_EQ(t->chain->use, IOBUF_USE_TEMP);
  ASSERT_EQ(iobuf_writestr(t, "later"), 0);

  iobuf* dest = iobuf_temp();
  // This pops t's filters first, which flushes what they hold. t keeps its content after the copy,
  // so both records have to be closed.
  EXPECT_EQ(iobuf_write_temp(dest, t), 0);
  EXPECT_EQ(t->use, IOBUF_USE_TEMP);
  EXPECT_EQ(t->chain, nullptr);
  EXPECT_EQ(content(t), std::string("HELD\0LATER", 10));
  EXPECT_EQ(content(dest), content(t));
  EXPECT_EQ(f.count(IOBUFCTRL_FREE), 1);
  EXPECT_EQ(iobuf_close(t), 0);
  EXPECT_EQ(iobuf_close(dest), 0);
}

TEST_F(IobufTest, OutputWritesThroughTheChainInOrder) {
  std::string data = random_bytes(50000, 11);
  for (const chunker& cut : test::all_chunkings()) {
    SCOPED_TRACE(cut.name());
    iobuf* t = iobuf_temp();
    script_filter f1, f2;
    f1.pass_through = f2.pass_through = true;
    f1.xor_mask = f2.xor_mask = 0x77;
    ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f1), 0);
    ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f2), 0);
    chunker pieces = cut;
    for (size_t at = 0; at < data.size();) {
      size_t n = pieces.next(data.size() - at);
      if (n == 1)
        ASSERT_EQ(iobuf_writebyte(t, static_cast<unsigned char>(data[at])), 0);
      else
        ASSERT_EQ(iobuf_write(t, data.data() + at, static_cast<unsigned>(n)), 0);
      at += n;
    }
    // Until the filters are popped, the end of the data may still wait in their buffers and the
    // lowest record is incomplete.
    ASSERT_EQ(iobuf_pop_all_filters(t), 0);
    EXPECT_EQ(content(t), data);
    EXPECT_EQ(iobuf_close(t), 0);
  }
}

TEST_F(IobufTest, PushOnOutputFlushesFirst) {
  iobuf* t = iobuf_temp();
  script_filter below, above, refused;
  below.pass_through = above.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &below), 0);
  ASSERT_EQ(iobuf_writestr(t, "first"), 0);
  EXPECT_EQ(below.flushed, "");
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &above), 0);
  EXPECT_EQ(below.flushed, "first");

  // A failing flush refuses the push.
  above.fail_flush_at = above.flushes + 1;
  ASSERT_EQ(iobuf_writestr(t, "x"), 0);
  // The flush comes before the first control call to the new filter, so a refused push leaves that
  // filter untouched and the chain as it was.
  EXPECT_EQ(iobuf_push_filter(t, script_filter_fn, &refused), ERR_FILE_WRITE);
  EXPECT_TRUE(refused.controls.empty());
  EXPECT_EQ(t->filter_ctx, &above);
  EXPECT_EQ(t->depth, 2);
  EXPECT_EQ(iobuf_close(t), 0);
}

TEST_F(IobufTest, FlushFailures) {
  struct row {
    int fail_flush_at;
    size_t take_at_most;
    int expected_rc;
    // The flag is set when the filter itself reports a failure. When it takes 3 of the 5 bytes
    // without reporting one, iobuf_flush makes the error and logs it, but the flag stays 0.
    int expected_error;
    const char* log;
  };
  const row rows[] = {
      {1, SIZE_MAX, ERR_FILE_WRITE, 1, ""},
      {1, SIZE_MAX, ERR_GENERAL, 1, ""},
      {0, 3, ERR_FILE_WRITE, 0, "?: iobuf_flush did not write all!\n"},
  };
  for (const row& r : rows) {
    iobuf* t = iobuf_temp();
    script_filter f;
    f.fail_flush_at = r.fail_flush_at;
    f.flush_rc = r.expected_rc;
    f.take_at_most = r.take_at_most;
    ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
    ASSERT_EQ(iobuf_writestr(t, "hello"), 0);
    fd_capture err(2);
    EXPECT_EQ(iobuf_flush(t), r.expected_rc);
    EXPECT_EQ(err.release(), r.log);
    EXPECT_EQ(t->error, r.expected_error);
    // The buffer is emptied even after a failure; the unwritten bytes are not kept for another
    // try.
    EXPECT_EQ(t->d.len, 0u);
    f.fail_flush_at = 0;
    f.take_at_most = SIZE_MAX;
    EXPECT_EQ(iobuf_close(t), 0);
  }

  // A flush failing in the middle of a long write fails the write.
  iobuf* t = iobuf_temp();
  script_filter f;
  // Three buffers' worth needs flushes on the way: the first takes one full buffer, the second
  // fails, and the write stops there.
  f.fail_flush_at = 2;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
  std::string data(3 * IOBUF_BUFFER_SIZE, 'z');
  EXPECT_EQ(iobuf_write(t, data.data(), static_cast<unsigned>(data.size())), -1);
  EXPECT_EQ(f.flushed.size(), IOBUF_BUFFER_SIZE);
  // The failed flush left the buffer empty, so one buffer's worth fits without a flush and leaves
  // it exactly full.
  ASSERT_EQ(iobuf_write(t, data.data(), IOBUF_BUFFER_SIZE), 0);
  f.fail_flush_at = f.flushes + 1;
  EXPECT_EQ(iobuf_writebyte(t, 'z'), -1);  // full: the flush comes first
  EXPECT_EQ(iobuf_writestr(t, "zz"), 0);
  EXPECT_EQ(iobuf_close(t), 0);
}

// A push that returns an error has still put the filter in the chain, so f has to outlive the
// record.
TEST_F(IobufTest, InitFailureIsLoggedAndTheFilterStays) {
  iobuf* a = memory_input("x");
  script_filter f;
  f.init_rc = ERR_GENERAL;
  fd_capture err(2);
  EXPECT_EQ(iobuf_push_filter(a, script_filter_fn, &f), ERR_GENERAL);
  EXPECT_EQ(err.release(), "?: IOBUFCTRL_INIT failed: general error\n");
  EXPECT_EQ(a->filter_ctx, &f);
  EXPECT_EQ(iobuf_close(a), 0);
}

// Bytes that come along with an error are still delivered. After them the reader keeps getting -1:
// the filter is not called a third time, and reading does not fall through to the record below.
TEST_F(IobufTest, InputFilterErrorEndsTheDataAfterItsBytes) {
  iobuf* a = memory_input("below");
  script_filter f;
  f.steps = {{"ok", 0}, {"last", ERR_FILE_READ}, {"never", 0}};
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
  EXPECT_EQ(read_by_get(a), "oklast");
  EXPECT_EQ(a->error, 1);
  EXPECT_EQ(iobuf_get(a), -1);
  EXPECT_EQ(f.count(IOBUFCTRL_UNDERFLOW), 2);
  EXPECT_EQ(f.count(IOBUFCTRL_FREE), 0);  // an error is not the end
  EXPECT_EQ(iobuf_close(a), 0);
  EXPECT_EQ(f.count(IOBUFCTRL_FREE), 1);
}

// On output a pop flushes, then releases the filter. With the order turned round, the pending text
// would have no working filter to pass through.
TEST_F(IobufTest, PopRestoresTheLowerRecord) {
  iobuf* t = iobuf_temp();
  iobuf* handle = t;
  script_filter f;
  f.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
  ASSERT_EQ(iobuf_writestr(t, "pending"), 0);
  EXPECT_EQ(pop_filter(t, script_filter_fn), 0);
  EXPECT_EQ(t, handle);
  EXPECT_EQ(t->depth, 0);
  EXPECT_EQ(content(t), "pending");  // flushed before the release
  EXPECT_EQ(f.controls, (std::vector<int>{IOBUFCTRL_DESCRIBE, IOBUFCTRL_INIT, IOBUFCTRL_FLUSH,
                                          IOBUFCTRL_FREE}));
  EXPECT_EQ(iobuf_close(t), 0);
}

// Close works down from the head and goes on after a failed flush, so a later failure is logged
// too, but the first one is returned. When the head's own release fails, the lower filter gets no
// FREE.
TEST_F(IobufTest, CloseReturnsTheFirstFailureOfTheChain) {
  // A failed final write must not look like success: flush and release
  // failures of any record are reported, the log lines stay.
  struct row {
    int head_flush_rc;  // 0: the head's flush works
    int head_free_rc;
    int lower_free_rc;
    int expected;
    bool lower_freed;
    const char* log;
  };
  const row rows[] = {
      {0, 0, 0, 0, true, ""},
      {ERR_FILE_WRITE, 0, 0, ERR_FILE_WRITE, true, "?: iobuf_flush failed on close: file write error\n"},
      {0, ERR_GENERAL, 0, ERR_GENERAL, false,
       "?: IOBUFCTRL_FREE failed on close: general error\n"},
      {0, 0, ERR_FILE_WRITE, ERR_FILE_WRITE, true,
       "?: IOBUFCTRL_FREE failed on close: file write error\n"},
      {ERR_FILE_WRITE, 0, ERR_GENERAL, ERR_FILE_WRITE, true,
       "?: iobuf_flush failed on close: file write error\n"
       "?: IOBUFCTRL_FREE failed on close: general error\n"},
  };
  for (const row& r : rows) {
    iobuf* t = iobuf_temp();
    script_filter lower, head;
    lower.pass_through = head.pass_through = true;
    lower.free_rc = r.lower_free_rc;
    head.free_rc = r.head_free_rc;
    if (r.head_flush_rc) {
      head.fail_flush_at = 1;
      head.flush_rc = r.head_flush_rc;
    }
    ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &lower), 0);
    ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &head), 0);
    ASSERT_EQ(iobuf_writestr(t, "data"), 0);
    fd_capture err(2);
    EXPECT_EQ(iobuf_close(t), r.expected);
    EXPECT_EQ(err.release(), r.log);
    EXPECT_EQ(head.count(IOBUFCTRL_FREE), 1);
    EXPECT_EQ(lower.count(IOBUFCTRL_FREE), r.lower_freed ? 1 : 0);
  }
  EXPECT_EQ(iobuf_close(nullptr), 0);
}

// When the release fails the data has already been flushed down, so the filter can go: the record
// keeps its content, and the error is passed on to the caller.
TEST_F(IobufTest, FailedReleaseAtPopStillRemovesTheFilter) {
  iobuf* t = iobuf_temp();
  script_filter f;
  f.pass_through = true;
  f.free_rc = ERR_FILE_WRITE;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
  ASSERT_EQ(iobuf_writestr(t, "abc"), 0);
  fd_capture err(2);
  EXPECT_EQ(pop_filter(t, script_filter_fn), ERR_FILE_WRITE);
  EXPECT_EQ(err.release(), "?: IOBUFCTRL_FREE failed: file write error\n");
  EXPECT_EQ(t->chain, nullptr);
  EXPECT_EQ(content(t), "abc");
  EXPECT_EQ(iobuf_close(t), 0);
  EXPECT_EQ(f.count(IOBUFCTRL_FREE), 1);  // never told twice
}

// A failed flush, unlike a failed release, leaves the filter in place without a FREE, so the pop
// can be tried again. The flush is made even though nothing was written.
TEST_F(IobufTest, FailedFlushAtPopKeepsTheFilter) {
  iobuf* t = iobuf_temp();
  script_filter f;
  f.pass_through = true;
  f.fail_flush_at = 1;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &f), 0);
  fd_capture err(2);
  EXPECT_EQ(pop_filter(t, script_filter_fn), ERR_FILE_WRITE);
  EXPECT_EQ(err.release(), "?: iobuf_flush failed in pop_filter: file write error\n");
  EXPECT_EQ(t->filter_ctx, &f);
  EXPECT_EQ(f.count(IOBUFCTRL_FREE), 0);
  // Popping everything stops at the failure instead of trying forever.
  f.fail_flush_at = f.flushes + 1;
  EXPECT_EQ(iobuf_pop_all_filters(t), ERR_FILE_WRITE);
  EXPECT_EQ(t->filter_ctx, &f);
  EXPECT_EQ(iobuf_pop_all_filters(t), 0);
  EXPECT_EQ(iobuf_close(t), 0);
}

// The hook is a plain function with no context argument, so its findings go to a variable outside
// the test, which has to clear it first.
std::vector<std::pair<unsigned, bool>> freed;
void watch(const unsigned char* data, unsigned size) {
  bool zero = true;
  for (unsigned i = 0; i < size; i++) zero = zero && !data[i];
  freed.emplace_back(size, zero);
}

TEST_F(IobufTest, FreedBuffersAreWiped) {
  iobuf_test_watch_freed(watch);
  freed.clear();
  // Pop on output, the automatic pop on input, temp growth and close.
  iobuf* t = iobuf_temp();
  script_filter out;
  out.pass_through = true;
  ASSERT_EQ(iobuf_push_filter(t, script_filter_fn, &out), 0);
  std::string secret(10000, 'S');
  ASSERT_EQ(iobuf_write(t, secret.data(), static_cast<unsigned>(secret.size())), 0);
  ASSERT_EQ(pop_filter(t, script_filter_fn), 0);
  EXPECT_EQ(iobuf_close(t), 0);

  iobuf* a = memory_input("below");
  script_filter in;
  in.steps = {{"secret", 0}};
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &in), 0);
  EXPECT_EQ(read_by_get(a), "secret");
  EXPECT_EQ(iobuf_get(a), 'b');
  EXPECT_EQ(iobuf_close(a), 0);

  iobuf_test_watch_freed(nullptr);
  // The loop below would pass on an empty list; this makes sure that buffers were in fact
  // reported.
  ASSERT_GE(freed.size(), 5u);
  for (auto [size, zero] : freed) EXPECT_TRUE(zero) << "a buffer of " << size << " bytes";
}

TEST_F(IobufTest, ChainDumpAndPushDebugLines) {
  iobuf_debug_mode = 1;
  iobuf* a = memory_input("x");
  script_filter f;
  f.steps = {{"", -1}};
  fd_capture err(2);
  ASSERT_EQ(iobuf_push_filter(a, script_filter_fn, &f), 0);
  std::string push = err.text();
  // The dump runs from the head down. The second number is the depth, 1 for the filter and 0 for
  // the memory record, whose single byte is still unread. The first must start at 1 for this test.
  EXPECT_EQ(push,
            "?: DBG: iobuf-1.1: push `script_filter'\n"
            "?: DBG: iobuf chain: 1.1 `script_filter' filter_eof=0 start=0 len=0\n"
            "?: DBG: iobuf chain: 1.0 `[none]' filter_eof=0 start=0 len=1\n");
  EXPECT_EQ(iobuf_get(a), -1);
  EXPECT_NE(err.text().find("iobuf-1.1: pop in underflow (!len)\n"), std::string::npos);
  iobuf_debug_mode = 0;
  EXPECT_EQ(iobuf_get(a), 'x');
  EXPECT_EQ(iobuf_close(a), 0);
}

using IobufDeathTest = IobufTest;

// Answers 0 to every control and does nothing. It serves as a second function address, since
// pop_filter finds a filter by its function.
int null_filter(void*, int, iobuf*, unsigned char*, size_t*) { return 0; }

// GoogleTest runs suites whose names end in DeathTest before the others. Each row dies in a child
// process, so its open records and its changes to f do not reach the next row.
TEST_F(IobufDeathTest, MisuseIsAnInternalError) {
  // Static, because a lambda must capture nothing to convert to a plain function pointer.
  static script_filter f;
  struct row {
    void (*run)();
    const char* message;
  };
  const row rows[] = {
      {[] {
         iobuf* t = iobuf_temp();
         (void)iobuf_push_filter(t, script_filter_fn, &f);
         (void)pop_filter(t, null_filter);
       },
       "pop_filter\\(\\): filter function not found"},
      {[] {
         iobuf* t = iobuf_temp();
         (void)iobuf_push_filter(t, script_filter_fn, &f);
         (void)iobuf_push_filter(t, null_filter, nullptr);
         (void)pop_filter(t, script_filter_fn);
       },
       "trying to remove an intermediate filter"},
      {[] {
         // iobuf_open has put file_filter at the end of the chain, with no record below it to take
         // its place.
         iobuf* a = iobuf_open("/dev/null");
         (void)iobuf_push_filter(a, null_filter, nullptr);
         (void)pop_filter(a, file_filter);
       },
       "trying to remove a head filter"},
      {[] { (void)pop_filter(iobuf_open("/dev/null"), file_filter); },
       "can't remove the last filter from the chain"},
      {[] {
         iobuf* a = iobuf_temp_with_content("x", 1);
         a->use = IOBUF_USE_INPUT;
         (void)iobuf_flush(a);
       },
       "flush on non-output iobuf"},
      {[] {
         iobuf* a = iobuf_temp();
         // Output use is forced without a push, so the check of the use passes and the missing
         // filter is what stops the flush.
         a->use = IOBUF_USE_OUTPUT;
         (void)iobuf_flush(a);
       },
       "iobuf_flush: no filter"},
      {[] {
         iobuf* a = iobuf_temp_with_content("x", 1);
         a->use = IOBUF_USE_INPUT;
         underflow(a);
       },
       "this is a bug"},
  };
  for (const row& r : rows) EXPECT_DEATH(r.run(), r.message);
}

}  // namespace
}  // namespace ovk
