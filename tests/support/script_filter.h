// A filter whose behaviour a test writes down, for driving I/O buffer chains
// (runtime/iobuf.h) in any suite: it can produce scripted input, pass bytes
// through from the record below cut into chosen pieces, collect and forward
// output, fail at a chosen call, and it records every control code it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/iobuf.h"

namespace ovk::test {

// How a stream is cut into pieces: whole (as much as asked), one byte at a
// time, or random sizes from a seeded generator.
class chunker {
 public:
  enum kind_t { whole, bytewise, random };
  explicit chunker(kind_t kind = whole, uint32_t seed = 1) : kind_(kind), seed_(seed), rng_(seed) {}
  // The size of the next piece when up to `max` (> 0) bytes may be taken.
  size_t next(size_t max);
  std::string name() const;

 private:
  kind_t kind_;
  uint32_t seed_;
  std::mt19937 rng_;
};

// Whole, bytewise and three random cuttings: every test that streams data
// runs over all of them.
std::vector<chunker> all_chunkings();

struct script_filter {
  struct step {
    std::string bytes;  // delivered by one or more underflows
    int rc;             // returned with the step's last bytes
  };
  // Input: the steps in order; after the last one -1 with no bytes. With
  // `pass_through` and no steps, bytes come from the record below instead,
  // in pieces chosen by `cut`, until it ends (-1).
  std::vector<step> steps;
  bool pass_through = false;
  chunker cut;
  // Every byte passing through (either way) is XORed with this.
  unsigned char xor_mask = 0;

  // Output: flushed bytes are appended to `flushed` and, with
  // `pass_through`, written to the record below. The flush numbered
  // `fail_flush_at` (1 = first) returns `flush_rc` instead; each flush
  // takes at most `take_at_most` bytes.
  std::string flushed;
  int fail_flush_at = 0;
  int flush_rc = ERR_FILE_WRITE;
  size_t take_at_most = SIZE_MAX;

  int init_rc = 0;
  int free_rc = 0;
  const char* description = "script_filter";

  // Every control code received, in order.
  std::vector<int> controls;
  int count(int control) const;

  // Progress through `steps`.
  size_t step_index = 0;
  size_t step_offset = 0;
  int flushes = 0;
};

// The filter function; its context is a script_filter owned by the test.
int script_filter_fn(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// An input record over a copy of `bytes`, without a filter: it delivers
// them and then end of data, and filters pushed onto it read them (a temp
// record would turn into output at the first push). Its buffer, and so the
// buffers of records pushed onto it, hold 8192 bytes, or the next multiple
// of 8192 that takes all of `bytes`.
iobuf* memory_input(std::string_view bytes);

// n bytes from a generator seeded with `seed`.
std::string random_bytes(size_t n, uint32_t seed);

// A fixture that starts and ends every test with the buffer module and the
// logger as at process start.
class iobuf_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace ovk::test
