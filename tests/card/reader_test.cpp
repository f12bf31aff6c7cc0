// The PC/SC and CT-API drivers over stub libraries: loading and its
// checks, opening readers, connecting, sending, status, closing, and the
// messages of each failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "card/apdu.h"
#include "card/reader.h"
#include "frontend/services.h"
#include "platform/pcsc.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/card/reader_stubs.h"
#include "tests/card/scripted_reader.h"
#include "tests/support/capture.h"
#include "tests/card/card_test.h"

namespace ovk {
namespace {

using test::bytes;
using test::hex;
using test::to_hex;

// Each test sets what a stub library will answer, drives the apdu_ functions over that library,
// and checks three things: the code returned, the log caught from stderr, and what the stub
// recorded. This works because the test and the driver open the same path and so share one loaded
// copy and its state. The stub's state has to be fetched before a test changes it, since fetching
// also resets it. The options hold bare pointers to the library paths, so the strings behind them
// must live as long as a driver may be loaded.
std::string stub_path(const char* name) { return std::string(OVK_CARD_STUB_DIR "/") + name + ".so"; }

// The state of a stub library, opened here first and put back as built.
template <typename State>
State* stub_state(const char* name, const char* getter) {
  // There is one map for each State type, keyed by library name, since every stub library has a
  // state of its own.
  static std::map<std::string, State> pristine;
  // The handle is not closed here, which keeps the library loaded and the returned pointer good
  // even after a driver closes its own handle.
  void* library = dlopen(stub_path(name).c_str(), RTLD_NOW);
  if (!library) return nullptr;
  auto get = reinterpret_cast<State* (*)()>(dlsym(library, getter));
  State* s = get();
  // emplace copies the state only the first time a name is seen, when no test has changed it yet.
  // Later calls find the old copy and write it back: after a test that sets protocol to T=0, the
  // next one starts from T=1 again.
  auto [it, fresh] = pristine.emplace(name, *s);
  if (!fresh) *s = it->second;
  return s;
}

// A second call in the same test would wipe its settings and counts, so call this once for each
// library, before setting anything.
test::pcsc_stub* pcsc_stub(const char* name = "pcsc_full") {
  return stub_state<test::pcsc_stub>(name, "pcsc_stub_state");
}
test::ctapi_stub* ctapi_stub(const char* name = "ctapi_full") {
  return stub_state<test::ctapi_stub>(name, "ctapi_stub_state");
}

// The fixture owns the path strings that the driver options point into, and offers one plain
// command, get_data, for tests that only need some traffic.
class ReaderTest : public test::card_test {
 protected:
  void SetUp() override {
    card_test::SetUp();
    // The path goes into the member first and the option then points into it; assigning to the
    // member later could leave the option dangling.
    pcsc = stub_path("pcsc_full");
    opt.pcsc_driver = pcsc.c_str();
  }
  // Opens after this go to the CT-API driver, although opt.pcsc_driver still holds the path from
  // SetUp.
  void use_ctapi(const char* name = "ctapi_full") {
    ctapi = stub_path(name);
    opt.ctapi_driver = ctapi.data();
  }
  // Opens a reader with the log captured.
  int open_logged(const char* port, std::string* log) {
    // Only the open itself runs under the capture. Lines logged by later commands need a capture
    // of their own.
    test::fd_capture err(2);
    int slot = apdu_open_reader(port);
    *log = err.release();
    return slot;
  }
  // Sends 00 CA 00 6E without data. The return value is the card's status word, or a host code
  // above 0xFFFF such as 0x1000A, so the two cannot be confused. The result leaves out the status
  // word: an answer of 01 02 90 00 gives 01 02 and returns 0x9000.
  int get_data(int slot, bytes* result = nullptr) {
    unsigned char* r = nullptr;
    size_t n = 0;
    int sw = apdu_send_receive(slot, 0, 0x00, 0xCA, 0x00, 0x6E, -1, nullptr, &r, &n);
    if (result) *result = r ? bytes(r, r + n) : bytes();
    // The answer buffer belongs to the caller and has to be freed here, whether or not the result
    // was wanted.
    xfree(r);
    return sw;
  }

