// Passphrases: the S2K against the published vectors, the three slots,
// the passphrase descriptor, batch mode and creation, and that a
// passphrase stays in the secure pool and out of every log line.
#include "frontend/passphrase.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "crypto/cipher.h"
#include "runtime/secmem.h"
#include "tests/frontend/mainproc_harness.h"
#include "runtime/ttyio.h"
#include "tests/support/pty.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::has;

class PassphraseTest : public test::message_test {};

// The smallest coded count byte that stands for exactly `n` bytes, or -1.
int coded_count_of(unsigned long n) {
  for (int c = 0; c < 256; c++)
    if (s2k_decode_count(static_cast<uint32_t>(c)) == n) return c;
  return -1;
}

TEST_F(PassphraseTest, S2kVectors) {
  int cases = 0;
  for (const auto& v : test::read_vec_file(test::data_path("pbkdf/pgp_s2k.vec"))) {
    SCOPED_TRACE(testing::Message() << "line " << v.line);
    int algo = v.section == "OpenPGP-S2K(SHA-1)" ? 2 : v.section == "OpenPGP-S2K(SHA-384)" ? 9 : 0;
    ASSERT_NE(algo, 0) << v.section;
    std::vector<unsigned char> salt = test::hex_bytes(v.fields.at("Salt"));
    std::vector<unsigned char> want = test::hex_bytes(v.fields.at("Output"));
    const std::string& pass = v.fields.at("Passphrase");
    unsigned long iterations = std::stoul(v.fields.at("Iterations"));
    int mode = iterations > 1 ? S2K_MODE_ITERATED : salt.empty() ? S2K_MODE_SIMPLE : S2K_MODE_SALTED;
    std::vector<unsigned char> got(want.size());
    ASSERT_EQ(s2k_derive(algo, mode, salt.data(), salt.size(), static_cast<uint32_t>(iterations),
                         pass.data(), pass.size(), got.data(), got.size()),
              0);
    EXPECT_EQ(test::to_hex(got.data(), got.size()), test::to_hex(want.data(), want.size()));
    cases++;

    // The same through the passphrase question, where an 8-byte salt and
    // the count can be written as a specifier: the key of AES-128.
    int coded = mode == S2K_MODE_ITERATED ? coded_count_of(iterations) : 0;
    if ((mode != S2K_MODE_SIMPLE && salt.size() != 8) || coded < 0 || want.size() < 16) continue;
    s2k_params s2k{};
    s2k.mode = mode;
    s2k.hash_algo = static_cast<uint8_t>(algo);
    if (!salt.empty()) std::memcpy(s2k.salt, salt.data(), 8);
    s2k.count = static_cast<uint32_t>(coded);
    store_static_passphrase(pass.c_str());
    dek_ptr dek(dek_from_passphrase(nullptr, 0, 7, &s2k, PASSPHRASE_ASK, nullptr, nullptr));
    ASSERT_TRUE(dek);
    EXPECT_EQ(dek->keylen, 16);
    EXPECT_EQ(test::to_hex(dek->key, 16), test::to_hex(want.data(), 16));
  }
  EXPECT_EQ(cases, 13);
}

// A 256-bit key from SHA-1 needs a second pass that starts with one zero
// byte; a coded count below salt and passphrase hashes them once.
TEST_F(PassphraseTest, S2kPassesAndShortCounts) {
  const char* pw = "secret";
  unsigned char two[32], first[20], second[20];
  ASSERT_EQ(s2k_derive(2, 0, nullptr, 0, 0, pw, 6, two, 32), 0);
  md_ptr md(md_open(2, 0));
  md_write(md.get(), pw, 6);
  md_final(md.get());
  std::memcpy(first, md_read(md.get(), 2), 20);
  md.reset(md_open(2, 0));
  md_write(md.get(), "\0", 1);
  md_write(md.get(), pw, 6);
  md_final(md.get());
  std::memcpy(second, md_read(md.get(), 2), 20);
  EXPECT_EQ(test::to_hex(two, 32), test::to_hex(first, 20) + test::to_hex(second, 12));

  unsigned char salted[16], counted[16];
  ASSERT_EQ(s2k_derive(2, 1, test::test_salt, 8, 0, pw, 6, salted, 16), 0);
  ASSERT_EQ(s2k_derive(2, 3, test::test_salt, 8, 5, pw, 6, counted, 16), 0);
  EXPECT_EQ(test::to_hex(counted, 16), test::to_hex(salted, 16));
  EXPECT_EQ(s2k_decode_count(0x60), 65536u);
  EXPECT_EQ(s2k_derive(99, 0, nullptr, 0, 0, pw, 6, salted, 16), ERR_UNKNOWN_DIGEST_ALGORITHM);
}

