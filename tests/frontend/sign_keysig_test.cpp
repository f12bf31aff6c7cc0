// Key signatures: certifications byte for byte against an independent
// signer, checked by signature checking; the digest each signing key
// chooses; the user-ID and attribute headers; failing callbacks; and the
// renewal that waits for the clock.
#include "frontend/misc.h"
#include "frontend/sign-keysig.h"

#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>

#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/dsa_key.h"
#include "tests/support/key_maker.h"
#include "tests/support/keydb_fixture.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/mpi_values.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/signing_clock.h"

namespace ovk {
namespace {

using test::be32_bytes;
using test::bytes;
using test::key_maker;

// These deleters give each record to the release function of its own type, because the records
// come from the xmalloc family and own further blocks, which a plain delete would not handle.
struct sig_free {
  void operator()(signature* s) const { free_signature(s); }
};
struct pk_free {
  void operator()(public_key* p) const { free_public_key(p); }
};
struct sk_free {
  void operator()(secret_key* s) const { free_secret_key(s); }
};
struct uid_free {
  void operator()(user_id* u) const { release_user_id(u); }
};
using sig_ptr = std::unique_ptr<signature, sig_free>;
using pk_ptr = std::unique_ptr<public_key, pk_free>;
using sk_ptr = std::unique_ptr<secret_key, sk_free>;
using uid_ptr = std::unique_ptr<user_id, uid_free>;

// Builds a user ID by hand. A text name is stored in the same block as the struct, so the
// allocation grows by its length plus one, and the zeroed last byte ends the string. Attribute
// data goes into a block of its own, and len stays 0.
uid_ptr make_uid(const std::string& name, bool attribute = false) {
  auto* u = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + name.size() + 1));
  // The single reference belongs to the returned uid_ptr.
  u->ref = 1;
  if (attribute) {
    u->attribute_data = static_cast<uint8_t*>(xmalloc(name.size()));
    std::memcpy(u->attribute_data, name.data(), name.size());
    u->attribute_len = static_cast<uint32_t>(name.size());
  } else {
    u->len = static_cast<int>(name.size());
    std::memcpy(u->name, name.data(), name.size());
  }
  return uid_ptr(u);
}

// A key signature without subkey, expiry or callback; NULL (and a
// failure) when it could not be made.
sig_ptr make_sig(public_key* pk, user_id* uid, secret_key* sk, int cls, int version,
                 uint32_t when) {
  signature* out = nullptr;
  // ASSERT macros return without a value and cannot be used in a function that returns one. A
  // failure is only recorded here, so each caller asserts the returned pointer before using it.
  EXPECT_EQ(make_keysig_packet(&out, pk, uid, nullptr, sk, cls, 0, version, when, 0, nullptr,
                               nullptr),
            0);
  return sig_ptr(out);
}

constexpr uint32_t KEY_TIME = 1600000000;
// Later than the creation of both fixture keys, so that signatures made at NOW do not come before
// their keys.
constexpr uint32_t NOW = KEY_TIME + 1000;

// Provides two keys and a key_maker that works out the expected signatures separately from the
// code under test. The tests compare whole signature bodies, so a difference in any hashed field,
// its order or its length shows up.
class KeysigTest : public test::memory_keydb_test {
 protected:
  void SetUp() override {
    memory_keydb_test::SetUp();
    // The signers here are not in the key database, which the check of a
    // new signature reads; that check has its own tests.
    opt.no_sig_create_check = 1;
    km = std::make_unique<key_maker>(test::read_file(test::data_path("interop/js-alice.key")));
    ASSERT_TRUE(km->ok());
    a = km->make_key(KEY_TIME);
    // One second apart in creation time, which enters a version 4 fingerprint, so that a and b
    // have different key IDs.
    b = km->make_key(KEY_TIME + 1);
  }
  // The option is global and has to be put back for the tests that follow; the base class is torn
  // down last, mirroring SetUp.
  void TearDown() override {
    opt.no_sig_create_check = 0;
    km.reset();
    memory_keydb_test::TearDown();
  }
  // What an independent signer makes of a certification by `signer`.
  std::string expected_cert(const key_maker::key& signer, const key_maker::key& target,
                            const std::string& uid, bool attribute, int cls, uint32_t when,
                            const test::sig_options& o = test::sig_options()) {
    // The signed data is the target key followed by the user ID, in that order. The version in o
    // also goes into uid_hash, because only version 4 puts a header before the user ID.
    return km->signature_body(signer, cls, when,
                              key_maker::key_hash(target) +
                                  key_maker::uid_hash(uid, attribute, o.version),
                              "", "", o);
  }