  std::string pcsc, ctapi;
};

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// ---- PC/SC ----

TEST_F(ReaderTest, PcscLibrariesMissingEntryPointsAreRefused) {
  // Each digit stands for an entry point, with 0 for one that was not found: SCardReconnect in the
  // first library, SCardTransmit and SCardSetTimeout in the second.
  const std::pair<const char*, const char*> cases[] = {
      {"pcsc_noreconnect", "(111110111111)"},
      {"pcsc_notransmit", "(111111111100)"},
  };
  for (const auto& [name, digits] : cases) {
    // This shows that the library itself loads, so the refusal that follows comes from its missing
    // entry points.
    ASSERT_NE(pcsc_stub(name), nullptr);
    std::string path = stub_path(name);
    opt.pcsc_driver = path.c_str();
    std::string log;
    EXPECT_EQ(open_logged(nullptr, &log), -1);
    EXPECT_TRUE(has(log, std::string("apdu_open_reader: invalid PC/SC driver ") + digits)) << log;
  }
  // A refused library is not kept: a good one is loaded next time.
  opt.pcsc_driver = pcsc.c_str();
  // Besides resetting the stub, this makes sure the good library can be loaded at all. The open
  // below then has to get slot 0, which shows that the refused opens kept no slot.
  ASSERT_NE(pcsc_stub(), nullptr);
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), 0) << log;
}

TEST_F(ReaderTest, PcscLibraryThatCannotBeLoaded) {
  opt.pcsc_driver = "/nonexistent/libpcsclite.so.1";
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "apdu_open_reader: failed to open driver `/nonexistent/libpcsclite.so.1': "))
      << log;
}

TEST_F(ReaderTest, PcscAnsiNamesAreAccepted) {
  test::pcsc_stub* s = pcsc_stub("pcsc_ansi");
  ASSERT_NE(s, nullptr);
  std::string path = stub_path("pcsc_ansi");
  opt.pcsc_driver = path.c_str();
  std::string log;
  int slot = open_logged(nullptr, &log);
  ASSERT_EQ(slot, 0) << log;
  EXPECT_EQ(get_data(slot), 0x9000);
  // The count is in this library's own state, so it shows that the command went through it and not
  // through a library loaded by an earlier test.
  EXPECT_EQ(s->connects, 1);
}

TEST_F(ReaderTest, PcscOpenListsReadersAndConnectsOnTheFirstCommand) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  static const unsigned char answer[] = {0x01, 0x02, 0x90, 0x00};
  std::memcpy(s->answer, answer, sizeof answer);
  // Two data bytes and the status word: the driver has to split the four bytes into 01 02 and
  // 0x9000.
  s->answer_len = sizeof answer;
  std::string log;
  int slot = open_logged(nullptr, &log);
  ASSERT_EQ(slot, 0);
  EXPECT_TRUE(has(log, "detected reader `Reader A'")) << log;
  EXPECT_TRUE(has(log, "detected reader `Reader B'")) << log;
  EXPECT_EQ(s->scope, 2u);
  // Opening only lists the readers. The connect waits for the first command, so a reader without a
  // card can be opened.
  EXPECT_EQ(s->connects, 0);
  bytes result;
  EXPECT_EQ(get_data(slot, &result), 0x9000);
  EXPECT_EQ(to_hex(result), "01 02");
  EXPECT_STREQ(s->connect_reader, "Reader A");
  EXPECT_EQ(s->connect_share, 1u);
  // The share mode 1 is exclusive, and 3 offers both protocols, T=0 (1) and T=1 (2), leaving the
  // choice to the library.
  EXPECT_EQ(s->connect_protocols, 3u);
  // T=1: the header names it, with the platform's header size.
  EXPECT_EQ(s->send_protocol, 2u);
  EXPECT_EQ(s->send_pci_length, sizeof(pcsc_io_request));
  EXPECT_EQ(to_hex(s->last_command, s->last_command_len), "00 CA 00 6E 00");
  size_t n = 0;
  // The ATR comes back as an allocated copy, which the caller frees.
  unsigned char* atr = apdu_copy_atr(slot, &n);
  EXPECT_EQ(to_hex(atr, n), "3B DA 18 FF");
  xfree(atr);
  // Connected now: the next command goes straight out.
  EXPECT_EQ(get_data(slot), 0x9000);
  EXPECT_EQ(s->connects, 1);
  EXPECT_EQ(s->transmits, 2);
  EXPECT_EQ(apdu_close_reader(slot), 0);
  EXPECT_EQ(s->disconnects, 1);
  // Disposition 0 leaves the card as it is, without a reset or a loss of power.
  EXPECT_EQ(s->disconnect_disposition, 0u);
  EXPECT_EQ(s->releases, 1);
}

