// A scratch home with a public key ring of hand-made keys and a trust
// database validated over them, a pty standing in for the console and a
// pipe as the command descriptor, for the tests of recipient and signer
// selection and the trust questions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/trustdb-validate.h"
#include "openpgp/trustdb.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/dearmor.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/trust_home_fixture.h"
#include "tests/support/pty.h"

namespace ovk::test {

inline constexpr uint32_t T0 = 1600000000;

// One key of the fixture ring: a user ID, extra hashed subpackets of its
// self-signature, the keys that certify it, and when not empty the hashed
// subpackets of a revocation of the key.
struct key_spec {
  std::string name;
  std::string uid;
  std::string selfsig_extra;
  std::vector<std::string> certifiers;
  std::string revocation = {};
};

class recipient_test : public trust_home_test {
 protected:
  void SetUp() override {
    trust_home_test::SetUp();
    tty_test_reset(term.slave_name().c_str());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    answers_read = fds[0];
    answers_write = fds[1];
  }
  void TearDown() override {
    close(answers_read);
    close(answers_write);
    tty_test_reset();
    set_status_fd(-1);
    trust_home_test::TearDown();
  }

  // Answers for the next questions, through the command descriptor.
  void answer(const std::string& lines) {
    opt.command_fd = answers_read;
    ASSERT_EQ(write(answers_write, lines.data(), lines.size()), ssize_t(lines.size()));
  }

  // Writes the keys to the ring, trusts `ultimate`, stores the owner
  // trusts and validates.
  void make_ring(key_maker& km, const std::vector<key_spec>& specs,
                 const std::vector<std::string>& ultimate,
                 const std::map<std::string, unsigned>& ownertrust) {
    std::string blocks;
    for (auto& s : specs) {
      key_maker::key k = km.make_key(T0 + uint32_t(keys.size()));
      keys[s.name] = k;
      std::string b = key_maker::key_packet(k, 6);
      if (!s.revocation.empty()) b += km.key_sig(k, k, 0x20, T0 + 200, s.revocation);
      b += key_maker::uid_packet(s.uid) + km.cert(k, k, s.uid, 0x13, T0 + 50, s.selfsig_extra);
      for (auto& c : s.certifiers) b += km.cert(keys.at(c), k, s.uid, 0x10, T0 + 100);
      blocks += b;
    }
    rings(blocks);
    reset_state();
    for (auto& u : ultimate) trustdb_add_trusted_keyid(keys.at(u).keyid);
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
    fd_capture err(2);
    init_trustdb();
    for (auto& [n, v] : ownertrust) store_ownertrust(keys.at(n).keyid, v);
    ASSERT_EQ(trustdb_run_validation(0), 0);
  }

  // The key ID of a fixture key as a name ("16 hex digits").
  std::string keyid_name(const std::string& n) const {
    char b[20];
    snprintf(b, sizeof b, "%08X%08X", unsigned(keys.at(n).keyid[0]),
             unsigned(keys.at(n).keyid[1]));
    return b;
  }

  // The peers' keys as the home's only rings: `pub` becomes pubring.ovk
  // and `sec` secring.ovk.
  void peer_rings(const std::string& pub, const std::string& sec) {
    write_home_file("pubring.ovk", pub);
    write_home_file("secring.ovk", sec);
    keydb_test_reset();
    ASSERT_EQ(keydb_register_resource(home.file("pubring.ovk").c_str(), KEYDB_ADD_PRIMARY, 0), 0);
    ASSERT_EQ(keydb_register_resource(home.file("secring.ovk").c_str(), KEYDB_ADD_PRIMARY, 1), 0);
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
  }
  void write_home_file(const char* name, const std::string& data) {
    FILE* fp = fopen(home.file(name).c_str(), "wb");
    ASSERT_TRUE(fp);
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
  }
  // The secret key block of sq-carol.key, which the fixtures keep armored.
  static std::string carol_secret_key() {
    std::vector<std::string> blocks;
    std::string why;
    EXPECT_TRUE(dearmor_blocks(read_file(data_path("interop/sq-carol.key")), &blocks, &why))
        << why;
    EXPECT_EQ(blocks.size(), 1u);
    return blocks.empty() ? std::string() : blocks[0];
  }

  // Made inside each test: the signing key lives in that test's secure pool.
  static std::string signing_key() { return read_file(data_path("interop/js-alice.key")); }

  pty term;
  int answers_read = -1, answers_write = -1;
  std::map<std::string, key_maker::key> keys;
};

}  // namespace ovk::test