  // Built with the fixture object, so it is in place before SetUp runs, and each test starts again
  // at NOW.
  test::fixed_clock clock{NOW};
  std::unique_ptr<key_maker> km;
  key_maker::key a, b;
};

TEST_F(KeysigTest, CertificationIsTheIndependentSignersBytesAndChecksGood) {
  pk_ptr pk(key_maker::public_key_of(a));
  sk_ptr sk(km->secret_key_of(b));
  uid_ptr uid(make_uid("Alice <alice@example.org>"));
  // Version 0 and time 0 leave both choices to make_keysig_packet. The time is taken from the
  // clock, which is why the expected body below carries NOW.
  sig_ptr sig = make_sig(pk.get(), uid.get(), sk.get(), 0x10, 0, 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
  EXPECT_EQ(sig->sig_flags & (SIG_FLAG_EXPORTABLE | SIG_FLAG_REVOCABLE),
            SIG_FLAG_EXPORTABLE | SIG_FLAG_REVOCABLE);
  std::string body = key_maker::built_signature_body(sig.get());
  EXPECT_EQ(body, expected_cert(b, a, "Alice <alice@example.org>", false, 0x10, NOW));

  // ovk's own checking, with the signer's key found in the key database.
  test::memory_keydb_add(key_maker::key_packet(b, 6) + key_maker::uid_packet("B") +
                         km->cert(b, b, "B", 0x13, NOW));
  kbnode_ptr kb(test::parse_packets(key_maker::key_packet(a, 6) +
                                    key_maker::uid_packet("Alice <alice@example.org>") +
                                    test::old_packet(2, body, 1)));
  // Starts at a value that is neither answer, so the 0 below proves that the check wrote it: b
  // signing a is no self-signature.
  int self = -1;
  // The block is key, user ID, signature, which puts the signature two nodes after the root.
  EXPECT_EQ(sigcheck_key_signature(kb.get(), kb->next->next, &self), 0);
  EXPECT_EQ(self, 0);
}

TEST_F(KeysigTest, AttributeAndVersion3Headers) {
  // A photo ID hashes 0xD1 and its length.
  pk_ptr pk(key_maker::public_key_of(a));
  sk_ptr sk(km->secret_key_of(a));
  // The content need not be a complete picture, since both signers hash the same raw bytes and
  // only the header before them depends on the attribute form.
  std::string photo = bytes({0x01, 0x10, 0x00, 0x01, 0xFF, 0xD8});
  uid_ptr attr(make_uid(photo, true));
  sig_ptr sig = make_sig(pk.get(), attr.get(), sk.get(), 0x13, 4, NOW);
  ASSERT_TRUE(sig);
  EXPECT_EQ(key_maker::built_signature_body(sig.get()),
            expected_cert(a, a, photo, true, 0x13, NOW));

  // Version 3 keys and version 3 asked: no header, MD5, a version 3 body.
  key_maker::key a3 = km->make_key(KEY_TIME, 3), b3 = km->make_key(KEY_TIME + 1, 3);
  pk_ptr pk3(key_maker::public_key_of(a3));
  sk_ptr sk3(km->secret_key_of(b3));
  uid_ptr uid(make_uid("Old"));
  sig = make_sig(pk3.get(), uid.get(), sk3.get(), 0x10, 3, NOW);
  ASSERT_TRUE(sig);
  test::sig_options v3;
  // Both settings are needed: the version selects the old body and drops the user ID header, while
  // the digest must be named because the default options stand for SHA-256.
  v3.version = 3;
  v3.digest = DIGEST_ALGO_MD5;
  EXPECT_EQ(key_maker::built_signature_body(sig.get()),
            expected_cert(b3, a3, "Old", false, 0x10, NOW, v3));

  // force-v4-certs makes the same request a version 4 signature.
  opt.force_v4_certs = 1;
  sig = make_sig(pk3.get(), uid.get(), sk3.get(), 0x10, 3, NOW);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->version, 4);
  // The digest follows the version that was really used. The keys are still version 3, yet the
  // signature no longer takes MD5.
  EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
}