TEST_F(ReaderTest, PcscPortTextNamesTheReader) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  int slot = apdu_open_reader("Reader B");
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(get_data(slot), 0x9000);
  // The port text is handed to the connect as the reader's name; without it the first reader
  // listed would be used.
  EXPECT_STREQ(s->connect_reader, "Reader B");
}

TEST_F(ReaderTest, PcscAtrOverMaximumFailsTheConnect) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  // One more than the 33 bytes an ATR may have. The stub still writes at most 33, so only the
  // claimed length is wrong, and the driver must refuse by that length.
  s->atr_len = 34;
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  test::fd_capture err(2);
  EXPECT_EQ(get_data(slot), 0x1000A);
  EXPECT_EQ(apdu_reset_card(slot), 0x1000A);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "ATR returned by pcsc_status is too large")) << log;
  EXPECT_FALSE(has(log, "this is a bug")) << log;
  // The refused ATR must not be kept, and the command must not reach the card either.
  EXPECT_EQ(apdu_copy_atr(slot, nullptr), nullptr);
  EXPECT_EQ(s->transmits, 0);
  // The slot stays usable: a card that behaves is used.
  s->atr_len = 33;
  // 33 is the longest length allowed, so this tests the limit from its good side. It also shows
  // that a failed connect is tried again on the next command.
  EXPECT_EQ(get_data(slot), 0x9000);
}

TEST_F(ReaderTest, PcscConnectFailures) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  // No card: the glue asks for one, so no error line.
  s->connect_rc = 0x8010000C;
  test::fd_capture err(2);
  // No card and removed card both become 0x10008, but only the second is logged, so the log has to
  // be checked as well as the code.
  EXPECT_EQ(get_data(slot), 0x10008);
  std::string log = err.release();
  EXPECT_FALSE(has(log, "pcsc_connect failed")) << log;
  s->connect_rc = 0x80100069;
  test::fd_capture err2(2);
  EXPECT_EQ(get_data(slot), 0x10008);
  EXPECT_TRUE(has(err2.release(), "pcsc_connect failed: removed card (0x80100069)"));
  s->connect_rc = 0;
  // Here the connect succeeds and the status query after it fails; that too fails the command,
  // with the code of the status error.
  s->status_rc = 0x80100006;
  test::fd_capture err3(2);
  EXPECT_EQ(get_data(slot), 0x10001);
  EXPECT_TRUE(has(err3.release(), "pcsc_status failed: no memory (0x80100006) 249"));
}

TEST_F(ReaderTest, PcscTransmitAndDisconnectFailures) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  s->transmit_rc = 0x8010000B;
  test::fd_capture err(2);
  EXPECT_EQ(get_data(slot), 0x10006);
  EXPECT_TRUE(has(err.release(), "pcsc_transmit failed: sharing violation (0x8010000b)"));
  // The disconnect fails: the close says so and the slot is free anyway.
  s->disconnect_rc = 0x80100003;
  test::fd_capture err2(2);
  EXPECT_EQ(apdu_close_reader(slot), 0x1000A);
  EXPECT_TRUE(has(err2.release(), "pcsc_disconnect failed: invalid handle (0x80100003)"));
  // The context is released even though the disconnect before it failed; otherwise each such close
  // would leak one.
  EXPECT_EQ(s->releases, 1);
  // Starting from 1 shows that the 0 checked below was written by the call.
  int in_use = 1;
  EXPECT_EQ(apdu_slot_in_use(slot, &in_use), 0);
  EXPECT_EQ(in_use, 0);
}

TEST_F(ReaderTest, PcscOpenFailures) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  s->establish_rc = 0x8010001D;
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "pcsc_establish_context failed: no service (0x8010001d)")) << log;
  s->establish_rc = 0;
  s->list_rc = 0x8010002E;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "pcsc_list_readers failed: unknown PC/SC error code (0x8010002e)")) << log;
  // One release for two failed opens: the first never got a context, while the second had one and
  // must give it up when the listing fails.
  EXPECT_EQ(s->releases, 1);
  // The slots were given back.
  s->list_rc = 0;
  EXPECT_EQ(open_logged(nullptr, &log), 0);
}

