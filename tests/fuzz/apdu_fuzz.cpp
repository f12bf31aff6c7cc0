// Card answers from the fuzzer through a scripted reader into the APDU and
// ISO 7816 layers. The first byte picks the reader (bit 0: T=0) and the
// card-I/O debug log (bit 1), the second the first command; the rest is a
// row of answers, each a length byte (255: two more bytes add up to 1023)
// and that many bytes. Commands run in turn until the answers are used up.
#include <cstdint>
#include <vector>

#include "card/apdu.h"
#include "card/iso7816.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/memory.h"
#include "tests/card/scripted_reader.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

constexpr int kCommands = 12;
constexpr int kMaxRounds = 24;

void run_command(int slot, int which) {
  static const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
  static const unsigned char aid[] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};
  static unsigned char big[600];
  unsigned char* r = nullptr;
  size_t n = 0;
  unsigned char challenge[300];
  int rc = 0;
  switch (which % kCommands) {
    case 0: rc = iso7816_get_data(slot, 0, 0x006E, &r, &n); break;
    case 1: rc = iso7816_get_data(slot, 1, 0x7F21, &r, &n); break;
    case 2: rc = iso7816_verify(slot, 0x81, pin, sizeof pin); break;
    case 3: rc = iso7816_decipher(slot, -254, big, 300, 0, 0, &r, &n); break;
    case 4: rc = iso7816_read_binary(slot, 0, 0, &r, &n); break;
    case 5: rc = iso7816_get_challenge(slot, sizeof challenge, challenge); break;
    case 6: {
      static const unsigned char cmd[] = {0x00, 0xCA, 0x00, 0x4F, 0x00};
      rc = iso7816_apdu_direct(slot, cmd, sizeof cmd, 1, &r, &n);
      break;
    }
    case 7: rc = iso7816_read_binary(slot, 0x10, 5, &r, &n); break;
    case 8: rc = iso7816_select_application(slot, aid, sizeof aid, 0); break;
    case 9: rc = iso7816_generate_key_pair(slot, 1, big, 2, 1024, &r, &n); break;
    case 10: rc = iso7816_put_data_odd(slot, -1, 0x3FFF, big, sizeof big); break;
    default: rc = iso7816_read_record(slot, 1, 1, 0, &r, &n); break;
  }
  // A result comes only with success, and its length only with a result.
  if ((r && rc) || (!r && n)) std::abort();
  xfree(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  reader_test_reset();
  fuzz::input in{data, size};
  uint8_t flags = in.byte();
  int which = in.byte();
  opt.debug = (flags & 2) ? DBG_CARD_IO_VALUE : 0;
  {
    test::scripted_reader reader(flags & 1);
    if (reader.open() < 0) std::abort();
    while (!in.empty()) {
      size_t len = in.byte();
      if (len == 255) len += in.u16() % 769;
      std::string a = in.take(len);
      reader.answer(test::bytes(a.begin(), a.end()));
    }
    for (int round = 0; round < kMaxRounds && reader.steps_left(); round++)
      run_command(reader.slot(), which + round);
  }
  opt.debug = 0;
  reader_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
