// The secret key stubs made for the keys of an OpenPGP card: a new block
// of stubs, the update of an existing block in place, the notes on keys
// that do not fit, and the serial numbers that leave the rings alone.
#include "keymgmt/card-stubs.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/trust_home_fixture.h"

namespace ovk::test {
namespace {

constexpr char SERIAL_A[] = "D276000124010200FFFF000000420000";
constexpr char SERIAL_B[] = "D276000124010200FFFF000000430000";

// One key of a secret ring: "p" or "k", its S2K mode (0 unprotected) and
// the bytes of its IV field in hex.
struct stub_view {
  char kind;
  int mode;
  std::string iv;
  bool operator==(const stub_view&) const = default;
};

std::vector<stub_view> stubs_of(const std::string& ring) {
  std::vector<stub_view> out;
  kbnode_ptr kb(parse_keyblock(ring));
  for (key_node* n = kb.get(); n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t != PKT_SECRET_KEY && t != PKT_SECRET_SUBKEY) continue;
    const secret_key* sk = n->pkt->pkt.secret_key;
    out.push_back({t == PKT_SECRET_KEY ? 'p' : 'k', sk->is_protected ? sk->protect.s2k.mode : 0,
                   hex(sk->protect.iv, sk->protect.ivlen)});
  }
  return out;
}

// The packets of a binary key file, each as its tag and body, without the
// key ring's trust packets (its signature cache).
std::vector<std::pair<int, std::string>> split_packets(const std::string& data) {
  std::vector<std::pair<int, std::string>> out;
  auto byte = [&](size_t& i) { return size_t(static_cast<unsigned char>(data[i++])); };
  size_t i = 0;
  while (i + 2 <= data.size()) {
    size_t c = byte(i), len = 0;
    int tag;
    if (c & 0x40) {
      tag = c & 0x3f;
      len = byte(i);
      if (len >= 192 && len < 224) {
        len = ((len - 192) << 8) + byte(i) + 192;
      } else if (len == 255) {
        len = 0;
        for (int k = 0; k < 4; k++) len = len << 8 | byte(i);
      }
    } else {
      tag = (c >> 2) & 15;
      for (int k = 0; k < 1 << (c & 3); k++) len = len << 8 | byte(i);
    }
    if (tag != PKT_TRUST) out.emplace_back(tag, data.substr(i, len));
    i += len;
  }
  return out;
}

class CardStubs : public trust_home_test {
 protected:
  void SetUp() override {
    trust_home_test::SetUp();
    pub_ = read_file(data_path("card/rsa3k.pub"));
    keydb_test_reset();
    fd_capture quiet(2);
    std::ofstream(pubring(), std::ios::binary) << pub_;
    ASSERT_EQ(keydb_register_resource(pubring().c_str(), KEYDB_ADD_PRIMARY, 0), 0);
    ASSERT_EQ(keydb_register_resource(secring().c_str(),
                                      KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 1),
              0);
    kbnode_ptr kb(parse_keyblock(pub_));
    for (key_node* n = kb.get(); n; n = n->next) {
      int t = n->pkt->pkttype;
      if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY) continue;
      std::array<uint8_t, 20> fpr{};
      size_t len = 0;
      fingerprint_from_public_key(n->pkt->pkt.public_key, fpr.data(), &len);
      (t == PKT_PUBLIC_KEY ? primary_ : subkeys_.emplace_back()) = fpr;
    }
    ASSERT_EQ(subkeys_.size(), 3u);
  }

  std::string pubring() const { return home.file("pubring.ovk"); }
  std::string secring() const { return home.file("secring.ovk"); }
  void write_secring(const std::string& bytes) const {
    std::ofstream(secring(), std::ios::binary | std::ios::trunc) << bytes;
  }
  ino_t secring_inode() const {
    struct stat st {};
    stat(secring().c_str(), &st);
    return st.st_ino;
  }

  // A run as a new program run would make it: fresh lookup caches, the
  // log captured.
  int run(const char* serial, const uint8_t* f1, const uint8_t* f2, const uint8_t* f3) {
    getkey_test_reset();
    fd_capture err(2);
    int rc = create_card_key_stubs(serial, f1, f2, f3);
    log_ = err.release();
    return rc;
  }
  int run_card(const char* serial) {
    return run(serial, subkeys_[0].data(), subkeys_[1].data(), subkeys_[2].data());
  }

  // The secret ring of the key with every primary key or subkey either a
  // mode-1001 stub or a key with (made-up) unprotected secret parts.
  std::string ring_with_full(bool primary_full, bool subkeys_full) const {
    std::string out;
    for (auto& [tag, body] : split_packets(pub_)) {
      if (tag == PKT_PUBLIC_KEY)
        out += new_packet(PKT_SECRET_KEY, rsa_secret_key_body(body, !primary_full));
      else if (tag == PKT_PUBLIC_SUBKEY)
        out += new_packet(PKT_SECRET_SUBKEY, rsa_secret_key_body(body, !subkeys_full));
      else
        out += new_packet(tag, body);
    }
    return out;
  }

  std::string pub_, log_;
  std::array<uint8_t, 20> primary_{};
  std::vector<std::array<uint8_t, 20>> subkeys_;
};