TEST_F(ReaderTest, PcscReaderListThatRunsPastItsLength) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  // The library says the list is 5 bytes long, shorter than its first name.
  s->list_length = 5;
  std::string log;
  // A buffer of 5 bytes would hold "Reade" with no NUL, so a search for the end of the name must
  // stop at the length given. The bad list is logged, but the open still succeeds.
  EXPECT_EQ(open_logged(nullptr, &log), 0);
  EXPECT_TRUE(has(log, "invalid response from pcsc_list_readers")) << log;
}

TEST_F(ReaderTest, PcscStatusBits) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  // The cases fit three bits: 2 for a card present (0x20), 4 for a card not mute (0x200 clear),
  // and 1 when both hold. So 0x20 gives 2 + 4 + 1 = 7, while 0x220 keeps only the 2.
  const std::pair<unsigned long, unsigned> cases[] = {
      {0x20, 7}, {0x220, 2}, {0x0, 4}, {0x200, 0},
  };
  for (const auto& [event, bits] : cases) {
    s->event_state = event;
    // 99 is none of the expected values, so a call that left status unwritten would fail the
    // check.
    unsigned status = 99;
    EXPECT_EQ(apdu_get_status(slot, &status, nullptr), 0);
    EXPECT_EQ(status, bits) << event;
  }
  s->event_state = 0x20;
  s->status_change_rc = 0x8010000A;  // a time-out counts as an answer
  unsigned status = 0;
  EXPECT_EQ(apdu_get_status(slot, &status, nullptr), 0);
  EXPECT_EQ(status, 7u);
  s->status_change_rc = 0x80100017;
  test::fd_capture err(2);
  EXPECT_EQ(apdu_get_status(slot, &status, nullptr), 0x1000B);
  EXPECT_TRUE(has(err.release(), "pcsc_get_status_change failed: reader unavailable"));
}

TEST_F(ReaderTest, PcscT0CardHasNoExtendedLength) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  s->protocol = PCSC_PROTOCOL_T0;
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  // The reset connects the card, so the slot knows its protocol before the extended command is
  // tried.
  EXPECT_EQ(apdu_reset_card(slot), 0);
  // An expected length of 1000 does not fit a short command, which can ask for 256 bytes at most,
  // so it is refused with a host code; the short command after it still works.
  EXPECT_EQ(apdu_send_receive_le(slot, 1, 0, 0xCA, 0, 0x6E, -1, nullptr, 1000, nullptr, nullptr),
            0x10005);
  EXPECT_EQ(get_data(slot), 0x9000);
  EXPECT_EQ(s->send_protocol, 1u);
}

TEST_F(ReaderTest, PcscVerboseDump) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  opt.verbose = 1;
  std::string log;
  int slot = open_logged(nullptr, &log);
  ASSERT_EQ(slot, 0);
  // Nothing is connected yet at the open, so the protocol and the ATR can only be logged by the
  // reset that follows.
  EXPECT_TRUE(has(log, "reader slot 0: not connected")) << log;
  test::fd_capture err(2);
  EXPECT_EQ(apdu_reset_card(slot), 0);
  log = err.release();
  EXPECT_TRUE(has(log, "reader slot 0: active protocol: T1\n")) << log;
  EXPECT_TRUE(has(log, "slot 0: ATR=3B DA 18 FF\n")) << log;
}

TEST_F(ReaderTest, PcscDebugDumpHidesThePin) {
  test::pcsc_stub* s = pcsc_stub();
  ASSERT_NE(s, nullptr);
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  opt.debug = DBG_CARD_IO_VALUE;
  // The bytes are the digits 12345678 in ASCII. The checks below look for both forms, the hex
  // pairs and the plain text, since a dump could give away either.
  bytes pin = hex("3132333435363738");
  test::fd_capture err(2);
  // Instruction 0x20 is VERIFY, whose data is the PIN. The dump may show the header and the length
  // 08, but only a byte count in place of the data.
  EXPECT_EQ(apdu_send_status_only(slot, 0, 0, 0x20, 0, 0x83, 8, pin.data()), 0x9000);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "PCSC_data: 00 20 00 83 08 [8 bytes]")) << log;
  EXPECT_FALSE(has(log, to_hex(pin))) << log;
  EXPECT_FALSE(has(log, "12345678")) << log;
  // The card got the PIN all the same.
  EXPECT_EQ(to_hex(s->last_command, s->last_command_len), "00 20 00 83 08 " + to_hex(pin));
}

