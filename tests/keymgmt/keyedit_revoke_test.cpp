// Revocations and removals on hand-made key blocks: which own
// certifications are offered, the reason and exportability of the
// revocation, user-ID revocations of future-dated and version 3
// self-signatures, subkey revocations passing an already revoked subkey,
// delsig stopped by quit, and the refusal to delete the last name.
#include "keymgmt/keyedit-revoke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "tests/keymgmt/keyedit_fixture.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::subpacket;
using test::EDIT_KEY_TIME;
using test::EDIT_NOW;

const std::string TOM = "Tom <tom@example.org>";

// Sam and Sue have secret keys in the rings, so their certifications count as the user's own. Tom
// and the stranger are in neither ring: Tom exists only in the blocks a test builds, and the
// stranger's signatures cannot be checked.
class RevokeTest : public test::keyedit_test {
 protected:
  void SetUp() override {
    keyedit_test::SetUp();
    // add_signer only appends to the ring strings in memory. Nothing is written or registered
    // until a test calls write_rings, so a signer added after that call would not be found.
    sam = add_signer("Sam <sam@example.org>", EDIT_KEY_TIME);
    sue = add_signer("Sue <sue@example.org>", EDIT_KEY_TIME + 1);
    tom = km->make_key(EDIT_KEY_TIME + 3);
    stranger = km->make_key(EDIT_KEY_TIME + 4);
    // The option is global and outlives the fixture, so TearDown has to set it back for later
    // tests.
    opt.no_sig_cache = 1;
  }
  void TearDown() override {
    opt.no_sig_cache = 0;
    sec.reset();
    keyedit_test::TearDown();
  }
  // Tom's public block with his self-signature (of `selfsig_time`) and
  // `after_uid`; his secret block in `sec`.
  kbnode_ptr tom_block(const std::string& after_uid, uint32_t selfsig_time = EDIT_KEY_TIME + 20,
                       const std::string& tail = "") {
    // The same signature bytes go into both blocks. Only the public one passes through block(),
    // which merges the self-signatures; the secret one is just parsed.
    std::string selfsig = km->cert(tom, tom, TOM, 0x13, selfsig_time);
    sec.reset(test::parse_packets(secret_packet(tom, 5) + key_maker::uid_packet(TOM) + selfsig));
    // Position decides ownership here: `after_uid` follows the self-signature and so still belongs
    // to Tom's user ID, while `tail` comes last and is the place for subkeys.
    return block(key_maker::key_packet(tom, 6) + key_maker::uid_packet(TOM) + selfsig + after_uid +
                 tail);
  }

  key_maker::key sam, sue, tom, stranger;
  // Owned by the fixture and replaced by each call of tom_block; the editor functions only get the
  // raw pointer.
  kbnode_ptr sec;
};