// A secret-key record of `algo` whose q (slot 1) has `qbits` bits.
sk_ptr key_with_q(int algo, int version, unsigned qbits) {
  auto* sk = static_cast<secret_key*>(xmalloc_zeroed(sizeof(secret_key)));
  sk->pubkey_algo = static_cast<uint8_t>(algo);
  sk->version = static_cast<uint8_t>(version);
  // Writes q as hexadecimal text, an 8 followed by zeros, so the top bit is set. For 160 bits that
  // is 159 / 4 = 39 zeros, 40 digits in all; the length is exact only for multiples of four. A
  // qbits of 0 leaves the slot null, as the RSA rows do. The released number then belongs to the
  // key record.
  if (qbits) sk->skey[1] = test::mpi_from_text("0x8" + std::string((qbits - 1) / 4, '0')).release();
  return sk_ptr(sk);
}

// The rows show the order of the rules. A stated cert-digest-algo wins over everything, even for
// version 3 keys or a 160-bit q. After that a DSA key goes by the size of q: 384 bits take
// SHA-384, while 520 bits lie beyond the largest digest and fall back to SHA-1. For RSA the
// versions decide on MD5, and the compliance mode chooses between SHA-1 and SHA-256.
TEST_F(KeysigTest, DigestChosenBySigningKeyAndMode) {
  struct row {
    // A compliance of 0 is the default mode, and a cert_digest of 0 means that no digest was
    // stated.
    int algo, sk_version, pk_version, sigversion, compliance, cert_digest;
    unsigned qbits;
    int expected;
  } rows[] = {
      {PUBKEY_ALGO_RSA, 4, 4, 4, 0, 0, 0, DIGEST_ALGO_SHA256},
      {PUBKEY_ALGO_RSA, 4, 4, 4, 1, 0, 0, DIGEST_ALGO_SHA256},    // OpenPGP
      {PUBKEY_ALGO_RSA, 4, 4, 4, 2, 0, 0, DIGEST_ALGO_SHA256},    // RFC 2440
      {PUBKEY_ALGO_RSA, 4, 4, 4, 7, 0, 0, DIGEST_ALGO_SHA256},    // PGP 8
      {PUBKEY_ALGO_RSA, 4, 4, 4, 3, 0, 0, DIGEST_ALGO_SHA1},      // RFC 1991
      {PUBKEY_ALGO_RSA, 4, 4, 4, 4, 0, 0, DIGEST_ALGO_SHA1},      // PGP 2
      {PUBKEY_ALGO_RSA, 4, 4, 4, 5, 0, 0, DIGEST_ALGO_SHA1},      // PGP 6
      {PUBKEY_ALGO_RSA, 4, 4, 4, 6, 0, 0, DIGEST_ALGO_SHA1},      // PGP 7
      {PUBKEY_ALGO_RSA, 3, 3, 3, 0, 0, 0, DIGEST_ALGO_MD5},
      {PUBKEY_ALGO_RSA, 3, 3, 3, 4, 0, 0, DIGEST_ALGO_MD5},
      {PUBKEY_ALGO_RSA, 3, 4, 4, 0, 0, 0, DIGEST_ALGO_SHA256},
      {PUBKEY_ALGO_RSA_S, 4, 4, 4, 0, 0, 0, DIGEST_ALGO_SHA256},
      {PUBKEY_ALGO_RSA_S, 4, 4, 4, 6, 0, 0, DIGEST_ALGO_SHA1},
      {PUBKEY_ALGO_RSA, 4, 4, 4, 0, DIGEST_ALGO_RIPEMD160, 0, DIGEST_ALGO_RIPEMD160},
      {PUBKEY_ALGO_RSA, 3, 3, 3, 0, DIGEST_ALGO_SHA512, 0, DIGEST_ALGO_SHA512},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 160, DIGEST_ALGO_SHA1},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 224, DIGEST_ALGO_SHA224},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 256, DIGEST_ALGO_SHA256},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 6, 0, 256, DIGEST_ALGO_SHA256},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 384, DIGEST_ALGO_SHA384},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 512, DIGEST_ALGO_SHA512},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, 0, 520, DIGEST_ALGO_SHA1},
      {PUBKEY_ALGO_DSA, 4, 4, 4, 0, DIGEST_ALGO_SHA256, 160, DIGEST_ALGO_SHA256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "algo " << r.algo << " v" << r.sk_version << "/v"
                                    << r.pk_version << " mode " << r.compliance << " q "
                                    << r.qbits);
    // Both options are set for each row, so nothing carries over from the row before.
    opt.compliance = r.compliance;
    opt.cert_digest_algo = r.cert_digest;
    sk_ptr sk = key_with_q(r.algo, r.sk_version, r.qbits);
    public_key pk{};
    // The version is the only field filled in; the rest of the target key stays zero.
    pk.version = static_cast<uint8_t>(r.pk_version);
    EXPECT_EQ(keysig_digest_algo(sk.get(), r.sigversion, &pk), r.expected);
  }
}

