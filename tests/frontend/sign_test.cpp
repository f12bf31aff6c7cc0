// Data signatures: the digest each signing key takes, one-pass and
// signature packets byte for byte against an independent signer (both
// trailers), SIG_CREATED, the signature version, notations and URLs, the
// signing step's time check and self-check, and commands whose writes
// fail leaving no file behind.
#include "frontend/sign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/passphrase.h"
#include "frontend/sign-keysig.h"
#include "frontend/status.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "tests/frontend/recipient_fixture.h"
#include "tests/support/dsa_key.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/signing_clock.h"

namespace ovk {
namespace {

constexpr uint32_t NOW = 1790000000;  // after the fixture keys were made

// Copies the content of a temporary stream into a string. The buffer takes 65536 bytes, and the
// returned count cuts it to the real length, so the tests keep their output below that size.
std::string temp_bytes(iobuf* temp) {
  std::string s(1 << 16, '\0');
  s.resize(iobuf_temp_to_buffer(temp, s.data(), s.size()));
  return s;
}

// Gives a number with all bits set, rounded up to whole bytes: 160 bits become 20 bytes of 0xFF,
// while 157 would give 160 bits as well. The caller frees it.
mpi* mpi_of_bits(unsigned bits) {
  std::string b((bits + 7) / 8, '\xff');
  mpi* m = mpi_alloc(0);
  mpi_set_from_bytes(m, b.data(), static_cast<unsigned>(b.size()), 0);
  return m;
}

// ---- the digest of each key ----

struct digest_case {
  const char* what;
  int algo;            // public-key algorithm
  unsigned qbits;      // DSA only
  int version;
  int compliance;
  std::vector<int> prefs;  // personal digest preferences
  bool dsa2;
  // Here and in recipients 0 means that nothing was set.
  int forced;          // digest-algo
  int recipients;      // the recipients' digest
  bool v1_card;
  // An OpenPGP hash number: 1 is MD5, 2 SHA-1, 3 RIPEMD-160, 8 SHA-256, 9 SHA-384, 10 SHA-512 and
  // 11 SHA-224.
  int expected;
};

// The sources are tried in a fixed order: digest-algo, the recipients' digest, the personal
// preferences, then a default for the key. The row with all of them set (3, 9 and 10) gives 3, and
// without digest-algo the 9 beats the 10.
TEST(DigestAlgoForKey, ByKeyModeAndOptions) {
  // For DSA a preference must fit q. A 160-bit q outside DSA2 mode takes only 20-byte digests, so
  // {8, 3} skips SHA-256 and gives 3. A 224-bit q needs at least 28 bytes: {2, 9} skips SHA-1 with
  // its 20 and takes the 48-byte SHA-384, while {2} alone has nothing that fits and the key's own
  // default, 11, is used.
  const digest_case cases[] = {
      {"RSA v4, no preferences", 1, 0, 4, COMPLIANCE_DEFAULT, {}, false, 0, 0, false, 8},
      {"RSA v4 in PGP 7 mode", 1, 0, 4, COMPLIANCE_PGP7, {}, false, 0, 0, false, 2},
      {"RSA v4 in RFC 1991 mode", 1, 0, 4, COMPLIANCE_RFC1991, {}, false, 0, 0, false, 2},
      {"first personal preference", 1, 0, 4, COMPLIANCE_DEFAULT, {10, 8}, false, 0, 0, false, 10},
      {"digest-algo beats all", 1, 0, 4, COMPLIANCE_DEFAULT, {10}, false, 3, 9, false, 3},
      {"recipients beat preferences", 1, 0, 4, COMPLIANCE_DEFAULT, {10}, false, 0, 9, false, 9},
      {"RSA v3 in PGP 2 mode", 1, 0, 3, COMPLIANCE_PGP2, {2}, false, 0, 0, false, 1},
      {"RSA v4 in PGP 2 mode", 1, 0, 4, COMPLIANCE_PGP2, {}, false, 0, 0, false, 2},
      {"DSA q 256, no preferences", 17, 256, 4, COMPLIANCE_DEFAULT, {}, false, 0, 0, false, 8},
      {"DSA q 160 prefers SHA-256", 17, 160, 4, COMPLIANCE_DEFAULT, {8}, false, 0, 0, false, 2},
      {"DSA q 160 takes a 20-byte preference", 17, 160, 4, COMPLIANCE_DEFAULT, {8, 3}, false, 0,
       0, false, 3},
      {"DSA q 160 in DSA2 mode", 17, 160, 4, COMPLIANCE_DEFAULT, {8}, true, 0, 0, false, 8},
      {"DSA q 224, preference long enough", 17, 224, 4, COMPLIANCE_DEFAULT, {2, 9}, false, 0, 0,
       false, 9},
      {"DSA q 224, none long enough", 17, 224, 4, COMPLIANCE_DEFAULT, {2}, false, 0, 0, false,
       11},
      {"DSA q 384, no preferences", 17, 384, 4, COMPLIANCE_DEFAULT, {}, false, 0, 0, false, 9},
      {"DSA q 512", 17, 512, 4, COMPLIANCE_DEFAULT, {}, false, 0, 0, false, 10},
      {"DSA q 1024 is beyond the table", 17, 1024, 4, COMPLIANCE_DEFAULT, {}, false, 0, 0, false,
       2},
      {"version 1 card, RIPEMD-160 preferred", 1, 0, 4, COMPLIANCE_DEFAULT, {8, 3}, false, 0, 0,
       true, 3},
      {"version 1 card, no fitting preference", 1, 0, 4, COMPLIANCE_DEFAULT, {8}, false, 0, 0,
       true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from fresh options, because flags is only added to below and a DSA2 bit
    // would stay set for the rows after it.
    opt = options();
    opt.compliance = c.compliance;
    opt.def_digest_algo = c.forced;
    if (c.dsa2) opt.flags |= OPT_FLAG_DSA2;
    std::vector<pref_item> prefs;
    for (int p : c.prefs) prefs.push_back({PREFTYPE_HASH, static_cast<uint8_t>(p)});
    // The list is read up to this entry, so it must come last.
    prefs.push_back({PREFTYPE_NONE, 0});
    // Taken after the last push_back, which may move the storage. The option only borrows the
    // vector and is valid until the end of this row.
    opt.personal_digest_prefs = prefs.data();
    sign_test_set_recipient_digest(c.recipients);

    secret_key sk{};
    sk.pubkey_algo = static_cast<uint8_t>(c.algo);
    sk.version = static_cast<uint8_t>(c.version);
    if (c.algo == PUBKEY_ALGO_DSA) sk.skey[1] = mpi_of_bits(c.qbits);
    if (c.v1_card) {
      // These fields describe a key on a card; the serial in the IV field has the card version 1
      // at index 6.
      sk.is_protected = 1;
      sk.protect.s2k.mode = 1002;
      sk.protect.ivlen = 16;
      const unsigned char aid[16] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x01, 0x01};
      std::memcpy(sk.protect.iv, aid, 16);
    }
    EXPECT_EQ(digest_algo_for_key(&sk), c.expected);
    // The key record lives on the stack, so the number in this slot is the only thing to free. It
    // is null for RSA rows.
    mpi_free(sk.skey[1]);
  }
  sign_test_set_recipient_digest(0);
  // Also drops the pointer to the last row's preferences, which went away with the loop.
  opt = options();
}

// ---- packets made by the signers of the fixture ring ----

class SignTest : public test::recipient_test {
 protected:
  void SetUp() override {
    recipient_test::SetUp();
    // Installs the public keys first and the secret keys second, both for alice and carol. Signing
    // needs the secret ring, and the check of each new signature needs the public one.
    peer_rings(test::read_file(test::data_path("interop/js-alice.cert")) +
                   test::read_file(test::data_path("interop/sq-carol.cert")),
               test::read_file(test::data_path("interop/js-alice.key")) + carol_secret_key());
    opt.batch = 1;
    // Binary output lets the tests compare packet bytes directly.
    opt.no_armor = 1;
  }
  void TearDown() override {
    // Takes back an injected write failure even when a test stopped early at an ASSERT and did not
    // reach its own reset.
    iobuf_test_reset();
    recipient_test::TearDown();
  }
  // The signers for `names`, in list order (the reverse of the names).
  signer_list_ptr signers(const std::vector<const char*>& names) {
    string_list* raw = nullptr;
    for (const char* n : names) string_list_append(&raw, n);
    string_list_ptr list(raw);
    // Stays null when the list cannot be built, which is why the callers assert the result before
    // they use it.
    signer_list* out = nullptr;
    EXPECT_EQ(build_signer_list(list.get(), &out, 1, PUBKEY_USAGE_SIGN), 0);
    return signer_list_ptr(out);
  }
  md_ptr data_digest(signer_list* sl, const std::string& data) {
    md_ptr md(md_open(0, 0));
    // Every signer's digest is enabled before the data is written, since one enabled later would
    // have missed it. One context then serves all signers, whichever digests they take.
    for (; sl; sl = sl->next) md_enable(md.get(), digest_algo_for_key(sl->sk));
    md_write(md.get(), data.data(), data.size());
    return md;
  }
  // Signs the data with each signer in the list and returns the raw packets. The result code goes
  // out through rc, as the return value is taken by the bytes.
  std::string emit(signer_list* sl, const std::string& data, int cls, uint32_t duration,
                   int letter, int* rc) {
    md_ptr md = data_digest(sl, data);
    iobuf_ptr out(iobuf_temp());
    *rc = emit_signature_packets(sl, out.get(), md.get(), cls, NOW, duration, letter);
    return temp_bytes(out.get());
  }
  test::fixed_clock clock{NOW};
};

// The key ID as it stands in a packet: eight bytes, high word first.
std::string keyid_bytes(secret_key* sk) {
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  return test::be32_bytes(kid[0]) + test::be32_bytes(kid[1]);
}

TEST_F(SignTest, OnePassPacketsComeLastSignerFirstAndSignaturesNestInListOrder) {
  signer_list_ptr sl = signers({"alice", "carol"});  // list: carol, alice
  ASSERT_TRUE(sl && sl->next && !sl->next->next);
  secret_key* carol = sl->sk;
  secret_key* alice = sl->next->sk;

  iobuf_ptr out(iobuf_temp());
  ASSERT_EQ(write_onepass_packets(sl.get(), out.get(), 0x01), 0);
  // An old-format packet with a one-byte length. The 13 bytes are version 3, the class, digest 8,
  // key algorithm 1, eight bytes of key ID and the last-packet flag: 4 + 8 + 1.
  auto onepass = [](secret_key* sk, int last) {
    return test::bytes({0x90, 13, 3, 0x01, 8, 1}) + keyid_bytes(sk) + test::bytes({last});
  };
  // The flag is 1 only on the packet directly before the data. That is carol's, and her signature
  // is the first one after the data, so the pairs close like brackets.
  EXPECT_EQ(temp_bytes(out.get()), onepass(alice, 0) + onepass(carol, 1));

  int rc;
  std::string sigs = emit(sl.get(), "data", 0x01, 0, 'S', &rc);
  ASSERT_EQ(rc, 0);
  // Each packet: old CTB 0x89, 2-byte length, then version 4 and class 1;
  // carol's comes first.
  ASSERT_GT(sigs.size(), 6u);
  // The length is big-endian: 0x01 0x1C would mean 256 + 28 = 284. The casts matter where char is
  // signed, because a byte above 0x7F would otherwise turn negative.
  size_t first_len = (static_cast<unsigned char>(sigs[1]) << 8) | static_cast<unsigned char>(sigs[2]);
  // Makes sure that a second packet follows before the string is cut there.
  ASSERT_LT(3 + first_len, sigs.size());
  std::string second = sigs.substr(3 + first_len);
  EXPECT_NE(sigs.substr(3, first_len).find(keyid_bytes(carol)), std::string::npos);
  EXPECT_NE(second.find(keyid_bytes(alice)), std::string::npos);

  iobuf_ptr empty(iobuf_temp());
  // A null signer list is no error and writes nothing.
  EXPECT_EQ(write_onepass_packets(nullptr, empty.get(), 0), 0);
  EXPECT_EQ(temp_bytes(empty.get()), "");
}

// Both trailers (version 4 and version 3) as an independent signer makes
// them, over the same data and with the same key.
TEST_F(SignTest, SignaturesAreTheIndependentSignersBytes) {
  test::key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  ASSERT_TRUE(km.ok());
  signer_list_ptr sl = signers({"alice"});
  ASSERT_TRUE(sl);
  // The key is rebuilt with the creation time of the ring's key, because that time is part of the
  // version 4 fingerprint. The assertion below confirms that the key IDs agree before any
  // signature is compared.
  test::key_maker::key k = km.make_key(sl->sk->created);
  ASSERT_EQ(test::be32_bytes(k.keyid[0]) + test::be32_bytes(k.keyid[1]), keyid_bytes(sl->sk));

  for (int version : {4, 3}) {
    SCOPED_TRACE(version);
    opt.force_v3_sigs = version == 3;
    for (int cls : {0x00, 0x01}) {
      int rc;
      // The digest helper hashes the data as it stands, so the line already ends in CR LF, the
      // form that the text class 0x01 signs.
      std::string got = emit(sl.get(), "signed data\r\n", cls, 0, 'S', &rc);
      ASSERT_EQ(rc, 0);
      test::sig_options o;
      o.version = version;
      // Skips the tag byte and the two length bytes, leaving the signature body.
      EXPECT_EQ(got.substr(3), km.signature_body(k, cls, NOW, "signed data\r\n", "", "", o));
      EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x89);
    }
  }
}

TEST_F(SignTest, SigCreatedNamesLetterAlgorithmsClassTimeAndFingerprint) {
  signer_list_ptr sl = signers({"alice"});
  ASSERT_TRUE(sl);
  for (int letter : {'S', 'D', 'C'}) {
    // The capture has to be in place before status lines are sent to descriptor 1, and status
    // output is switched off again before the text is compared.
    test::fd_capture cap(1);
    set_status_fd(1);
    int rc;
    (void)emit(sl.get(), "x", 0x00, 0, letter, &rc);
    set_status_fd(-1);
    EXPECT_EQ(rc, 0);
    // After the letter come the key algorithm 1 (RSA), digest 8 (SHA-256), the class as two
    // hexadecimal digits, the time and the signer's full fingerprint.
    std::string expected = "[ORVIK:] SIG_CREATED " + std::string(1, char(letter)) +
                           " 1 8 00 " + std::to_string(NOW) +
                           " 91A6ED63D3E5E3BE5C0B7A5B1535894107575039\n";
    EXPECT_EQ(cap.release(), expected);
  }
}

TEST_F(SignTest, VersionFollowsTheKeyUnlessOptionsNeedVersion4) {
  test::key_maker km(test::read_file(test::data_path("interop/js-alice.key")));
  test::key_maker::key k3 = km.make_key(NOW - 100, 3);
  // This one-element list lives on the stack, so no list deleter may see it; the owner below
  // releases just the key.
  signer_list node{};
  node.sk = km.secret_key_of(k3);
  secret_key_ptr owner(node.sk);
  opt.no_sig_create_check = 1;  // the made-up key is in no ring
  // Notations, URLs and an expiry are kept in subpackets, which a version 3 signature cannot hold,
  // so each of them lifts a version 3 key to version 4. The last row shows that force-v3-sigs is
  // stronger.
  struct row {
    const char* what;
    bool notation, policy, ks_url, v3;
    uint32_t duration;
    int expected;
  } rows[] = {
      {"nothing: the key's version", false, false, false, false, 0, 3},
      {"a notation", true, false, false, false, 0, 4},
      {"a policy URL", false, true, false, false, 0, 4},
      {"a keyserver URL", false, false, true, false, 0, 4},
      {"an expiration", false, false, false, false, 3600, 4},
      {"force-v3-sigs beats a notation", true, false, false, true, 0, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    opt.force_v3_sigs = r.v3;
    opt.sig_notations = r.notation ? notation_from_text("a@example.org=b", 0) : nullptr;
    string_list* policy = nullptr;
    string_list* ks = nullptr;
    if (r.policy) string_list_append(&policy, "https://example.org/policy");
    if (r.ks_url) string_list_append(&ks, "hkp://keys.example.org");
    opt.sig_policy_url = policy;
    opt.sig_keyserver_url = ks;
    int rc;
    std::string got = emit(&node, "x", 0x00, r.duration, 'S', &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_GT(got.size(), 3u);
    // After the tag and two length bytes, index 3 is the version, the first byte of the body.
    EXPECT_EQ(got[3], r.expected);
    notation_list_free(opt.sig_notations);
    string_list_free(policy);
    string_list_free(ks);
  }
  // The rows freed what these options point to, so they are cleared before anything else can read
  // them.
  opt.sig_notations = nullptr;
  opt.sig_policy_url = opt.sig_keyserver_url = nullptr;
}

TEST_F(SignTest, NotationsAndUrlsAreExpandedIntoTheirSubpackets) {
  signer_list_ptr sl = signers({"alice"});
  ASSERT_TRUE(sl);
  opt.sig_notations = notation_from_text("signer@example.org=%g", 0);
  opt.cert_notations = notation_from_text("cert@example.org=%k", 0);
  string_list* policy = nullptr;
  ASSERT_TRUE(string_list_append(&policy, "https://example.org/%s"));
  policy->flags = 1;  // critical
  string_list* ks = nullptr;
  string_list_append(&ks, "hkp://keys.example.org/%g");
  opt.sig_policy_url = policy;
  opt.sig_keyserver_url = ks;
  const std::string fpr = "91A6ED63D3E5E3BE5C0B7A5B1535894107575039";
  const std::string kid = "07575039";  // the short form of %k and %s

  // Reads the first hashed subpacket of a type, starting from the beginning on each call. An
  // absent one comes back as "(none)", which keeps it apart from an empty one.
  auto area = [](signature* sig, int type, int* critical) {
    size_t n = 0;
    int start = 0;
    const uint8_t* p = enumerate_sig_subpkts(sig->hashed, type, &n, &start, critical);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string("(none)");
  };
  for (int cls : {0x00, 0x10}) {
    SCOPED_TRACE(cls);
    signature_ptr sig(xcalloc_array<signature>(1));
    sig->version = 4;
    sig->sig_class = static_cast<uint8_t>(cls);
    // No public key is passed, and the expected text shows that %k is then filled from the signing
    // key.
    add_notations_and_urls(sig.get(), nullptr, sl->sk);
    int critical = 0;
    std::string note = area(sig.get(), SIGSUBPKT_NOTATION, &critical);
    if (cls == 0x00) {
      // Notation data starts with four flag bytes and two 2-byte lengths, so the name begins at
      // offset 8 and the value follows it without a separator.
      EXPECT_EQ(note.substr(8), "signer@example.org" + fpr);
      EXPECT_EQ(area(sig.get(), SIGSUBPKT_POLICY, &critical), "https://example.org/" + kid);
      EXPECT_TRUE(critical);
      EXPECT_EQ(area(sig.get(), SIGSUBPKT_PREF_KS, &critical), "hkp://keys.example.org/" + fpr);
    } else {
      // Certifications take their own lists and never a keyserver URL.
      EXPECT_EQ(note.substr(8), "cert@example.org" + kid);
      EXPECT_EQ(area(sig.get(), SIGSUBPKT_POLICY, &critical), "(none)");
      EXPECT_EQ(area(sig.get(), SIGSUBPKT_PREF_KS, &critical), "(none)");
    }
  }
  // The expanded values must not remain in the option lists, because these are shared by all
  // signers and the next key has to expand them for itself.
  for (notation* n = opt.sig_notations; n; n = n->next) EXPECT_EQ(n->alt_value, nullptr);
  notation_list_free(opt.sig_notations);
  notation_list_free(opt.cert_notations);
  string_list_free(policy);
  string_list_free(ks);
  opt.sig_notations = opt.cert_notations = nullptr;
  opt.sig_policy_url = opt.sig_keyserver_url = nullptr;
}

TEST_F(SignTest, SigningStepRefusesTimeConflictsAndFaultySignatures) {
  signer_list_ptr sl = signers({"alice"});
  ASSERT_TRUE(sl);
  secret_key* sk = sl->sk;
  // Signs one byte with a chosen creation time and collects what is logged on descriptor 2. The
  // key ID is filled in because the self-check looks up the public key with it, and the digest is
  // finished before sign_digest gets it.
  auto sign_at = [&](uint32_t when, std::string* log) {
    signature_ptr sig(xcalloc_array<signature>(1));
    sig->version = 4;
    sig->created = when;
    sig->pubkey_algo = sk->pubkey_algo;
    keyid_from_secret_key(sk, sig->keyid);
    md_ptr md(md_open(DIGEST_ALGO_SHA256, 0));
    md_write(md.get(), "x", 1);
    md_final(md.get());
    test::fd_capture err(2);
    int rc = sign_digest(sk, sig.get(), md.get(), 0);
    *log = err.release();
    return rc;
  };
  std::string log;
  // One second before the key's creation is already a conflict. The two distances also cover the
  // singular and plural wording of the message.
  EXPECT_EQ(sign_at(sk->created - 1, &log), ERR_TIMESTAMP_CONFLICT);
  EXPECT_NE(log.find("key has been created 1 second in future"), std::string::npos) << log;
  EXPECT_EQ(sign_at(sk->created - 5, &log), ERR_TIMESTAMP_CONFLICT);
  EXPECT_NE(log.find("created 5 seconds in future"), std::string::npos) << log;
  opt.ignore_time_conflict = 1;
  EXPECT_EQ(sign_at(sk->created - 5, &log), 0);
  // With ignore-time-conflict the message is still logged, but the signing goes on.
  EXPECT_NE(log.find("created 5 seconds in future"), std::string::npos) << log;
  opt.ignore_time_conflict = 0;

  // A secret exponent that no longer fits the public key: the self-check
  // stops the bad signature.
  mpi* d = sk->skey[2];
  // Eight bits shorter than the real exponent; rounding up to whole bytes adds at most seven, so
  // it always differs. The original is kept in d.
  sk->skey[2] = mpi_of_bits(mpi_bit_length(d) - 8);
  EXPECT_NE(sign_at(NOW, &log), 0);
  EXPECT_NE(log.find("checking created signature failed"), std::string::npos) << log;
  EXPECT_NE(log.find("signing failed"), std::string::npos) << log;
  opt.no_sig_create_check = 1;
  EXPECT_EQ(sign_at(NOW, &log), 0);  // unchecked, it goes out
  opt.no_sig_create_check = 0;
  // The substitute is freed and the original put back, because the signer list owns this slot and
  // releases it later.
  mpi_free(sk->skey[2]);
  sk->skey[2] = d;

  // Without the public key the signature cannot be checked.
  keydb_test_reset();
  getkey_test_reset();
  // The secret key is whole again and the check is back on, so the missing public key is the only
  // reason left for failing.
  EXPECT_EQ(sign_at(NOW, &log), ERR_PUBLIC_KEY_NOT_FOUND);
}

// ---- whole commands ----

// A DSA key (160-bit q: SHA-1) beside Alice's RSA key (SHA-256): the
// header names both digests once each, in signer-list order, and the DSA
// signature passes the check against the key ring.
TEST_F(SignTest, ClearSignedHeaderNamesEachSignersDigest) {
  // The times have to rise: the key at NOW - 100, its self-signature at NOW - 50, the clear
  // signature at NOW. Otherwise the signing step would report a time conflict.
  test::dsa_key dsa = test::rfc6979_dsa_key(NOW - 100);
  std::string key_packet = test::old_packet(6, dsa.body, 1);
  std::string uid_packet = test::key_maker::uid_packet("Dsa <dsa@example.org>");
  kbnode_ptr kb(test::parse_packets(key_packet + uid_packet));
  ASSERT_TRUE(kb && kb->next);
  signature* selfsig = nullptr;
  opt.no_sig_create_check = 1;  // the key is in no ring yet
  ASSERT_EQ(make_keysig_packet(&selfsig, kb->pkt->pkt.public_key, kb->next->pkt->pkt.user_id,
                               nullptr, dsa.sk.get(), 0x13, 0, 4, NOW - 50, 0, nullptr, nullptr),
            0);
  opt.no_sig_create_check = 0;
  signature_ptr selfsig_owner(selfsig);
  std::string sig_packet =
      test::old_packet(2, test::key_maker::built_signature_body(selfsig), 1);
  iobuf_ptr sec(iobuf_temp());
  // A wrapper on the stack that only lends the secret key to build_packet; dsa.sk remains the
  // owner.
  packet pkt;
  pkt.pkttype = PKT_SECRET_KEY;
  pkt.pkt.secret_key = dsa.sk.get();
  ASSERT_EQ(build_packet(sec.get(), &pkt), 0);
  // The new key goes into both rings with the same user ID and self-signature, so it can be found
  // by its address as a signer and by its key ID for the check.
  peer_rings(test::read_file(test::data_path("interop/js-alice.cert")) + key_packet + uid_packet +
                 sig_packet,
             test::read_file(test::data_path("interop/js-alice.key")) + temp_bytes(sec.get()) +
                 uid_packet + sig_packet);

  write_home_file("text.txt", "text\n");
  std::string out = home.file("text.txt.asc");
  string_list* raw = nullptr;
  string_list_append(&raw, "alice");
  string_list_append(&raw, "dsa@example.org");  // the signer list: dsa, alice
  string_list_ptr names(raw);
  ASSERT_EQ(make_cleartext_signature(home.file("text.txt").c_str(), names.get()), 0);
  // The armor lines end in CR LF, while the signed text keeps the LF it had in the file.
  const std::string head = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA1,SHA256\r\n\r\ntext\n";
  std::string got = test::read_file(out);
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_NE(got.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
}

// Built on the first call and kept until the program ends, so callers must not free it. Being a
// function, it can be used in the table's lambdas, which have to be free of captures to become
// plain function pointers.
string_list* to_carol() {
  static string_list_ptr names;
  if (!names) {
    string_list* raw = nullptr;
    string_list_append(&raw, "carol");
    names.reset(raw);
  }
  return names.get();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Each command runs twice: once normally, to prove that it works and creates the output, and once
// with a failing write. The second run must report ERR_FILE_WRITE and also remove the file it had
// begun.
TEST_F(SignTest, CommandsWhoseWritesFailLeaveNoFile) {
  std::string data = home.file("data.txt");
  write_home_file("data.txt", "some text\n");
  string_list* raw = nullptr;
  string_list_append(&raw, data.c_str());
  string_list_ptr files(raw);
  // Supplies the passphrase that the symmetric rows need, so none has to be asked for.
  store_static_passphrase("a passphrase");
  struct row {
    const char* what;
    int (*run)(string_list* files);
  } rows[] = {
      {"sign", [](string_list* f) { return sign_files(f, 0, nullptr, 0, nullptr); }},
      {"detach-sign", [](string_list* f) { return sign_files(f, 1, nullptr, 0, nullptr); }},
      {"clearsign", [](string_list* f) { return make_cleartext_signature(f->text, nullptr); }},
      {"sign+symmetric",
       [](string_list* f) { return sign_and_symmetric_encrypt_file(f->text, nullptr); }},
      {"sign+encrypt", [](string_list* f) { return sign_files(f, 0, nullptr, 1, to_carol()); }},
      {"symmetric+sign+encrypt",
       [](string_list* f) { return sign_files(f, 0, nullptr, 2, to_carol()); }},
  };
  // Lets carol's key be used as a recipient without a trust calculation.
  opt.trust_model = TRUST_MODEL_ALWAYS;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out = home.file("out.sig");
    // The option borrows the buffer of a string that lives for one row only, which is why it is
    // cleared after the loop.
    opt.outfile = out.data();
    ASSERT_EQ(r.run(files.get()), 0);
    ASSERT_TRUE(exists(out));
    // With the first output gone, a file found after the second run could only come from that run.
    ASSERT_EQ(remove(out.c_str()), 0);

    iobuf_test_fail_syscall(IOBUF_TEST_WRITE, 1, ENOSPC);
    // Keeps the expected error messages out of the test output.
    test::fd_capture err(2);
    EXPECT_EQ(r.run(files.get()), ERR_FILE_WRITE);
    err.release();
    EXPECT_FALSE(exists(out));
    // The failure must be lifted inside the loop, or the normal run of the next row would be hit
    // by it.
    iobuf_test_reset();
  }
  opt.outfile = nullptr;
}

}  // namespace
}  // namespace ovk
