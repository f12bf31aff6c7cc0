// The card rig seen from a PC/SC program: run through tests/support/card-rig
// with a card in the reader. It loads libpcsclite.so.1 itself, as ovk's
// reader driver will, and checks what comes back from the test card
// through pcscd, vpcd and the bridge, and what the control socket does to
// the reader.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_card.h"
#include "tests/support/vectors.h"

namespace {

using ovk::test::card_bytes;
using ovk::test::test_card;

constexpr const char* SELECT = "00A4040006D27600012401";

// The few PC/SC types and entry points used, as pcsc-lite has them on
// Linux (LONG and DWORD are long-sized).
using LONG = long;
using DWORD = unsigned long;
using SCARDCONTEXT = LONG;
using SCARDHANDLE = LONG;
struct SCARD_IO_REQUEST {
  unsigned long dwProtocol;
  unsigned long cbPciLength;
};
struct SCARD_READERSTATE {
  const char* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  unsigned char rgbAtr[33];
};

constexpr DWORD SCOPE_SYSTEM = 2;
constexpr DWORD SHARE_EXCLUSIVE = 1;
constexpr DWORD PROTOCOL_T0 = 1;
constexpr DWORD PROTOCOL_T1 = 2;
constexpr DWORD LEAVE_CARD = 0;
constexpr DWORD STATE_EMPTY = 0x10;
constexpr DWORD STATE_PRESENT = 0x20;
constexpr LONG E_TIMEOUT = LONG(0x8010000A);

struct pcsc_api {
  LONG (*establish)(DWORD, const void*, const void*, SCARDCONTEXT*);
  LONG (*release)(SCARDCONTEXT);
  LONG (*list_readers)(SCARDCONTEXT, const char*, char*, DWORD*);
  LONG (*connect)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*);
  LONG (*disconnect)(SCARDHANDLE, DWORD);
  LONG (*status)(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD*);
  LONG (*transmit)(SCARDHANDLE, const SCARD_IO_REQUEST*, const unsigned char*, DWORD,
                   SCARD_IO_REQUEST*, unsigned char*, DWORD*);
  LONG (*get_status_change)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
};

template <typename F>
bool bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

std::string getenv_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string hex(const card_bytes& b) { return ovk::test::to_hex(b.data(), b.size()); }
card_bytes unhex(const std::string& s) { return ovk::test::hex_bytes(s); }