TEST_F(RevokeTest, RevsigOffersOnlyRevocableOwnCertifications) {
  write_rings();
  const std::string no = bytes({0});
  // Subpacket 4 is the exportable flag and 7 the revocable flag. With a zero byte Sam's
  // certification is local and Sue's cannot be revoked; the stranger's carries neither.
  kbnode_ptr kb = tom_block(km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 30, subpacket(4, no)) +
                            km->cert(sue, tom, TOM, 0x10, EDIT_KEY_TIME + 31, subpacket(7, no)) +
                            km->cert(stranger, tom, TOM, 0x10, EDIT_KEY_TIME + 32));
  // In order: revoke Sam's, go ahead with the list, reason 4, one line of text, an empty line that
  // ends the text, and the final confirmation. The space after \x01 matters, as the "a" of "away"
  // would otherwise be read as another hex digit.
  answer({"y", "y", "4", "moved\x01 away", "", "y"});
  ASSERT_EQ(run_captured([&] { return keyedit_revoke_certifications(kb.get()); }), 1) << log;
  EXPECT_NE(shown.find("You have signed these user IDs on key"), std::string::npos);
  EXPECT_NE(shown.find(" (non-revocable)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("You are about to revoke these signatures:\n"), std::string::npos);
  // Sue's is listed but never offered; the stranger's is not Tom's to see.
  EXPECT_EQ(count_in(status_lines, "GET_BOOL ask_revoke_sig.one"), 1) << status_lines;
  EXPECT_EQ(keyedit_update_trust, 1);
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  // The self-signature, the three certifications and the one new revocation.
  ASSERT_EQ(sigs.size(), 5u);
  // The revocation comes right after the user ID, by Sam, as his
  // certification was: not exportable; with the reason.
  signature* rev = sigs[0]->pkt->pkt.signature;
  EXPECT_EQ(rev->sig_class, 0x30);
  EXPECT_EQ(rev->keyid[1], sam.keyid[1]);
  EXPECT_EQ(rev->digest_algo, DIGEST_ALGO_SHA256);
  EXPECT_EQ(hashed(rev, SIGSUBPKT_EXPORTABLE), no);
  // The reason is one code byte followed by the text: choice 4 is stored as 0x20, and the control
  // character typed as a single byte comes back as the four characters \x01.
  EXPECT_EQ(hashed(rev, SIGSUBPKT_REVOC_REASON), bytes({0x20}) + "moved\\x01 away");
  EXPECT_EQ(sigcheck_key_signature(kb.get(), sigs[0], nullptr), 0);
}

TEST_F(RevokeTest, RevsigWithoutOwnCertificationsAsksNothing) {
  write_rings();
  kbnode_ptr kb = tom_block(km->cert(stranger, tom, TOM, 0x10, EDIT_KEY_TIME + 30));
  // With no lines the descriptor is at end of input at once. The empty status output below shows
  // that no question was put at all.
  answer({});
  EXPECT_EQ(run_captured([&] { return keyedit_revoke_certifications(kb.get()); }), 0);
  EXPECT_NE(shown.find("Not signed by you.\n"), std::string::npos);
  EXPECT_EQ(status_lines, "");
}

TEST_F(RevokeTest, RevuidAfterAFutureSelfSignature) {
  write_rings();
  // The clock stands at EDIT_NOW, so this self-signature lies 500 seconds ahead, the number the
  // warning must name.
  kbnode_ptr kb = tom_block("", EDIT_NOW + 500);
  uid_node(kb.get(), TOM)->user_flag |= MARK_SELECTED_UID;
  answer({"4", "", "y"});
  ASSERT_EQ(run_captured([&] { return keyedit_revoke_user_ids(kb.get(), sec.get()); }), 1) << log;
  EXPECT_NE(log.find("WARNING: a user ID signature is dated 500 seconds in the future\n"),
            std::string::npos)
      << log;
  key_node* uid = uid_node(kb.get(), TOM);
  EXPECT_EQ(uid->user_flag & MARK_SELECTED_UID, 0);
  EXPECT_EQ(uid->pkt->pkt.user_id->revoked, 1);
  signature* rev = sigs_after(uid)[0]->pkt->pkt.signature;
  EXPECT_EQ(rev->sig_class, 0x30);
  EXPECT_EQ(rev->version, 4);
  // One second after the self-signature, not the current time: dated EDIT_NOW, the revocation
  // would be older than the signature it has to override.
  EXPECT_EQ(rev->created, EDIT_NOW + 501);
  EXPECT_EQ(hashed(rev, SIGSUBPKT_REVOC_REASON), bytes({0x20}));
  // Already revoked: nothing more is made.
  uid->user_flag |= MARK_SELECTED_UID;
  // A full set of answers is supplied again, so a second revocation would go through and return 1
  // if the user ID were not skipped.
  answer({"4", "", "y"});
  EXPECT_EQ(run_captured([&] { return keyedit_revoke_user_ids(kb.get(), sec.get()); }), 0);
  EXPECT_NE(log.find("is already revoked"), std::string::npos);
}

TEST_F(RevokeTest, RevuidOnAVersion3KeyAsksNoReason) {
  key_maker::key old = km->make_key(EDIT_KEY_TIME, 3);
  test::sig_options v3;
  // Version 3 signatures have no subpackets, so a reason could not be stored. Hence no GET_ prompt
  // is expected and `hashed` stays null.
  v3.version = 3;
  std::string selfsig = km->cert(old, old, TOM, 0x13, EDIT_KEY_TIME + 20, "", v3);
  sec.reset(test::parse_packets(secret_packet(old, 5) + key_maker::uid_packet(TOM) + selfsig));
  kbnode_ptr kb = block(key_maker::key_packet(old, 6) + key_maker::uid_packet(TOM) + selfsig);
  write_rings();
  uid_node(kb.get(), TOM)->user_flag |= MARK_SELECTED_UID;
  answer({});
  ASSERT_EQ(run_captured([&] { return keyedit_revoke_user_ids(kb.get(), sec.get()); }), 1) << log;
  EXPECT_EQ(status_lines.find("GET_"), std::string::npos) << status_lines;
  signature* rev = sigs_after(uid_node(kb.get(), TOM))[0]->pkt->pkt.signature;
  EXPECT_EQ(rev->version, 3);
  EXPECT_EQ(rev->sig_class, 0x30);
  EXPECT_EQ(rev->hashed, nullptr);
}

TEST_F(RevokeTest, RevkeyPassesAnAlreadyRevokedSubkey) {
  write_rings();
  // s1 gets a binding (0x18) and a revocation (0x28), s2 only a binding. Both are selected below,
  // but just s2 is left to revoke.
  key_maker::key s1 = km->make_key(EDIT_KEY_TIME + 5), s2 = km->make_key(EDIT_KEY_TIME + 6);
  kbnode_ptr kb = tom_block(
      "", EDIT_KEY_TIME + 20,
      key_maker::key_packet(s1, 14) + km->subkey_sig(tom, s1, 0x18, EDIT_KEY_TIME + 30) +
          km->subkey_sig(tom, s1, 0x28, EDIT_KEY_TIME + 40) + key_maker::key_packet(s2, 14) +
          km->subkey_sig(tom, s2, 0x18, EDIT_KEY_TIME + 30));
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) n->user_flag |= MARK_SELECTED_KEY;
  // Choice 3 is stored as reason code 0x03; the empty line means no text, so the subpacket is that
  // single byte.
  answer({"3", "", "y"});
  ASSERT_EQ(run_captured([&] { return keyedit_revoke_subkeys(kb.get(), sec.get()); }), 1) << log;
  // Before the revocation of the second and after the restart.
  EXPECT_EQ(count_in(shown, "is already revoked.\n"), 2) << shown;
  // SetUp cleared this flag, and revoking a subkey must leave it so, unlike revoking a
  // certification.
  EXPECT_EQ(keyedit_update_trust, 0);
  key_node* second = nullptr;
  // The loop does not stop at a match, so it ends with the last subkey, s2.
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) second = n;
  auto sigs = sigs_after(second);
  ASSERT_EQ(sigs.size(), 2u);
  signature* rev = sigs[0]->pkt->pkt.signature;
  EXPECT_EQ(rev->sig_class, 0x28);
  EXPECT_EQ(hashed(rev, SIGSUBPKT_REVOC_REASON), bytes({0x03}));
  EXPECT_EQ(sigcheck_key_signature(kb.get(), sigs[0], nullptr), 0);

  // The whole key, twice: the second time it is already revoked.
  answer({"1", "", "y"});
  ASSERT_EQ(run_captured([&] { return keyedit_revoke_key(kb.get(), sec.get()); }), 1) << log;
  // A key revocation is inserted directly behind the primary key packet, ahead of the user ID.
  // Choice 1 is stored as code 0x02.
  EXPECT_EQ(kb->next->pkt->pkt.signature->sig_class, 0x20);
  EXPECT_EQ(hashed(kb->next->pkt->pkt.signature, SIGSUBPKT_REVOC_REASON), bytes({0x02}));
  // Merging again lets the new 0x20 signature take effect on the key before the second attempt.
  merge_selfsigs(kb.get());
  answer({});
  EXPECT_EQ(run_captured([&] { return keyedit_revoke_key(kb.get(), sec.get()); }), 0);
  EXPECT_NE(shown.find("is already revoked.\n"), std::string::npos);
}