TEST_F(PassphraseTest, DescriptorLines) {
  struct row {
    std::string input;
    std::string passphrase;
  };
  std::string longline(777, 'x');
  for (const row& r : {row{"pass\r\nrest", "pass\r"}, row{"no line end", "no line end"},
                       row{"\n", ""}, row{longline + "\n", longline}, row{"", ""}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], r.input.data(), r.input.size()), static_cast<ssize_t>(r.input.size()));
    close(fds[1]);
    load_passphrase_from_fd(fds[0]);
    close(fds[0]);
    EXPECT_TRUE(static_passphrase_set());
    dek_ptr dek(dek_from_passphrase(nullptr, 0, 7, nullptr, PASSPHRASE_ASK, nullptr, nullptr));
    xptr<char> last(take_last_passphrase());
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(last.get()), r.passphrase);
    EXPECT_TRUE(secmem_contains(last.get()));
  }
}

// The next passphrase is used once, without a NEED_PASSPHRASE line; the
// last one is handed over once; promoting moves a queued one there.
TEST_F(PassphraseTest, Slots) {
  store_static_passphrase("static");
  store_next_passphrase("queued");
  dek_ptr a, b;
  captured([&] { a.reset(dek_from_passphrase(nullptr, 0, 7, nullptr, PASSPHRASE_ASK, nullptr, nullptr)); });
  EXPECT_EQ(status, "");
  xptr<char> last(take_last_passphrase());
  EXPECT_STREQ(last.get(), "queued");
  EXPECT_EQ(take_last_passphrase(), nullptr);
  captured([&] { b.reset(dek_from_passphrase(nullptr, 0, 7, nullptr, PASSPHRASE_ASK, nullptr, nullptr)); });
  EXPECT_EQ(status, "[ORVIK:] NEED_PASSPHRASE_SYM 7 0 2\n");
  EXPECT_NE(std::memcmp(a->key, b->key, 16), 0);
  last.reset(take_last_passphrase());
  EXPECT_STREQ(last.get(), "static");
  store_next_passphrase("other");
  promote_next_passphrase();
  last.reset(take_last_passphrase());
  EXPECT_STREQ(last.get(), "other");
  store_next_passphrase(nullptr);
  promote_next_passphrase();
  EXPECT_EQ(take_last_passphrase(), nullptr);

  // Every slot's block goes back to the pool when it is replaced or freed.
  last.reset();
  a.reset();
  b.reset();
  uint32_t before = secmem_get_stats().blocks_in_use;
  for (int i = 0; i < 50; i++) {
    store_static_passphrase("again and again");
    store_next_passphrase("next");
  }
  EXPECT_EQ(secmem_get_stats().blocks_in_use, before + 1);
  passphrase_test_reset();
  EXPECT_EQ(secmem_get_stats().blocks_in_use, before - 1);
}

