// The test card itself, in process: what the rig and the APDU layer's
// tests rely on it to answer.
#include "tests/support/test_card.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "card/tlv.h"
#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::card_bytes;
using test::card_fault;
using test::test_card;

std::string image_path(const char* name) { return test::data_path(std::string("card/") + name); }

// The card's answer to a command, both in hex without blanks.
std::string send(test_card& card, const std::string& command) {
  card_bytes c = test::hex_bytes(command);
  card_bytes r = card.transmit(c);
  return test::to_hex(r.data(), r.size());
}

std::string repeat(const std::string& hex, size_t times) {
  std::string s;
  while (times--) s += hex;
  return s;
}

constexpr const char* SELECT = "00A4040006D27600012401";
constexpr const char* AID_V2 = "D276000124010200FFFF000000010000";

struct step {
  std::string command;
  std::string answer;
};

class TestCardTest : public ::testing::Test {
 protected:
  // A committed image, with `extra` image lines.
  void load(const char* name = "openpgp-v2.img", const std::string& extra = "") {
    std::string why;
    ASSERT_TRUE(card.load_text(test::read_file(image_path(name)) + extra, &why)) << why;
  }
  void run(const std::vector<step>& steps) {
    for (const auto& s : steps) EXPECT_EQ(send(card, s.command), s.answer) << s.command;
  }
  test_card card;
};

TEST_F(TestCardTest, Commands) {
  load();
  EXPECT_FALSE(card.t0());
  run({
      {"00CA004F00", "6985"},  // nothing selected yet
      {"00A4040006D27600012402", "6A82"},
      {"00A4040C05D276000124", "6A82"},  // shorter than RID and PIX
      {"00A4000C023F00", "6A82"},        // no files
      {"00A4040406D27600012401", "6A86"},
      {SELECT, "9000"},
      {std::string("00A4040C10") + AID_V2 + "9000", "6700"},  // Lc and data disagree
      {std::string("00A4040C10") + AID_V2, "9000"},
      {"00CA004F00", std::string(AID_V2) + "9000"},
      {"00CA005E00", "616C6963659000"},
      {"00CA006500", "6515" "5B0A446F653C3C416C696365" "5F2D02656E" "5F350132" "9000"},
      {"00CA005B00", "6A88"},  // read inside 65 only
      {"00CA010300", "6982"},  // needs PW1
      {"00CA010100", "9000"},  // not in the image: empty
      {"00CA7F2100", "9000"},
      {"00CA123400", "6A88"},
      {"00CA", "6700"},
      {"00CA004F0000", "6700"},
      {"00DA005B0141", "6982"},  // needs the Admin PIN
      {"00FF000000", "6D00"},
      {"80CA004F00", "6E00"},
      {"0CCA004F00", "6882"},
      {"01CA004F00", "6881"},
      {"20CA004F00", "6E00"},
      // An Le short of the answer leaves the rest to GET RESPONSE.
      {"00CA004F04", "D2760001610C"},
      {"00C0000000", "24010200FFFF0000000100009000"},
      {"00C0000000", "6985"},
      {"00CA004F04", "D2760001610C"},
      {"00C0000005", "24010200FF6107"},
      {"00C0010000", "6A86"},
      {"00CA004F00", std::string(AID_V2) + "9000"},  // another command drops the rest
      {"00C0000000", "6985"},
      // Extended Le.
      {"00CA004F000000", std::string(AID_V2) + "9000"},
      {"00CA004F000004", "D2760001610C"},
  });
}

// The constructed objects as the application reads them.
TEST_F(TestCardTest, ApplicationRelatedData) {
  load();
  ASSERT_EQ(send(card, SELECT), "9000");
  card_bytes r = card.transmit(test::hex_bytes("00CA006E00"));
  ASSERT_GE(r.size(), 2u);
  ASSERT_EQ(test::to_hex(&r[r.size() - 2], 2), "9000");
  r.resize(r.size() - 2);
  struct row {
    int tag;
    std::string value;
  };
  const row rows[] = {
      {0x4F, AID_V2},
      {0x5F52, "0031C573C001C0009000"},
      {0xC0, "7C000080080008000800"},
      {0xC4, "00202020030003"},
      {0xC5, repeat("00", 60)},
      {0xC6, repeat("00", 60)},
      {0xCD, repeat("00", 12)},
  };
  for (const auto& x : rows) {
    size_t len = 0;
    const uint8_t* v = tlv_find(r.data(), r.size(), x.tag, &len);
    ASSERT_NE(v, nullptr) << std::hex << x.tag;
    EXPECT_EQ(test::to_hex(v, len), x.value) << std::hex << x.tag;
  }
  size_t len = 0;
  const uint8_t* outer = tlv_find(r.data(), r.size(), 0x6E, &len);
  ASSERT_EQ(outer, r.data() + 3);  // 6E 81 xx: the whole answer
  EXPECT_EQ(len, r.size() - 3);

  r = card.transmit(test::hex_bytes("00CA007A00"));
  EXPECT_EQ(test::to_hex(r.data(), r.size()), "7A059303000000" "9000");
}

