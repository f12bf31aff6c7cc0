// The OpenPGP card application's key operations: signing in every digest
// form, authentication, decipherment, key generation and key import, with
// the card's results checked by ovk's RSA and OpenSSL.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "card/app-openpgp.h"
#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"
#include "tests/card/openpgp_card.h"
#include "tests/card/openpgp_rsa.h"

namespace ovk {
namespace {

using test::modulus;
using test::openssl_recover;
using test::ovk_encrypt;
using test::ovk_verify;
using test::packet_fingerprint;
using test::ADMIN_PIN;
using test::bytes;
using test::fd_capture;
using test::hex;
using test::USER_PIN;

// Sixteen bytes in hex, matching the serial number that the version 2 image is tested against.
// Used as a key reference without a slot number; KeyReferences shows that changing a single digit
// (0003 to 0009) makes signing fail.
const std::string SERIAL = "D276000124010200FFFF000000030000";

class OpenpgpKey : public test::openpgp_card_test {
 protected:
  // The result of an operation, freed after the test.
  struct result {
    // Null until an operation hands over a buffer, which lets the tests treat a null p after a
    // failed call as proof that nothing was returned.
    unsigned char* p = nullptr;
    size_t n = 0;
    // The struct owns p, so it is handed to the operations by pointer. A copy would hold the same
    // p and free it a second time.
    ~result() { xfree(p); }
    bytes get() const { return bytes(p, p + n); }
  };
  // Passes the fixture itself as the callback's argument, so pin_cb works on this test's state.
  // The return code comes back unchanged for the caller to compare.
  int sign(const char* keyref, int algo, const bytes& in, result* r) {
    return openpgp_sign(app, keyref, algo, pin_cb, this, in.data(), in.size(), &r->p, &r->n);
  }
  // The command data of the last command with this INS (short or
  // extended form).
  bytes last_data(uint8_t ins) {
    // Walks the trace backwards so the newest match wins. For a chained command that means the
    // last chunk alone, not the joined data.
    for (auto it = reader.trace().rbegin(); it != reader.trace().rend(); ++it) {
      const bytes& b = *it;
      // Four header bytes plus at most one length byte carry no data, so such a command is passed
      // over and the search goes on to older ones.
      if (b[1] != ins || b.size() <= 5) continue;
      // A nonzero fifth byte is the short length. Counting from it, rather than taking everything
      // up to the end, leaves out a trailing Le byte.
      if (b[4]) return bytes(b.begin() + 5, b.begin() + 5 + b[4]);
      // A zero fifth byte marks the extended form, with the length in the next two bytes, high
      // byte first: 00 01 01 means 0x0101 = 257 data bytes starting at offset 7.
      size_t lc = size_t(b[5]) << 8 | b[6];
      return bytes(b.begin() + 7, b.begin() + 7 + long(lc));
    }
    // Empty when no command with this INS carried data, so a comparison with the expected data
    // then fails instead of matching by accident.
    return {};
  }
  // The DER bytes that precede a raw digest in a DigestInfo. Appending the digest gives the value
  // that the card is expected to receive and that a signature opens to.
  static bytes prefix(int algo) {
    int plen = 0;
    const unsigned char* p = md_asn_prefix(algo, &plen, nullptr);
    return bytes(p, p + plen);
  }
};

TEST_F(OpenpgpKey, SignsEveryDigestForm) {
  struct sign_case {
    int algo;
    size_t digest_len;
    bool info;  // given as DigestInfo
    // Set for the algorithms that a version 1.1 card refuses. On such a card the case expects an
    // error and a message instead of a signature.
    bool v2_only;
  } cases[] = {
      {DIGEST_ALGO_SHA1, 20, false, false},      {DIGEST_ALGO_SHA1, 20, true, false},
      {DIGEST_ALGO_RIPEMD160, 20, false, false}, {DIGEST_ALGO_RIPEMD160, 20, true, false},
      {DIGEST_ALGO_SHA224, 28, false, true},     {DIGEST_ALGO_SHA224, 28, true, true},
      {DIGEST_ALGO_SHA256, 32, false, true},     {DIGEST_ALGO_SHA256, 32, true, true},
      {DIGEST_ALGO_SHA384, 48, false, true},     {DIGEST_ALGO_SHA384, 48, true, true},
      {DIGEST_ALGO_SHA512, 64, false, true},     {DIGEST_ALGO_SHA512, 64, true, true},
  };
  // The same table runs against both card versions, so a v2_only case is checked once for success
  // and once for refusal.
  for (const char* image : {"openpgp-v2-keys.img", "openpgp-v11.img"}) {
    open(image);
    bool v2 = state()->version2;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(image) + " algo " + std::to_string(c.algo) + (c.info ? " info" : ""));
      bytes digest(c.digest_len, 0x5A);
      // Built for both input forms: even when the bare digest is given, the DigestInfo is what the
      // command and the signature are compared with.
      bytes info = prefix(c.algo);
      info.insert(info.end(), digest.begin(), digest.end());
      // Refilled for every case, because the version 1.1 image asks for the PIN at each signature.
      pins = {USER_PIN};
      result r;
      // The capture has to begin before the call and be released before the checks, or the
      // refusal's message would not be in text.
      fd_capture err(2);
      int rc = sign("OPENPGP.1", c.algo, c.info ? info : digest, &r);
      std::string text = err.release();
      if (c.v2_only && !v2) {
        EXPECT_EQ(rc, ERR_INVALID_ARGUMENT);
        EXPECT_NE(text.find("card does not support digest algorithm"), std::string::npos);
        // Moves on to the next case here, since a refused algorithm leaves no command data or
        // signature for the checks below.
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(last_data(0x2A), info);
      // Checks the result twice: OpenSSL opens the signature to the exact DigestInfo, and ovk's
      // own verification accepts it. An error shared by the card code and ovk's RSA would still
      // show up in the first.
      EXPECT_EQ(openssl_recover(*card.key(0), r.get()), info);
      EXPECT_EQ(ovk_verify(*card.key(0), info, r.get()), 0);
    }
    close();
  }
}

// Each case differs from a valid input in length, prefix or algorithm. The DigestInfo sizes are
// prefix plus digest: 15 + 20 = 35 for SHA-1, 19 + 32 = 51 for SHA-256, 19 + 64 = 83 for SHA-512.
// RIPEMD-160 also has a 15-byte prefix, so its 35-byte case can be told apart by the prefix bytes
// but not by the length. MD5 gives one code for 20 bytes and another for 16.
TEST_F(OpenpgpKey, RefusesMalformedDigests) {
  open("openpgp-v2-keys.img");
  bytes sha1_info = prefix(DIGEST_ALGO_SHA1);
  sha1_info.resize(35, 0x11);
  bytes sha256_info = prefix(DIGEST_ALGO_SHA256);
  sha256_info.resize(51, 0x22);
  struct bad_case {
    int algo;
    bytes input;
    int rc;
  } cases[] = {
      {DIGEST_ALGO_RIPEMD160, sha1_info, ERR_INVALID_ARGUMENT},   // another algorithm's prefix
      {DIGEST_ALGO_SHA256, bytes(20, 1), ERR_INVALID_ARGUMENT},   // SHA-1's length
      {DIGEST_ALGO_SHA256, sha1_info, ERR_INVALID_ARGUMENT},
      {DIGEST_ALGO_SHA1, bytes(32, 1), ERR_INVALID_ARGUMENT},
      {DIGEST_ALGO_SHA384, sha256_info, ERR_INVALID_ARGUMENT},
      {DIGEST_ALGO_SHA512, bytes(83, 0), ERR_INVALID_ARGUMENT},   // no prefix
      {DIGEST_ALGO_SHA1, bytes(0), ERR_INVALID_ARGUMENT},
      {DIGEST_ALGO_MD5, bytes(20, 1), ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {DIGEST_ALGO_MD5, bytes(16, 1), ERR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.algo) + " " + std::to_string(c.input.size()));
    result r;
    EXPECT_EQ(sign("OPENPGP.1", c.algo, c.input, &r), c.rc);
    EXPECT_EQ(r.p, nullptr);
  }
  // No prompt and no signing command: bad input has to be turned down before the user is asked for
  // a PIN or the card does any work.
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(sent("00 2A"), 0u);
}

TEST_F(OpenpgpKey, SignatureCounterAndForcedChv1) {
  // Version 1.1 with CHV1 forced: a PIN for every signature; the card's
  // counter in the prompt.
  open("openpgp-v11.img");
  bytes digest(20, 7);
  // Two rounds, because the second one shows that the first PIN does not carry over and that the
  // counter in the prompt has moved from 0 to 1.
  for (int i = 0; i < 2; i++) {
    pins = {USER_PIN};
    result r;
    ASSERT_EQ(sign("OPENPGP.1", DIGEST_ALGO_SHA1, digest, &r), 0);
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"||Please enter the PIN%0A[sigs done: 0]",
                                               "||Please enter the PIN%0A[sigs done: 1]"}));
  // On version 1 the signing PIN verifies CHV2 too.
  EXPECT_EQ(sent("00 20 00 82"), 1u);
  // This flag explains the count above: two signatures but a single CHV2 verification, since the
  // second signature finds CHV2 already verified.
  EXPECT_TRUE(app->chv2_verified);
  lines.clear();
  ASSERT_EQ(getattr("SIG-COUNTER"), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"SIG-COUNTER 2"});
  close();
  // Version 2, not forced: once.
  open("openpgp-v2-keys.img");
  // Drops the two version 1.1 prompts, so that the comparison below covers the version 2 card
  // alone.
  prompts.clear();
  for (int i = 0; i < 2; i++) {
    // A PIN is on offer in both rounds, yet the single prompt expected below shows that the second
    // signature used the verification of the first.
    pins = {USER_PIN};
    result r;
    ASSERT_EQ(sign(SERIAL.c_str(), DIGEST_ALGO_SHA1, digest, &r), 0);
  }
  EXPECT_EQ(prompts, std::vector<std::string>{"||Please enter the PIN%0A[sigs done: 5]"});
  // The version 1.1 session sent this command once, so the zero here also relies on sent()
  // counting from the latest open().
  EXPECT_EQ(sent("00 20 00 82"), 0u);
  // A wrong PIN: nothing signed.
  close();
  // A fresh session is needed: in the previous one the PIN is already verified, and the wrong PIN
  // would not be asked for.
  open("openpgp-v2-keys.img");
  pins = {"999999"};
  result r;
  EXPECT_EQ(sign("OPENPGP.1", DIGEST_ALGO_SHA1, digest, &r), ERR_BAD_PASSPHRASE);
  EXPECT_EQ(sent("00 2A"), 0u);
}