TEST_F(PassphraseTest, BatchModeAndCreation) {
  dek_ptr dek;
  captured([&] { dek.reset(dek_from_passphrase(nullptr, 0, 7, nullptr, PASSPHRASE_ASK, nullptr, nullptr)); });
  EXPECT_TRUE(has(log, "can't query passphrase in batch mode")) << log;
  EXPECT_TRUE(has(status, "[ORVIK:] MISSING_PASSPHRASE\n")) << status;
  EXPECT_EQ(log_get_error_count(1), 1);
  ASSERT_TRUE(dek);
  EXPECT_EQ(dek->keylen, 16);

  // Creating with an empty passphrase gives no key.
  s2k_params s2k{};
  s2k.mode = S2K_MODE_ITERATED;
  s2k.hash_algo = 8;
  store_static_passphrase("");
  captured([&] { dek.reset(dek_from_passphrase(nullptr, 0, 9, &s2k, PASSPHRASE_CREATE, nullptr, nullptr)); });
  EXPECT_EQ(dek->keylen, 0);
  EXPECT_TRUE(has(status, "[ORVIK:] MISSING_PASSPHRASE\n")) << status;
  // With one, a fresh salt and the configured count.
  opt.s2k_count = 0x90;
  store_static_passphrase("made");
  dek.reset(dek_from_passphrase(nullptr, 0, 9, &s2k, PASSPHRASE_CREATE, nullptr, nullptr));
  EXPECT_EQ(dek->keylen, 32);
  EXPECT_EQ(s2k.count, 0x90u);
  EXPECT_NE(test::to_hex(s2k.salt, 8), "0000000000000000");
  unsigned char again[32];
  ASSERT_EQ(s2k_derive(8, 3, s2k.salt, 8, s2k_decode_count(0x90), "made", 4, again, 32), 0);
  EXPECT_EQ(std::memcmp(again, dek->key, 32), 0);
}

// On the console: a key's request prints its header and asks without
// echo; the status lines name the key and its primary key; a request
// without a key asks at once. The typed text gives the key.
TEST_F(PassphraseTest, ConsoleQuestion) {
  test::pty term;
  tty_test_reset(term.slave_name().c_str());
  alarm(20);
  opt.batch = 0;
  const uint32_t keyid[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  // The person types once the question is shown (echo is off by then).
  std::string shown;
  std::thread person([&] {
    shown = term.read_until("Enter passphrase: ");
    term.type("typed secret\n");
    shown += term.drain(300);
  });
  dek_ptr dek;
  captured([&] { dek.reset(dek_from_passphrase(keyid, 1, 7, nullptr, PASSPHRASE_ASK, nullptr, nullptr)); });
  person.join();
  EXPECT_TRUE(has(shown, "You need a passphrase to unlock the secret key for")) << shown;
  EXPECT_TRUE(has(shown, "Enter passphrase: ")) << shown;
  EXPECT_FALSE(has(shown, "typed secret")) << "echoed";
  EXPECT_TRUE(has(status, "[ORVIK:] USERID_HINT 1122334455667788 ")) << status;
  EXPECT_TRUE(has(status, "[ORVIK:] NEED_PASSPHRASE 1122334455667788 99AABBCCDDEEFF00 1 0\n")) << status;
  unsigned char want[16];
  ASSERT_EQ(s2k_derive(2, 0, nullptr, 0, 0, "typed secret", 12, want, 16), 0);
  EXPECT_EQ(std::memcmp(dek->key, want, 16), 0);

  // Mode 1 leaves the header out.
  term.type("x\n");
  dek.reset(dek_from_passphrase(keyid, 1, 7, nullptr, PASSPHRASE_ASK_NO_HEADER, nullptr, nullptr));
  shown = term.drain();
  EXPECT_FALSE(has(shown, "You need a passphrase")) << shown;
  alarm(0);
  tty_test_reset();
}

// Debug and verbose output about a passphrase request shows its length,
// never the passphrase.
TEST_F(PassphraseTest, NeverLogged) {
  std::string message = test::symmetric_message("hunter2-sekrit", test::literal_packet("a", "data"));
  opt.debug = DBG_CIPHER_VALUE | DBG_PACKET_VALUE;
  opt.verbose = 2;
  store_static_passphrase("hunter2-sekrit");
  opt.outfile = const_cast<char*>("-");
  test::processed p = run(message);
  EXPECT_EQ(p.out, "data");
  EXPECT_FALSE(has(p.log + p.status + p.out, "hunter2")) << p.log;
  EXPECT_FALSE(has(p.log + p.status, "sekrit"));
  opt.outfile = nullptr;
}

}  // namespace
}  // namespace ovk
