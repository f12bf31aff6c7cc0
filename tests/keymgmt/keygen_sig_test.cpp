// The signatures of a new key, byte for byte against the independent
// signer: the user-ID self-signature with its key flags, expiry and
// preferences in order; subkey bindings with and without the back
// signature; the designated-revoker signature. Then the callbacks that
// renew preferences, keyserver URLs and notations on an existing
// signature.
#include "keymgmt/keygen-sig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "keymgmt/prefs.h"
#include "openpgp/free-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sigcheck.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keydb_fixture.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/signing_clock.h"

namespace ovk {
namespace {

using test::be32_bytes;
using test::bytes;
using test::key_maker;
using test::subpacket;

// Signatures are dated 1000 seconds after the primary key's creation and 999 after the subkey's,
// so no signature here predates a key it covers.
constexpr uint32_t KEY_TIME = 1600000000;
constexpr uint32_t NOW = KEY_TIME + 1000;

// Lets the smart pointer release a secret key through free_secret_key rather than delete.
struct sk_free {
  void operator()(secret_key* s) const { free_secret_key(s); }
};
using sk_ptr = std::unique_ptr<secret_key, sk_free>;

// The preferences every new key announces by default.
std::string default_pref_subpackets() {
  // The order matters, since tests compare whole signature bodies: symmetric, hash and compression
  // preferences (11, 21, 22), then features with the MDC bit (30), then the no-modify keyserver
  // flag (23).
  return subpacket(11, bytes({9, 8, 7, 3, 2})) + subpacket(21, bytes({8, 2, 9, 10, 11})) +
         subpacket(22, bytes({2, 1})) + subpacket(30, bytes({0x01})) +
         subpacket(23, bytes({0x80}));
}

// The result still belongs to its node and must not be freed. A block without signatures gives
// null, which the encryption subkey test relies on.
signature* last_signature(key_node* kb) {
  signature* sig = nullptr;
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE) sig = n->pkt->pkt.signature;
  return sig;
}

// Same walk as last_signature, but it returns the node, because sigcheck_key_signature needs the
// signature's place in the block.
key_node* last_signature_node(key_node* kb) {
  key_node* last = nullptr;
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_SIGNATURE) last = n;
  return last;
}

class KeygenSigTest : public test::memory_keydb_test {
 protected:
  void SetUp() override {
    memory_keydb_test::SetUp();
    // Preferences outlive a single test, and some tests replace them through
    // parse_preference_list, so they are reset both here and in TearDown.
    prefs_test_reset();
    km = std::make_unique<key_maker>(test::read_file(test::data_path("interop/js-alice.key")));
    ASSERT_TRUE(km->ok());
    // Key a acts as the primary and s as the subkey or revoker; their creation times differ by one
    // second.
    a = km->make_key(KEY_TIME);
    s = km->make_key(KEY_TIME + 1);
    sk_a.reset(km->secret_key_of(a));
    sk_s.reset(km->secret_key_of(s));
  }
  void TearDown() override {
    sk_a.reset();
    sk_s.reset();
    km.reset();
    prefs_test_reset();
    memory_keydb_test::TearDown();
  }
  // Builds the expected signature with key_maker instead of the functions under test. The prefix
  // is the key and user ID material signed over; callers list only the subpackets special to their
  // case, as the time NOW is passed separately.
  std::string body(const key_maker::key& signer, int cls, const std::string& prefix,
                   const std::string& hashed, const std::string& unhashed = "") {
    return km->signature_body(signer, cls, NOW, prefix, hashed, unhashed, test::sig_options());
  }

  // Being a member, the clock is in place before SetUp runs and stays until the fixture is
  // destroyed.
  test::fixed_clock clock{NOW};
  std::unique_ptr<key_maker> km;
  key_maker::key a, s;
  sk_ptr sk_a, sk_s;
};

