// ovk's own card layers over the card rig: the PC/SC driver on the real
// libpcsclite.so.1, with the test card behind pcscd, vpcd and the bridge
// (run through tests/support/card-rig), and the CT-API driver on the test
// CT-API library. Each test runs in a process of its own (CMakeLists.txt),
// since pcsc-lite keeps its connection to the daemon for the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "card/apdu.h"
#include "card/iso7816.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/card/card_test.h"
#include "tests/card/scripted_reader.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_card.h"

namespace ovk {
namespace {

using test::bytes;
using test::hex;
using test::to_hex;

const bytes OPENPGP_AID = hex("D2 76 00 01 24 01");

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// A data object through iso7816_get_data: the error code, and the data in
// `*data`.
int get_data(int slot, int tag, bytes* data = nullptr, int extended_mode = 0) {
  unsigned char* r = nullptr;
  size_t n = 0;
  int rc = iso7816_get_data(slot, extended_mode, tag, &r, &n);
  if (data) *data = r ? bytes(r, r + n) : bytes();
  xfree(r);
  return rc;
}

int select_openpgp(int slot) {
  return iso7816_select_application(slot, OPENPGP_AID.data(), OPENPGP_AID.size(), 0);
}

// The plain SELECT as the APDU layer sends it, for the host status codes
// the ISO 7816 layer would map away.
int select_sw(int slot) {
  return apdu_send_status_only(slot, 0, 0x00, 0xA4, 0x04, 0x00,
                               static_cast<int>(OPENPGP_AID.size()), OPENPGP_AID.data());
}

// What the card of an image answers in process to GET DATA, after a
// SELECT.
bytes direct_get_data(const test::test_card& image, int tag) {
  test::test_card card;
  std::string why;
  EXPECT_TRUE(card.load_text(image.image_text(), &why)) << why;
  bytes select = hex("00 A4 04 00 06");
  select.insert(select.end(), OPENPGP_AID.begin(), OPENPGP_AID.end());
  (void)card.transmit(select);  // its answer is known
  bytes command = hex("00 CA 00 00 00 00 00");
  command[2] = static_cast<uint8_t>(tag >> 8);
  command[3] = static_cast<uint8_t>(tag);
  bytes answer = card.transmit(command);
  return answer.size() >= 2 ? bytes(answer.begin(), answer.end() - 2) : bytes();
}

// Runs `fn` with standard error, the log, captured; what it logged.
template <typename F>
std::string log_of(F&& fn) {
  test::fd_capture err(2);
  fn();
  return err.release();
}

// The fixture of the PC/SC tests: the rig's reader, the card image in it
// (when the rig was given one) and the bridge's control socket.
class ApduRig : public test::card_test {
 protected:
  void SetUp() override {
    card_test::SetUp();
    control_ = env_or_empty("CARD_RIG_CONTROL");
    reader_ = env_or_empty("CARD_RIG_READER");
    if (control_.empty()) GTEST_SKIP() << "not run through tests/support/card-rig";
    std::string image = env_or_empty("CARD_RIG_CARD");
    std::string why;
    if (!image.empty()) {
      ASSERT_TRUE(image_.load(image, &why)) << why;
    }
  }

  // One command to the bridge, through its --send form; the answer line.
  std::string control(const std::string& line) {
    std::string bridge = env_or_empty("CARD_RIG_BRIDGE");
    test::child_result r = test::run_in_child([&] {
      execl(bridge.c_str(), bridge.c_str(), "--send", control_.c_str(), line.c_str(),
            static_cast<char*>(nullptr));
    });
    std::string answer = r.out;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  // Asks the layer for the reader's state until a card is there (or gone),
  // up to 10 s; the last status bits.
  unsigned wait_card(int slot, bool present) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    unsigned bits = 0;
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(apdu_get_status(slot, &bits, nullptr), 0);
      if (((bits & APDU_CARD_PRESENT) != 0) == present) return bits;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the card did not " << (present ? "come" : "go");
    return bits;
  }

  bytes aid() const { return *image_.data_object(0x4F); }