TEST_F(OpenpgpKey, KeyReferences) {
  // Gives the signing slot a known fingerprint, 20 bytes of AA, so the references with a
  // fingerprint part can match or miss it.
  open("openpgp-v2-keys.img", "do C7 " + std::string(40, 'A') + "\n");
  bytes digest(20, 7);
  // A well-formed fingerprint that differs gives ERR_WRONG_SECRET_KEY, while one of 39 digits is a
  // malformed reference and gives ERR_GENERAL. OPENPGP.2 names a slot that does not sign, and the
  // empty string is refused as an argument.
  struct ref_case {
    std::string keyref;
    int rc;
  } cases[] = {
      {"OPENPGP.1", 0},
      {SERIAL, 0},
      {SERIAL + "/" + std::string(40, 'A'), 0},
      {SERIAL + "/" + std::string(40, 'B'), ERR_WRONG_SECRET_KEY},
      {SERIAL + "/" + std::string(39, 'A'), ERR_GENERAL},
      {SERIAL + "x", ERR_GENERAL},
      {"D276000124010200FFFF000000090000", ERR_GENERAL},
      {"OPENPGP.2", ERR_GENERAL},
      {"", ERR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyref);
    pins = {USER_PIN};
    result r;
    EXPECT_EQ(sign(c.keyref.c_str(), DIGEST_ALGO_SHA1, digest, &r), c.rc);
  }
}