// The expected flags combine certify 0x01, sign 0x02, encrypt 0x0C and authenticate 0x20. Use 15
// therefore gives 0x2F and use 1 gives 0x03, while use 0 still leaves 0x01, because a primary key
// can always certify.
TEST_F(KeygenSigTest, UserIdSelfSignatureHoldsFlagsExpiryAndPreferencesInOrder) {
  struct row {
    const char* what;
    unsigned use;
    int64_t expires;  // seconds after creation, -1 never
    const char* keyserver;
    std::string hashed;
  } rows[] = {
      {"default RSA usage", 15, -1, nullptr, subpacket(27, bytes({0x2F}))},
      {"sign only", 1, -1, nullptr, subpacket(27, bytes({0x03}))},
      {"certify only", 0, -1, nullptr, subpacket(27, bytes({0x01}))},
      {"expiring", 1, 86400, nullptr, subpacket(27, bytes({0x03})) + subpacket(9, be32_bytes(86400))},
      {"expiring at creation", 1, 0, nullptr, subpacket(27, bytes({0x03})) + subpacket(9, be32_bytes(1))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::uid_packet("Alice")));
    // The secret side holds only a user ID, so the key material that gets hashed cannot come from
    // this block.
    kbnode_ptr sec(test::parse_packets(key_maker::uid_packet("Alice")));
    public_key* pk = pub->pkt->pkt.public_key;
    // In pk->expires zero means never, so -1 maps to 0. An offset of 0 makes the expiry equal the
    // creation time; the row then expects a duration of 1, since a zero duration in subpacket 9
    // would mean no expiry.
    pk->expires = r.expires < 0 ? 0 : pk->created + static_cast<uint32_t>(r.expires);
    ASSERT_EQ(write_selfsigs(sec.get(), pub.get(), sk_a.get(), r.use, NOW), 0);
    std::string expected = body(a, 0x13, key_maker::key_hash(a) + key_maker::uid_hash("Alice", false, 4),
                                r.hashed + default_pref_subpackets());
    // One call must leave the identical signature in both blocks.
    EXPECT_EQ(key_maker::built_signature_body(last_signature(pub.get())), expected);
    EXPECT_EQ(key_maker::built_signature_body(last_signature(sec.get())), expected);
    EXPECT_EQ(last_signature(pub.get())->digest_algo, DIGEST_ALGO_SHA256);
    // Besides the byte comparison, the program's own checker has to accept the signature.
    EXPECT_EQ(sigcheck_key_signature(pub.get(), last_signature_node(pub.get()), nullptr), 0);
  }

  // A configured keyserver comes last.
  char url[] = "hkp://keys.example.org";
  // opt outlives this local array, so the pointer is set back to null once the comparison is done.
  opt.def_keyserver_url = url;
  kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::uid_packet("Alice")));
  // One block serves as both arguments here; last_signature looks at the final signature, however
  // many were added.
  ASSERT_EQ(write_selfsigs(pub.get(), pub.get(), sk_a.get(), 15, NOW), 0);
  EXPECT_EQ(key_maker::built_signature_body(last_signature(pub.get())),
            body(a, 0x13, key_maker::key_hash(a) + key_maker::uid_hash("Alice", false, 4),
                 subpacket(27, bytes({0x2F})) + default_pref_subpackets() + subpacket(24, url)));
  opt.def_keyserver_url = nullptr;
}

TEST_F(KeygenSigTest, NoPreferencesStillAnnounceMdcAndNoModify) {
  // Empty lists are left out altogether rather than written as empty subpackets: 11, 21 and 22
  // vanish from the expected body, while 30 and 23 remain.
  ASSERT_EQ(parse_preference_list("none", PREFS_DEFAULT), 0);
  kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::uid_packet("A")));
  ASSERT_EQ(write_selfsigs(pub.get(), pub.get(), sk_a.get(), 1, NOW), 0);
  EXPECT_EQ(key_maker::built_signature_body(last_signature(pub.get())),
            body(a, 0x13, key_maker::key_hash(a) + key_maker::uid_hash("A", false, 4),
                 subpacket(27, bytes({0x03})) + subpacket(30, bytes({0x01})) +
                     subpacket(23, bytes({0x80}))));
}

