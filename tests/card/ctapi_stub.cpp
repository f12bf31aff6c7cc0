// A CT-API library for the reader tests; variant 1 lacks CT_close. The
// terminal answers the status request and the card request (with the ATR
// and the status byte); the card answers every command with one fixed
// answer.
#include <cstring>
#include <utility>

#include "platform/ctapi.h"
#include "tests/card/reader_stubs.h"

using namespace ovk;

namespace {

test::ctapi_stub state = [] {
  test::ctapi_stub s{};
  static const unsigned char atr[] = {0x3B, 0x02, 0x14, 0x50};
  std::memcpy(s.atr, atr, sizeof atr);
  s.atr_len = sizeof atr;
  s.icc = 1;
  s.answer[0] = 0x90;
  s.answer_len = 2;
  return s;
}();

// Puts `n` bytes and the two status bytes in the response, as far as it has room.
signed char respond(const unsigned char* bytes, size_t n, unsigned char sw1, unsigned char sw2,
                    unsigned short* lenr, unsigned char* response) {
  if (n + 2 > *lenr) return -11;
  std::memcpy(response, bytes, n);
  response[n] = sw1;
  response[n + 1] = sw2;
  *lenr = static_cast<unsigned short>(n + 2);
  return 0;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT test::ctapi_stub* ctapi_stub_state() { return &state; }

EXPORT signed char CT_init(unsigned short terminal, unsigned short port) {
  state.inits++;
  state.init_terminal = terminal;
  state.init_port = port;
  return state.init_rc;
}

EXPORT signed char CT_data(unsigned short, unsigned char* dad, unsigned char* sad,
                           unsigned short lenc, unsigned char* command, unsigned short* lenr,
                           unsigned char* response) {
  state.last_room = *lenr;
  std::swap(*dad, *sad);
  if (*sad == CTAPI_ADDRESS_TERMINAL && lenc >= 2 && command[1] == 0x13) {
    static const unsigned char status_object[] = {0x80, 0x01, 0x05};
    return respond(status_object, sizeof status_object, state.status_fails ? 0x6F : 0x90, 0x00,
                   lenr, response);
  }
  if (*sad == CTAPI_ADDRESS_TERMINAL && lenc >= 2 && command[1] == 0x12) {
    state.activations++;
    return respond(state.atr, state.atr_len, state.activation_fails ? 0x62 : 0x90, state.icc,
                   lenr, response);
  }
  state.card_commands++;
  state.last_command_len = lenc < sizeof state.last_command ? lenc : 0;
  std::memcpy(state.last_command, command, state.last_command_len);
  if (state.data_rc) return state.data_rc;
  if (state.answer_len > *lenr) return -11;
  std::memcpy(response, state.answer, state.answer_len);
  *lenr = static_cast<unsigned short>(state.answer_len);
  return 0;
}

#if CTAPI_STUB_VARIANT != 1
EXPORT signed char CT_close(unsigned short) {
  state.closes++;
  return 0;
}
#endif