TEST_F(RevokeTest, DelsigQuitStopsAndKeepsWhatWasConfirmed) {
  write_rings();
  test::sig_options bad;
  // Damages the signature value, so Sam's second certification fails its check and is offered as
  // invalid, although his key is available.
  bad.flip_mpi = true;
  kbnode_ptr kb = tom_block(km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 30) +
                            km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 33, "", bad) +
                            km->cert(stranger, tom, TOM, 0x10, EDIT_KEY_TIME + 31) +
                            km->cert(sue, tom, TOM, 0x10, EDIT_KEY_TIME + 32));
  uid_node(kb.get(), TOM)->user_flag |= MARK_SELECTED_UID;
  // On the console: the self-signature yes but not confirmed, Sam's yes,
  // his bad one no, the stranger's (unknown) quit; Sue's is never asked.
  term.type("y\nn\ny\nn\nq\n");
  ASSERT_EQ(run_captured([&] { return keyedit_delete_certifications(kb.get()); }), 1) << log;
  EXPECT_NE(shown.find("Really delete this self-signature?"), std::string::npos);
  EXPECT_NE(shown.find("Delete this unknown signature?"), std::string::npos);
  EXPECT_NE(shown.find("Delete this invalid signature?"), std::string::npos);
  // The self-signature and Sam's first certification; the self-signature counts as good and gets
  // its extra question only after a yes.
  EXPECT_EQ(count_in(shown, "Delete this good signature?"), 2);
  EXPECT_NE(shown.find("Deleted 1 signature.\n"), std::string::npos);
  EXPECT_EQ(keyedit_update_trust, 1);
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  // Five signatures less Sam's good one. Quitting ends the questions but does not undo the
  // deletion already confirmed.
  ASSERT_EQ(sigs.size(), 4u);
  EXPECT_EQ(sigs[1]->pkt->pkt.signature->created, EDIT_KEY_TIME + 33);
  EXPECT_EQ(sigs[2]->pkt->pkt.signature->keyid[1], stranger.keyid[1]);
  EXPECT_EQ(sigs[3]->pkt->pkt.signature->keyid[1], sue.keyid[1]);
}

