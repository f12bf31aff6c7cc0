// Import of the peers' keys and of crafted blocks into real rings in a
// scratch home: what a run logs, its status lines and summary, and what
// the rings hold after it.
#include "keymgmt/import.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "openpgp/kbnode.h"
#include "openpgp/armor.h"
#include "openpgp/keyid.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"
#include "tests/keymgmt/import_fixture.h"
#include "tests/support/dearmor.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using test::bytes;
using test::fixture;
using test::from;
using test::key_maker;
using test::read_file;
using test::shape;
using test::subpacket;


// Runs the importer on prepared input and compares its log, its status lines and the resulting
// rings with literal expectations. One group reads stored peer keys, while CraftedTest assembles
// packets itself, so that times, signers and damage can be chosen. Rings are compared through a
// string with one letter for a packet: P or p for a public or secret primary key, U for a user ID,
// S for a signature, K for a subkey. A ring lives on through a test, so a later import merges into
// what an earlier one left unless the ring is replaced in between.
class ImportTest : public test::import_home {};

TEST_F(ImportTest, PeerKeyImportedThenUnchangedWithoutAWrite) {
  auto r = import(fixture("interop/js-alice.cert"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(from(r.log, "key "),
            "key 07575039: public key \"Alice <alice@example.org>\" imported\n"
            "Total number processed: 1\n"
            "              imported: 1  (RSA: 1)\n");
  // The number after IMPORT_OK is a set of bits, with 1 for a new key. IMPORT_RES carries fourteen
  // counts in a fixed order: 1 0 1 1 reads as one key processed, none without a valid user ID, one
  // imported, and one of those RSA.
  EXPECT_EQ(r.status,
            "IMPORTED 1535894107575039 Alice <alice@example.org>\n"
            "IMPORT_OK 1 91A6ED63D3E5E3BE5C0B7A5B1535894107575039\n"
            "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n");
  // Both user IDs (the second revoked by its owner) and the subkey are kept.
  EXPECT_EQ(shape(ring_bytes()), "PUSUSSKS");

  std::string before = ring_bytes();
  // A ring that was written anew through a replacement file could hold the same bytes, but it
  // would have another inode. Comparing both shows that the second import did not write at all.
  ino_t inode = ring_inode();
  r = import(fixture("interop/js-alice.cert"));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "key 07575039: \"Alice <alice@example.org>\" not changed\n"
            "Total number processed: 1\n"
            "             unchanged: 1\n");
  // A known key without news still gets its IMPORT_OK line, with no bit set, and no IMPORTED line.
  // The 1 has moved from the imported count to the fifth field, which counts unchanged keys.
  EXPECT_EQ(r.status,
            "IMPORT_OK 0 91A6ED63D3E5E3BE5C0B7A5B1535894107575039\n"
            "IMPORT_RES 1 0 0 0 1 0 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(ring_bytes(), before);
  EXPECT_EQ(ring_inode(), inode) << "an unchanged key is not written";
}

TEST_F(ImportTest, SeveralPeerKeysInOneFileAndTheFingerprintOfASingleNewKey) {
  // The two armored files are simply joined, so the importer has to go on reading after the end of
  // the first armor block.
  std::string all = fixture("interop/js-bob.cert") + fixture("interop/sq-carol.cert");
  auto r = import(all);
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(from(r.log, "Total"), "Total number processed: 2\n              imported: 2  (RSA: 2)\n");
  EXPECT_EQ(r.status,
            "IMPORTED CA95939F1DD27145 Bob <bob@example.org>\n"
            "IMPORT_OK 1 E90DC626D50E6CD3B39AB3B1CA95939F1DD27145\n"
            "IMPORTED 3EDAB2FF64016B65 Carol <carol@example.org>\n"
            "IMPORT_OK 1 5966E58B87510E82A2C1DEF33EDAB2FF64016B65\n"
            "IMPORT_RES 2 0 2 2 0 0 0 0 0 0 0 0 0 0\n");
  // Bob's expired subkey stays: expiry is not a reason to drop a subkey.
  EXPECT_EQ(shape(ring_bytes()), shape(fixture("interop/js-bob.cert")) + shape(fixture("interop/sq-carol.cert")));

  // The stream entry hands back the fingerprint only while one new key came.
  test::fd_capture quiet(2);
  // The same stats object serves both rounds below, which is why it is zeroed at the end of each:
  // the importer adds to the counts it finds there.
  import_stats* stats = import_stats_new();
  for (int keys : {1, 2}) {
    std::string in = fixture("import/js-grace.cert");
    // Both keys in this pair must be absent from the ring. Bob, Carol and Grace are in it by now,
    // so Erin and Dave are used to get two new keys in one stream.
    if (keys == 2) in = fixture("import/sq-erin.cert") + fixture("interop/sq-dave.cert");
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before iobuf_open reads it.
    std::ofstream(home.file("stream"), std::ios::binary | std::ios::trunc) << in;
    iobuf_ptr inp(iobuf_open(home.file("stream").c_str()));
    unsigned char* fpr = nullptr;
    size_t len = 0;
    ASSERT_EQ(import_key_stream(inp.get(), stats, &fpr, &len, 0x0C), 0) << quiet.text();
    if (keys == 1) {
      ASSERT_NE(fpr, nullptr);
      EXPECT_EQ(test::hex(fpr, len), "059968A69D4A811F0C00678870580A3C5F574BFE");
    } else {
      EXPECT_EQ(fpr, nullptr) << "a second new key clears it";
    }
    // The fingerprint is handed to the caller as an allocated buffer, so it has to be released
    // here in each round.
    xfree(fpr);
    memset(stats, 0, sizeof *stats);
  }
  import_stats_free(stats);
}

// One secret block yields two results in one run: the secret key goes into its own ring and, with
// the options used by default here, a public key derived from it is imported as well. Both count
// as a single processed key.
TEST_F(ImportTest, SecretKeysWithAndWithoutPassphrase) {
  auto r = import(fixture("interop/sq-dave-protected.key"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.log,
            "key 55E92A85: secret key imported\n"
            "key 55E92A85: public key \"Dave <dave@example.org>\" imported\n"
            "Total number processed: 1\n"
            "              imported: 1  (RSA: 1)\n"
            "      secret keys read: 1\n"
            "  secret keys imported: 1\n");
  // The 17 is 16 for a secret key plus 1 for a new one. The public half follows with its own
  // IMPORTED line and a plain 1. In IMPORT_RES the tenth and eleventh fields count secret keys
  // read and imported.
  EXPECT_EQ(r.status,
            "IMPORT_OK 17 A1AD6B72141095801AE20A60AB04224F55E92A85\n"
            "IMPORTED AB04224F55E92A85 Dave <dave@example.org>\n"
            "IMPORT_OK 1 A1AD6B72141095801AE20A60AB04224F55E92A85\n"
            "IMPORT_RES 1 0 1 1 0 0 0 0 0 1 1 0 0 0\n");
  EXPECT_EQ(shape(ring_bytes(true))[0], 'p');
  std::string secret = ring_bytes(true);

  r = import(fixture("interop/sq-dave-protected.key"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "key 55E92A85: already in secret keyring\n"
            "Total number processed: 1\n"
            "      secret keys read: 1\n"
            " secret keys unchanged: 1\n");
  // Only 16 is left because the secret key was already there. The twelfth field counts it as an
  // unchanged secret key, and the public counts stay 0 since no public half is derived this time.
  EXPECT_EQ(r.status,
            "IMPORT_OK 16 A1AD6B72141095801AE20A60AB04224F55E92A85\n"
            "IMPORT_RES 1 0 0 0 0 0 0 0 0 1 0 1 0 0\n");
  EXPECT_EQ(ring_bytes(true), secret) << "secret keys are never merged";

  // Without a passphrase, and without convert-sk-to-pk only the secret ring grows.
  std::string pub = ring_bytes();
  // The argument 0x04 lacks the bit 0x08 that convert-sk-to-pk stands for, so no public key is
  // made from Alice's secret block and no IMPORTED line appears.
  r = import(fixture("interop/js-alice.key"), 0x04);
  EXPECT_EQ(r.status,
            "IMPORT_OK 17 91A6ED63D3E5E3BE5C0B7A5B1535894107575039\n"
            "IMPORT_RES 1 0 0 0 0 0 0 0 0 1 1 0 0 0\n");
  EXPECT_EQ(ring_bytes(), pub);
}

TEST_F(ImportTest, MergeOnlySkipsNewKeys) {
  // The merge-only bit 0x10 is set in the global options as well as in the argument of the import,
  // together with 0x08, so the secret key would otherwise bring a public key along.
  opt.import_options = 0x18;
  auto r = import(fixture("interop/js-alice.cert") + fixture("interop/js-alice.key"), 0x1C);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.log.find("key 07575039: secret key not found: secret key not available\n"),
            std::string::npos)
      << r.log;
  // Two blocks are processed and one secret key is read, but nothing is stored. The thirteenth
  // field counts the public key that was skipped for being new. The skipped secret key does not
  // add to it.
  EXPECT_EQ(from(r.status, "IMPORT_RES"), "IMPORT_RES 2 0 0 0 0 0 0 0 0 1 0 0 1 0\n");
  EXPECT_EQ(ring_bytes(), "");
  EXPECT_EQ(ring_bytes(true), "");
}

TEST_F(ImportTest, RevocationCertificatesOfBothPeers) {
  ASSERT_EQ(import(fixture("import/sq-erin.cert")).rc, 0);
  ASSERT_EQ(import(fixture("import/js-grace.cert")).rc, 0);
  // sq arms its revocation as a signature, which a key import does not read.
  auto r = import(fixture("import/sq-erin.rev"));
  EXPECT_EQ(r.rc, 0);
  // Input without anything the importer takes is no error: the return code is 0, NODATA is
  // reported, and the processed count stays at 0.
  EXPECT_EQ(r.status, "NODATA 1\nIMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");

  std::string before = ring_bytes();
  r = import(fixture("import/sq-erin-rev.sig"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(from(r.log, "key "),
            "key 8F4B2415: \"Erin <erin@example.org>\" revocation certificate imported\n"
            "Total number processed: 1\n"
            "   new key revocations: 1\n");
  // A revocation that arrives on its own is counted in the ninth field. There is no IMPORT_OK line
  // for it, unlike for a key block.
  EXPECT_EQ(r.status, "IMPORT_RES 1 0 0 0 0 0 0 0 1 0 0 0 0 0\n");
  // One of the two signatures is the new revocation and the other was there before, since the
  // import added just one. Both stand in front of the first user ID.
  EXPECT_EQ(shape(ring_bytes()).substr(0, 3), "PSS") << "directly after the primary key";

  // The same certificate again changes nothing and is only processed.
  before = ring_bytes();
  r = import(fixture("import/sq-erin-rev.sig"));
  EXPECT_EQ(r.log, "Total number processed: 1\n");
  EXPECT_EQ(ring_bytes(), before);

  r = import(fixture("import/js-grace.rev"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.log.find("key 5F574BFE: \"Grace <grace@example.org>\" revocation certificate imported"),
            std::string::npos)
      << r.log;

  // A revocation of a key not held is reported and skipped.
  keydb_test_reset();
  // Erin's key is taken away by deleting the ring file between the reset and the new registration.
  // Her certificate then finds no key to apply to, yet the run still ends with 0.
  std::remove(pubring().c_str());
  register_rings();
  r = import(fixture("import/sq-erin-rev.sig"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.log.find("key 8F4B2415: no public key - can't apply revocation certificate"),
            std::string::npos);
}

TEST_F(ImportTest, EllipticCurveKeysOfThePeersAreRefused) {
  for (const char* f : {"import/sq-heidi-ecc.cert", "import/js-frank-ecc.cert"}) {
    auto r = import(fixture(f));
    EXPECT_EQ(r.rc, 0);
    // The self-signatures of these keys cannot be checked without support for their algorithm, so
    // the importer is left with no usable user ID. That is what the log names, not the algorithm.
    EXPECT_NE(r.log.find(": no valid user IDs\nthis may be caused by a missing self-signature\n"),
              std::string::npos)
        << f << "\n" << r.log;
    // The key is processed and counted in the second field, as one without a valid user ID.
    // Nothing is imported, and the return code stays 0 because a refused key does not end a run.
    EXPECT_EQ(r.status, "IMPORT_RES 1 1 0 0 0 0 0 0 0 0 0 0 0 0\n");
  }
  // The actual cause, the unsupported algorithm, is looked for in a verbose run.
  opt.verbose = 1;
  auto r = import(fixture("import/js-frank-ecc.cert"));
  EXPECT_NE(r.log.find("key 9CF3C50F: unsupported public key algorithm on user ID \"Frank <frank@example.org>\"\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(ring_bytes(), "");
}

TEST_F(ImportTest, PeerUpdatesMergeWithTheirCountsAndPlaces) {
  ASSERT_EQ(import(fixture("import/sq-erin.cert")).rc, 0);
  std::string first = shape(ring_bytes());
  // The steps depend on their order, because each update is merged into the ring that the one
  // before it left. In the status, 6 is 2 for a new user ID plus 4 for new signatures, and a step
  // that only brings a signature shows 4. The sixth and eighth fields of IMPORT_RES hold the
  // matching counts.
  struct step {
    const char* file;
    const char* log;
    const char* status;
  } steps[] = {
      {"import/sq-erin-uid3.cert",
       "key 8F4B2415: \"Erin <erin@example.org>\" 1 new user ID\n"
       "key 8F4B2415: \"Erin <erin@example.org>\" 1 new signature\n"
       "Total number processed: 1\n"
       "          new user IDs: 1\n"
       "        new signatures: 1\n",
       "IMPORT_OK 6 FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415\n"
       "IMPORT_RES 1 0 0 0 0 1 0 1 0 0 0 0 0 0\n"},
      {"import/sq-erin-certified.cert",
       "key 8F4B2415: \"Erin <erin@example.org>\" 1 new signature\n"
       "Total number processed: 1\n"
       "        new signatures: 1\n",
       "IMPORT_OK 4 FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415\n"
       "IMPORT_RES 1 0 0 0 0 0 0 1 0 0 0 0 0 0\n"},
      {"import/sq-erin-uid2-revoked.cert",
       "key 8F4B2415: \"Erin <erin@example.org>\" 1 new signature\n"
       "Total number processed: 1\n"
       "        new signatures: 1\n",
       "IMPORT_OK 4 FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415\n"
       "IMPORT_RES 1 0 0 0 0 0 0 1 0 0 0 0 0 0\n"},
  };
  for (const step& s : steps) {
    auto r = import(fixture(s.file));
    ASSERT_EQ(r.rc, 0) << s.file << r.log;
    EXPECT_EQ(from(r.log, "key "), s.log) << s.file;
    EXPECT_EQ(r.status, s.status) << s.file;
  }
  // The new user ID and its self-signature went in before the first subkey.
  std::string now = shape(ring_bytes());
  // Everything before the first K is the primary key with its user IDs. The part from K on must
  // equal that of the first import, which shows that no step touched the subkeys.
  std::string head = now.substr(0, now.find('K'));
  EXPECT_EQ(std::count(head.begin(), head.end(), 'U'), 3) << now;
  // The new user ID is the last one in this part and has just one signature. The two signatures of
  // the later steps therefore went to user IDs before it, or this would end in SS.
  EXPECT_EQ(head.substr(head.size() - 2), "US") << now;
  EXPECT_EQ(now.substr(now.find('K')), first.substr(first.find('K'))) << now;
}

// ---- crafted blocks ----

class CraftedTest : public ImportTest {
 public:
  // The three keys get different creation times. The time is part of what a version 4 fingerprint
  // is computed over, so they have distinct fingerprints and key IDs and can act as primary key,
  // subkey and foreign signer.
  void SetUp() override {
    ImportTest::SetUp();
    km = std::make_unique<key_maker>(fixture("interop/js-alice.key"));
    ASSERT_TRUE(km->ok());
    a = km->make_key(T);
    s = km->make_key(T + 1);
    other = km->make_key(T + 2);
  }
  void TearDown() override {
    km.reset();  // its key lives in the secure pool the base resets
    ImportTest::TearDown();
  }
  // These helpers are public because the input functions of the BadInput table reach them through
  // a CraftedTest reference. Tag 6 makes a public primary key and, below, tag 14 a public subkey.
  std::string pa() const { return key_maker::key_packet(a, 6); }
  std::string ps() const { return key_maker::key_packet(s, 14); }
  std::string uid(const std::string& n) const { return key_maker::uid_packet(n); }
  // A self-signature of class 0x13 by the primary key on its own user ID. The `extra` bytes are
  // further subpackets, for example cipher preferences.
  std::string self(const std::string& n, uint32_t at, const std::string& extra = "") const {
    return km->cert(a, a, n, 0x13, at, extra);
  }
  // Class 0x18 is the signature by which the primary key binds the subkey. Several bindings with
  // different times let a test choose which one is the newest.
  std::string bind(uint32_t at) const { return km->subkey_sig(a, s, 0x18, at); }
  // The smallest block the importer takes in full here, with the shape PUSKS. Tests store it as
  // the starting state or compare the result of a merge with it.
  std::string basic() const { return pa() + uid("A") + self("A", T + 10) + ps() + bind(T + 10); }
  // Replaces the public ring by `content` and starts a new run over it.
  void store(const std::string& content) {
    // The file is rewritten between the reset and the registration, so the rings are registered
    // again only when the new content is complete. An empty `content` leaves an empty ring.
    keydb_test_reset();
    std::ofstream(pubring(), std::ios::binary | std::ios::trunc) << content;
    register_rings();
  }
  // The base time in seconds. Signatures use offsets from it, so T + 40 is newer than T + 10. As a
  // static constant it can be used in lambdas that capture nothing.
  static constexpr uint32_t T = 1700000000;
  std::unique_ptr<key_maker> km;
  key_maker::key a{}, s{}, other{};
};

TEST_F(CraftedTest, NewerBindingUserIdAndCertificationMerged) {
  store(basic());
  std::string update = pa() + uid("A") + self("A", T + 10) + km->cert(other, a, "A", 0x10, T + 20) +
                       uid("B") + self("B", T + 30) + ps() + bind(T + 40);
  auto r = import(update);
  ASSERT_EQ(r.rc, 0) << r.log;
  // The three new signatures are the certification by the other key on A, the self-signature of B
  // and the newer binding. With the new user ID this gives 2 + 4 = 6.
  EXPECT_EQ(from(r.status, "IMPORT_OK"), "IMPORT_OK 6 " + test::hex(a.fpr, 20) + "\n"
            "IMPORT_RES 1 0 0 0 0 1 0 3 0 0 0 0 0 0\n");
  // The ring began as PUSKS. The certification joins A, B with its self-signature goes before the
  // subkey, and the new binding stands beside the old one, which is kept.
  EXPECT_EQ(shape(ring_bytes()), "PUSSUSKSS");
  // An older or equally old binding from the same issuer is not taken.
  r = import(pa() + uid("A") + self("A", T + 10) + ps() + bind(T + 40) + bind(T + 5));
  EXPECT_EQ(from(r.status, "IMPORT_RES"), "IMPORT_RES 1 0 0 0 1 0 0 0 0 0 0 0 0 0\n");
}

TEST_F(CraftedTest, KeyRevocationInsideABlockIsAddedAfterThePrimaryKey) {
  store(basic());
  std::string rev = km->key_sig(a, a, 0x20, T + 50);
  auto r = import(pa() + rev + uid("A") + self("A", T + 10) + ps() + bind(T + 10));
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string k = keystr(a.keyid);
  // A revocation that comes inside a key block is logged as such but counted as a new signature,
  // not as a key revocation as one that arrives alone would be.
  EXPECT_EQ(from(r.log, "key "),
            "key " + k + ": \"A\" revocation certificate added\n"
            "key " + k + ": \"A\" 1 new signature\n"
            "Total number processed: 1\n"
            "        new signatures: 1\n");
  EXPECT_EQ(shape(ring_bytes()), "PSUSKS");
  // A revocation after a user ID has no place there and is dropped.
  r = import(pa() + uid("A") + self("A", T + 10) + rev + ps() + bind(T + 10));
  EXPECT_EQ(from(r.status, "IMPORT_RES"), "IMPORT_RES 1 0 0 0 1 0 0 0 0 0 0 0 0 0\n");
}

TEST_F(CraftedTest, DuplicateUserIdsMergedIntoTheFirst) {
  std::string c1 = km->cert(other, a, "A", 0x10, T + 20);
  std::string c2 = km->cert(other, a, "A", 0x12, T + 21);
  // The second copy repeats the self-signature and brings one certification of its own. Of the
  // four signatures on the two copies three differ, which gives the three S before the K.
  auto r = import(pa() + uid("A") + self("A", T + 10) + c1 + uid("A") + self("A", T + 10) + c2 +
                  ps() + bind(T + 10));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.log.find("key " + std::string(keystr(a.keyid)) + ": duplicated user ID detected - merged\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(shape(ring_bytes()), "PUSSSKS") << "one user ID, both certifications, one self-signature";

  // The function alone, on a block whose second copy has a deleted node.
  kbnode_ptr kb(test::parse_keyblock(pa() + uid("A") + c1 + uid("B") + uid("A") + c2 + c1 + ps()));
  // The function takes the address of the root pointer, so the block is released from its owner
  // for the call and handed back afterwards with whatever root the call left.
  key_node* root = kb.release();
  test::fd_capture quiet(2);
  EXPECT_EQ(merge_duplicate_user_ids(&root), 1);
  kb.reset(root);
  std::string got;
  // K stands here for any packet that is neither a signature nor a user ID, so the primary key is
  // a K too, unlike in the ring shapes.
  for (key_node* n = root; n; n = n->next) got += n->pkt->pkttype == PKT_SIGNATURE ? 'S' : n->pkt->pkttype == PKT_USER_ID ? 'U' : 'K';
  // A held c1, and its second copy held c2 and c1. The signatures of the copy are put directly
  // after the first A, giving c2, c1, c1, and the repeated c1 is then removed. B keeps its place.
  EXPECT_EQ(got, "KUSSUK") << "the moved run comes first, the repeated c1 is gone";
  EXPECT_EQ(root->next->next->pkt->pkt.signature->sig_class, 0x12);
  key_node* again = root;
  // A block without duplicates returns 0, so the result tells whether anything was merged.
  EXPECT_EQ(merge_duplicate_user_ids(&again), 0);
}

TEST_F(CraftedTest, StoredDirectKeySignatureThatNoLongerVerifiesIsCleaned) {
  key_maker::sig_options bad;
  // The flipped number makes the signature fail its check while the packet itself can still be
  // read, so it gets into the stored block.
  bad.flip_mpi = true;
  std::string broken = km->key_sig(a, a, 0x1F, T + 5, "", bad);
  store(pa() + broken + uid("A") + self("A", T + 10) + ps() + bind(T + 10));
  // The imported block brings nothing new. Only the cleaning of the stored block changes the ring.
  auto r = import(basic());
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string k = keystr(a.keyid);
  EXPECT_EQ(from(r.log, "key "),
            "key " + k + ": invalid direct key signature removed\n"
            "key " + k + ": \"A\" 1 signature cleaned\n"
            "Total number processed: 1\n"
            "    signatures cleaned: 1\n");
  // Cleaning sets no bit in IMPORT_OK, but the key is not counted as unchanged either: the fifth
  // field is 0, and only the log summary tells of the cleaned signature.
  EXPECT_EQ(from(r.status, "IMPORT_OK"), "IMPORT_OK 0 " + test::hex(a.fpr, 20) + "\n"
            "IMPORT_RES 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(shape(ring_bytes()), "PUSKS");
}

TEST_F(CraftedTest, RevokerAndPreferenceWarnings) {
  // A designated revoker whose key is not held has revoked the key.
  std::string revkey = subpacket(12, bytes({0x80, 1}) + std::string(reinterpret_cast<const char*>(other.fpr), 20));
  // The block holds a direct key signature that names the other key as revoker, then a revocation
  // of class 0x20 made by that key. Since the other key is in no ring, the revocation cannot be
  // checked and the importer can only warn.
  std::string block = pa() + km->key_sig(a, a, 0x1F, T + 5, revkey) +
                      km->key_sig(other, a, 0x20, T + 50) + uid("A") +
                      self("A", T + 10, subpacket(11, bytes({9, 111, 2}))) + ps() + bind(T + 10);
  auto r = import(block);
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string k = keystr(a.keyid);
  std::string rk = keystr(other.keyid);
  EXPECT_NE(r.log.find("WARNING: key " + k + " may be revoked: revocation key " + rk + " not present.\n"),
            std::string::npos)
      << r.log;
  // The preference check runs for keys whose secret key is held.
  std::string sec = fixture("interop/js-alice.key");
  r = import(sec, 0x04);  // the secret key of another block: no warning for this one
  EXPECT_EQ(r.log.find("may be revoked"), std::string::npos);
  kbnode_ptr kb(test::parse_keyblock(block));
  test::fd_capture err(2);
  // The check is called directly on the parsed block, so its output stands alone. The preference
  // list is 9, 111, 2, and only 111 is reported, since no cipher with that number is available.
  check_key_preferences(kb.get());
  EXPECT_EQ(test::import_home::cut(err.release(), "?: "),
            "WARNING: key " + k + " contains preferences for unavailable\n"
            "         algorithms on these user IDs:\n"
            "         \"A\": preference for cipher algorithm 111\n"
            "it is strongly suggested that you update your preferences and\n"
            "re-distribute this key to avoid potential algorithm mismatch problems\n"
            "you can update your preferences with: ovk --edit-key " + k + " updpref save\n");
}

// What crafted input does: the run's code, a line of its log, its counts.
struct bad_case {
  const char* name;
  std::function<std::string(CraftedTest&)> input;
  // The value -2 is no result of the importer. It tells the loop to look only at the log line, and
  // `result` and `ring` may then be null.
  int rc;
  const char* log;     // a line the log holds ("" none asked)
  const char* result;  // the IMPORT_RES line
  const char* ring;    // shape of the public ring afterwards
  bool allow_non_selfsigned = false;
  bool prestore = false;  // the ring holds the crafted key already
};

std::string zlib_packet(const std::string& content) {
  // compressBound gives the largest size the output can reach, so the buffer cannot be too small.
  // After the call n holds the real length, to which the buffer is cut.
  uLongf n = compressBound(content.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n,
            reinterpret_cast<const Bytef*>(content.data()), content.size(), 9);
  out.resize(n);
  // 0xA3 is 0x80 for a packet, 8 << 2 for the tag of compressed data and 3 for a packet without a
  // length. The byte 2 chooses ZLIB. Since such a packet runs to the end of its input, it has to
  // come last.
  return bytes({0xA3, 2}) + out;  // old form, length to the end
}

// Each round wraps the result of the one before, so `levels` packets have to be opened to reach
// the content. The table uses both sides of the limit: 32 levels are imported, and 33 stop the
// run, with the block in front of them not stored either.
std::string nested(std::string content, int levels) {
  for (int i = 0; i < levels; i++) content = zlib_packet(content);
  return content;
}

TEST_F(CraftedTest, BadInput) {
  const bad_case cases[] = {
      {"truncated block after a good one",
       [](CraftedTest& t) { std::string b = t.basic(); return fixture("interop/js-bob.cert") + b.substr(0, b.size() - 40); },
       ERR_INVALID_KEYRING, "read_block: read error:", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"unknown and marker packets are dropped",
       [](CraftedTest& t) {
         // A packet of the unassigned tag 60 and a marker packet of tag 10 stand inside the block.
         // The expected ring is the plain PUSKS, so neither ends the block nor gets stored.
         return t.pa() + test::new_packet(60, "xyz") + t.uid("A") + t.self("A", T + 10) +
                test::old_packet(10, "PGP", 0) + t.ps() + t.bind(T + 10);
       },
       0, "", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"a user ID without self-signature is skipped",
       [](CraftedTest& t) { return t.pa() + t.uid("A") + t.self("A", T + 10) + t.uid("B") + t.ps() + t.bind(T + 10); },
       0, "", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"only a user ID without self-signature",
       [](CraftedTest& t) { return t.pa() + t.uid("B") + t.ps() + t.bind(T + 10); },
       0, "no valid user IDs", "IMPORT_RES 1 1 0 0 0 0 0 0 0 0 0 0 0 0\n", ""},
      {"accepted with allow-non-selfsigned-uid",
       [](CraftedTest& t) { return t.pa() + t.uid("B") + t.ps() + t.bind(T + 10); },
       0, "accepted non self-signed user ID \"B\"", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUKS",
       true},
      {"older binding first",
       [](CraftedTest& t) { return t.pa() + t.uid("A") + t.self("A", T + 10) + t.ps() + t.bind(T + 10) + t.bind(T + 20); },
       0, "removed multiple subkey binding", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"newer binding first",
       [](CraftedTest& t) { return t.pa() + t.uid("A") + t.self("A", T + 10) + t.ps() + t.bind(T + 20) + t.bind(T + 10); },
       0, "", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"a signature before any user ID",
       [](CraftedTest& t) { return t.pa() + t.self("A", T + 10) + t.uid("A") + t.self("A", T + 10); },
       0, "no user ID for signature", "IMPORT_RES 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n", ""},
      {"no user ID at all",
       [](CraftedTest& t) { return t.pa() + t.ps() + t.bind(T + 10); },
       0, "no user ID\n", "IMPORT_RES 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n", ""},
      {"a secret key with cipher 111",
       [](CraftedTest& t) {
         // After the public part come the fields of a protected secret key: 254, the cipher number
         // 111, an iterated and salted passphrase hash of type 3 with hash 2, eight bytes of salt,
         // the count, the IV and the encrypted data. The cipher alone makes the key unusable, and
         // it is counted as read but not imported.
         std::string body = t.a.body + bytes({254, 111, 3, 2}) + std::string(8, 's') + bytes({0x60}) +
                            std::string(8, 'i') + std::string(40, 'x');
         return test::old_packet(5, body, 1) + t.uid("A") + t.self("A", T + 10);
       },
       0, "secret key with invalid cipher 111 - skipped", "IMPORT_RES 1 0 0 0 0 0 0 0 0 1 0 0 0 0\n", ""},
      {"an invalid revocation certificate stops the run",
       [](CraftedTest& t) {
         key_maker::sig_options bad;
         bad.flip_mpi = true;
         // The case sets `prestore` because the certificate can only be checked against a key that
         // is held; without it the certificate would be skipped and the run would go on. Bob's
         // good key comes after it, and the unchanged ring shows that the run ended before him.
         return t.km->key_sig(t.a, t.a, 0x20, T + 50, "", bad) + fixture("interop/js-bob.cert");
       },
       ERR_BAD_SIGNATURE, "invalid revocation certificate: bad signature - rejected",
       "IMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "PUSKS", false, true},
      {"32 nested compressed packets",
       [](CraftedTest& t) { return nested(t.basic(), 32); },
       0, "", "IMPORT_RES 1 0 1 1 0 0 0 0 0 0 0 0 0 0\n", "PUSKS"},
      {"33 nested compressed packets",
       [](CraftedTest& t) { return t.basic() + nested(fixture("interop/js-bob.cert"), 33); },
       ERR_INVALID_KEYRING, "compressed packets nested more than 32 deep - import stopped",
       "IMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", ""},
      {"a block expanding past the limit",
       [](CraftedTest& t) {
         // The importer drops packets of tag 60, so what counts here is the expanded size and not
         // what would be stored. Zero bytes compress very well, which keeps the input small
         // although roughly 1,100 of these packets are needed to pass 64 MiB.
         std::string filler = test::new_packet(60, std::string(60000, '\0'));
         std::string big = t.basic();
         while (big.size() <= IMPORT_MAX_DECOMPRESSED) big += filler;
         return zlib_packet(big);
       },
       ERR_INVALID_KEYRING, "key block expands to more than 64 MiB - import stopped",
       "IMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", ""},
      {"damaged armor",
       [](CraftedTest& t) {
         std::string b = t.basic();
         char* text = radix64_encode_buffer(reinterpret_cast<const unsigned char*>(b.data()), b.size());
         std::string body = test::take_text(text);
         // The new character is always a different one but still valid radix-64. Decoding
         // therefore goes on to the end, and the change shows up in the checksum.
         body[10] = body[10] == 'A' ? 'B' : 'A';
         std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
         for (size_t i = 0; i < body.size(); i += 64) armored += body.substr(i, 64) + "\n";
         return armored + "=AAAA\n-----END PGP PUBLIC KEY BLOCK-----\n";
       },
       -2, "CRC error;", nullptr, nullptr},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh ring, so the expected counts and shapes do not depend on the
    // cases before it.
    store(c.prestore ? basic() : "");
    opt.verbose = 1;
    opt.allow_non_selfsigned_uid = c.allow_non_selfsigned;
    auto r = import(c.input(*this));
    opt.allow_non_selfsigned_uid = 0;
    // This branch has to leave the loop body early, because the comparisons below would read the
    // null `result` and `ring` of such a case.
    if (c.rc == -2) {  // only that it is reported and ends in an orderly way
      EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
      continue;
    }
    EXPECT_EQ(r.rc, c.rc) << r.log;
    if (*c.log) {
      EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    }
    EXPECT_EQ(from(r.status, "IMPORT_RES"), c.result) << r.log;
    std::string ring = ring_bytes();
    EXPECT_EQ(shape(ring), c.ring);
  }
}

// Every ring write of an import failed in turn: the ring holds the old or
// the new block, and the report says which.
TEST_F(CraftedTest, FailedRingWritesAreNotReportedAsDone) {
  for (int step = REPLACE_CREATE; step <= REPLACE_BACKUP; step++) {
    // Kind 0 imports a new key into an empty ring, kind 1 adds the user ID B to a stored key, and
    // kind 2 applies a revocation to it. These are three different ways to a ring write.
    for (int kind = 0; kind < 3; kind++) {
      SCOPED_TRACE(testing::Message() << "step " << step << " kind " << kind);
      store(kind ? basic() : "");
      std::string before = ring_bytes();
      std::string in = kind == 0   ? basic()
                       : kind == 1 ? pa() + uid("A") + self("A", T + 10) + uid("B") + self("B", T + 10) +
                                         ps() + bind(T + 10)
                                   : km->key_sig(a, a, 0x20, T + 50);
      platform_test_fail_replace(static_cast<replace_step>(step), 1, EIO);
      auto r = import(in);
      // The failure is switched off before anything is checked, so that it cannot reach the next
      // round.
      platform_test_fail_replace(static_cast<replace_step>(step), 0, 0);
      bool changed = ring_bytes() != before;
      bool failed = r.log.find("error writing keyring") != std::string::npos;
      // Exactly one of the two must hold. A changed ring with an error in the log breaks this
      // rule, and so does an unchanged ring without one. A step whose failure does not stop the
      // write has to end as a success.
      EXPECT_NE(changed, failed) << r.log;
      EXPECT_EQ(failed, r.rc != 0) << r.log;
      if (failed) {
        EXPECT_EQ(r.log.find("imported"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("new user ID"), std::string::npos) << r.log;
        EXPECT_EQ(r.status.find("IMPORT_OK"), std::string::npos) << r.status;
        EXPECT_EQ(r.status.find("IMPORTED"), std::string::npos) << r.status;
        // The counts also stay at zero, even the processed one, so a frontend that reads only the
        // summary line is not told of a key that was not stored.
        EXPECT_EQ(from(r.status, "IMPORT_RES"), "IMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
      }
    }
  }
}

TEST_F(ImportTest, InteractiveImportShowsTheSummaryAndAsks) {
  int answers[2];
  ASSERT_EQ(pipe(answers), 0);
  ASSERT_EQ(write(answers[1], "n\ny\n", 4), 4);
  // Closing the write end means that a question beyond the two answers meets the end of the input
  // instead of waiting for ever.
  close(answers[1]);
  opt.command_fd = answers[0];
  opt.interactive = 1;
  auto r = import(fixture("interop/js-alice.cert"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(ring_bytes(), "") << "answered no";
  // With 0 as the position, rfind matches only at the start of the string. The key summary must
  // therefore come first and be followed directly by the question.
  EXPECT_EQ(r.status.rfind("IMPORT_CHECK 1535894107575039 91A6ED63D3E5E3BE5C0B7A5B1535894107575039 "
                           "Alice <alice@example.org>\nGET_BOOL import.okay\n", 0), 0u)
      << r.status;
  // The second run takes the remaining answer, y, from the same pipe. The first run must have read
  // no further than its own line for this to work.
  r = import(fixture("interop/js-alice.cert"));
  // The options are global, so they are put back before the checks, and the descriptor is no
  // longer referred to when it is closed.
  opt.interactive = 0;
  opt.command_fd = -1;
  close(answers[0]);
  EXPECT_NE(r.log.find("public key \"Alice <alice@example.org>\" imported"), std::string::npos);
  std::string tty = read_file(home.file("tty"));
  EXPECT_NE(tty.find("\npub  2048R/07575039  created: 2026-01-01  expires: never     \n"), std::string::npos)
      << tty;
  EXPECT_NE(tty.find("     Alice <alice@example.org>\n     [revoked] Alice Work <alice@work.example>\n"),
            std::string::npos)
      << tty;
}

TEST_F(ImportTest, EmptyInputAndOptions) {
  auto r = import("");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log, "no valid OpenPGP data found.\nTotal number processed: 0\n");
  EXPECT_EQ(r.status, "NODATA 1\nIMPORT_RES 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");

  // The start value holds only the bit 0x08, which no-convert-sk-to-pk clears. The other three
  // names leave 0x10, 0x20 and 0x40 set, which together make 0x70. Parsing thus edits the given
  // value and does not replace it.
  uint32_t o = 0x08;
  char text[] = "import-minimal,no-convert-sk-to-pk,import-clean-uids,merge-only";
  EXPECT_TRUE(import_options_parse(text, &o, 0));
  EXPECT_EQ(o, 0x70u);
  char bad[] = "no-such-option";
  EXPECT_FALSE(import_options_parse(bad, &o, 0));
}

}  // namespace
}  // namespace ovk