TEST_F(OpenpgpKey, AuthenticationKey) {
  open("openpgp-v2-keys.img");
  bytes digest(32, 9);
  bytes info = prefix(DIGEST_ALGO_SHA256);
  info.insert(info.end(), digest.begin(), digest.end());
  pins = {USER_PIN};
  result r;
  // Reading this object is how the signature counter would be fetched. The count is taken after
  // open() so that reads made while opening do not matter; signing with slot 3 must add none.
  size_t counter = sent("00 CA 00 7A");
  ASSERT_EQ(sign("OPENPGP.3", DIGEST_ALGO_SHA256, digest, &r), 0);
  EXPECT_EQ(sent("00 CA 00 7A"), counter);
  // Slot 3 signs through INS 88 instead of the signing command 2A, but the data is the same
  // complete DigestInfo.
  EXPECT_EQ(sent("00 2A"), 0u);
  EXPECT_EQ(last_data(0x88), info);
  EXPECT_EQ(openssl_recover(*card.key(2), r.get()), info);
  result a;
  bytes challenge(101, 3);
  // Here the bare serial number stands for the authentication key, whereas openpgp_sign takes it
  // as the signing key. The check against key(2) proves which one was used.
  ASSERT_EQ(openpgp_auth(app, (SERIAL).c_str(), pin_cb, this, challenge.data(), challenge.size(),
                         &a.p, &a.n),
            0);
  EXPECT_EQ(ovk_verify(*card.key(2), challenge, a.get()), 0);
  // Goes from 101 bytes, which were just accepted, to 102, which must be refused, so the two calls
  // pin the limit from both sides.
  challenge.push_back(0);
  result b;
  EXPECT_EQ(openpgp_auth(app, "OPENPGP.3", pin_cb, this, challenge.data(), challenge.size(), &b.p,
                         &b.n),
            ERR_INVALID_ARGUMENT);
  // The length of 10 is well under the limit, which leaves the reference to the signing slot as
  // the reason for the refusal.
  EXPECT_EQ(openpgp_auth(app, "OPENPGP.1", pin_cb, this, challenge.data(), 10, &b.p, &b.n),
            ERR_GENERAL);
}