TEST(PcscErrors, TextsAndHostCodes) {
  // Text and host code are looked up separately: 0x80100065 has a text of its own but shares
  // 0x1000B with codes that have none. A value outside the PC/SC range, such as 5, is called
  // invalid rather than unknown.
  const struct {
    long rc;
    const char* text;
    int sw;
  } cases[] = {
      {0x80100018, "unknown PC/SC error code", 0x1000B},
      {0x80100069, "removed card", 0x10008},
      {0x8010000C, "no smartcard", 0x10008},
      {0x80100002, "cancelled", 0x1000D},
      {0x80100006, "no memory", 0x10001},
      {0x8010000A, "timeout", 0x1000A},
      {0x8010000B, "sharing violation", 0x10006},
      {0x80100011, "invalid value", 0x10002},
      {0x80100008, "insufficient buffer", 0x10002},
      {0x8010001F, "unsupported feature", 0x1000B},
      {0x80100065, "unsupported card", 0x1000B},
      {0x8010006A, "inserted card", 0x1000B},
      {0x8010006B, "unknown PC/SC error code", 0x1000B},
      {0x80100000, "unknown PC/SC error code", 0x1000B},
      {5, "invalid PC/SC error code", 0x1000B},
      // A library that sign-extends its 32-bit results reads the same.
      {static_cast<long>(static_cast<int32_t>(0x80100069u)), "removed card", 0x10008},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(pcsc_error_text(c.rc), c.text) << std::hex << c.rc;
    EXPECT_EQ(pcsc_error_to_sw(c.rc), c.sw) << std::hex << c.rc;
  }
  // Success has to stay 0, since callers take any other value for a failure.
  EXPECT_EQ(pcsc_error_to_sw(0), 0);
}

// ---- CT-API ----

TEST_F(ReaderTest, EmptyCtapiDriverSelectsPcsc) {
  opt.ctapi_driver = const_cast<char*>("");
  // This path leads nowhere, so the message naming it shows that the PC/SC driver was the one
  // tried.
  opt.pcsc_driver = "/nonexistent/pcsc.so";
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "failed to open driver `/nonexistent/pcsc.so'")) << log;
}

TEST_F(ReaderTest, CtapiLibraryChecks) {
  ASSERT_NE(ctapi_stub("ctapi_noclose"), nullptr);
  use_ctapi("ctapi_noclose");
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "apdu_open_reader: invalid CT-API driver")) << log;
  // The refused library must not have been kept, or this path would not be tried and its message
  // would be missing.
  opt.ctapi_driver = const_cast<char*>("/nonexistent/ctapi.so");
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "apdu_open_reader: failed to open driver: /nonexistent/ctapi.so")) << log;
}

TEST_F(ReaderTest, CtapiPorts) {
  test::ctapi_stub* s = ctapi_stub();
  ASSERT_NE(s, nullptr);
  use_ctapi();
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  // Without a port text the driver uses port 32768. The terminal number follows the slot, so the
  // second reader gets 1.
  EXPECT_EQ(s->init_port, 32768);
  EXPECT_EQ(s->init_terminal, 0);
  int second = apdu_open_reader("5");
  ASSERT_EQ(second, 1);
  EXPECT_EQ(s->init_port, 5);
  EXPECT_EQ(s->init_terminal, 1);
  // The values just outside the 16-bit port range. Passed on unchecked, 65536 would turn into port
  // 0 and -1 into 65535.
  for (const char* port : {"65536", "-1"}) {
    std::string log;
    EXPECT_EQ(open_logged(port, &log), -1);
    EXPECT_TRUE(has(log, std::string("open_ct_reader: invalid port ") + port + " requested"))
        << log;
  }
  // Still two, from the good opens: a bad port is turned down before the library is called.
  EXPECT_EQ(s->inits, 2);
}

