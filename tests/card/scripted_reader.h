// A reader slot back end whose card answers from a script, for the tests,
// the fuzzing harness and the benchmark of the APDU and ISO 7816 layers.
//
// Each command the layer sends takes the next step of the script: the step
// may name the command bytes it expects (a mismatch is recorded) and gives
// the answer bytes, or a host status code in place of an answer. With the
// script used up the responder (when set) answers, else the exchange is a
// card I/O error. Every command is kept in the trace.
//
// An answer longer than the room the layer offers is reported with its
// full length, as a broken driver would, so that the layer's own check is
// what stops it.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/secmem.h"

namespace ovk::test {

using bytes = std::vector<uint8_t>;

// "00 A4 04 00" (blanks optional) as bytes.
inline bytes hex(const std::string& text) {
  bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

class scripted_reader {
 public:
  struct step {
    bytes expect;  // empty: any command
    bytes answer;
    int rc = 0;    // a host status code in place of the answer
  };
  using responder_fn = std::function<bytes(const uint8_t* apdu, size_t n)>;

  explicit scripted_reader(bool t0 = false, bytes atr = hex("3B 00")) : t0_(t0), atr_(atr) {}
  ~scripted_reader() { close(); }
  scripted_reader(const scripted_reader&) = delete;
  scripted_reader& operator=(const scripted_reader&) = delete;

  // Opens a slot over this reader; the slot number or -1.
  int open() {
    slot_ = apdu_open_reader_with(&ops, this, 0, nullptr);
    return slot_;
  }
  void close() {
    if (slot_ >= 0) (void)apdu_close_reader(slot_);  // the slot is free afterwards anyway
    slot_ = -1;
  }
  int slot() const { return slot_; }

  scripted_reader& expect(const std::string& command, const std::string& answer) {
    steps_.push_back({hex(command), hex(answer), 0});
    return *this;
  }
  scripted_reader& answer(const bytes& answer) {
    steps_.push_back({{}, answer, 0});
    return *this;
  }
  scripted_reader& fail(int rc) {
    steps_.push_back({{}, {}, rc});
    return *this;
  }
  void set_responder(responder_fn fn) { responder_ = std::move(fn); }

  const std::vector<bytes>& trace() const { return trace_; }
  std::string trace_text() const {
    std::string s;
    for (const bytes& b : trace_) s += to_hex(b) + "\n";
    return s;
  }
  // Commands that differed from what their step expected.
  const std::vector<std::string>& mismatches() const { return mismatches_; }
  size_t steps_left() const { return steps_.size(); }
  size_t resets() const { return resets_; }
  // The room the layer offered for the last answer.
  size_t last_room() const { return last_room_; }
  // Per command: whether it, and the buffer for its answer, lay in the
  // secure pool.
  const std::vector<bool>& secure_commands() const { return secure_command_; }
  const std::vector<bool>& secure_answers() const { return secure_answer_; }

 private:
  static scripted_reader* self(int slot) {
    return static_cast<scripted_reader*>(reader_slot_at(slot)->backend_data);
  }
  static void load_atr(int slot) {
    reader_slot* s = reader_slot_at(slot);
    scripted_reader* r = self(slot);
    s->t0_protocol = r->t0_;
    s->atr_len = r->atr_.size() < MAX_ATR_LEN ? r->atr_.size() : MAX_ATR_LEN;
    std::memcpy(s->atr, r->atr_.data(), s->atr_len);
  }
  static int do_open(int slot, const char*) {
    load_atr(slot);
    return 0;
  }
  static int do_close(int) { return 0; }
  static int do_reset(int slot) {
    self(slot)->resets_++;
    load_atr(slot);
    return 0;
  }
  static int do_status(int, unsigned* status) {
    *status = APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE;
    return 0;
  }
  static int do_send(int slot, const unsigned char* apdu, size_t n, unsigned char* buffer,
                     size_t* buflen, pinpad_info*) {
    if (opt.debug & DBG_CARD_IO_VALUE) apdu_log_command("  SCRIPT_data:", apdu, n);
    scripted_reader* r = self(slot);
    r->trace_.emplace_back(apdu, apdu + n);
    r->last_room_ = *buflen;
    r->secure_command_.push_back(secmem_contains(apdu));
    r->secure_answer_.push_back(secmem_contains(buffer));
    bytes answer;
    if (!r->steps_.empty()) {
      step st = r->steps_.front();
      r->steps_.pop_front();
      if (!st.expect.empty() && st.expect != r->trace_.back())
        r->mismatches_.push_back("sent " + to_hex(r->trace_.back()) + ", expected " +
                                 to_hex(st.expect));
      if (st.rc) return st.rc;
      answer = st.answer;
    } else if (r->responder_) {
      answer = r->responder_(apdu, n);
    } else {
      return APDU_HOST_CARD_IO_ERROR;
    }
    if (!answer.empty())
      std::memcpy(buffer, answer.data(), answer.size() < *buflen ? answer.size() : *buflen);
    *buflen = answer.size();
    return 0;
  }

  static constexpr reader_ops ops = {do_open,   nullptr,    nullptr, do_close,
                                     do_reset,  do_status,  do_send, nullptr};

  bool t0_;
  bytes atr_;
  int slot_ = -1;
  std::deque<step> steps_;
  responder_fn responder_;
  std::vector<bytes> trace_;
  std::vector<std::string> mismatches_;
  size_t resets_ = 0;
  size_t last_room_ = 0;
  std::vector<bool> secure_command_;
  std::vector<bool> secure_answer_;
};

}  // namespace ovk::test