TEST_F(CardStubs, NewBlockOfStubsThenNothingToDo) {
  ASSERT_EQ(run_card(SERIAL_A), 0) << log_;
  std::string ring = read_file(secring());
  std::vector<stub_view> want = {{'p', S2K_MODE_DUMMY, ""},
                                 {'k', S2K_MODE_DIVERT_TO_CARD, SERIAL_A},
                                 {'k', S2K_MODE_DIVERT_TO_CARD, SERIAL_A},
                                 {'k', S2K_MODE_DIVERT_TO_CARD, SERIAL_A}};
  EXPECT_EQ(stubs_of(ring), want);
  // The same packets as the stubs the card fixtures were made with.
  EXPECT_EQ(split_packets(ring), split_packets(read_file(data_path("card/rsa3k-stubs-a.sec"))));

  // Found again: nothing changes, nothing is written.
  ino_t inode = secring_inode();
  ASSERT_EQ(run_card(SERIAL_A), 0) << log_;
  EXPECT_EQ(read_file(secring()), ring);
  EXPECT_EQ(secring_inode(), inode);
  EXPECT_EQ(log_, "");
}

TEST_F(CardStubs, OnlyTheCardsKeysBecomeCardStubsAndLaterOnesInPlace) {
  // The card holds the second subkey only; the others stay mode 1001.
  ASSERT_EQ(run(SERIAL_A, nullptr, subkeys_[1].data(), nullptr), 0) << log_;
  std::vector<stub_view> want = {{'p', S2K_MODE_DUMMY, ""},
                                 {'k', S2K_MODE_DUMMY, ""},
                                 {'k', S2K_MODE_DIVERT_TO_CARD, SERIAL_A},
                                 {'k', S2K_MODE_DUMMY, ""}};
  EXPECT_EQ(stubs_of(read_file(secring())), want);

  // A card with all three: the existing block is updated, not doubled.
  ASSERT_EQ(run_card(SERIAL_A), 0) << log_;
  std::string ring = read_file(secring());
  EXPECT_EQ(split_packets(ring), split_packets(read_file(data_path("card/rsa3k-stubs-a.sec"))));
}

TEST_F(CardStubs, KeysThatDoNotFitAreNotedAndLeftAlone) {
  struct row {
    const char* name;
    std::string ring;
    bool card_has_primary;  // else the three subkeys
    const char* note;
    size_t notes;           // one for each key of the card in the block
  };
  const row rows[] = {
      {"stubs of another card", read_file(data_path("card/rsa3k-stubs-a.sec")), false,
       "NOTE: a key's S/N does not match the card's one\n", 3},
      {"full subkeys", ring_with_full(false, true), false,
       "NOTE: secondary key is online and stored on card\n", 3},
      {"full primary key", ring_with_full(true, false), true,
       "NOTE: primary key is online and stored on card\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_secring(r.ring);
    ino_t inode = secring_inode();
    int rc = r.card_has_primary ? run(SERIAL_B, primary_.data(), nullptr, nullptr)
                                : run_card(SERIAL_B);
    ASSERT_EQ(rc, 0) << log_;
    size_t notes = 0;
    for (size_t at = log_.find(r.note); at != std::string::npos; at = log_.find(r.note, at + 1))
      notes++;
    EXPECT_EQ(notes, r.notes) << log_;
    EXPECT_EQ(read_file(secring()), r.ring);
    EXPECT_EQ(secring_inode(), inode);
  }
}

TEST_F(CardStubs, OtherCardsAndUnknownKeysLeaveTheRingsAlone) {
  const char* serials[] = {
      nullptr,
      "D276000124010200FFFF0000004200",      // 30 digits
      "D276000124010200FFFF00000042000000",  // 34 digits
      "D276000124020200FFFF000000420000",    // another application
  };
  std::string pub = read_file(pubring());
  for (const char* serial : serials) {
    SCOPED_TRACE(serial ? serial : "(none)");
    EXPECT_EQ(run_card(serial), ERR_GENERAL);
    EXPECT_EQ(read_file(secring()), "");
  }
  // An OpenPGP card whose keys the public ring does not know.
  std::array<uint8_t, 20> unknown{};
  unknown.fill(0x5A);
  EXPECT_EQ(run(SERIAL_A, unknown.data(), nullptr, nullptr), ERR_GENERAL);
  EXPECT_EQ(run(SERIAL_A, nullptr, nullptr, nullptr), ERR_GENERAL);
  EXPECT_EQ(read_file(secring()), "");
  EXPECT_EQ(read_file(pubring()), pub);
}

TEST_F(CardStubs, NoSecretKeyRingToStoreTheStubsIn) {
  keydb_test_reset();
  {
    fd_capture quiet(2);
    ASSERT_EQ(keydb_register_resource(pubring().c_str(), KEYDB_ADD_PRIMARY, 0), 0);
  }
  EXPECT_EQ(run_card(SERIAL_A), ERR_GENERAL);
  EXPECT_NE(log_.find("no default secret keyring: "), std::string::npos) << log_;
}

TEST(CardSerialBytes, PairsFromTheStartAtMostSixteen) {
  struct row {
    const char* serial;
    const char* bytes;
  } rows[] = {
      {"D276000124010200FFFF000000420000", "D276000124010200FFFF000000420000"},
      {"D276000124010200FFFF00000042000012", "D276000124010200FFFF000000420000"},  // cut
      {"D2760001240", "D276000124"},                                              // odd digit
      {"d2", "D2"},
      {"D2X6", "D2"},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.serial);
    uint8_t out[CARD_STUB_SERIAL_MAX + 4];
    std::memset(out, 0xEE, sizeof out);
    size_t n = card_serial_bytes(r.serial, out);
    ASSERT_EQ(n, std::strlen(r.bytes) / 2);
    EXPECT_EQ(hex(out, n), r.bytes);
    EXPECT_EQ(out[n], 0xEE);
  }
}

}  // namespace
}  // namespace ovk::test