TEST_F(ReaderTest, CtapiOpenActivatesAndSends) {
  test::ctapi_stub* s = ctapi_stub();
  ASSERT_NE(s, nullptr);
  static const unsigned char answer[] = {0xAB, 0x90, 0x00};
  std::memcpy(s->answer, answer, sizeof answer);
  s->answer_len = sizeof answer;
  use_ctapi();
  opt.verbose = 1;
  std::string log;
  int slot = open_logged(nullptr, &log);
  ASSERT_EQ(slot, 0);
  EXPECT_TRUE(has(log, "reader slot 0: Processor ICC present")) << log;
  EXPECT_TRUE(has(log, "slot 0: ATR=3B 02 14 50")) << log;
  // Unlike the PC/SC driver, this one activates the card during the open, before any command.
  EXPECT_EQ(s->activations, 1);
  bytes result;
  EXPECT_EQ(get_data(slot, &result), 0x9000);
  EXPECT_EQ(to_hex(result), "AB");
  EXPECT_EQ(to_hex(s->last_command, s->last_command_len), "00 CA 00 6E 00");
  // Room for the longest short answer: 256 data bytes and the 2 bytes of the status word.
  EXPECT_EQ(s->last_room, 258);
  // A CT-API slot is T=0: no extended length.
  EXPECT_EQ(apdu_send_receive_le(slot, 1, 0, 0xCA, 0, 0x6E, -1, nullptr, 1000, nullptr, nullptr),
            0x10005);
  // The library's own transmission error, not a status word from the card, so a host code is
  // returned.
  s->data_rc = -10;
  EXPECT_EQ(get_data(slot), 0x1000A);
  EXPECT_EQ(apdu_close_reader(slot), 0);
  EXPECT_EQ(s->closes, 1);
}

TEST_F(ReaderTest, CtapiFailures) {
  test::ctapi_stub* s = ctapi_stub();
  ASSERT_NE(s, nullptr);
  use_ctapi();
  s->init_rc = -8;
  std::string log;
  EXPECT_EQ(open_logged(nullptr, &log), -1);
  EXPECT_TRUE(has(log, "apdu_open_ct_reader failed on port 32768: ct error")) << log;
  s->init_rc = 0;
  // Activation failures leave the reader open; the next command tries again.
  s->status_fails = true;
  int slot = open_logged(nullptr, &log);
  ASSERT_EQ(slot, 0);
  // The text is "okay" because the library call itself returned 0; what failed is the answer,
  // which lacks the expected 90 xx.
  EXPECT_TRUE(has(log, "ct_activate_card: can't get status of reader 0: okay")) << log;
  s->status_fails = false;
  s->activation_fails = true;
  test::fd_capture err(2);
  EXPECT_EQ(get_data(slot), 0x1000A);
  log = err.release();
  EXPECT_TRUE(has(log, "ct_activate_card(0): activation failed: okay")) << log;
  // The dump shows the ATR followed by 62 01 where 90 xx was expected, which is why the activation
  // counts as failed.
  EXPECT_TRUE(has(log, "received data: 3B 02 14 50 62 01")) << log;
  s->activation_fails = false;
  s->atr_len = 34;
  test::fd_capture err2(2);
  EXPECT_EQ(get_data(slot), 0x1000A);
  EXPECT_TRUE(has(err2.release(), "ct_activate_card(0): ATR too long"));
  // None of the failed activations let the command through to the card.
  EXPECT_EQ(s->card_commands, 0);
  s->atr_len = 4;
  EXPECT_EQ(get_data(slot), 0x9000);
  EXPECT_EQ(s->card_commands, 1);
}

TEST_F(ReaderTest, CtapiDebugDumpHidesThePin) {
  test::ctapi_stub* s = ctapi_stub();
  ASSERT_NE(s, nullptr);
  use_ctapi();
  int slot = apdu_open_reader(nullptr);
  ASSERT_EQ(slot, 0);
  opt.debug = DBG_CARD_IO_VALUE;
  // Two six-digit PINs, 123456 and 654321, run together as a change of PIN sends them: 12 bytes in
  // one data field, all of which must stay out of the dump.
  bytes both = hex("313233343536 363534333231");
  test::fd_capture err(2);
  EXPECT_EQ(apdu_send_status_only(slot, 0, 0, 0x24, 0, 0x81, 12, both.data()), 0x9000);
  std::string log = err.release();
  EXPECT_TRUE(has(log, "CT_data: 00 24 00 81 0C [12 bytes]")) << log;
  EXPECT_FALSE(has(log, "31 32 33")) << log;
}

TEST(CtapiErrors, Texts) {
  // -2 stands for the codes without a text of their own, and -128 is the lowest value a signed
  // char result can hold.
  const std::pair<int, const char*> cases[] = {
      {0, "okay"},          {-1, "invalid data"},        {-8, "ct error"},
      {-10, "transmission error"}, {-11, "memory allocation error"}, {-128, "HTSI error"},
      {-2, "unknown CT-API error"},
  };
  for (const auto& [rc, text] : cases) EXPECT_STREQ(ct_error_text(rc), text) << rc;
}

}  // namespace
}  // namespace ovk