TEST_F(KeysigTest, KeyOnAVersion1CardSignsKeysWithSha1) {
  // The card signs only SHA-1 and RIPEMD-160 digests; a later card or a
  // stated cert-digest-algo keeps its choice. Card version (the serial's
  // seventh byte), cert-digest-algo, expected.
  struct row {
    unsigned char version;
    int cert_digest, expected;
  } rows[] = {
      {0x01, 0, DIGEST_ALGO_SHA1},
      {0x02, 0, DIGEST_ALGO_SHA256},
      {0x01, DIGEST_ALGO_RIPEMD160, DIGEST_ALGO_RIPEMD160},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "card version " << int{r.version});
    opt.cert_digest_algo = r.cert_digest;
    sk_ptr sk = key_with_q(PUBKEY_ALGO_RSA, 4, 0);
    // The version under test sits at index 6, and the bytes after the eight listed are zero.
    const unsigned char serial[16] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, r.version, 0x00};
    // A key on a card has no secret numbers in its record. It is marked as protected with a
    // special mode, and the IV field holds the card's serial, from which the version is read.
    sk->is_protected = 1;
    sk->protect.s2k.mode = 1002;
    sk->protect.ivlen = 16;
    std::memcpy(sk->protect.iv, serial, sizeof serial);
    public_key pk{};
    pk.version = 4;
    EXPECT_EQ(keysig_digest_algo(sk.get(), 4, &pk), r.expected);
  }
}

// The DSA key of RFC 6979, A.2.1 (1024 bits, q of 160 bits).
TEST_F(KeysigTest, DsaWith160BitQSignsWithSha1AndChecksGood) {
  test::dsa_key dsa = test::rfc6979_dsa_key(KEY_TIME);
  std::string key_packet = test::old_packet(6, dsa.body, 1);
  // This block owns the public key that is passed to make_sig below, so it has to outlive that
  // call.
  kbnode_ptr kb(test::parse_packets(key_packet + key_maker::uid_packet("D")));
  uid_ptr uid(make_uid("D"));
  sig_ptr sig = make_sig(kb->pkt->pkt.public_key, uid.get(), dsa.sk.get(), 0x13, 0, NOW);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA1);
  // The block is parsed again with the new signature at its end. As the key signs itself, the
  // check finds the signer in the block, and nothing is added to the key database.
  kbnode_ptr signed_kb(test::parse_packets(key_packet + key_maker::uid_packet("D") +
                                           test::old_packet(2, key_maker::built_signature_body(sig.get()), 1)));
  // The last argument may be null when the caller does not ask whether it is a self-signature.
  EXPECT_EQ(sigcheck_key_signature(signed_kb.get(), signed_kb->next->next, nullptr), 0);
}

// Returns the value its opaque pointer leads to, so the test decides which error the callback
// reports.
int failing_callback(signature*, void* opaque) { return *static_cast<int*>(opaque); }
// Counts its calls and adds a key flags subpacket. The subpacket must turn up in the signed bytes,
// which shows that the callback runs before the signature is hashed.
int counting_callback(signature* sig, void* opaque) {
  ++*static_cast<int*>(opaque);
  uint8_t flags = 0x01;
  build_sig_subpkt(sig, SIGSUBPKT_KEY_FLAGS, &flags, 1);
  return 0;
}