TEST_F(OpenpgpKey, DeciphersWhatOvkEncrypted) {
  open("openpgp-v2-keys.img");
  const bytes message = hex("09 0102030405060708090A0B0C0D0E0F10 1234");
  // Cryptograms with and without leading zero bytes, the zeros dropped.
  // One in 256 starts with a zero: 8000 tries miss it with a chance of
  // about 1e-13.
  int seen_short = 0;
  // The first round deciphers whatever cryptogram comes up. Later rounds skip until one begins
  // with a zero byte, and handling that one ends the loop.
  for (int i = 0; i < 8000 && seen_short < 1; i++) {
    bytes c = ovk_encrypt(*card.key(1), message);
    bool short_one = c[0] == 0;
    if (i && !short_one) continue;
    // Counts the leading zeros to strip. A 128-byte cryptogram starting 00 7F gives z = 1, so 127
    // bytes are passed in.
    size_t z = 0;
    while (z < c.size() && !c[z]) z++;
    bytes given(c.begin() + long(z), c.end());
    pins = {USER_PIN};
    result r;
    ASSERT_EQ(openpgp_decipher(app, "OPENPGP.2", pin_cb, this, given.data(), given.size(), &r.p,
                               &r.n),
              0);
    EXPECT_EQ(r.get(), message);
    // The recovered message holds key material, so its buffer has to come from secure memory and
    // not from the ordinary heap.
    EXPECT_TRUE(secmem_contains(r.p));
    // The card gets the padding indicator and the whole cryptogram.
    bytes sent_data = last_data(0x2A);
    // One padding indicator byte plus the 128 bytes of a 1024-bit modulus. Comparing the rest with
    // c, not with given, proves that the stripped zeros were put back.
    ASSERT_EQ(sent_data.size(), 129u);
    EXPECT_EQ(bytes(sent_data.begin() + 1, sent_data.end()), c);
    seen_short += short_one;
  }
  EXPECT_EQ(seen_short, 1) << "no cryptogram with a leading zero byte came up";
  result r;
  // An empty cryptogram is refused, whatever the pointer says; the call below uses a length of 1
  // so that the wrong slot is what it fails on.
  EXPECT_EQ(openpgp_decipher(app, "OPENPGP.2", pin_cb, this, message.data(), 0, &r.p, &r.n),
            ERR_INVALID_ARGUMENT);
  EXPECT_EQ(openpgp_decipher(app, "OPENPGP.1", pin_cb, this, message.data(), 1, &r.p, &r.n),
            ERR_GENERAL);
}

TEST_F(OpenpgpKey, DecipherRestoresZerosToTheModulusLength) {
  // The attribute's second and third bytes are the modulus bits: 04 20 is 1056 bits or 132 bytes,
  // so 131 given bytes get one zero in front, and 05 80 is 1408 bits or 176 bytes, so 170 get six.
  // Without the attribute, 127 grows to 128 and 240 to 256, while 100 and 239 go out as they are.
  struct zero_case {
    const char* attr;  // DO C2, or nullptr for none
    size_t given;
    size_t sent;  // data bytes after the padding indicator
    bool indicator_inside;
  } cases[] = {
      {"01 04 00 00 20 00", 127, 128, true},
      {"01 04 00 00 20 00", 100, 128, true},   // the size table would send 100
      {"01 04 00 00 20 00", 128, 128, false},
      {"01 04 20 00 20 00", 131, 132, true},   // 1056 bits
      {"01 05 80 00 20 00", 170, 176, true},   // 1408 bits
      {nullptr, 127, 128, true},               // unknown: the size table
      {nullptr, 100, 100, false},
      {nullptr, 240, 256, true},
      {nullptr, 239, 239, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + (c.attr ? c.attr : " none"));
    // The key is wrong for most sizes; only the command matters.
    open("openpgp-v2-keys.img", c.attr ? std::string("do C2 ") + c.attr + "\n" : "do C2\n");
    pins = {USER_PIN};
    bytes in(c.given, 0x33);
    result r;
    (void)openpgp_decipher(app, "OPENPGP.2", pin_cb, this, in.data(), in.size(), &r.p, &r.n);
    // For 256 bytes the data is 257 with the indicator, more than a short command's 255, so that
    // case is read through the extended branch of last_data.
    bytes d = last_data(0x2A);
    // Has to be an ASSERT: the iterators below are computed from c.sent and would run past a
    // shorter d.
    ASSERT_EQ(d.size(), c.sent + 1);
    EXPECT_EQ(d[0], 0);
    size_t zeros = c.sent - c.given;
    EXPECT_EQ(bytes(d.begin() + 1, d.begin() + 1 + long(zeros)), bytes(zeros, 0));
    close();
  }
}

// A 2048-bit cryptogram is 256 bytes, 257 with the padding indicator, which does not fit one short
// command. How it travels depends on what the card says it can do.
TEST_F(OpenpgpKey, DecipherLongCryptograms) {
  struct long_case {
    const char* caps;  // third card capability byte
    int rc;
    size_t commands;  // PSO commands sent
    bool extended;
  } cases[] = {
      {"C0", 0, 1, true},    // extended lengths
      {"80", 0, 2, false},   // chaining: 254 + 3 bytes
      {"00", ERR_GENERAL, 0, false},  // neither: not sendable
  };
  const bytes message(32, 0x44);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    // The value under test goes in twice, as the first and the third of the three bytes after 73.
    open("openpgp-v2-2048.img", std::string("do 5F52 00 31 C5 73 ") + c.caps + " 01 " + c.caps +
                                    " 00 90 00\n");
    bytes crypt = ovk_encrypt(*card.key(1), message);
    pins = {USER_PIN};
    result r;
    int rc = openpgp_decipher(app, "OPENPGP.2", pin_cb, this, crypt.data(), crypt.size(), &r.p,
                              &r.n);
    // Compares success with failure and not the exact code; the code is printed if the two
    // disagree.
    EXPECT_EQ(rc != 0, c.rc != 0) << rc;
    size_t pso = 0;
    bool extended = false;
    for (size_t i = trace_start; i < reader.trace().size(); i++) {
      const bytes& b = reader.trace()[i];
      // A zero length byte marks the extended form. The chained chunks hold 254 and 3 bytes, so
      // theirs is nonzero and extended stays false.
      if (b[1] == 0x2A) pso++, extended |= b[4] == 0;
    }
    EXPECT_EQ(pso, c.commands);
    EXPECT_EQ(extended, c.extended);
    if (!c.rc) {
      EXPECT_EQ(r.get(), message);
    }
    close();
  }
}