// T=0: no chaining, no extended lengths; 6Cxx for a wrong Le, and answers
// past 256 bytes in parts.
TEST_F(TestCardTest, T0) {
  load("openpgp-t0.img");
  EXPECT_TRUE(card.t0());
  std::string aid = "D276000124010200FFFF000000020000";
  std::string cert;
  for (int i = 0; i < 300; i++) {
    uint8_t b = uint8_t(i * 7 + 3);
    cert += test::to_hex(&b, 1);
  }
  run({
      {SELECT, "9000"},
      {"00CA004F00", "6C10"},
      {"00CA004F04", "6C10"},
      {"00CA004F10", aid + "9000"},
      {"00CA010100", "9000"},  // nothing to send, nothing to fix
      {"00CA7F2100", cert.substr(0, 512) + "612C"},
      {"00C0000030", "6C2C"},
      {"00C0000010", cert.substr(512, 32) + "611C"},
      {"00C000001C", cert.substr(544) + "9000"},
      {"00CA7F2110", "6C00"},
      {"00CA004F000010", "6700"},
      {"10DA010102AABB", "6884"},
  });
}

TEST_F(TestCardTest, Chaining) {
  load("openpgp-v2.img", "verified 83\n");
  std::string cert;
  for (int i = 0; i < 300; i++) {
    uint8_t b = uint8_t(i);
    cert += test::to_hex(&b, 1);
  }
  run({
      {SELECT, "9000"},
      {"10DA7F21FF" + cert.substr(0, 510), "9000"},
      {"00DA7F212D" + cert.substr(510), "9000"},
      {"00CA7F21000000", cert + "9000"},
      // A chain broken by another command is dropped.
      {"10DA7F2102AABB", "9000"},
      {"00CA004F00", "6883"},
      {"00CA7F21000000", cert + "9000"},
      // Extended command data within the card's limit of 2048 bytes.
      {"00DA7F21000004" "01020304", "9000"},
      {"00CA7F2100", "010203049000"},
      {"00DA7F21000801" + repeat("00", 0x801), "6700"},
  });
}

TEST_F(TestCardTest, PutData) {
  test::temp_dir dir;
  std::string path = dir.path() + "/card.img";
  std::ofstream(path) << test::read_file(image_path("openpgp-v2.img")) << "verified 83\n";
  std::string why;
  ASSERT_TRUE(card.load(path, &why)) << why;
  run({
      {SELECT, "9000"},
      {"00DA005B0358595A", "9000"},
      {"00DA00C40101", "9000"},
      {"00DA00C40102", "6A80"},
      {"00DA00C4020101", "6700"},
      {"00DA00C70401020304", "6700"},
      {"00DA00C714" + repeat("11", 20), "9000"},
      {"00DA004F0100", "6A88"},
      {"00DA010202AABB", "9000"},
      {"00DA010200", "9000"},  // empty: deleted
      {"00DA010100", "6982"},  // PW1 not verified
      {"00CA006500", "650E" "5B0358595A" "5F2D02656E" "5F350132" "9000"},
  });
  // Written back: a new card from the file holds the same.
  test_card again;
  ASSERT_TRUE(again.load(path, &why)) << why;
  EXPECT_EQ(again.image_text(), card.image_text());
  ASSERT_NE(again.data_object(0x5B), nullptr);
  EXPECT_EQ(test::to_hex(again.data_object(0x5B)->data(), 3), "58595A");
  EXPECT_EQ(test::to_hex(again.data_object(0xC4)->data(), 7), "01202020030003");
  EXPECT_EQ(again.data_object(0x0102), nullptr);

  // A write that cannot reach the file fails as the card's memory would,
  // and the card keeps what it had.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(dir.path().c_str()), 0);
  EXPECT_EQ(send(card, "00DA005B0141"), "6581");
  EXPECT_EQ(test::to_hex(card.data_object(0x5B)->data(), 3), "58595A");
}

TEST_F(TestCardTest, Faults) {
  struct row {
    const char* fault;
    std::string answer;  // to a SELECT
  };
  const row rows[] = {
      {"sw 6982", "6982"},
      {"empty", ""},
      {"short", "90"},
      {"long 300", repeat("A5", 300) + "9000"},
      {"endless", repeat("EE", 16) + "6110"},
  };
  for (const auto& r : rows) {
    load();
    card_fault f;
    std::string why;
    ASSERT_TRUE(test::parse_card_fault(r.fault, &f, &why)) << why;
    card.inject(f);
    EXPECT_EQ(send(card, SELECT), r.answer) << r.fault;
    // One command only; endless goes on through GET RESPONSE.
    if (std::string(r.fault) == "endless") {
      for (int i = 0; i < 3; i++) EXPECT_EQ(send(card, "00C0000010"), r.answer);
    }
    EXPECT_EQ(send(card, SELECT), "9000") << r.fault;
  }

  load();
  card_fault f;
  std::string why;
  ASSERT_TRUE(test::parse_card_fault("remove", &f, &why));
  card.inject(f);
  ASSERT_TRUE(test::parse_card_fault("sw 6A82", &f, &why));
  card.inject(f);
  EXPECT_EQ(send(card, SELECT), "");
  EXPECT_FALSE(card.present());
  EXPECT_EQ(send(card, SELECT), "");

  for (const char* bad : {"sw 69", "sw 6982 x", "long x", "bogus", "", "empty now"})
    EXPECT_FALSE(test::parse_card_fault(bad, &f, &why)) << bad;
  ASSERT_TRUE(test::parse_card_fault("long", &f, &why));
  EXPECT_EQ(f.length, 65533u);
}