TEST_F(KeysigTest, FailingCallbackLeavesNoSignature) {
  pk_ptr pk(key_maker::public_key_of(a));
  sk_ptr sk(km->secret_key_of(a));
  // Any non-null value will do; it is never followed. It makes the later comparison with null
  // meaningful, since the failing call itself must have cleared the pointer.
  signature* out = reinterpret_cast<signature*>(&out);
  int code = ERR_CANCELED;
  // Class 0x1F covers the key alone, so the missing user ID is accepted and the call gets as far
  // as the callback.
  EXPECT_EQ(make_keysig_packet(&out, pk.get(), nullptr, nullptr, sk.get(), 0x1F, 0, 4, NOW, 0,
                               failing_callback, &code),
            ERR_CANCELED);
  EXPECT_EQ(out, nullptr);
  // A key without secret parts fails in unlocking.
  sk->is_protected = 1;
  sk->protect.s2k.mode = S2K_MODE_DUMMY;
  EXPECT_EQ(make_keysig_packet(&out, pk.get(), nullptr, nullptr, sk.get(), 0x20, 0, 4, NOW, 0,
                               nullptr, nullptr),
            ERR_GENERAL);
  EXPECT_EQ(out, nullptr);
  // Classes over a user ID or a subkey need one.
  EXPECT_EQ(make_keysig_packet(&out, pk.get(), nullptr, nullptr, sk.get(), 0x30, 0, 4, NOW, 0,
                               nullptr, nullptr),
            ERR_INVALID_ARGUMENT);
  EXPECT_EQ(make_keysig_packet(&out, pk.get(), nullptr, nullptr, sk.get(), 0x18, 0, 4, NOW, 0,
                               nullptr, nullptr),
            ERR_INVALID_ARGUMENT);
}

// A renewal must carry a later time than the signature it replaces, or the two could not be put in
// order. With both at NOW the update sleeps once, which moves the fixed clock on to NOW + 1, and
// then signs.
TEST_F(KeysigTest, UpdateWaitsForALaterSecondAndSignsAgain) {
  pk_ptr pk(key_maker::public_key_of(a));
  sk_ptr sk(km->secret_key_of(a));
  uid_ptr uid(make_uid("A"));
  sig_ptr old = make_sig(pk.get(), uid.get(), sk.get(), 0x13, 0, 0);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->created, NOW);

  int calls = 0;
  signature* out = nullptr;
  ASSERT_EQ(update_keysig_packet(&out, old.get(), pk.get(), uid.get(), nullptr, sk.get(),
                                 counting_callback, &calls),
            0);
  sig_ptr renewed(out);
  EXPECT_EQ(clock.sleeps(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(renewed->created, NOW + 1);
  // Subpacket 27 is the key flags one added by counting_callback, expected in the hashed part
  // after the creation time has moved.
  EXPECT_EQ(key_maker::built_signature_body(renewed.get()),
            km->signature_body(a, 0x13, NOW + 1, key_maker::key_hash(a) + key_maker::uid_hash("A", false, 4),
                               test::subpacket(27, bytes({0x01})), "", test::sig_options()));

  // An old signature from the past is renewed at once.
  clock.set(NOW + 100);
  ASSERT_EQ(update_keysig_packet(&out, old.get(), pk.get(), uid.get(), nullptr, sk.get(), nullptr,
                                 nullptr),
            0);
  // Ownership moves to again, but out keeps the address. The null seen at the end therefore comes
  // from the refused calls.
  sig_ptr again(out);
  EXPECT_EQ(again->created, NOW + 100);
  EXPECT_EQ(clock.sleeps(), 1);

  // There must be an old signature to renew, and the next call shows that a user ID is required as
  // well.
  EXPECT_EQ(update_keysig_packet(&out, nullptr, pk.get(), uid.get(), nullptr, sk.get(), nullptr,
                                 nullptr),
            ERR_GENERAL);
  EXPECT_EQ(update_keysig_packet(&out, old.get(), pk.get(), nullptr, nullptr, sk.get(), nullptr,
                                 nullptr),
            ERR_GENERAL);
  for (int cls : {0x18, 0x1F}) {
    // Changing the class in place is enough, because the signature is not checked or compared
    // again. Subkey bindings (0x18) and direct key signatures (0x1F) are turned down although a
    // user ID is given.
    old->sig_class = static_cast<uint8_t>(cls);
    EXPECT_EQ(update_keysig_packet(&out, old.get(), pk.get(), uid.get(), nullptr, sk.get(),
                                   nullptr, nullptr),
              ERR_GENERAL);
  }
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace ovk