TEST_F(OpenpgpKey, GeneratesKeys) {
  open("openpgp-v2-keys.img");
  pins = {ADMIN_PIN};
  // A copy, not a pointer, because generation replaces the key in this slot and the old modulus is
  // needed for the comparison.
  const test::test_card::rsa_key pooled = *card.key(1);  // replaced below
  size_t before = commands();
  // Slots run from 1 to 3. The values just outside are refused before a command goes to the card,
  // as the unchanged command count shows.
  EXPECT_EQ(openpgp_genkey(app, &handler, "4", 0, 0, pin_cb, this), ERR_GENERAL);
  EXPECT_EQ(openpgp_genkey(app, &handler, "0", 0, 0, pin_cb, this), ERR_GENERAL);
  EXPECT_EQ(commands(), before);
  ASSERT_EQ(openpgp_genkey(app, &handler, "2", 0, 1700000000, pin_cb, this), 0);
  const test::test_card::rsa_key* k = card.key(1);
  ASSERT_NE(k, nullptr);
  bytes n = modulus(*k);
  EXPECT_NE(n, modulus(pooled));
  // Recomputed from the modulus, exponent and creation time. The time is part of what is hashed,
  // so the same 1700000000 must be used here or the fingerprints differ.
  bytes fpr = packet_fingerprint(n, k->e, 1700000000);
  // Forty hex digits for 20 bytes, plus the terminating NUL that the string comparison below
  // relies on.
  char fhex[41];
  ASSERT_EQ(fpr.size(), 20u);
  (void)bin2hex(fpr.data(), 20, fhex);
  ASSERT_EQ(lines.size(), 4u);
  std::string nhex(2 * n.size(), ' ');
  (void)bin2hex(n.data(), n.size(), nhex.data());
  EXPECT_EQ(lines[0], "KEY-DATA n " + nhex);
  EXPECT_EQ(lines[1], "KEY-DATA e 010001");
  EXPECT_EQ(lines[2], "KEY-CREATED-AT 1700000000");
  EXPECT_EQ(lines[3], std::string("KEY-FPR ") + fhex);
  EXPECT_EQ(*card.data_object(0x00C8), fpr);
  // The creation time as four bytes, high byte first: 0x6553F100 is 1700000000.
  EXPECT_EQ(*card.data_object(0x00CF), hex("65 53 F1 00"));
  // The slot is taken now.
  lines.clear();
  fd_capture err(2);
  // The fourth argument is the force flag. With 0, the fingerprint stored by the first run is
  // enough to have the slot refused, with no status lines.
  EXPECT_EQ(openpgp_genkey(app, &handler, "2", 0, 0, pin_cb, this), ERR_FILE_EXISTS);
  EXPECT_NE(err.release().find("key already exists"), std::string::npos);
  EXPECT_TRUE(lines.empty());
  // One prompt for the whole test: neither the bad slot numbers nor the refused second run asked
  // for a PIN.
  EXPECT_EQ(prompts.size(), 1u);
}

TEST_F(OpenpgpKey, GeneratesForReal) {
  // No pool key is left: the card makes one, with force over a taken slot.
  open("openpgp-v2-keys.img", "do C7 " + std::string(40, '1') + "\n");
  pins = {ADMIN_PIN, ADMIN_PIN};
  // Uses up the pool's key in slot 3, so that the generation after it has to make a new one.
  ASSERT_EQ(openpgp_genkey(app, &handler, "3", 0, 0, pin_cb, this), 0);  // the pool's
  lines.clear();
  // Slot 1 was given a fingerprint in open(), so this succeeds because the force argument is 1.
  ASSERT_EQ(openpgp_genkey(app, &handler, "1", 1, 0, pin_cb, this), 0);
  const test::test_card::rsa_key* k = card.key(0);
  ASSERT_NE(k, nullptr);
  // A bit count of exactly 1024 means the top bit is set, which a check for 128 bytes would not
  // show.
  EXPECT_EQ(BN_num_bits(BN_bin2bn(modulus(*k).data(), 128, nullptr)), 1024);
  ASSERT_EQ(lines.size(), 4u);
  // The time argument was 0, so the chosen time is known from the status line alone; 15 is the
  // length of "KEY-CREATED-AT " with its space.
  uint32_t created = uint32_t(std::stoul(lines[2].substr(15)));
  EXPECT_EQ(*card.data_object(0x00C7), packet_fingerprint(modulus(*k), k->e, created));
  // The new key signs.
  pins = {USER_PIN};
  result r;
  bytes digest(20, 1);
  ASSERT_EQ(sign("OPENPGP.1", DIGEST_ALGO_SHA1, digest, &r), 0);
  bytes info = prefix(DIGEST_ALGO_SHA1);
  info.insert(info.end(), digest.begin(), digest.end());
  EXPECT_EQ(ovk_verify(*k, info, r.get()), 0);
}

