// Additions and passphrase changes on hand-made key blocks: a new user ID
// goes before the first subkey in both blocks, version 3 keys refuse
// photo IDs and revokers without the expert option, cross-certification
// adds a back signature, and a failed re-protection leaves the secret
// keys as they were stored.
#include "keymgmt/keyedit-add.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/passphrase.h"
#include "openpgp/sig-subpkt.h"
#include "tests/keymgmt/keyedit_fixture.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::subpacket;
using test::EDIT_KEY_TIME;

// Runs the key edit commands on a small key held as two parallel blocks, one public and one
// secret. A test calls build(), queues the user's input with answer() and runs the command inside
// run_captured(), after which log, shown and status_lines hold what it put out. Tests that add to
// the key also call write_rings() first. The commands return 1 when they changed something and 0
// when not, and the tests then look at the nodes of both blocks.
const std::string TOM = "Tom <tom@example.org>";

class AddTest : public test::keyedit_test {
 protected:
  void SetUp() override {
    keyedit_test::SetUp();
    tom = km->make_key(EDIT_KEY_TIME);
    sub = km->make_key(EDIT_KEY_TIME + 1);
    // With the cache off, a signature check has to compute its result and cannot rely on one
    // stored with the signature.
    opt.no_sig_cache = 1;
  }
  void TearDown() override {
    // The failure hook and the options are global and would otherwise carry over into the next
    // test. Both blocks are freed before the base fixture is torn down.
    keyedit_test_fail_protect(0);
    opt.no_sig_cache = 0;
    opt.expert = 0;
    passphrase_test_reset();
    pub.reset();
    sec.reset();
    keyedit_test::TearDown();
  }
  // Tom (key `primary`) with his user ID and a subkey bound with
  // `binding_extra`; both secret keys under `passphrase` when given.
  void build(const key_maker::key& primary, const char* passphrase = nullptr,
             const std::string& binding_extra = subpacket(27, bytes({0x0C})),
             const std::string& after_uid = "") {
    test::sig_options o;
    // The first byte of a key body is its version, so a version 3 key also gets a version 3
    // self-signature on its user ID.
    o.version = primary.body[0] == 3 ? 3 : 4;
    std::string uids = key_maker::uid_packet(TOM) +
                       km->cert(primary, primary, TOM, 0x13, EDIT_KEY_TIME + 10, "", o) + after_uid;
    std::string bind = km->subkey_sig(primary, sub, 0x18, EDIT_KEY_TIME + 20, binding_extra);
    pub = block(key_maker::key_packet(primary, 6) + uids + key_maker::key_packet(sub, 14) + bind);
    // The secret block repeats the same user ID and signature packets but is parsed separately.
    // Until a command adds to them, the two blocks share no nodes.
    sec.reset(test::parse_packets(secret_packet(primary, 5, passphrase) + uids +
                                  secret_packet(sub, 7, passphrase) + bind));
    ASSERT_TRUE(pub && sec);
  }
  static std::vector<int> types(key_node* kb) {
    std::vector<int> v;
    for (; kb; kb = kb->next) v.push_back(kb->pkt->pkttype);
    return v;
  }

  key_maker::key tom, sub;
  kbnode_ptr pub, sec;
};

TEST_F(AddTest, NewUserIdGoesBeforeTheFirstSubkeyInBothBlocks) {
  build(tom);
  write_rings();
  answer({"Tom Two", "two@example.org", "", "o"});
  ASSERT_EQ(run_captured([&] { return keyedit_add_user_id(pub.get(), sec.get(), 0, ""); }), 1) << log;
  const std::vector<int> pub_order = {PKT_PUBLIC_KEY,    PKT_USER_ID,  PKT_SIGNATURE, PKT_USER_ID,
                                      PKT_SIGNATURE,     PKT_PUBLIC_SUBKEY, PKT_SIGNATURE};
  EXPECT_EQ(types(pub.get()), pub_order);
  const std::vector<int> sec_order = {PKT_SECRET_KEY,    PKT_USER_ID,  PKT_SIGNATURE, PKT_USER_ID,
                                      PKT_SIGNATURE,     PKT_SECRET_SUBKEY, PKT_SIGNATURE};
  EXPECT_EQ(types(sec.get()), sec_order);
  key_node* added = uid_node(pub.get(), "Tom Two <two@example.org>");
  ASSERT_TRUE(added);
  signature* sig = added->next->pkt->pkt.signature;
  EXPECT_EQ(sig->sig_class, 0x13);
  EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
  EXPECT_EQ(sigcheck_key_signature(pub.get(), added->next, nullptr), 0);
  // The same user ID record, one signature copy per block.
  EXPECT_EQ(test::keyedit_test::nth(sec.get(), 3)->pkt->pkt.user_id, added->pkt->pkt.user_id);
  EXPECT_NE(test::keyedit_test::nth(sec.get(), 4)->pkt->pkt.signature, sig);
}

