// The test CT-API library as a CT-API driver is used: loaded at run time,
// one terminal per number, the terminal's CT-BCS commands and the card's
// APDUs through CT_data.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using ct_init_fn = signed char (*)(unsigned short, unsigned short);
using ct_data_fn = signed char (*)(unsigned short, unsigned char*, unsigned char*, unsigned short,
                                   unsigned char*, unsigned short*, unsigned char*);
using ct_close_fn = signed char (*)(unsigned short);

// GoogleTest builds a new fixture for each test, so each one has its own library handle and writes
// its own card image before opening a terminal.
class CtapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW binds the symbols at load, so an unresolved one fails here, where dlerror can name
    // it, and not at a later call.
    lib_ = dlopen(OVK_TEST_CTAPI, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    init_ = reinterpret_cast<ct_init_fn>(dlsym(lib_, "CT_init"));
    data_ = reinterpret_cast<ct_data_fn>(dlsym(lib_, "CT_data"));
    close_ = reinterpret_cast<ct_close_fn>(dlsym(lib_, "CT_close"));
    ASSERT_TRUE(init_ && data_ && close_);
    image_ = dir_.path() + "/card.img";
    // The temporary stream is flushed and closed at the end of this statement, before a terminal
    // opens the image. The test below writes object 5E without sending a VERIFY, and the added
    // line stands for that step.
    std::ofstream(image_) << test::read_file(test::data_path("card/openpgp-v2.img"))
                          << "verified 83\n";
    // The path must be set before init_; NoCard changes it ahead of its own init_ calls.
    setenv("OVK_TEST_CTAPI_CARD", image_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OVK_TEST_CTAPI_CARD");
    // Has to come before dlclose, since close_ points into the library. Closing a terminal that
    // isn't open returns -1, which is ignored.
    for (unsigned short ctn = 0; ctn < 4; ctn++) (void)close_(ctn);  // those left open
    if (lib_) dlclose(lib_);
  }

  // Result code, then the answer in hex; checks the addresses coming back.
  std::string data(unsigned short ctn, unsigned char dad, const std::string& command,
                   unsigned short room = 1024) {
    std::vector<unsigned char> c = test::hex_bytes(command);
    std::vector<unsigned char> r(room);
    // The driver swaps both addresses in place: a call to the terminal goes out as d=1, s=2 and
    // must come back as d=2, s=1.
    unsigned char d = dad, s = 2;
    // Holds the room on the way in and the answer's length on the way out.
    unsigned short len = room;
    int rc = data_(ctn, &d, &s, static_cast<unsigned short>(c.size()), c.data(), &len, r.data());
    // An error gives the bare code, such as "-10", with neither addresses nor answer checked.
    if (rc != 0) return std::to_string(rc);
    EXPECT_EQ(d, 2);  // to the host
    EXPECT_EQ(s, dad);
    return "0 " + test::to_hex(r.data(), len);
  }

  void* lib_ = nullptr;
  ct_init_fn init_ = nullptr;
  ct_data_fn data_ = nullptr;
  ct_close_fn close_ = nullptr;
  test::temp_dir dir_;
  std::string image_;
};

// 14 bytes, so an activation that returns them with 90 01 answers 16.
constexpr const char* ATR = "3B8A010031C573C001C00090009D";

TEST_F(CtapiTest, TerminalAndCard) {
  ASSERT_EQ(init_(0, 32768), 0);
  EXPECT_EQ(init_(0, 32768), -1);  // already open
  struct row {
    unsigned char dad;
    const char* command;
    std::string answer;
  };
  // The rows run in order on one terminal and build on each other: the same select gives -10
  // before activation and 9000 after it.
  const row rows[] = {
      {1, "2013008000", "0 8001039000"},  // present, not powered
      {0, "00A4040006D27600012401", "-10"},
      {1, "2012010100", std::string("0 ") + ATR + "9001"},
      {1, "2013008000", "0 8001059000"},
      {0, "00A4040006D27600012401", "0 9000"},
      {0, "00CA004F00", "0 D276000124010200FFFF0000000100009000"},
      {0, "00DA005E03626F62", "0 9000"},
      {1, "20FF000000", "0 6D00"},
      {1, "00A4000000", "0 6E00"},
      {1, "2013004600", "0 6A00"},
      {5, "00CA004F00", "-1"},
      {1, "2011010100", std::string("0 ") + ATR + "9001"},  // reset: nothing selected
      {0, "00CA004F00", "0 6985"},
      {1, "2015010000", "0 9000"},  // eject: power down
      {0, "00A4040006D27600012401", "-10"},
      {1, "2011000000", "0 9000"},
  };
  for (const auto& r : rows) EXPECT_EQ(data(0, r.dad, r.command), r.answer) << r.command;
  // The answer must fit the room given.
  EXPECT_EQ(data(0, 1, "2012010100"), std::string("0 ") + ATR + "9001");
  // Two bytes are just enough for a bare status word.
  EXPECT_EQ(data(0, 0, "00A4040006D27600012401", 2), "0 9000");
  // The full answer is 16 data bytes plus the status, 18 in all, so a room of 17 is one short.
  EXPECT_EQ(data(0, 0, "00CA004F00", 17), "-11");
  // What the card wrote is in the image.
  EXPECT_NE(test::read_file(image_).find("do 5E 62 6F 62\n"), std::string::npos);

  EXPECT_EQ(close_(0), 0);
  EXPECT_EQ(close_(0), -1);
  EXPECT_EQ(data(0, 1, "2013008000"), "-1");
}

TEST_F(CtapiTest, NoCard) {
  unsetenv("OVK_TEST_CTAPI_CARD");
  ASSERT_EQ(init_(1, 1), 0);
  // With no image named, the terminal still opens and reports 00 as the card state, against 03 and
  // 05 above.
  EXPECT_EQ(data(1, 1, "2013008000"), "0 8001009000");
  EXPECT_EQ(data(1, 1, "2012010100"), "0 6200");
  EXPECT_EQ(data(1, 0, "00CA004F00"), "-10");

  setenv("OVK_TEST_CTAPI_CARD", (dir_.path() + "/missing.img").c_str(), 1);
  // A path that can't be opened fails the init itself and leaves the terminal closed, so the next
  // call gives -1.
  EXPECT_EQ(init_(2, 1), -8);
  EXPECT_EQ(data(2, 1, "2013008000"), "-1");
}

}  // namespace
}  // namespace ovk