class PcscRig : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = getenv_or_empty("CARD_RIG_CONTROL");
    reader_ = getenv_or_empty("CARD_RIG_READER");
    if (control_.empty()) GTEST_SKIP() << "not run through tests/support/card-rig";
    lib_ = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    ASSERT_TRUE(bind(lib_, "SCardEstablishContext", &api_.establish) &&
                bind(lib_, "SCardReleaseContext", &api_.release) &&
                bind(lib_, "SCardListReaders", &api_.list_readers) &&
                bind(lib_, "SCardConnect", &api_.connect) &&
                bind(lib_, "SCardDisconnect", &api_.disconnect) &&
                bind(lib_, "SCardStatus", &api_.status) &&
                bind(lib_, "SCardTransmit", &api_.transmit) &&
                bind(lib_, "SCardGetStatusChange", &api_.get_status_change));
    ASSERT_EQ(api_.establish(SCOPE_SYSTEM, nullptr, nullptr, &context_), 0);
    std::string why;
    ASSERT_TRUE(image_.load(getenv_or_empty("CARD_RIG_CARD"), &why)) << why;
  }
  void TearDown() override {
    if (handle_) (void)api_.disconnect(handle_, LEAVE_CARD);
    if (context_) (void)api_.release(context_);
    if (lib_) dlclose(lib_);
  }

  std::vector<std::string> readers() {
    DWORD len = 0;
    std::vector<std::string> out;
    if (api_.list_readers(context_, nullptr, nullptr, &len) != 0) return out;
    std::string buf(len, '\0');
    if (api_.list_readers(context_, nullptr, buf.data(), &len) != 0) return out;
    for (size_t i = 0; i < buf.size() && buf[i];) {
      std::string name(buf.c_str() + i);
      out.push_back(name);
      i += name.size() + 1;
    }
    return out;
  }

  // Connects to the card; the protocol chosen, or 0 on failure.
  DWORD connect() {
    if (handle_) (void)api_.disconnect(handle_, LEAVE_CARD);
    handle_ = 0;
    DWORD protocol = 0;
    LONG rc = api_.connect(context_, reader_.c_str(), SHARE_EXCLUSIVE, PROTOCOL_T0 | PROTOCOL_T1,
                           &handle_, &protocol);
    if (rc != 0) handle_ = 0;
    EXPECT_EQ(rc, 0) << std::hex << rc;
    protocol_ = protocol;
    return rc == 0 ? protocol : 0;
  }

  // The answer in hex, or "error XXXXXXXX" when the transmission failed;
  // `room` is the size of the answer buffer.
  std::string transmit(const std::string& command, size_t room = 65538) {
    card_bytes c = unhex(command);
    std::vector<unsigned char> answer(room);
    DWORD len = room;
    SCARD_IO_REQUEST pci{protocol_, sizeof(SCARD_IO_REQUEST)};
    LONG rc = api_.transmit(handle_, &pci, c.data(), c.size(), nullptr, answer.data(), &len);
    if (rc != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "error %08lX", static_cast<unsigned long>(rc));
      return text;
    }
    return hex(card_bytes(answer.begin(), answer.begin() + len));
  }

  // The reader's state bits once `done` holds, waiting up to 10 s.
  template <typename Pred>
  DWORD wait_state(Pred done) {
    SCARD_READERSTATE st{};
    st.szReader = reader_.c_str();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      LONG rc = api_.get_status_change(context_, 500, &st, 1);
      if (rc != 0 && rc != E_TIMEOUT) {
        ADD_FAILURE() << "SCardGetStatusChange: " << std::hex << rc;
        return 0;
      }
      if (rc == 0 && done(st.dwEventState)) return st.dwEventState;
      st.dwCurrentState = st.dwEventState;
    }
    ADD_FAILURE() << "the reader's state did not come";
    return st.dwEventState;
  }

  // One command to the bridge's control socket, and its answer.
  std::string control(const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, control_.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) close(fd);
      return "no control socket";
    }
    std::string out = line + "\n", answer;
    if (write(fd, out.data(), out.size()) != ssize_t(out.size())) answer = "write failed";
    char c;
    while (answer.empty() && read(fd, &c, 1) == 1 && c != '\n') answer += c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
  }

  std::string aid() const { return hex(*image_.data_object(0x4F)); }

  // What the card of the image answers in process, after a SELECT.
  std::string direct(const std::string& command) {
    test_card card;
    std::string why;
    EXPECT_TRUE(card.load_text(image_.image_text(), &why)) << why;
    (void)card.transmit(unhex(SELECT));
    return hex(card.transmit(unhex(command)));
  }

  // The reader's state bits as they are now.
  DWORD state_now() {
    SCARD_READERSTATE st{};
    st.szReader = reader_.c_str();
    EXPECT_EQ(api_.get_status_change(context_, 0, &st, 1), 0);
    return st.dwEventState;
  }

  void *lib_ = nullptr;
  pcsc_api api_{};
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
  std::string control_, reader_;
  test_card image_;
};

TEST_F(PcscRig, SelectAndGetData) {
  // vpcd offers a second reader (next port) that stays empty; ours comes
  // first, where a program that names no reader looks.
  std::vector<std::string> names = readers();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], reader_);
  ASSERT_EQ(connect(), PROTOCOL_T1);

  char name[256];
  DWORD name_len = sizeof name, state = 0, protocol = 0, atr_len = 33;
  unsigned char atr[33];
  ASSERT_EQ(api_.status(handle_, name, &name_len, &state, &protocol, atr, &atr_len), 0);
  EXPECT_EQ(hex(card_bytes(atr, atr + atr_len)), hex(image_.atr()));

  EXPECT_EQ(transmit("00CA004F00"), "6985");
  EXPECT_EQ(transmit(SELECT), "9000");
  EXPECT_EQ(transmit("00CA004F00"), aid() + "9000");
  // The whole application related data, with an extended Le.
  std::string all = transmit("00CA006E000000");
  EXPECT_EQ(all.substr(0, 4), "6E81");
  EXPECT_EQ(all, direct("00CA006E000000"));
  // Chained commands pass as they are: the card takes the first part and
  // refuses the whole for want of the Admin PIN.
  std::string data(600, 'A');
  EXPECT_EQ(transmit("10DA7F21FF" + data.substr(0, 510)), "9000");
  EXPECT_EQ(transmit("00DA7F212D" + data.substr(510, 90)), "6982");
}