TEST_F(KeygenSigTest, SigningSubkeyBindingCarriesTheBackSignatureUnhashed) {
  kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                                     km->cert(a, a, "A", 0x13, NOW) + key_maker::key_packet(s, 14)));
  // Passing the subkey's secret key is what produces the back signature; the encryption subkey
  // test passes null there and gets none.
  ASSERT_EQ(write_keybinding(pub.get(), pub.get(), sk_a.get(), sk_s.get(), 15, NOW), 0);
  signature* sig = last_signature(pub.get());
  // 0x2E is sign 0x02, encrypt 0x0C and authenticate 0x20. It is the primary's 0x2F without the
  // certify bit, which a subkey does not get.
  EXPECT_EQ(key_maker::built_signature_body(sig),
            body(a, 0x18, key_maker::key_hash(a) + key_maker::key_hash(s),
                 subpacket(27, bytes({0x2E})), km->back_signature(a, s, NOW)));
  size_t n = 0;
  EXPECT_EQ(find_sig_subpkt(sig->hashed, SIGSUBPKT_SIGNATURE, &n), nullptr);
  ASSERT_NE(find_sig_subpkt(sig->unhashed, SIGSUBPKT_SIGNATURE, &n), nullptr);

  // ovk's own reading: the binding is good and the back signature valid.
  EXPECT_EQ(sigcheck_key_signature(pub.get(), last_signature_node(pub.get()), nullptr), 0);
  // This has to run before the checks below, which read the back signature state and usage it
  // stores in the subkey.
  merge_selfsigs(pub.get());
  public_key* sub = key_node_find(pub.get(), PKT_PUBLIC_SUBKEY)->pkt->pkt.public_key;
  EXPECT_EQ(sub->back_signature, 2);
  // The mask ignores other usage bits, so only these three have to be set.
  EXPECT_EQ(sub->usage & (PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT | PUBKEY_USAGE_AUTH),
            PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT | PUBKEY_USAGE_AUTH);
}

TEST_F(KeygenSigTest, EverySignatureOfANewKeyTakesTheModesDigest) {
  struct row {
    int compliance;
    int expected;
  } rows[] = {{0, DIGEST_ALGO_SHA256}, {1, DIGEST_ALGO_SHA256}, {3, DIGEST_ALGO_SHA1},
              {4, DIGEST_ALGO_SHA1},   {5, DIGEST_ALGO_SHA1},   {6, DIGEST_ALGO_SHA1},
              {7, DIGEST_ALGO_SHA256}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.compliance);
    opt.compliance = r.compliance;
    // The block starts without signatures, so each one the loop meets was written by the two calls
    // below and must follow the mode.
    kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                                       key_maker::key_packet(s, 14)));
    ASSERT_EQ(write_selfsigs(pub.get(), pub.get(), sk_a.get(), 1, NOW), 0);
    ASSERT_EQ(write_keybinding(pub.get(), pub.get(), sk_a.get(), sk_s.get(), 1, NOW), 0);
    signature* binding = last_signature(pub.get());
    size_t n = 0;
    const uint8_t* back = find_sig_subpkt(binding->unhashed, SIGSUBPKT_SIGNATURE, &n);
    ASSERT_NE(back, nullptr);
    for (key_node* node = pub.get(); node; node = node->next) {
      if (node->pkt->pkttype == PKT_SIGNATURE) {
        EXPECT_EQ(node->pkt->pkt.signature->digest_algo, r.expected);
      }
    }
    // A version 4 signature body starts with version, class, public key algorithm and digest
    // algorithm, hence index 3.
    EXPECT_EQ(back[3], r.expected);  // the digest byte of the embedded body
  }
  // opt is shared by all tests, so the mode is put back to the value of the first row.
  opt.compliance = 0;
}

TEST_F(KeygenSigTest, EncryptionSubkeyBindingHasNoBackSignature) {
  // An Elgamal subkey: only its public numbers are signed over.
  key_maker::key elg{};
  elg.created = KEY_TIME + 2;
  elg.body = bytes({4}) + be32_bytes(elg.created) + bytes({16}) +
             test::wire_mpi(std::string(128, '\xE7')) + test::wire_mpi(bytes({5})) +
             test::wire_mpi(std::string(127, '\x3C'));
  // Use 2 yields the two encryption flags, 0x0C. Use 0 yields no flags subpacket at all, unlike
  // the self-signature, where certify is still written.
  for (unsigned use : {2u, 0u}) {
    SCOPED_TRACE(use);
    kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6) + key_maker::key_packet(elg, 14)));
    kbnode_ptr sec(test::parse_packets(key_maker::key_packet(a, 6)));
    // The binding is added to the first block only, while the subkey it covers is taken from the
    // second. That is why pub must stay without a signature.
    ASSERT_EQ(write_keybinding(sec.get(), pub.get(), sk_a.get(), nullptr, use, NOW), 0);
    EXPECT_EQ(last_signature(pub.get()), nullptr);
    EXPECT_EQ(key_maker::built_signature_body(last_signature(sec.get())),
              body(a, 0x18, key_maker::key_hash(a) + key_maker::key_hash(elg),
                   use ? subpacket(27, bytes({0x0C})) : ""));
  }
}