TEST_F(AddTest, Version3KeysNeedTheExpertOption) {
  key_maker::key old = km->make_key(EDIT_KEY_TIME, 3);
  build(old);
  write_rings();
  // The lambdas capture nothing, so they convert to plain function pointers and both commands can
  // go through the same checks.
  struct row {
    const char* what;
    int (*call)(key_node*, key_node*);
    const char* refused;
    const char* keyword;
  };
  const row rows[] = {
      {"addphoto", [](key_node* p, key_node* s) { return keyedit_add_user_id(p, s, 1, "x.jpg"); },
       "You may not add a photo ID to a PGP2-style key.\n", "keyedit.v3_photo.okay"},
      {"addrevoker", [](key_node* p, key_node* s) { return menu_addrevoker(p, s, 0); },
       "You may not add a designated revoker to a PGP 2.x-style key.\n",
       "keyedit.v3_revoker.okay"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    opt.expert = 0;
    answer({});
    EXPECT_EQ(run_captured([&] { return r.call(pub.get(), sec.get()); }), 0);
    EXPECT_NE(shown.find(r.refused), std::string::npos) << shown;
    // The refusal comes without a question, so no status line is written. With the expert option
    // the command asks under its keyword, and the answer n again ends in 0.
    EXPECT_EQ(status_lines, "");
    opt.expert = 1;
    answer({"n"});
    EXPECT_EQ(run_captured([&] { return r.call(pub.get(), sec.get()); }), 0);
    EXPECT_NE(status_lines.find(std::string("GET_BOOL ") + r.keyword), std::string::npos);
  }
}

TEST_F(AddTest, PhotoOnAVersion3KeyWithAPhotoAsksNothing) {
  key_maker::key old = km->make_key(EDIT_KEY_TIME, 3);
  // The image header has 16 bytes: its length in little-endian order, version 1, format 1 for
  // JPEG, and 12 zero bytes. Four bytes of image data make 20 in all, so the length written below
  // is 21, with the type byte included.
  std::string image = bytes({0x10, 0x00, 0x01, 0x01}) + std::string(12, '\0') +
                      bytes({0xFF, 0xD8, 0xFF, 0xD9});
  build(old, nullptr, subpacket(27, bytes({0x0C})),
        test::new_packet(17, test::new_length(image.size() + 1) + bytes({0x01}) + image));
  write_rings();
  // The length 10 is given explicitly because the data contains a zero byte, at which a plain
  // string literal would end.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(50, 'x');
  write_file("me.jpg", jpeg);
  answer({});
  ASSERT_EQ(run_captured([&] {
              return keyedit_add_user_id(pub.get(), sec.get(), 1, home.file("me.jpg").c_str());
            }),
            1)
      << log;
  EXPECT_EQ(shown.find("PGP2-style"), std::string::npos);
  // The count covers photo IDs too: Tom's text user ID, the photo from build() and the new one.
  EXPECT_EQ(keyedit_count_uids(pub.get()), 3);
}

TEST_F(AddTest, CrossCertifyAddsTheBackSignature) {
  // Key flag 0x02 marks a subkey that signs data. That is the kind of subkey a back signature is
  // meant for, unlike the default 0x0C for encryption.
  build(tom, nullptr, subpacket(27, bytes({0x02})));
  write_rings();
  answer({});
  ASSERT_EQ(run_captured([&] { return keyedit_cross_certify(pub.get(), sec.get()); }), 1) << log;
  key_node* binding = nullptr;
  for (key_node* n = pub.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) binding = n->next;
  ASSERT_TRUE(binding);
  EXPECT_EQ(sigcheck_key_signature(pub.get(), binding, nullptr), 0);
  // In the secret block node 4 is the binding, after key, user ID, signature and subkey. Both
  // blocks must have received the same new signature.
  EXPECT_EQ(compare_signatures(binding->pkt->pkt.signature,
                               test::keyedit_test::nth(sec.get(), 4)->pkt->pkt.signature),
            0);
  // The back signature is recorded on the subkey when the self-signatures are evaluated, so this
  // call has to come before the field is read.
  merge_selfsigs(pub.get());
  public_key* sub_pk = nullptr;
  for (key_node* n = pub.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) sub_pk = n->pkt->pkt.public_key;
  EXPECT_EQ(sub_pk->back_signature, 2);
  // Done once: the second run finds it cross-certified.
  answer({});
  EXPECT_EQ(run_captured([&] { return keyedit_cross_certify(pub.get(), sec.get()); }), 0);
  EXPECT_NE(shown.find("is already cross-certified\n"), std::string::npos) << shown;
}

TEST_F(AddTest, FailedReprotectionLeavesTheStoredProtection) {
  // With 1 the first key fails. With 2 the primary key has already been given the new protection
  // when the subkey fails, so it has to be put back as well.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    build(tom, "old");
    std::vector<secret_key_ptr> before;
    for (key_node* n = sec.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_SECRET_KEY || n->pkt->pkttype == PKT_SECRET_SUBKEY)
        before.emplace_back(copy_secret_key(nullptr, n->pkt->pkt.secret_key));
    keyedit_test_fail_protect(nth);
    answer({"old", "new"});
    EXPECT_EQ(run_captured([&] { return keyedit_change_passphrase(sec.get()); }), 0);
    EXPECT_NE(log.find("protect_secret_key failed"), std::string::npos) << log;
    size_t i = 0;
    for (key_node* n = sec.get(); n; n = n->next) {
      if (n->pkt->pkttype != PKT_SECRET_KEY && n->pkt->pkttype != PKT_SECRET_SUBKEY) continue;
      secret_key* sk = n->pkt->pkt.secret_key;
      EXPECT_EQ(sk->is_protected, 1);
      EXPECT_EQ(compare_secret_keys(sk, before[i].get()), 0);
      // A new protection would use a new salt, so finding the old one shows that the stored form
      // was kept and the key was not just protected again under the old passphrase.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(sk->protect.s2k.salt), 8),
                std::string(reinterpret_cast<const char*>(test::test_salt), 8));
      i++;
    }
    // Both secret keys must have been compared; otherwise the loop could pass without checking
    // anything.
    EXPECT_EQ(i, 2u);
  }
  // Without the failure both keys take the new passphrase.
  build(tom, "old");
  answer({"old", "new"});
  ASSERT_EQ(run_captured([&] { return keyedit_change_passphrase(sec.get()); }), 1) << log;
  EXPECT_NE(shown.find("Key is protected.\n"), std::string::npos);
  for (key_node* n = sec.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_SECRET_KEY && n->pkt->pkttype != PKT_SECRET_SUBKEY) continue;
    // Unlocking changes the key it works on, so it is tried on a copy and the block keeps its
    // protected form.
    secret_key_ptr copy(copy_secret_key(nullptr, n->pkt->pkt.secret_key));
    EXPECT_EQ(copy->is_protected, 1);
    answer({"new"});
    EXPECT_EQ(run_captured([&] { return unlock_secret_key(copy.get(), 1); }), 0) << log;
  }
}

TEST_F(AddTest, EmptyPassphraseNeedsConsent) {
  build(tom, "old");
  // After the old passphrase an empty one is entered and refused with n, which leads back to the
  // entry. The second empty one is confirmed with y, and only then is the protection removed.
  answer({"old", "", "n", "", "y"});
  ASSERT_EQ(run_captured([&] { return keyedit_change_passphrase(sec.get()); }), 1) << log;
  EXPECT_NE(shown.find("You don't want a passphrase - this is probably a *bad* idea!"),
            std::string::npos);
  EXPECT_EQ(sec->pkt->pkt.secret_key->is_protected, 0);
}

}  // namespace
}  // namespace ovk