TEST_F(RevokeTest, DeluidKeepsTheLastNameEvenWithPhotosLeft) {
  write_rings();
  std::string image = bytes({0x10, 0x00, 0x01, 0x01}) + std::string(12, '\0') +
                      bytes({0xFF, 0xD8, 0xFF, 0xD9});
  // The subpacket length counts the type byte too: the image is 4 + 12 + 4 = 20 bytes, so the
  // length written is 21.
  std::string body = test::new_length(image.size() + 1) + bytes({0x01}) + image;
  kbnode_ptr kb = tom_block(test::new_packet(17, body));
  // Only the name is selected. The photo is also a user ID packet and would remain, but it does
  // not count as a name.
  uid_node(kb.get(), TOM)->user_flag |= MARK_SELECTED_UID;
  answer({"y"});
  EXPECT_EQ(run_captured([&] { return keyedit_deluid_command(kb.get(), sec.get()); }), 0);
  EXPECT_NE(shown.find("You can't delete the last user ID!\n"), std::string::npos);
  ASSERT_TRUE(uid_node(kb.get(), TOM));
  // The photo alone may go, from both blocks.
  uid_node(kb.get(), TOM)->user_flag = 0;
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_USER_ID && n->pkt->pkt.user_id->attribute_data)
      n->user_flag |= MARK_SELECTED_UID;
  // The first answer is replaced by a fresh one, as this time the removal has to be confirmed.
  answer({"y"});
  EXPECT_EQ(run_captured([&] { return keyedit_deluid_command(kb.get(), sec.get()); }), 1) << shown;
  EXPECT_EQ(keyedit_count_uids(kb.get()), 1);
  EXPECT_NE(status_lines.find("GET_BOOL keyedit.remove.uid.okay"), std::string::npos);
}

}  // namespace
}  // namespace ovk
