/*
 * Implements a scriptable filter and the helpers around it. script_filter_fn records each control
 * code and then dispatches: underflow serves the scripted steps or passes on bytes from the chain,
 * flush collects and may forward them, and the other codes return fixed results. Progress lives in
 * the script_filter object itself, so one object describes one run through its script.
 */
#include "tests/support/script_filter.h"

#include <algorithm>
#include <cstring>

#include "runtime/logger.h"

namespace ovk::test {

size_t chunker::next(size_t max) {
  switch (kind_) {
    case whole: return max;
    case bytewise: return 1;
    case random: break;
  }
  // Mostly small pieces, now and then a large one, so that both the
  // per-byte and the bulk paths are crossed at odd offsets.
  std::uniform_int_distribution<size_t> coin(0, 3);
  // The coin has four equal outcomes: 1, 2 and 3 cap the piece at 17 bytes, and 0 allows up to
  // max. With max 8192 about a quarter of the draws may thus be large; with max 5 the cap is 5
  // either way.
  size_t cap = coin(rng_) ? std::min<size_t>(max, 17) : max;
  return std::uniform_int_distribution<size_t>(1, cap)(rng_);
}

std::string chunker::name() const {
  switch (kind_) {
    case whole: return "whole";
    case bytewise: return "bytewise";
    case random: break;
  }
  return "random" + std::to_string(seed_);
}

std::vector<chunker> all_chunkings() {
  return {chunker(chunker::whole), chunker(chunker::bytewise), chunker(chunker::random, 1),
          chunker(chunker::random, 2), chunker(chunker::random, 3)};
}

int script_filter::count(int control) const {
  return static_cast<int>(std::count(controls.begin(), controls.end(), control));
}

namespace {

void apply_mask(unsigned char* p, size_t n, unsigned char mask) {
  if (mask)
    for (size_t i = 0; i < n; i++) p[i] ^= mask;
}

int underflow_step(script_filter* f, iobuf* chain, unsigned char* buffer, size_t* length) {
  if (f->step_index < f->steps.size()) {
    const script_filter::step& s = f->steps[f->step_index];
    size_t n = std::min(*length, s.bytes.size() - f->step_offset);
    // The chunker needs a limit above zero, so a step without bytes skips it and goes straight to
    // returning its rc.
    if (n) n = f->cut.next(n);
    std::memcpy(buffer, s.bytes.data() + f->step_offset, n);
    apply_mask(buffer, n, f->xor_mask);
    f->step_offset += n;
    *length = n;
    // The step's rc is held back until its last byte is out. With 10 bytes cut as 4, 4 and 2, the
    // first two calls return 0 and the third returns rc and moves on.
    if (f->step_offset < s.bytes.size()) return 0;
    f->step_index++;
    f->step_offset = 0;
    return s.rc;
  }
  if (f->pass_through && f->steps.empty()) {
    int n = iobuf_read(chain, buffer, static_cast<unsigned>(f->cut.next(*length)));
    if (n < 0) {
      *length = 0;
      return -1;
    }
    apply_mask(buffer, static_cast<size_t>(n), f->xor_mask);
    *length = static_cast<size_t>(n);
    return 0;
  }
  *length = 0;
  return -1;
}

int flush_step(script_filter* f, iobuf* chain, unsigned char* buffer, size_t* length) {
  // Flushes are numbered from 1, so the default of 0 does not match the first one. A failing flush
  // returns before the buffer, the collected text or the length is touched.
  if (++f->flushes == f->fail_flush_at) return f->flush_rc;
  size_t n = std::min(*length, f->take_at_most);
  apply_mask(buffer, n, f->xor_mask);
  f->flushed.append(reinterpret_cast<const char*>(buffer), n);
  *length = n;
  if (f->pass_through && n && iobuf_write(chain, buffer, static_cast<unsigned>(n)))
    return ERR_FILE_WRITE;
  return 0;
}

}  // namespace

int script_filter_fn(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length) {
  auto* f = static_cast<script_filter*>(ctx);
  f->controls.push_back(control);
  switch (control) {
    case IOBUFCTRL_INIT: return f->init_rc;
    case IOBUFCTRL_FREE: return f->free_rc;
    case IOBUFCTRL_DESCRIBE: iobuf_describe_as(buffer, f->description); return 0;
    case IOBUFCTRL_UNDERFLOW: return underflow_step(f, chain, buffer, length);
    case IOBUFCTRL_FLUSH: return flush_step(f, chain, buffer, length);
    default: return 0;
  }
}

iobuf* memory_input(std::string_view bytes) {
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, bytes.data(), static_cast<unsigned>(bytes.size()));
  a->use = IOBUF_USE_INPUT;
  return a;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // The standard fixes the mt19937 sequence, so a seed gives the same bytes wherever the tests
  // run.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void iobuf_fixture::SetUp() {
  iobuf_test_reset();
  log_test_reset();
}

void iobuf_fixture::TearDown() {
  iobuf_test_reset();
  log_test_reset();
}

}  // namespace ovk::test
