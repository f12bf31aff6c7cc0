// Card answers from the fuzzer through a scripted reader into the OpenPGP
// card application: the selection, then (when it succeeds) the operations
// that read what the card answers. The first byte picks the card-I/O debug
// log (bit 0) and the operations after the selection (the other bits); the
// rest is a row of answers, each a length byte (255: two more bytes add up
// to 1023) and that many bytes, used one per command.
#include <cstdint>
#include <cstring>
#include <string>

#include "card/app-openpgp.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/memory.h"
#include "tests/card/scripted_reader.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

int pin_cb(void*, const char* info, char** pin) {
  const char* value = info[1] == 'A' ? "12345678" : "123456";
  *pin = static_cast<char*>(xmalloc_secure(std::strlen(value) + 1));
  std::memcpy(*pin, value, std::strlen(value) + 1);
  return 0;
}

int drop_line(void*, const char*) { return 0; }

// A result comes only with success, and its length only with a result.
void check_result(int rc, unsigned char* r, size_t n) {
  if ((r && rc) || (!r && n)) std::abort();
  xfree(r);
}

void run_operations(card_app* app, unsigned ops) {
  card_status_handler handler{drop_line, nullptr};
  static const unsigned char digest[20] = {1, 2, 3};
  static const unsigned char cryptogram[127] = {9};
  static const char key[] =
      "(11:private-key(3:rsa(1:n2:\x80\x01)(1:e1:\x03)(1:p1:\x81)(1:q1:\x83))"
      "(10:created-at1:5))";
  unsigned char* r = nullptr;
  size_t n = 0;
  if (ops & 1) (void)openpgp_learn_status(app, &handler);
  if (ops & 2) (void)openpgp_getattr(app, &handler, "KEY-ATTR");
  if (ops & 4) {
    int rc = openpgp_sign(app, "OPENPGP.1", 2, pin_cb, nullptr, digest, 20, &r, &n);
    check_result(rc, r, n);
  }
  if (ops & 8) {
    r = nullptr, n = 0;
    int rc = openpgp_decipher(app, "OPENPGP.2", pin_cb, nullptr, cryptogram, sizeof cryptogram,
                              &r, &n);
    check_result(rc, r, n);
  }
  if (ops & 16) (void)openpgp_genkey(app, &handler, "1", 1, 5, pin_cb, nullptr);
  if (ops & 32)
    (void)openpgp_writekey(app, &handler, "OPENPGP.2", 1, pin_cb, nullptr,
                           reinterpret_cast<const unsigned char*>(key), sizeof key - 1);
  if (ops & 64) (void)openpgp_change_pin(app, &handler, "2", 0, pin_cb, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  reader_test_reset();
  fuzz::input in{data, size};
  uint8_t flags = in.byte();
  opt.debug = (flags & 1) ? DBG_CARD_IO_VALUE : 0;
  {
    test::scripted_reader reader;
    if (reader.open() < 0) std::abort();
    while (!in.empty()) {
      size_t len = in.byte();
      if (len == 255) len += in.u16() % 769;
      std::string a = in.take(len);
      reader.answer(test::bytes(a.begin(), a.end()));
    }
    auto* app = xcalloc_array<card_app>(1);
    app->slot = reader.slot();
    if (openpgp_app_select(app) == 0) run_operations(app, flags >> 1);
    openpgp_deinit(app);
    xfree(app->serialno);
    xfree(app);
  }
  reader_test_reset();
  fuzz::secure_pool_released();
  return 0;
}