TEST_F(KeygenSigTest, DesignatedRevokerSignatureIsNotRevocable) {
  kbnode_ptr pub(test::parse_packets(key_maker::key_packet(a, 6)));
  revocation_key rk{};
  // OpenPGP requires the 0x80 bit in the class octet of a revocation key; algorithm 1 is RSA.
  rk.rclass = 0x80;
  rk.algo = 1;
  std::memcpy(rk.fpr, s.fpr, 20);
  ASSERT_EQ(write_direct_sig(pub.get(), pub.get(), sk_a.get(), &rk, NOW), 0);
  signature* sig = last_signature(pub.get());
  // The expected subpacket 12 is the memory of rk itself, so the struct must match the wire layout
  // of class, algorithm and fingerprint. Subpacket 7 with value 0 marks the signature as not
  // revocable.
  EXPECT_EQ(key_maker::built_signature_body(sig),
            body(a, 0x1F, key_maker::key_hash(a),
                 subpacket(12, std::string(reinterpret_cast<const char*>(&rk), sizeof rk)) +
                     subpacket(7, bytes({0}))));
  EXPECT_EQ(sig->sig_flags & SIG_FLAG_REVOCABLE, 0);
  // The revoker must also be readable from the signature's parsed fields, not just present in its
  // bytes.
  ASSERT_EQ(sig->revoker_count, 1);
  EXPECT_EQ(std::memcmp(sig->revokers[0]->fpr, s.fpr, 20), 0);
}

// The hashed area of a bare signature after `fn` ran over it.
struct bare_sig {
  // The rest is zero, so both subpacket areas start out null. Version 4 is set because older
  // signatures have no subpackets.
  bare_sig() : sig(xcalloc_array<signature>(1)) { sig->version = 4; sig->sig_class = 0x13; }
  ~bare_sig() { free_signature(sig); }
  // A missing area and an empty one both read as "", so the tests that expect "" accept either.
  std::string hashed() const {
    return sig->hashed ? std::string(reinterpret_cast<const char*>(sig->hashed->data), sig->hashed->len) : "";
  }
  signature* sig;
};

TEST_F(KeygenSigTest, PreferenceUpdateKeepsMatchingFlagsAndDropsEmptyOnes) {
  {
    // Features that already say MDC stay where they are.
    bare_sig b;
    build_sig_subpkt(b.sig, SIGSUBPKT_FEATURES, reinterpret_cast<const uint8_t*>("\x01\x04"), 2);
    // The kept features subpacket stays first and the others are appended after it, so the order
    // differs from that of a new signature.
    ASSERT_EQ(keygen_prefs_update_cb(b.sig, nullptr), 0);
    EXPECT_EQ(b.hashed(), subpacket(30, bytes({0x01, 0x04})) + subpacket(11, bytes({9, 8, 7, 3, 2})) +
                              subpacket(21, bytes({8, 2, 9, 10, 11})) + subpacket(22, bytes({2, 1})) +
                              subpacket(23, bytes({0x80})));
  }
  {
    // no-mdc and ks-modify clear the only bits: both subpackets go, as do
    // earlier preference lists of either area.
    ASSERT_EQ(parse_preference_list("no-mdc ks-modify", PREFS_DEFAULT), 0);
    bare_sig b;
    const uint8_t one = 0x01, ks = 0x80, sym = 7;
    build_sig_subpkt(b.sig, SIGSUBPKT_FEATURES, &one, 1);
    build_sig_subpkt(b.sig, SIGSUBPKT_KS_FLAGS, &ks, 1);
    build_sig_subpkt(b.sig, SIGSUBPKT_PREF_SYM, &sym, 1);
    ASSERT_EQ(keygen_prefs_update_cb(b.sig, nullptr), 0);
    EXPECT_EQ(b.hashed(), "");
  }
  {
    // A features byte with other bits keeps them when MDC is cleared.
    bare_sig b;
    // The "no-mdc ks-modify" preferences of the block above still apply here. Clearing 0x01 from
    // 0x03 leaves 0x02, and no other subpacket is written.
    build_sig_subpkt(b.sig, SIGSUBPKT_FEATURES, reinterpret_cast<const uint8_t*>("\x03"), 1);
    ASSERT_EQ(keygen_prefs_update_cb(b.sig, nullptr), 0);
    EXPECT_EQ(b.hashed(), subpacket(30, bytes({0x02})));
  }
}

