// The set-up of the certification and self-signature edit tests: a
// scratch home whose public and secret rings hold hand-made keys (the
// signers' secret keys, optionally protected), a fixed clock, a pty as the
// console, answers through the command descriptor (closed after the
// answers, so a missing one reads as end of input instead of waiting) and
// the status lines on a pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/keyedit.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "runtime/iobuf.h"
#include "runtime/ttyio.h"
#include "tests/frontend/mainproc_harness.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/pty.h"
#include "tests/support/signing_clock.h"
#include "tests/support/trust_home_fixture.h"

namespace ovk::test {

inline constexpr uint32_t EDIT_KEY_TIME = 1600000000;
inline constexpr uint32_t EDIT_NOW = EDIT_KEY_TIME + 100000;

class keyedit_test : public trust_home_test {
 protected:
  void SetUp() override {
    trust_home_test::SetUp();
    tty_test_reset(term.slave_name().c_str());
    km = std::make_unique<key_maker>(read_file(data_path("interop/js-alice.key")));
    ASSERT_TRUE(km->ok());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    status_read = fds[0];
    set_status_fd(fds[1]);
    keyedit_update_trust = 0;
    // The made keys are in no key ring, where the check of a new
    // signature would look for them.
    opt.no_sig_create_check = 1;
  }
  void TearDown() override {
    opt.no_sig_create_check = 0;
    set_status_fd(-1);
    close(status_read);
    if (answers_read >= 0) close(answers_read);
    opt.command_fd = -1;
    tty_test_reset();
    km.reset();
    trust_home_test::TearDown();
  }

  // The answers to the coming questions, one per line.
  void answer(const std::vector<std::string>& lines) {
    if (answers_read >= 0) close(answers_read);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    ASSERT_EQ(write(fds[1], all.data(), all.size()), ssize_t(all.size()));
    close(fds[1]);
    answers_read = fds[0];
    opt.command_fd = fds[0];
  }
  std::string status() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(status_read, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
  // What the console showed since the last call.
  std::string console() { return term.drain(); }
  // Runs `what` with the log captured into `log`, then keeps what the
  // console showed (without the terminal's carriage returns) in `shown`
  // and the status lines in `status_lines`.
  template <typename F>
  int run_captured(F what) {
    fd_capture err(2);
    int r = what();
    log = err.release();
    shown = console();
    std::erase(shown, '\r');
    status_lines = status();
    return r;
  }

  // A secret key packet of `k`, protected by `passphrase` when one is given.
  std::string secret_packet(const key_maker::key& k, int tag = 5, const char* passphrase = nullptr) {
    secret_key_ptr sk(km->secret_key_of(k));
    if (passphrase) {
      sk->protect.algo = CIPHER_ALGO_AES;
      sk->protect.s2k.mode = 3;
      sk->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
      std::memcpy(sk->protect.s2k.salt, test_salt, 8);
      sk->protect.s2k.count = 0x60;
      dek_ptr dek = passphrase_dek(CIPHER_ALGO_AES, passphrase, 3, DIGEST_ALGO_SHA1, test_salt, 0x60);
      EXPECT_EQ(protect_secret_key(sk.get(), dek.get()), 0);
    }
    iobuf_ptr out(iobuf_temp());
    packet pkt{tag, {}};
    pkt.pkt.secret_key = sk.get();
    EXPECT_EQ(build_packet(out.get(), &pkt), 0);
    return std::string(reinterpret_cast<const char*>(out->d.data), out->d.len);
  }

  // A signer: its public block (key, user ID, self-signature) and its
  // secret block, both kept for the rings.
  key_maker::key add_signer(const std::string& uid, uint32_t created,
                            const char* passphrase = nullptr) {
    key_maker::key k = km->make_key(created);
    std::string tail = key_maker::uid_packet(uid) + km->cert(k, k, uid, 0x13, created + 10);
    pub_ring += key_maker::key_packet(k, 6) + tail;
    sec_ring += secret_packet(k, 5, passphrase) + tail;
    return k;
  }

  // Writes and registers both rings; the extra public blocks come first.
  void write_rings(const std::string& extra_public = "") {
    keydb_test_reset();
    write_file("pubring.ovk", extra_public + pub_ring);
    write_file("secring.ovk", sec_ring);
    fd_capture quiet(2);
    ASSERT_EQ(keydb_register_resource(home.file("pubring.ovk").c_str(), KEYDB_ADD_PRIMARY, 0), 0);
    ASSERT_EQ(keydb_register_resource(home.file("secring.ovk").c_str(), KEYDB_ADD_PRIMARY, 1), 0);
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
  }
  void write_file(const char* name, const std::string& data) {
    FILE* fp = fopen(home.file(name).c_str(), "wb");
    ASSERT_TRUE(fp);
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
  }

  // A key block parsed from bytes and merged as the editor has it.
  static kbnode_ptr block(const std::string& bytes) {
    kbnode_ptr kb(parse_packets(bytes));
    if (kb && kb->pkt->pkttype == PKT_PUBLIC_KEY) merge_selfsigs(kb.get());
    return kb;
  }
  // The n-th node (from 0) of a block.
  static key_node* nth(key_node* kb, int n) {
    while (kb && n--) kb = kb->next;
    return kb;
  }
  // The user ID node whose name is `name`.
  static key_node* uid_node(key_node* kb, const std::string& name) {
    for (; kb; kb = kb->next)
      if (kb->pkt->pkttype == PKT_USER_ID &&
          std::string(kb->pkt->pkt.user_id->name, size_t(kb->pkt->pkt.user_id->len)) == name)
        return kb;
    return nullptr;
  }
  // The signatures that follow a user ID or key node, deleted ones too.
  static std::vector<key_node*> sigs_after(key_node* node) {
    std::vector<key_node*> out;
    for (node = node->next; node && node->pkt->pkttype == PKT_SIGNATURE; node = node->next)
      out.push_back(node);
    return out;
  }
  // How often `what` occurs in `text`.
  static int count_in(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }
  // The hashed subpacket of `type` as bytes, "-" when absent.
  static std::string hashed(const signature* sig, int type) {
    size_t n = 0;
    const uint8_t* p = find_sig_subpkt(sig->hashed, type, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "-";
  }

  fixed_clock clock{EDIT_NOW};
  pty term;
  std::unique_ptr<key_maker> km;
  std::string pub_ring, sec_ring;
  std::string log, shown, status_lines;  // of run_captured
  int answers_read = -1;
  int status_read = -1;
};

}  // namespace ovk::test