TEST_F(PcscRig, Faults) {
  ASSERT_EQ(connect(), PROTOCOL_T1);
  EXPECT_EQ(control("fault sw 6A88"), "ok");
  EXPECT_EQ(transmit(SELECT), "6A88");
  EXPECT_EQ(transmit(SELECT), "9000");
  EXPECT_EQ(control("fault short"), "ok");
  EXPECT_EQ(transmit(SELECT), "90");
  EXPECT_EQ(control("fault endless"), "ok");
  std::string endless(32, 'E');
  EXPECT_EQ(transmit(SELECT), endless + "6110");
  EXPECT_EQ(transmit("00C0000010"), endless + "6110");
  EXPECT_EQ(transmit("00C0000010"), endless + "6110");
  EXPECT_EQ(transmit(SELECT), "9000");
  // More than the host's buffer can take.
  EXPECT_EQ(control("fault long 300"), "ok");
  std::string r = transmit(SELECT, 258);
  EXPECT_EQ(r.substr(0, 6), "error ") << r.substr(0, 40);
  EXPECT_EQ(transmit(SELECT), "9000");
  // A card that answers nothing is dropped by the bridge, which vpcd
  // passes on as an empty answer; then it is back as it was.
  EXPECT_EQ(control("fault empty"), "ok");
  EXPECT_EQ(transmit(SELECT), "");
  EXPECT_EQ(control("wait-seen"), "ok");
  EXPECT_EQ(transmit("00CA004F00"), aid() + "9000");
  EXPECT_EQ(control("fault bogus"), "error: unknown fault `bogus'");
  EXPECT_EQ(control("clear"), "ok");
}

TEST_F(PcscRig, T0) {
  ASSERT_EQ(connect(), PROTOCOL_T0);
  EXPECT_EQ(transmit(SELECT), "9000");
  EXPECT_EQ(transmit("00CA004F00"), "6C10");
  EXPECT_EQ(transmit("00CA004F10"), aid() + "9000");
  const card_bytes& cert = *image_.data_object(0x7F21);
  EXPECT_EQ(transmit("00CA7F2100"), hex(card_bytes(cert.begin(), cert.begin() + 256)) + "612C");
  EXPECT_EQ(transmit("00C000002C"), hex(card_bytes(cert.begin() + 256, cert.end())) + "9000");
}

TEST_F(PcscRig, Removal) {
  ASSERT_EQ(connect(), PROTOCOL_T1);
  EXPECT_EQ(transmit(SELECT), "9000");
  EXPECT_EQ(control("remove"), "ok");
  wait_state([](DWORD s) { return (s & STATE_EMPTY) != 0; });
  EXPECT_EQ(transmit(SELECT).substr(0, 6), "error ");
  EXPECT_EQ(control("status"), "ok absent");

  EXPECT_EQ(control("insert " + image_.path()), "ok");
  EXPECT_EQ(control("wait-seen"), "ok");
  wait_state([](DWORD s) { return (s & STATE_PRESENT) != 0; });
  ASSERT_EQ(connect(), PROTOCOL_T1);
  EXPECT_EQ(transmit(SELECT), "9000");

  // Pulled out while a command is on its way: vpcd makes that an empty
  // answer.
  EXPECT_EQ(control("fault remove"), "ok");
  EXPECT_EQ(transmit(SELECT), "");
  wait_state([](DWORD s) { return (s & STATE_EMPTY) != 0; });
  EXPECT_EQ(control("status"), "ok absent");
}

TEST_F(PcscRig, Swap) {
  ASSERT_EQ(connect(), PROTOCOL_T1);
  EXPECT_EQ(transmit(SELECT), "9000");
  EXPECT_EQ(transmit("00CA004F00"), aid() + "9000");

  // A second card: the same with another serial number.
  std::string text = image_.image_text();
  std::string old_serial = "00 00 00 01 00 00";
  size_t at = text.find(old_serial);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, old_serial.size(), "12 34 56 78 00 00");
  std::string second = getenv_or_empty("CARD_RIG_DIR") + "/second.img";
  std::ofstream(second) << text;

  DWORD events = state_now() >> 16;
  EXPECT_EQ(control("swap " + second), "ok");
  EXPECT_EQ(control("wait-seen"), "ok");
  // The reader has seen the change: a card, and a new event count.
  wait_state([events](DWORD s) { return (s & STATE_PRESENT) && (s >> 16) != events; });
  EXPECT_EQ(transmit(SELECT).substr(0, 6), "error ");  // the old connection is gone
  ASSERT_EQ(connect(), PROTOCOL_T1);
  EXPECT_EQ(transmit(SELECT), "9000");
  std::string new_aid = aid();
  new_aid.replace(20, 8, "12345678");
  EXPECT_EQ(transmit("00CA004F00"), new_aid + "9000");
}

}  // namespace