TEST_F(KeygenSigTest, KeyserverUrlAndExpiryCallbacks) {
  bare_sig b;
  char url[] = "hkp://a.example";
  ASSERT_EQ(keygen_keyserver_url_cb(b.sig, url), 0);
  EXPECT_EQ(b.hashed(), subpacket(24, url));
  // A null URL falls back to the configured default. With none set, the URL written before is
  // removed; with one set, as below, the default is written.
  ASSERT_EQ(keygen_keyserver_url_cb(b.sig, nullptr), 0);
  EXPECT_EQ(b.hashed(), "");
  char def[] = "hkp://default.example";
  opt.def_keyserver_url = def;
  ASSERT_EQ(keygen_keyserver_url_cb(b.sig, nullptr), 0);
  EXPECT_EQ(b.hashed(), subpacket(24, def));
  opt.def_keyserver_url = nullptr;

  public_key pk{};
  pk.created = KEY_TIME;
  // The key stores an absolute time, but subpacket 9 holds seconds since creation, so 3600 is
  // expected.
  pk.expires = KEY_TIME + 3600;
  bare_sig e;
  ASSERT_EQ(keygen_expiry_cb(e.sig, &pk), 0);
  EXPECT_EQ(e.hashed(), subpacket(9, be32_bytes(3600)));
  // The same signature is used again, which shows that a key without expiry drops the subpacket of
  // the previous call.
  pk.expires = 0;
  ASSERT_EQ(keygen_expiry_cb(e.sig, &pk), 0);
  EXPECT_EQ(e.hashed(), "");
}

TEST_F(KeygenSigTest, NotationsReplaceTheOldOnes) {
  bare_sig b;
  notation* old = notation_from_text("old@example.org=1", 0);
  ASSERT_EQ(sig_set_notations(b.sig, old), 0);
  // The list is freed before the signature is used again, so sig_set_notations must not keep
  // pointers into it.
  notation_list_free(old);

  // A leading "!" makes the notation critical. A leading "-" marks one for removal, so it adds no
  // subpacket; placed in the middle, it shows that the rest of the list is still handled.
  notation* text = notation_from_text("!crit@example.org=v", 0);
  notation* gone = notation_from_text("-gone@example.org=x", 0);
  notation* bin = notation_from_text("bin@example.org=x", 0);
  ASSERT_TRUE(text && gone && bin);
  // Turns the text notation into a binary one. Its data starts with a zero octet, so the length
  // has to come from binary_len and not from a string end.
  xfree(bin->value);
  bin->value = nullptr;
  bin->binary_data = static_cast<uint8_t*>(xmalloc(2));
  bin->binary_data[0] = 0x00;
  bin->binary_data[1] = 0xFF;
  bin->binary_len = 2;
  text->alt_value = xstrdup("expanded");
  text->next = gone;
  gone->next = bin;
  ASSERT_EQ(sig_set_notations(b.sig, text), 0);
  EXPECT_EQ(b.hashed(),
            subpacket(20, bytes({0x80, 0, 0, 0, 0, 16, 0, 8}) + "crit@example.orgexpanded", true) +
                subpacket(20, bytes({0, 0, 0, 0, 0, 15, 0, 2}) + "bin@example.org" + bytes({0x00, 0xFF})));
  EXPECT_NE(b.sig->sig_flags & SIG_FLAG_NOTATION, 0);
  // The three notations are linked through next, so freeing the head releases them all.
  notation_list_free(text);
}

}  // namespace
}  // namespace ovk
