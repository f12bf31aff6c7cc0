// A CT-API library (CT_init, CT_data, CT_close) whose terminals hold the
// test card of the image file named by OVK_TEST_CTAPI_CARD; without it the
// terminals are empty. Changes the card makes go back to the image.
//
// Addresses: 0 the card, 1 the terminal, 2 the host. The terminal answers
// the CT-BCS commands a host needs to reach a processor card:
//   20 11 P1 P2  RESET CT (P1 00) or the card (P1 01)
//   20 12 01 P2  REQUEST ICC: power the card up; P2 01 returns the ATR
//   20 13 00 P2  GET STATUS: P2 80 the card's status object (80 01 xx:
//                xx 05 powered, 03 present, 00 no card)
//   20 15 01 00  EJECT ICC: power the card down
// A powered processor card answers 90 01 (asynchronous card), no card 62 00.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "tests/support/test_card.h"

namespace {

using ovk::test::card_bytes;
using ovk::test::test_card;

// CT-API results.
constexpr signed char OK = 0;
constexpr signed char ERR_INVALID = -1;
constexpr signed char ERR_CT = -8;
constexpr signed char ERR_TRANS = -10;
constexpr signed char ERR_MEMORY = -11;

constexpr unsigned char ADDR_CARD = 0;
constexpr unsigned char ADDR_TERMINAL = 1;
constexpr unsigned char ADDR_HOST = 2;

struct terminal {
  std::unique_ptr<test_card> card;  // none: the slot is empty
};

std::map<unsigned short, terminal> terminals;

card_bytes status(unsigned sw) { return {uint8_t(sw >> 8), uint8_t(sw)}; }

card_bytes terminal_command(terminal& t, const card_bytes& c) {
  if (c.size() < 4) return status(0x6700);
  if (c[0] != 0x20) return status(0x6E00);
  test_card* card = t.card && t.card->present() ? t.card.get() : nullptr;
  switch (c[1]) {
    case 0x11:  // RESET CT
      if (c[2] == 0x00) return status(0x9000);
      if (!card) return status(0x6200);
      card->reset();
      if (c[3] == 0x01) {
        card_bytes r = card->atr();
        r.push_back(0x90);
        r.push_back(0x01);
        return r;
      }
      return status(0x9001);
    case 0x12: {  // REQUEST ICC
      if (!card) return status(0x6200);
      card->power_on();
      card_bytes r;
      if (c[3] == 0x01) r = card->atr();
      r.push_back(0x90);
      r.push_back(0x01);
      return r;
    }
    case 0x13:  // GET STATUS
      if (c[3] != 0x80) return status(0x6A00);
      return {0x80, 0x01, uint8_t(!card ? 0x00 : card->powered() ? 0x05 : 0x03), 0x90, 0x00};
    case 0x15:  // EJECT ICC
      if (card) card->power_off();
      return status(0x9000);
    default:
      return status(0x6D00);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) signed char CT_init(unsigned short ctn,
                                                           unsigned short pn) {
  (void)pn;  // one card whatever the port
  if (terminals.count(ctn)) return ERR_INVALID;
  terminal t;
  if (const char* path = std::getenv("OVK_TEST_CTAPI_CARD"); path && *path) {
    t.card = std::make_unique<test_card>();
    std::string why;
    if (!t.card->load(path, &why)) {
      std::fprintf(stderr, "test CT-API: %s\n", why.c_str());
      return ERR_CT;
    }
    t.card->power_off();  // until REQUEST ICC
  }
  terminals[ctn] = std::move(t);
  return OK;
}

__attribute__((visibility("default"))) signed char CT_data(unsigned short ctn, unsigned char* dad,
                                                           unsigned char* sad,
                                                           unsigned short lenc,
                                                           unsigned char* command,
                                                           unsigned short* lenr,
                                                           unsigned char* response) {
  auto it = terminals.find(ctn);
  if (it == terminals.end() || !dad || !sad || !lenr || !response || (lenc && !command))
    return ERR_INVALID;
  card_bytes in(command, command + lenc);
  card_bytes out;
  unsigned char from = *dad;
  if (*dad == ADDR_TERMINAL) {
    out = terminal_command(it->second, in);
  } else if (*dad == ADDR_CARD) {
    test_card* card = it->second.card.get();
    if (!card) return ERR_TRANS;
    out = card->transmit(in);
    if (out.empty()) return ERR_TRANS;
  } else {
    return ERR_INVALID;
  }
  if (out.size() > *lenr) return ERR_MEMORY;
  std::memcpy(response, out.data(), out.size());
  *lenr = static_cast<unsigned short>(out.size());
  *sad = from;
  *dad = ADDR_HOST;
  return OK;
}

__attribute__((visibility("default"))) signed char CT_close(unsigned short ctn) {
  return terminals.erase(ctn) ? OK : ERR_INVALID;
}

}  // extern "C"