TEST_F(OpenpgpKey, GenerationAnswers) {
  // The answers are nested length-tagged data: tag 81 is the modulus and 82 the exponent. The
  // first answer holds only 82, the second only 81, and the third uses the outer tag 7F48 instead
  // of 7F49. In the last, 4 + 6 bytes make up the outer length 0A.
  struct answer_case {
    const char* answer;
    const char* message;
    // Shows how far the output got. The modulus line is written before the exponent is looked for,
    // so an answer without an exponent still leaves one line.
    size_t lines;
  } cases[] = {
      {"7F4903 820103 9000", "response does not contain the RSA modulus", 0},
      {"7F4904 81020101 9000", "response does not contain the RSA public exponent", 1},
      {"7F4804 81020101 9000", "response does not contain the public key data", 0},
      {"6A80", "generating key failed", 0},
      {"7F490A 81020101 8204 01000100 9000", nullptr, 4},  // no 7F49 data past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    open("openpgp-v2-keys.img");
    replace = {{"00 47 80", c.answer}};
    pins = {ADMIN_PIN};
    lines.clear();
    fd_capture err(2);
    int rc = openpgp_genkey(app, &handler, "1", 0, 5, pin_cb, this);
    std::string text = err.release();
    if (c.message) {
      EXPECT_EQ(rc, ERR_GENERAL);
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    EXPECT_EQ(lines.size(), c.lines);
    close();
  }
}

// A private key as the card editor hands it over.
std::string sexp_atom(const bytes& b) {
  // The length in decimal, a colon and the raw bytes. Nothing is escaped, so key bytes that look
  // like parentheses or digits cannot upset the nesting.
  return std::to_string(b.size()) + ":" + std::string(b.begin(), b.end());
}
// The modulus is a separate argument so that a test can pair good primes with a bad one. The
// creation time is a complete atom with its length, as in 10:1700000000, because it is pasted in
// unchanged.
std::string private_key(const test::test_card::rsa_key& k, const bytes& n,
                        const std::string& created = "10:1700000000", const std::string& extra = "") {
  return "(11:private-key(3:rsa(1:n" + sexp_atom(n) + ")(1:e" + sexp_atom(k.e) + ")(1:p" +
         sexp_atom(k.p) + ")(1:q" + sexp_atom(k.q) + ")" + extra + ")(10:created-at" + created +
         "))";
}

TEST_F(OpenpgpKey, WritesKeys) {
  // A pool key goes to slot 3 of a version 2 card.
  open("openpgp-v2-keys.img", "pool 03 00 00\n");
  // A copy, since the key is still compared after this card has been closed and another image
  // opened.
  test::test_card::rsa_key k = *card.key(0);
  bytes n = modulus(k);
  std::string key = private_key(k, n);
  pins = {ADMIN_PIN};
  ASSERT_EQ(openpgp_writekey(app, &handler, "OPENPGP.3", 0, pin_cb, this,
                             reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            0);
  ASSERT_NE(card.key(2), nullptr);
  EXPECT_EQ(card.key(2)->p, k.p);
  EXPECT_EQ(*card.data_object(0x00C9), packet_fingerprint(n, k.e, 1700000000));
  // A version 2 card takes the import as one DB command; the version 1.1 card below gets DA with
  // 00 E0 instead.
  EXPECT_EQ(sent("00 DB 3F FF"), 1u);
  // The import's data never shows in the debug log.
  close();
  // Set before the card is opened, so that the captured text covers the whole session with command
  // logging on.
  opt.debug = DBG_CARD_IO_VALUE;
  fd_capture err(2);
  open("openpgp-v11.img");
  pins = {ADMIN_PIN};
  ASSERT_EQ(openpgp_writekey(app, &handler, "OPENPGP.1", 0, pin_cb, this,
                             reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            0);
  std::string text = err.release();
  EXPECT_EQ(sent("00 DA 00 E0"), 1u);
  EXPECT_EQ(card.key(0)->q, k.q);
  // Looks for the first 8 bytes of P in hex. Sixteen digits are enough that a chance match
  // elsewhere in the log is not a concern.
  EXPECT_EQ(text.find(test::to_hex(bytes(k.p.begin(), k.p.begin() + 8))), std::string::npos);
  EXPECT_EQ(*card.data_object(0x00C7), packet_fingerprint(n, k.e, 1700000000));
  EXPECT_EQ(*card.data_object(0x00CE), hex("65 53 F1 00"));  // times from version 1.1
}

TEST_F(OpenpgpKey, WritekeyRefusals) {
  open("openpgp-v2-keys.img");
  test::test_card::rsa_key k = *card.key(0);
  bytes n = modulus(k);
  bytes short_n = n;
  // Clears the top bit but keeps 128 bytes, so the refusal shows that the size is measured in
  // bits.
  short_n[0] = 0x7F;  // 1023 bits
  // The cases go from the outer form inwards: key type, algorithm, broken or doubled elements,
  // creation time, then the sizes. A time of 0 counts as absent, an exponent of 01 is refused with
  // the same message as a five-byte one, and P without its first byte has at most 504 bits.
  struct write_case {
    std::string key;
    int rc;
    const char* message;
  } cases[] = {
      {"(20:public-private-key(3:rsa))", ERR_BAD_SECRET_KEY, nullptr},
      {"(21:protected-private-key(3:rsa))", ERR_BAD_SECRET_KEY,
       "protected-private-key passed to writekey"},
      {"(11:private-key(3:dsa(1:p1:1)))", ERR_UNKNOWN_PUBKEY_ALGORITHM, nullptr},
      {"(11:private-key(3:rsa1:n))", ERR_INVALID_ARGUMENT, nullptr},
      {"(11:private-key(3:rsa(1:n1:1)(1:n1:1)))", ERR_INVALID_ARGUMENT, nullptr},
      {"(11:private-key(3:rsa(1:n1:1))", ERR_INVALID_ARGUMENT, nullptr},
      {"(11:private-key(3:rsa(1:n9:1)))", ERR_INVALID_ARGUMENT, nullptr},
      {private_key(k, n, "1:0"), ERR_INVALID_ARGUMENT, "creation timestamp missing"},
      {"(11:private-key(3:rsa(1:n1:1))3:abc)", ERR_INVALID_ARGUMENT, nullptr},
      {private_key(k, short_n), ERR_BAD_SECRET_KEY, "RSA modulus missing or not of size 1024 bits"},
      {private_key({hex("01"), k.p, k.q}, n), ERR_BAD_SECRET_KEY,
       "RSA public exponent missing or larger than 32 bits"},
      {private_key({hex("0100000001"), k.p, k.q}, n), ERR_BAD_SECRET_KEY,
       "RSA public exponent missing or larger than 32 bits"},
      {private_key({k.e, bytes(k.p.begin() + 1, k.p.end()), k.q}, n), ERR_BAD_SECRET_KEY,
       "RSA prime P missing or not of size 512 bits"},
      {private_key({k.e, k.p, {}}, n), ERR_BAD_SECRET_KEY,
       "RSA prime Q missing or not of size 512 bits"},
  };
  // With attribute changes allowed, a key of another size can make the code resize the slot, as
  // WritekeyChangesTheKeySize shows. Turning them off makes the size itself an error.
  state()->algo_attr_change = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 60));
    fd_capture err(2);
    EXPECT_EQ(openpgp_writekey(app, &handler, "OPENPGP.2", 0, pin_cb, this,
                               reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size()),
              c.rc);
    std::string text = err.release();
    if (c.message) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(prompts.empty());
  std::string key = private_key(k, n);
  // The key is valid this time, so the refusal is due to the slot number.
  EXPECT_EQ(openpgp_writekey(app, &handler, "OPENPGP.4", 0, pin_cb, this,
                             reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            ERR_GENERAL);
  // Formats the import cannot build, and an exponent field that is not whole
  // bytes: refused before the Admin PIN.
  struct attr_case {
    const char* attr;
    int rc;
    const char* message;
  } attrs[] = {
      {"01 04 00 00 20 02", ERR_NOT_SUPPORTED, nullptr},
      {"01 04 00 00 20 07", ERR_INVALID_ARGUMENT, nullptr},
      {"01 04 00 00 1F 00", ERR_BAD_SECRET_KEY,
       "RSA public exponent missing or larger than 31 bits"},
      {"01 04 00 00 11 00", ERR_BAD_SECRET_KEY,
       "RSA public exponent missing or larger than 17 bits"},
  };
  for (const auto& a : attrs) {
    SCOPED_TRACE(a.attr);
    close();
    open("openpgp-v2-keys.img", std::string("do C2 ") + a.attr + "\n");
    fd_capture err(2);
    EXPECT_EQ(openpgp_writekey(app, &handler, "OPENPGP.2", 0, pin_cb, this,
                               reinterpret_cast<const unsigned char*>(key.data()), key.size()),
              a.rc);
    std::string text = err.release();
    if (a.message) {
      EXPECT_NE(text.find(a.message), std::string::npos) << text;
    }
    EXPECT_TRUE(prompts.empty());
    // Adds to the empty prompt list that no PIN check reached the card either.
    EXPECT_EQ(sent("00 20"), 0u);
  }
  // A slot that holds a key, without force.
  close();
  open("openpgp-v2-keys.img", "do C8 " + std::string(40, '1') + "\n");
  EXPECT_EQ(openpgp_writekey(app, &handler, "OPENPGP.2", 0, pin_cb, this,
                             reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            ERR_FILE_EXISTS);
}

TEST_F(OpenpgpKey, WritekeyChangesTheKeySize) {
  // A 1024-bit key for a 2048-bit slot of a card that changes attributes:
  // the size changes first (Admin PIN), the card forgets the PIN, and the
  // import asks it again.
  open("openpgp-v2-2048.img");
  // A second card object that is never inserted; it just supplies a 1024-bit key, as the card
  // under test has 2048-bit slots.
  test::test_card test_keys;
  std::string why;
  ASSERT_TRUE(test_keys.load_text(test::read_file(test::data_path("card/openpgp-v2-keys.img")), &why));
  test::test_card::rsa_key k = *test_keys.key(0);
  std::string key = private_key(k, modulus(k));
  pins = {ADMIN_PIN, ADMIN_PIN};
  fd_capture err(2);
  ASSERT_EQ(openpgp_writekey(app, &handler, "OPENPGP.2", 0, pin_cb, this,
                             reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            0);
  EXPECT_NE(err.release().find("size of key 2 changed to 1024 bits"), std::string::npos);
  EXPECT_EQ(prompts.size(), 2u);
  EXPECT_EQ(*card.data_object(0x00C2), hex("01 04 00 00 20 00"));
  // The array counts from 0, so slot 2 is index 1. The cached size has to follow the card's C2
  // object, or later operations would work with the old length.
  EXPECT_EQ(state()->keyattr[1].modulus_bits, 1024u);
  EXPECT_EQ(card.key(1)->p, k.p);
  // Resizing through setattr.
  const char* value = "--force 1 1 1500";
  pins = {ADMIN_PIN};
  ASSERT_EQ(openpgp_setattr(app, "KEY-ATTR", pin_cb, this,
                            reinterpret_cast<const unsigned char*>(value), strlen(value)),
            0);
  EXPECT_EQ(*card.data_object(0x00C1), hex("01 05 E0 00 20 00"));  // 1504
  // The card forgets the PIN when attributes change, so the flag must drop too; otherwise the next
  // admin command would go out without a new prompt.
  EXPECT_FALSE(app->chv3_verified);
}

// Every command of an operation answered by an unexpected status word in
// turn: the operation fails or goes on as its steps allow, a result comes
// only with success, and the run without a fault succeeds.
TEST_F(OpenpgpKey, EveryStepFailing) {
  // The keys are read from a separate card object, so the inputs stay the same while the card
  // under test is reloaded at every step.
  test::test_card source;
  std::string why;
  ASSERT_TRUE(source.load_text(test::read_file(test::data_path("card/openpgp-v2-keys.img")), &why));
  const test::test_card::rsa_key k = *source.key(0);
  const std::string key = private_key(k, modulus(k));
  const bytes digest(20, 1);
  const bytes crypt = ovk_encrypt(*source.key(1), bytes(16, 2));
  struct op_case {
    const char* name;
    std::function<int(result*)> run;
  } ops[] = {
      {"sign", [&](result* r) { return sign("OPENPGP.1", 2, digest, r); }},
      {"decipher",
       [&](result* r) {
         return openpgp_decipher(app, "OPENPGP.2", pin_cb, this, crypt.data(), crypt.size(), &r->p,
                                 &r->n);
       }},
      {"genkey", [&](result*) { return openpgp_genkey(app, &handler, "2", 1, 9, pin_cb, this); }},
      {"writekey",
       [&](result*) {
         return openpgp_writekey(app, &handler, "OPENPGP.3", 1, pin_cb, this,
                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
       }},
      {"change_pin",
       [&](result*) { return openpgp_change_pin(app, &handler, "2", 0, pin_cb, this); }},
  };
  fd_capture err(2);  // the failures' messages
  // The number of prompts depends on where the fault falls, so a fixed queue of PINs would not fit
  // each run.
  pins_by_prompt = true;
  for (const auto& op : ops) {
    // There is no upper bound here: the loop ends at the first step that the operation does not
    // reach. If a run sends 12 commands, steps 0 to 11 hit one of them and step 12 is the clean
    // run.
    for (int step = 0;; step++) {
      SCOPED_TRACE(std::string(op.name) + " step " + std::to_string(step));
      // Set before the card is selected, so the commands of the selection are put through the
      // faults as well.
      fail_at = step;
      insert("openpgp-v2-keys.img");
      int rc = openpgp_app_select(app);
      result r;
      if (!rc) rc = op.run(&r);
      // Success despite a fault is allowed, since some steps are optional. What is checked is that
      // a failing run leaves neither a pointer nor a length.
      if (rc) {
        EXPECT_EQ(r.p, nullptr);
        EXPECT_EQ(r.n, 0u);
      }
      // Commands are numbered from 0, so the one at index step was sent if the count exceeds step.
      // Taken before close(), so that closing cannot affect the count.
      bool faulted = commands() > size_t(step);
      close();
      if (!faulted) {
        EXPECT_EQ(rc, 0);
        break;
      }
    }
  }
  // No command has this index, which turns the fault off again.
  fail_at = -1;
}

}  // namespace
}  // namespace ovk
