// Signature checking over hand-made keys and signatures: time conflicts,
// expired signers and their status lines, cross-certification of signing
// subkeys, the trailer without hashed area, attributes and version 3
// certifications, unknown critical subpackets, the result cache, nodes
// without subkey or user ID.
#include "openpgp/sigcheck.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/md.h"
#include "frontend/services.h"
#include "openpgp/getkey.h"
#include "openpgp/sigcheck-stats.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keydb_fixture.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openpgp_packets.h"

namespace ovk {
namespace {

using test::be32_bytes;
using test::bytes;
using test::key_maker;
using test::subpacket;

class SigcheckTest : public test::memory_keydb_test {
 protected:
  void SetUp() override {
    memory_keydb_test::SetUp();
    km = std::make_unique<key_maker>(test::read_file(test::data_path("interop/js-alice.key")));
    ASSERT_TRUE(km->ok());
    t = current_time() - 1000000;
    a = km->make_key(t);
    s = km->make_key(t + 1);
    b = km->make_key(t + 2);
  }
  void TearDown() override {
    km.reset();
    memory_keydb_test::TearDown();
  }

  std::string block_a(const std::string& extra = "") {
    return key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
           km->cert(a, a, "A", 0x13, t + 10, extra);
  }
  // A signing subkey bound to A, with the given unhashed subpackets.
  std::string block_as(const std::string& unhashed) {
    return block_a() + key_maker::key_packet(s, 14) +
           km->subkey_sig(a, s, 0x18, t + 10, subpacket(27, bytes({0x02})), unhashed);
  }
  // Checks a data signature (class 0) by `signer` over "data".
  int check_data(const key_maker::key& signer, int* expired = nullptr) {
    std::string data = "data";
    kbnode_ptr n(test::parse_packets(km->signature(signer, 0x00, t + 20, data)));
    md_ptr md(md_open(8, 0));
    md_write(md.get(), data.data(), data.size());
    return sigcheck_verify_signature_full(n->pkt->pkt.signature, md.get(), nullptr, expired,
                                          nullptr, nullptr);
  }
  // The check of the signature node `index` (0 first) of the block.
  static int check_node(key_node* kb, int index) {
    for (key_node* n = kb; n; n = n->next)
      if (n->pkt->pkttype == PKT_SIGNATURE && index-- == 0)
        return sigcheck_key_signature(kb, n, nullptr);
    return -100;
  }