  std::string control_, reader_;
  test::test_card image_;
};

TEST_F(ApduRig, ReadersSelectAndGetData) {
  int slot;
  std::string log = log_of([&] { slot = apdu_open_reader(nullptr); });
  ASSERT_EQ(slot, 0) << log;
  // Both of vpcd's readers are listed; ours, the first, is the one taken.
  EXPECT_TRUE(has(log, "detected reader `Virtual PCD 00 00'\n")) << log;
  EXPECT_TRUE(has(log, "detected reader `Virtual PCD 00 01'\n")) << log;
  EXPECT_EQ(reader_slot_at(slot)->reader_name, reader_);
  EXPECT_EQ(log_get_error_count(0), 0);

  EXPECT_EQ(select_openpgp(slot), 0);
  size_t atr_len = 0;
  unsigned char* atr = apdu_copy_atr(slot, &atr_len);
  EXPECT_EQ(to_hex(atr, atr_len), to_hex(image_.atr()));
  xfree(atr);
  EXPECT_EQ(reader_slot_at(slot)->t0_protocol, 0);
  unsigned bits = 0;
  EXPECT_EQ(apdu_get_status(slot, &bits, nullptr), 0);
  EXPECT_EQ(bits, APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE);

  bytes data;
  EXPECT_EQ(get_data(slot, 0x4F, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(aid()));
  // The application related data, short and with an extended Le.
  bytes expected = direct_get_data(image_, 0x6E);
  ASSERT_GT(expected.size(), 128u);
  EXPECT_EQ(get_data(slot, 0x6E, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(expected));
  EXPECT_EQ(get_data(slot, 0x6E, &data, 1), 0);
  EXPECT_EQ(to_hex(data), to_hex(expected));
  // A chain of 600 bytes: the card takes the parts and refuses the whole
  // for want of the Admin PIN.
  bytes cert(600, 0x41);
  EXPECT_EQ(iso7816_put_data(slot, -1, 0x7F21, cert.data(), cert.size()), ERR_BAD_PASSPHRASE);
  EXPECT_EQ(get_data(slot, 0x5E, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(*image_.data_object(0x5E)));
  EXPECT_EQ(get_data(slot, 0x0101), 0);  // an empty private DO
  EXPECT_EQ(apdu_close_reader(slot), 0);

  // The reader by its name. The close left the card as it was, with the
  // application still selected.
  slot = apdu_open_reader(reader_.c_str());
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(get_data(slot, 0x4F, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(aid()));
}

TEST_F(ApduRig, LazyExclusiveConnect) {
  int first = apdu_open_reader(nullptr);
  int second = apdu_open_reader(reader_.c_str());
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 1);
  // Opening connects nothing: the slot opened second takes the card first.
  EXPECT_EQ(reader_slot_at(first)->pcsc_card, 0);
  EXPECT_EQ(reader_slot_at(second)->pcsc_card, 0);
  EXPECT_EQ(select_openpgp(second), 0);
  EXPECT_NE(reader_slot_at(second)->pcsc_card, 0);
  // ... and holds it exclusively.
  std::string log = log_of([&] {
    EXPECT_EQ(select_sw(first), APDU_HOST_LOCKING_FAILED);
    EXPECT_EQ(apdu_reset_card(first), APDU_HOST_LOCKING_FAILED);
  });
  EXPECT_TRUE(has(log, "pcsc_connect failed: sharing violation (0x8010000b)\n")) << log;
  EXPECT_EQ(reader_slot_at(first)->pcsc_card, 0);
  EXPECT_EQ(get_data(second, 0x4F), 0);
  // Once it lets go, the other gets the card.
  EXPECT_EQ(apdu_close_reader(second), 0);
  EXPECT_EQ(select_openpgp(first), 0);
  bytes data;
  EXPECT_EQ(get_data(first, 0x4F, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(aid()));
}

TEST_F(ApduRig, T0Card) {
  ASSERT_TRUE(image_.t0());
  int slot = apdu_open_reader(reader_.c_str());
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(apdu_reset_card(slot), 0);
  EXPECT_EQ(reader_slot_at(slot)->t0_protocol, 1);
  size_t atr_len = 0;
  unsigned char* atr = apdu_copy_atr(slot, &atr_len);
  EXPECT_EQ(to_hex(atr, atr_len), "3B 00");
  xfree(atr);
  EXPECT_EQ(select_openpgp(slot), 0);

  opt.debug = DBG_CARD_IO_VALUE;
  std::string log;
  bytes aid_data, cert;
  log = log_of([&] {
    // Le 256 gets 6C10 and the command again with Le 10.
    EXPECT_EQ(get_data(slot, 0x4F, &aid_data), 0);
    // 300 bytes: 256 and 612C, the rest by GET RESPONSE.
    EXPECT_EQ(get_data(slot, 0x7F21, &cert), 0);
  });
  opt.debug = 0;
  EXPECT_EQ(to_hex(aid_data), to_hex(aid()));
  EXPECT_EQ(to_hex(cert), to_hex(*image_.data_object(0x7F21)));
  EXPECT_TRUE(has(log, "PCSC_data: 00 CA 00 4F 00\n")) << log;
  EXPECT_TRUE(has(log, "PCSC_data: 00 CA 00 4F 10\n")) << log;
  EXPECT_TRUE(has(log, "PCSC_data: 00 C0 00 00 2C\n")) << log;
  // No extended lengths under T=0, and a PUT DATA goes without Le.
  EXPECT_EQ(get_data(slot, 0x6E, nullptr, 1), ERR_NOT_SUPPORTED);
  bytes login = hex("62 6F 62");
  EXPECT_EQ(iso7816_put_data(slot, 0, 0x5E, login.data(), login.size()), ERR_BAD_PASSPHRASE);
}

TEST_F(ApduRig, NoCard) {
  // The rig started without a card: the reader is there, empty.
  ASSERT_TRUE(env_or_empty("CARD_RIG_CARD").empty());
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(wait_card(slot, false) & APDU_CARD_PRESENT, 0u);
  std::string log = log_of([&] {
    EXPECT_EQ(select_sw(slot), APDU_HOST_NO_CARD);
    EXPECT_EQ(apdu_reset_card(slot), APDU_HOST_NO_CARD);
    EXPECT_EQ(select_openpgp(slot), ERR_NO_CARD);
  });
  // The caller asks for a card; the driver has nothing to complain of.
  EXPECT_EQ(log_get_error_count(0), 0) << log;
  EXPECT_FALSE(has(log, "pcsc_connect failed")) << log;
  EXPECT_EQ(apdu_copy_atr(slot, nullptr), nullptr);

  // A card put in is found by the next command.
  std::string image = env_or_empty("CARD_RIG_DIR") + "/card.img";
  std::ofstream(image) << test::read_file(test::data_path("card/openpgp-v2.img"));
  EXPECT_EQ(control("insert " + image), "ok");
  EXPECT_EQ(control("wait-seen"), "ok");
  wait_card(slot, true);
  EXPECT_EQ(select_openpgp(slot), 0);
  EXPECT_EQ(get_data(slot, 0x4F), 0);
}

TEST_F(ApduRig, PulledMidCommand) {
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(select_openpgp(slot), 0);

  // The card goes with the command: vpcd passes that on as an empty
  // answer.
  EXPECT_EQ(control("fault remove"), "ok");
  std::string log = log_of([&] { EXPECT_EQ(select_sw(slot), APDU_HOST_INCOMPLETE_CARD_RESPONSE); });
  EXPECT_TRUE(has(log, "apdu_send_simple(0) failed: unknown host status error\n")) << log;
  // Until pcscd polls the reader (every 0.4 s), vpcd fails the
  // transmission; afterwards pcscd itself knows the card is gone.
  int rc;
  log = log_of([&] { rc = select_sw(slot); });
  if (rc == APDU_HOST_GENERAL_ERROR) {
    EXPECT_TRUE(has(log, "pcsc_transmit failed: not transacted (0x80100016)\n")) << log;
  } else {
    EXPECT_EQ(rc, APDU_HOST_NO_CARD);
    EXPECT_TRUE(has(log, "pcsc_transmit failed: removed card (0x80100069)\n")) << log;
  }
  EXPECT_EQ(control("status"), "ok absent");
  EXPECT_EQ(wait_card(slot, false) & APDU_CARD_PRESENT, 0u);
  log = log_of([&] { EXPECT_EQ(select_sw(slot), APDU_HOST_NO_CARD); });
  EXPECT_FALSE(has(log, "pcsc_connect failed")) << log;

  // Back in the reader: the change is counted, and the next command
  // connects anew.
  unsigned bits = 0, changes_before = 0, changes = 0;
  EXPECT_EQ(apdu_get_status(slot, &bits, &changes_before), 0);
  EXPECT_EQ(control("insert " + image_.path()), "ok");
  EXPECT_EQ(control("wait-seen"), "ok");
  wait_card(slot, true);
  EXPECT_EQ(apdu_get_status(slot, &bits, &changes), 0);
  EXPECT_EQ(bits, APDU_CARD_USABLE | APDU_CARD_PRESENT | APDU_CARD_ACTIVE);
  EXPECT_GT(changes, changes_before);
  EXPECT_EQ(reader_slot_at(slot)->atr_len, 0u);
  EXPECT_EQ(select_openpgp(slot), 0);
  bytes data;
  EXPECT_EQ(get_data(slot, 0x4F, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(aid()));
}

TEST_F(ApduRig, BadAnswers) {
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(select_openpgp(slot), 0);
  struct row {
    const char* fault;
    int sw;           // of the APDU layer
    const char* log;  // a line that says why
  };
  const row rows[] = {
      {"sw 6A88", 0x6A88, ""},
      {"short", APDU_HOST_INCOMPLETE_CARD_RESPONSE,
       "apdu_send_simple(0) failed: unknown host status error\n"},
      // More than the 256 bytes and status word a short Le has room for.
      {"long 300", APDU_HOST_INV_VALUE, "pcsc_transmit failed: insufficient buffer (0x80100008)\n"},
      // "More data" for ever: the layer stops past its limit.
      {"endless", APDU_HOST_CARD_IO_ERROR,
       "apdu_send_simple(0) for get response failed: card I/O error\n"},
      {"empty", APDU_HOST_INCOMPLETE_CARD_RESPONSE,
       "apdu_send_simple(0) failed: unknown host status error\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fault);
    EXPECT_EQ(control(std::string("fault ") + r.fault), "ok");
    unsigned char* result = nullptr;
    size_t n = 0;
    std::string log = log_of([&] {
      EXPECT_EQ(
          apdu_send_receive_le(slot, 0, 0x00, 0xCA, 0x00, 0x4F, -1, nullptr, 256, &result, &n),
          r.sw);
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(has(log, r.log)) << log;
    // The card and the slot go on as before.
    EXPECT_EQ(control("wait-seen"), "ok");
    bytes data;
    EXPECT_EQ(get_data(slot, 0x4F, &data), 0);
    EXPECT_EQ(to_hex(data), to_hex(aid()));
  }
  // The longest answer vpcd carries fits an extended Le.
  EXPECT_EQ(control("fault long"), "ok");
  bytes data;
  EXPECT_EQ(get_data(slot, 0x4F, &data, 1), 0);
  EXPECT_EQ(data, bytes(65533, 0xA5));
}

TEST_F(ApduRig, DebugDumpsShowNoSecrets) {
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(select_openpgp(slot), 0);
  const bytes pin = hex("31 32 33 34 35 36");          // "123456"
  const bytes admin = hex("31 32 33 34 35 36 37 38");  // "12345678"
  const bytes fresh = hex("39 38 37 36 35 34 33 32");  // "98765432"
  const bytes code_and_pin = hex("52 43 52 43 52 43 52 43 39 38 37 36 35 34");
  const bytes key(600, 0x5C);  // key-import data
  const bytes cryptogram = hex("00 11 22 33 44 55 66 77");
  opt.debug = DBG_CARD_IO_VALUE;
  std::string log = log_of([&] {
    (void)iso7816_verify(slot, 0x82, pin.data(), pin.size());
    (void)iso7816_change_reference_data(slot, 0x83, admin.data(), admin.size(), fresh.data(),
                                        fresh.size());
    (void)iso7816_reset_retry_counter(slot, 0x81, fresh.data(), fresh.size());
    (void)iso7816_reset_retry_counter_with_code(slot, 0x81, code_and_pin.data(),
                                                code_and_pin.size());
    (void)iso7816_put_data(slot, 0, 0xD3, admin.data(), admin.size());
    (void)iso7816_put_data(slot, 0, 0xE0, key.data(), 100);
    // The key-import list, chained and with extended length.
    (void)iso7816_put_data_odd(slot, -1, 0x3FFF, key.data(), key.size());
    (void)iso7816_put_data_odd(slot, 1, 0x3FFF, key.data(), key.size());
    // A decipherment's answer is the session key: the card answers 100
    // bytes of A5, then 16 bytes of EE with "more data".
    unsigned char* plain = nullptr;
    size_t plain_len = 0;
    EXPECT_EQ(control("fault long 100"), "ok");
    EXPECT_EQ(
        iso7816_decipher(slot, 0, cryptogram.data(), cryptogram.size(), 0, -1, &plain, &plain_len),
        0);
    EXPECT_EQ(plain_len, 100u);
    xfree(plain);
    EXPECT_EQ(control("fault endless"), "ok");
    unsigned char* answer = nullptr;
    size_t answer_len = 0;
    unsigned char decipher[] = {0x00, 0x2A, 0x80, 0x86, 0x08, 0,    0x11,
                                0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00};
    EXPECT_EQ(apdu_send_direct(slot, 0, decipher, sizeof decipher, 0, &answer, &answer_len), 0);
    EXPECT_EQ(answer_len, 18u);
    xfree(answer);
  });
  opt.debug = 0;
  // The commands went out, with their lengths in place of their data.
  for (const char* line :
       {"PCSC_data: 00 20 00 82 06 [6 bytes]\n", "PCSC_data: 00 24 00 83 10 [16 bytes]\n",
        "PCSC_data: 00 2C 02 81 08 [8 bytes]\n", "PCSC_data: 00 2C 00 81 0E [14 bytes]\n",
        "PCSC_data: 00 DA 00 D3 08 [8 bytes]\n", "PCSC_data: 00 DA 00 E0 64 [100 bytes]\n",
        "PCSC_data: 10 DB 3F FF FF [255 bytes]\n", "PCSC_data: 00 DB 3F FF 00 02 58 [600 bytes]\n",
        "PCSC_data: 00 2A 80 86 08 00 11 22 33 44 55 66 77 00\n", "dump:  [100 bytes]\n",
        "dump:  [18 bytes]\n"})
    EXPECT_TRUE(has(log, line)) << line << log;
  for (const bytes& secret :
       {pin, admin, fresh, code_and_pin, bytes(4, 0x5C), bytes(4, 0xA5), bytes(4, 0xEE)}) {
    std::string spaced = to_hex(secret), packed = spaced;
    std::erase(packed, ' ');
    EXPECT_FALSE(has(log, spaced)) << spaced << "\n" << log;
    EXPECT_FALSE(has(log, packed)) << packed << "\n" << log;
  }
  for (const char* text : {"123456", "98765432", "RCRC"})
    EXPECT_FALSE(has(log, text)) << text << "\n" << log;
}

// Not under the rig: a socket path where no daemon listens stands in for a
// machine without pcscd, whatever this machine runs.
using ApduNoDaemon = test::card_test;

TEST_F(ApduNoDaemon, OpenFailsWithTheReason) {
  if (env_or_empty("PCSCLITE_CSOCK_NAME").empty()) GTEST_SKIP() << "PCSCLITE_CSOCK_NAME not set";
  ASSERT_NE(access(env_or_empty("PCSCLITE_CSOCK_NAME").c_str(), F_OK), 0);
  int slot;
  std::string log = log_of([&] { slot = apdu_open_reader(nullptr); });
  if (has(log, "failed to open driver")) GTEST_SKIP() << log;
  EXPECT_EQ(slot, -1);
  EXPECT_TRUE(has(log, "pcsc_establish_context failed: no service (0x8010001d)\n")) << log;
  EXPECT_EQ(log_get_error_count(0), 1);
  int in_use = 1;
  EXPECT_EQ(apdu_slot_in_use(0, &in_use), 0);
  EXPECT_EQ(in_use, 0);
}

// ---- CT-API over the test library ----

// The test CT-API library as ovk's CT-API driver, its terminals holding a
// copy of the version 2 card with the Admin PIN verified.
class ApduCtapi : public test::card_test {
 protected:
  void SetUp() override {
    card_test::SetUp();
    image_path_ = dir_.file("card.img");
    std::ofstream(image_path_) << test::read_file(test::data_path("card/openpgp-v2.img"))
                               << "verified 83\n";
    std::string why;
    ASSERT_TRUE(image_.load(image_path_, &why)) << why;
    setenv("OVK_TEST_CTAPI_CARD", image_path_.c_str(), 1);
    opt.ctapi_driver = const_cast<char*>(OVK_TEST_CTAPI);
  }

  test::env_guard env_{"OVK_TEST_CTAPI_CARD"};
  test::temp_dir dir_;
  std::string image_path_;
  test::test_card image_;
};

TEST_F(ApduCtapi, SelectGetAndPutData) {
  opt.verbose = 1;
  int slot;
  std::string log = log_of([&] { slot = apdu_open_reader(nullptr); });
  opt.verbose = 0;
  ASSERT_EQ(slot, 0) << log;
  // Opening activates the card.
  EXPECT_TRUE(has(log, "reader slot 0: Processor ICC present\n")) << log;
  EXPECT_TRUE(has(log, "slot 0: ATR=" + to_hex(image_.atr()) + "\n")) << log;
  EXPECT_EQ(reader_slot_at(slot)->t0_protocol, 1);

  EXPECT_EQ(select_openpgp(slot), 0);
  bytes data;
  EXPECT_EQ(get_data(slot, 0x4F, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(*image_.data_object(0x4F)));
  EXPECT_EQ(get_data(slot, 0x6E, &data), 0);
  EXPECT_EQ(to_hex(data), to_hex(direct_get_data(image_, 0x6E)));
  // A CT-API slot keeps to short lengths.
  EXPECT_EQ(get_data(slot, 0x6E, nullptr, 1), ERR_NOT_SUPPORTED);
  bytes login = hex("62 6F 62");
  EXPECT_EQ(iso7816_put_data(slot, 0, 0x5E, login.data(), login.size()), 0);
  EXPECT_TRUE(has(test::read_file(image_path_), "do 5E 62 6F 62\n"));
  EXPECT_EQ(get_data(slot, 0x5E, &data), 0);
  EXPECT_EQ(to_hex(data), "62 6F 62");

  // The driver's dump hides a PIN as the PC/SC one does.
  const bytes pin = hex("31 32 33 34 35 36");
  opt.debug = DBG_CARD_IO_VALUE;
  log = log_of([&] { (void)iso7816_verify(slot, 0x82, pin.data(), pin.size()); });
  opt.debug = 0;
  EXPECT_TRUE(has(log, "CT_data: 00 20 00 82 06 [6 bytes]\n")) << log;
  EXPECT_FALSE(has(log, to_hex(pin))) << log;

  // A second terminal, on the port named.
  int second = apdu_open_reader("5");
  ASSERT_EQ(second, 1);
  EXPECT_EQ(select_openpgp(second), 0);
  EXPECT_EQ(get_data(second, 0x5E, &data), 0);
  EXPECT_EQ(apdu_close_reader(second), 0);
  EXPECT_EQ(apdu_close_reader(slot), 0);
}

TEST_F(ApduCtapi, EmptyTerminal) {
  unsetenv("OVK_TEST_CTAPI_CARD");
  int slot;
  std::string log = log_of([&] { slot = apdu_open_reader(nullptr); });
  // The reader stays open without a card; each command tries again.
  ASSERT_EQ(slot, 0) << log;
  EXPECT_TRUE(has(log, "ct_activate_card(0): activation failed: okay\n")) << log;
  EXPECT_TRUE(has(log, "received data: 62 00\n")) << log;
  EXPECT_EQ(apdu_copy_atr(slot, nullptr), nullptr);
  log = log_of([&] { EXPECT_EQ(select_sw(slot), APDU_HOST_CARD_IO_ERROR); });
  EXPECT_TRUE(has(log, "ct_activate_card(0): activation failed: okay\n")) << log;
}

TEST_F(ApduCtapi, LoaderMessages) {
  const struct {
    const char* library;
    const char* message;
  } rows[] = {
      {"/nonexistent/libctapi.so",
       "apdu_open_reader: failed to open driver: /nonexistent/libctapi.so: cannot open shared "
       "object file"},
      // A library, but no CT-API one.
      {"libc.so.6", "apdu_open_reader: invalid CT-API driver\n"},
  };
  for (const auto& r : rows) {
    opt.ctapi_driver = const_cast<char*>(r.library);
    std::string log = log_of([&] { EXPECT_EQ(apdu_open_reader(nullptr), -1); });
    EXPECT_TRUE(has(log, r.message)) << log;
  }
  // Nothing refused is kept: the right library is loaded next.
  opt.ctapi_driver = const_cast<char*>(OVK_TEST_CTAPI);
  EXPECT_EQ(apdu_open_reader(nullptr), 0);
}

}  // namespace
}  // namespace ovk