TEST_F(TestCardTest, Session) {
  load();
  run({{SELECT, "9000"}, {"00CA005E00", "616C6963659000"}});
  card.reset();
  run({{"00CA005E00", "6985"}, {SELECT, "9000"}});
  card.power_off();
  EXPECT_EQ(send(card, SELECT), "");
  card.power_on();
  EXPECT_EQ(send(card, SELECT), "9000");
}

TEST(TestCardImage, Errors) {
  struct row {
    const char* text;
    const char* why;
  };
  const row rows[] = {
      {"do 4F 00\n", "no ATR"},
      {"atr 3B\n", "line 1: bad ATR"},
      {"atr 3B 0\n", "line 1: bad ATR"},
      {"atr 3B00\nfoo 1\n", "line 2: unknown setting `foo'"},
      {"atr 3B00\ndo 6E 00\n", "line 2: DO 6E is built from its parts"},
      {"atr 3B00\ndo 123456 00\n", "line 2: bad data object"},
      {"atr 3B00\ndo 5B 4G\n", "line 2: bad data object"},
      {"atr 3B00\nverified 8\n", "line 2: bad PIN references"},
  };
  for (const auto& r : rows) {
    test_card card;
    std::string why;
    EXPECT_FALSE(card.load_text(r.text, &why)) << r.text;
    EXPECT_EQ(why, r.why) << r.text;
  }
  test_card card;
  std::string why;
  EXPECT_FALSE(card.load(image_path("missing.img"), &why));
  // Comments and blanks are fine; the first protocol the ATR offers counts.
  const std::pair<const char*, bool> atrs[] = {
      {"atr 3B 00 # T=0\n", true},
      {"\n  # nothing\natr 3B 80 80 01 01\n", true},
      {"atr 3B 80 01 81\n", false},
      {"atr 3B 9A 96 01 00\n", false},
  };
  for (const auto& [text, t0] : atrs) {
    ASSERT_TRUE(card.load_text(text, &why)) << text << why;
    EXPECT_EQ(card.t0(), t0) << text;
  }
}

// PINs, their retry counters (PW status bytes 4 to 6) and the operations
// they open, as the card's tables give them; a reset forgets verification.
TEST_F(TestCardTest, PinsAndKeyOperations) {
  load("openpgp-v2-keys.img");
  const std::string pw1 = "313233343536", pw3 = "3132333435363738";
  auto sw = [&](const std::string& command) {
    std::string r = send(card, command);
    return r.size() >= 4 ? r.substr(r.size() - 4) : r;
  };
  run({
      {SELECT, "9000"},
      {"00200082", "63C3"},                          // not verified, three tries
      {"002A9E9A0401020304", "6982"},                // PSO:CDS needs PW1 for signing
      {"0020008106313233343539", "6982"},            // wrong
      {"00CA00C400", "01202020020303" "9000"},
      {"0020008106" + pw1, "9000"},                  // right: the counter is back
      {"00CA00C400", "01202020030303" "9000"},
      {"002A80860300AABB00", "6982"},                // decipher needs 82
      {"0020008206" + pw1, "9000"},                  // one PW1 for both on version 2
      {"002A80860300AABB00", "6A80"},                // not a cryptogram of the key
      {"0047800002B60000", "6982"},                  // generation needs PW3
  });
  // Reading a public key needs no PIN: 7F49 { 81 n, 82 e }.
  EXPECT_EQ(send(card, "0047810002B60000").substr(0, 12), "7F4981888181");
  EXPECT_EQ(sw("00880000020102" "00"), "9000");     // INTERNAL AUTHENTICATE
  EXPECT_EQ(send(card, "002A9E9A020102" "00").size(), 2u * 128 + 4);
  EXPECT_EQ(send(card, "00CA007A00"), "7A05930300000690" "00");  // counted
  // Three wrong Admin PINs block it.
  for (int i = 0; i < 2; i++) EXPECT_EQ(sw("0020008308" + std::string(16, '0')), "6982");
  EXPECT_EQ(sw("0020008308" + std::string(16, '0')), "6983");
  EXPECT_EQ(sw("0020008308" + pw3), "6983");
  // A reset forgets what was verified.
  card.reset();
  run({{SELECT, "9000"}, {"00200081", "63C3"}, {"002A9E9A020102" "00", "6982"}});
}

}  // namespace
}  // namespace ovk