  std::unique_ptr<key_maker> km;
  uint32_t t = 0;
  key_maker::key a, s, b;
};

// Within a walk each check finds its user ID or subkey from where the last
// one ended; the results are those of checks without a walk, also for a
// node checked again or one before the last.
TEST_F(SigcheckTest, AWalkFindsTheSameOwners) {
  std::string blk = key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                    km->cert(a, a, "A", 0x13, t + 10) + km->cert(a, a, "B", 0x13, t + 11) +
                    key_maker::uid_packet("B") + km->cert(a, a, "B", 0x13, t + 12) +
                    km->cert(a, a, "A", 0x13, t + 13) + key_maker::key_packet(s, 14) +
                    km->subkey_sig(a, s, 0x18, t + 14, subpacket(27, bytes({0x0C})));
  kbnode_ptr kb(test::first_keyblock(blk));
  int plain[5];
  for (int i = 0; i < 5; i++) plain[i] = check_node(kb.get(), i);
  // A's first certification is good, the second was made over "B"; B's
  // first is good, the second was made over "A"; the binding is good.
  EXPECT_EQ(plain[0], 0);
  EXPECT_EQ(plain[1], ERR_BAD_SIGNATURE);
  EXPECT_EQ(plain[2], 0);
  EXPECT_EQ(plain[3], ERR_BAD_SIGNATURE);
  EXPECT_EQ(plain[4], 0);
  opt.no_sig_cache = 1;  // every check computes again
  for (int order : {0, 1}) {
    SCOPED_TRACE(order ? "out of order" : "in order");
    sigcheck_walk_begin(kb.get());
    const int in_order[] = {0, 1, 2, 3, 4};
    const int shuffled[] = {2, 2, 0, 4, 1, 3};
    if (order)
      for (int i : shuffled) EXPECT_EQ(check_node(kb.get(), i), plain[i]) << i;
    else
      for (int i : in_order) EXPECT_EQ(check_node(kb.get(), i), plain[i]) << i;
    sigcheck_walk_end();
  }
  opt.no_sig_cache = 0;
}

TEST_F(SigcheckTest, SignatureOlderThanItsKeyIsATimeConflict) {
  kbnode_ptr kb(test::first_keyblock(key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                                     km->cert(a, a, "A", 0x13, t - 1)));
  {
    test::fd_capture err(2);
    EXPECT_EQ(check_node(kb.get(), 0), ERR_TIMESTAMP_CONFLICT);
    EXPECT_NE(err.release().find("is 1 second newer than the signature"), std::string::npos);
  }
  opt.ignore_time_conflict = 1;
  EXPECT_EQ(check_node(kb.get(), 0), 0);

  opt.ignore_time_conflict = 0;
  key_maker::key future = km->make_key(current_time() + 1000);
  kbnode_ptr fb(test::first_keyblock(key_maker::key_packet(future, 6) + key_maker::uid_packet("F") +
                                     km->cert(future, future, "F", 0x13, future.created + 10)));
  test::fd_capture err(2);
  EXPECT_EQ(check_node(fb.get(), 0), ERR_TIMESTAMP_CONFLICT);
  EXPECT_NE(err.release().find("seconds in the future (time warp or clock problem)"),
            std::string::npos);
}

TEST_F(SigcheckTest, ExpiredSignerGivesAGoodSignatureAndSaysSo) {
  test::memory_keydb_add(block_a(subpacket(9, be32_bytes(100))));
  set_status_fd(1);
  test::fd_capture out(1);
  int expired = 0;
  EXPECT_EQ(check_data(a, &expired), 0);
  std::string status = out.release();
  set_status_fd(-1);
  EXPECT_EQ(expired, 1);
  EXPECT_NE(status.find("KEYEXPIRED " + std::to_string(t + 100) + "\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("SIGEXPIRED deprecated-use-keyexpired-instead\n"), std::string::npos)
      << status;
  EXPECT_LT(status.find("KEYEXPIRED"), status.find("SIGEXPIRED"));
}

TEST_F(SigcheckTest, SigningSubkeysNeedACrossCertification) {
  struct row {
    const char* name;
    std::string unhashed;
    unsigned char flags;
    int rc;
    const char* warning;  // NULL: none
  };
  test::sig_options bad;
  bad.flip_mpi = true;
  const row rows[] = {
      {"none, required", "", 1, ERR_GENERAL, "is not cross-certified"},
      {"none, not required", "", 0, 0, "is not cross-certified"},
      {"good", km->back_signature(a, s, t + 10), 1, 0, nullptr},
      {"bad", km->back_signature(a, s, t + 10, bad), 0, ERR_GENERAL,
       "has an invalid cross-certification"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::memory_keydb_clear();
    getkey_test_reset();
    test::memory_keydb_add(block_as(r.unhashed));
    opt.flags = r.flags;
    test::fd_capture err(2);
    EXPECT_EQ(check_data(s), r.rc);
    std::string log = err.release();
    if (r.warning) {
      EXPECT_NE(log.find(r.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
    if (r.warning && r.rc == 0 && std::string(r.warning) == "is not cross-certified") {
      EXPECT_NE(log.find("please see https://"), std::string::npos);
    }
  }
}

TEST_F(SigcheckTest, HashedFormsOfTrailersUserIdsAndAttributes) {
  // Without a hashed area (and so without a creation time).
  test::sig_options bare;
  bare.creation_subpacket = false;
  // A version 3 certification hashes the user ID without its header.
  test::sig_options v3;
  v3.version = 3;
  std::string attribute = bytes({9, 1}) + "12345678";  // one subpacket: length, type, data
  std::string blk = key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                    km->cert(a, a, "A", 0x13, t + 10, "", bare) +
                    km->cert(a, a, "A", 0x10, t + 10, "", v3) + test::new_packet(17, attribute) +
                    km->signature(a, 0x13, t + 10,
                                  key_maker::key_hash(a) + key_maker::uid_hash(attribute, true, 4));
  kbnode_ptr kb(test::first_keyblock(blk));
  opt.ignore_time_conflict = 1;  // the bare signature's time is 0
  EXPECT_EQ(check_node(kb.get(), 0), 0);
  opt.ignore_time_conflict = 0;
  EXPECT_EQ(check_node(kb.get(), 1), 0);
  EXPECT_EQ(check_node(kb.get(), 2), 0);
}

TEST_F(SigcheckTest, DigestsOfRsaSignatures) {
  struct row {
    const char* name;
    int digest;
    bool compat;
    const char* note;  // expected in the log, or NULL
  };
  const row rows[] = {
      {"MD5, with its deprecation note", 1, false, "digest algorithm MD5 is deprecated"},
      {"SHA-224", 11, false, nullptr},
      {"SHA-224 in the SHA-256 prefix's length fields", 11, true, nullptr},
      {"SHA-512", 10, false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::sig_options o;
    o.digest = r.digest;
    o.sha224_compat_frame = r.compat;
    kbnode_ptr kb(test::first_keyblock(key_maker::key_packet(a, 6) + key_maker::uid_packet("A") +
                                       km->cert(a, a, "A", 0x13, t + 10, "", o)));
    test::fd_capture err(2);
    EXPECT_EQ(check_node(kb.get(), 0), 0);
    std::string log = err.release();
    if (r.note) {
      EXPECT_NE(log.find(r.note), std::string::npos) << log;
    }
  }
}

TEST_F(SigcheckTest, UnknownCriticalSubpacketMakesAGoodSignatureBad) {
  kbnode_ptr kb(test::first_keyblock(block_a(subpacket(99, "x", true))));
  test::fd_capture err(2);
  EXPECT_EQ(check_node(kb.get(), 0), ERR_BAD_SIGNATURE);
  EXPECT_NE(err.release().find("due to an unknown critical bit"), std::string::npos);
}

TEST_F(SigcheckTest, CachedResultsCostNoKeyAndNoVerification) {
  // B certifies A's user ID; B's block is in the key database.
  test::memory_keydb_add(key_maker::key_packet(b, 6) + key_maker::uid_packet("B") +
                         km->cert(b, b, "B", 0x13, t + 3));
  kbnode_ptr kb(test::first_keyblock(block_a() + km->cert(b, a, "A", 0x10, t + 20)));
  key_node* node = kb->next->next->next;
  ASSERT_EQ(node->pkt->pkttype, PKT_SIGNATURE);
  signature* sig = node->pkt->pkt.signature;
  int self = 1;
  EXPECT_EQ(sigcheck_key_signature(kb.get(), node, &self), 0);
  EXPECT_EQ(self, 0);
  EXPECT_EQ(sig->sig_flags & (SIG_FLAG_CHECKED | SIG_FLAG_VALID),
            SIG_FLAG_CHECKED | SIG_FLAG_VALID);

  size_t reads = test::memory_keydb_reads();
  uint64_t ops = sigcheck_pubkey_verifications();
  EXPECT_EQ(sigcheck_key_signature(kb.get(), node, nullptr), 0);
  // A cached bad result is taken as it stands.
  sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_VALID);
  EXPECT_EQ(sigcheck_key_signature(kb.get(), node, nullptr), ERR_BAD_SIGNATURE);
  EXPECT_EQ(test::memory_keydb_reads(), reads);
  EXPECT_EQ(sigcheck_pubkey_verifications(), ops);

  // Without the cache it is verified again (the signer comes from the key cache).
  opt.no_sig_cache = 1;
  EXPECT_EQ(sigcheck_key_signature(kb.get(), node, nullptr), 0);
  EXPECT_EQ(sigcheck_pubkey_verifications(), ops + 1);
  EXPECT_NE(sig->sig_flags & SIG_FLAG_VALID, 0);
}

TEST_F(SigcheckTest, KeySignaturesWithoutTheirSubkeyOrUserId) {
  std::string binding = km->subkey_sig(a, s, 0x18, t + 10);
  std::string cert = km->cert(a, a, "A", 0x13, t + 10);
  kbnode_ptr kb(test::first_keyblock(key_maker::key_packet(a, 6) + binding + cert));
  opt.verbose = 1;
  test::fd_capture err(2);
  EXPECT_EQ(check_node(kb.get(), 0), ERR_UNKNOWN_SIGNATURE_CLASS);
  EXPECT_EQ(check_node(kb.get(), 1), ERR_UNKNOWN_SIGNATURE_CLASS);
  std::string log = err.release();
  EXPECT_NE(log.find("no subkey for subkey binding signature"), std::string::npos) << log;
  EXPECT_NE(log.find("no user ID for key signature packet of class 13"), std::string::npos) << log;
  // Nothing is cached for them.
  EXPECT_EQ(kb->next->pkt->pkt.signature->sig_flags & SIG_FLAG_CHECKED, 0);
}

}  // namespace
}  // namespace ovk
