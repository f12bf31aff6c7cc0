// Certifying user IDs: the l, nr and t variants and their subpackets, the
// trust-signature dialogue, user IDs that cannot be signed, self-signatures
// of one's own key, existing certifications by the same signer (kept,
// promoted, renewed), several signer keys and a signing failure midway.
#include "keymgmt/keyedit-sign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/md.h"
#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/errors.h"
#include "tests/keymgmt/keyedit_fixture.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::subpacket;
using test::EDIT_KEY_TIME;
using test::EDIT_NOW;

const std::string TOM = "Tom <tom@example.org>";

// A test builds Tom's block with target(), queues answers, calls certify() and looks at the
// signatures after the user ID. Index 0 there is Tom's self-signature, so certifications by a
// signer start at index 1.
class CertifyTest : public test::keyedit_test {
 protected:
  // The rings are written once all three signers are added. Tom's key is made but not added as a
  // signer. Pat's key has a passphrase, unlike the other two, which SigningFailureMidway relies
  // on.
  void SetUp() override {
    keyedit_test::SetUp();
    sam = add_signer("Sam <sam@example.org>", EDIT_KEY_TIME);
    sue = add_signer("Sue <sue@example.org>", EDIT_KEY_TIME + 1);
    pat = add_signer("Pat <pat@example.org>", EDIT_KEY_TIME + 2, "secret");
    tom = km->make_key(EDIT_KEY_TIME + 3);
    write_rings();
  }

  // Tom's key with his user ID, its self-signature and `after_uid`, then
  // `more` (further user IDs and signatures).
  std::string target(const std::string& after_uid = "", const std::string& more = "",
                     const std::string& selfsig_extra = "") {
    // Packet order decides what a signature belongs to: `after_uid` counts for Tom's user ID
    // because no other user ID packet comes before it, so it must hold signatures alone.
    return key_maker::key_packet(tom, 6) + key_maker::uid_packet(TOM) +
           km->cert(tom, tom, TOM, 0x13, EDIT_KEY_TIME + 20, selfsig_extra) + after_uid + more;
  }
  static std::string name_of(const key_maker::key& k) {
    // 16 hex digits and the terminating NUL need 17 bytes. The same text is the key search, with
    // 0x in front, and the key ID in ALREADY_SIGNED status lines.
    char b[20];
    std::snprintf(b, sizeof b, "%08X%08X", k.keyid[0], k.keyid[1]);
    return b;
  }

  struct outcome {
    // These two are independent: a run that fails may still have added signatures.
    int rc;
    int modified;
    std::string console, status, log;
  };
  outcome certify(key_node* kb, const std::vector<key_maker::key>& signers, int local,
                  int nonrevocable, int trust, int interactive = 0) {
    string_list* raw = nullptr;
    for (auto& s : signers) string_list_append(&raw, ("0x" + name_of(s)).c_str());
    string_list_ptr names(raw);
    // Zeroed, so `modified` reads 0 also when the call returns without setting it.
    outcome o{};
    test::fd_capture err(2);
    o.rc = keyedit_certify_user_ids(kb, names.get(), &o.modified, local, nonrevocable, trust,
                                    interactive);
    o.log = err.release();
    o.console = console();
    o.status = status();
    return o;
  }
  // The signature of the node checks good with the signer's key.
  static void expect_good(key_node* kb, key_node* signode) {
    int self = -1;
    EXPECT_EQ(sigcheck_key_signature(kb, signode, &self), 0);
  }

  key_maker::key sam, sue, pat, tom;
};

TEST_F(CertifyTest, VariantsAndTheirSubpackets) {
  struct row {
    const char* what;
    int local, nonrevocable, trust;
    std::vector<std::string> answers;
    std::string exportable, revocable, trust_bytes, regexp;
    const char* shown;
  };
  // hashed reports an absent subpacket as "-". Exportable and revocable are the defaults of the
  // format, so a plain signature leaves both subpackets out.
  const std::string none = "-";
  // Answers for a trust signature come in the order amount, depth, domain, confirmation. Amount 2
  // is full and is written as 120, amount 1 is marginal and is written as 60. The depth byte goes
  // first, so "2", "1" gives 1, 120 and "1", "2" gives 2, 60.
  const row rows[] = {
      {"sign", 0, 0, 0, {"y"}, none, none, none, none, "Are you sure that you want to sign"},
      {"lsign", 1, 0, 0, {"y"}, bytes({0}), none, none, none,
       "The signature will be marked as non-exportable."},
      {"nrsign", 0, 1, 0, {"y"}, none, bytes({0}), none, none,
       "The signature will be marked as non-revocable."},
      {"tsign, full trust, no domain", 0, 0, 1, {"2", "1", "", "y"}, none, none, bytes({1, 120}),
       none, "Please enter the depth of this trust signature."},
      {"ltnrsign, marginal, a domain", 1, 1, 1, {"1", "2", "example.org", "y"}, bytes({0}),
       bytes({0}), bytes({2, 60}), std::string("<[^>]+[@.]example\\.org>$") + '\0',
       "Please enter a domain to restrict this signature"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kbnode_ptr kb = block(target());
    answer(r.answers);
    outcome o = certify(kb.get(), {sam}, r.local, r.nonrevocable, r.trust);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_EQ(o.modified, 1);
    EXPECT_EQ(keyedit_update_trust, 1);
    EXPECT_NE(o.console.find(r.shown), std::string::npos) << o.console;
    auto sigs = sigs_after(uid_node(kb.get(), TOM));
    ASSERT_EQ(sigs.size(), 2u);
    signature* sig = sigs[1]->pkt->pkt.signature;
    // 0x10 is the generic class, which makes no statement about how well the identity was checked;
    // the level is not asked in these rows.
    EXPECT_EQ(sig->sig_class, 0x10);
    EXPECT_EQ(sig->version, 4);
    EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
    EXPECT_EQ(sig->created, EDIT_NOW);
    EXPECT_EQ(sig->expires, 0u);
    EXPECT_EQ(hashed(sig, SIGSUBPKT_EXPORTABLE), r.exportable);
    EXPECT_EQ(hashed(sig, SIGSUBPKT_REVOCABLE), r.revocable);
    EXPECT_EQ(hashed(sig, SIGSUBPKT_TRUST), r.trust_bytes);
    // The NUL at the end of the pattern is part of the subpacket, so the expected text has it
    // appended by hand.
    EXPECT_EQ(hashed(sig, SIGSUBPKT_REGEXP), r.regexp);
    expect_good(kb.get(), sigs[1]);
  }
}

// Only 1 to 255 is a depth: a wrapped byte would delegate further than
// asked ("257" as 1, "-1" as 255).
TEST_F(CertifyTest, TrustDepthAndDomainPattern) {
  kbnode_ptr kb = block(target());
  // "3" is no valid amount and "1" is, which makes 2 prompts. As depth 0, 256, 257, -1, abc and
  // the empty line are refused and 7 is taken, which makes 7 prompts. The domain and the
  // confirmation follow.
  answer({"3", "1", "0", "256", "257", "-1", "abc", "", "7", "my-domain.example2", "y"});
  outcome o = certify(kb.get(), {sam}, 0, 0, 1);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(count_in(o.status, "GET_LINE trustsig_prompt.trust_value"), 2);
  EXPECT_EQ(count_in(o.status, "GET_LINE trustsig_prompt.trust_depth"), 7);
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  ASSERT_EQ(sigs.size(), 2u);
  signature* sig = sigs[1]->pkt->pkt.signature;
  EXPECT_EQ(hashed(sig, SIGSUBPKT_TRUST), bytes({7, 60}));
  // Besides the dot the hyphen is escaped, while letters and digits stay as they are.
  EXPECT_EQ(hashed(sig, SIGSUBPKT_REGEXP),
            std::string("<[^>]+[@.]my\\-domain\\.example2>$") + '\0');
  // The critical bit matters: a program that cannot evaluate the pattern must then reject the
  // signature instead of ignoring the limit to one domain.
  int crit = 0, seq = 0;
  size_t n = 0;
  ASSERT_TRUE(enumerate_sig_subpkts(sig->hashed, SIGSUBPKT_REGEXP, &n, &seq, &crit));
  EXPECT_EQ(crit, 1);
  EXPECT_STREQ(sig->trust_regexp, "<[^>]+[@.]my\\-domain\\.example2>$");
}

// A console that ends inside the trust dialogue ends this signer's turn
// instead of asking for ever.
TEST_F(CertifyTest, TrustDialogueEndsWithTheConsole) {
  // The byte 4 is Ctrl-D, the end of input. The first case ends at the amount, the second gives a
  // valid amount and ends at the depth, so both questions have to notice it.
  for (const char* keys : {"\x04", "1\n\x04"}) {
    SCOPED_TRACE(keys);
    kbnode_ptr kb = block(target());
    term.type(keys);
    outcome o = certify(kb.get(), {sam}, 0, 0, 1);
    // An ended dialogue is no error: the result is 0 with nothing modified.
    EXPECT_EQ(o.rc, 0) << o.log;
    EXPECT_EQ(o.modified, 0);
    EXPECT_EQ(o.console.find("Really sign?"), std::string::npos) << o.console;
  }
}

TEST_F(CertifyTest, RevokedExpiredAndUnsignedUserIds) {
  // Rev has a self-signature and a later revocation of class 0x30. Old's self-signature is valid
  // for 100 seconds from its creation and has run out by EDIT_NOW. Bare has no signature at all.
  std::string more = key_maker::uid_packet("Rev") + km->cert(tom, tom, "Rev", 0x13, EDIT_KEY_TIME + 20) +
                     km->cert(tom, tom, "Rev", 0x30, EDIT_KEY_TIME + 30) +
                     key_maker::uid_packet("Old") +
                     km->cert(tom, tom, "Old", 0x13, EDIT_KEY_TIME + 20,
                              subpacket(3, test::be32_bytes(100))) +
                     key_maker::uid_packet("Bare");
  {
    kbnode_ptr kb = block(target("", more));
    // One answer is enough: without the expert option the three user IDs are refused without a
    // question, which leaves the confirmation for Tom's.
    answer({"y"});
    outcome o = certify(kb.get(), {sam}, 0, 0, 0);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.console.find("User ID \"Rev\" is revoked.  Unable to sign."), std::string::npos)
        << o.console;
    EXPECT_NE(o.console.find("User ID \"Old\" is expired.  Unable to sign."), std::string::npos);
    EXPECT_NE(o.console.find("User ID \"Bare\" is not self-signed.  Unable to sign."),
              std::string::npos);
    // The counts include the signatures the block came with: Tom's self-signature plus the new
    // one, Rev's own two, Old's one and none for Bare.
    EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM)).size(), 2u);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), "Rev")).size(), 2u);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), "Old")).size(), 1u);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), "Bare")).size(), 0u);
  }
  // The expert is asked for each; yes keeps the user ID in.
  opt.expert = 1;
  kbnode_ptr kb = block(target("", more));
  // Questions come in block order: no for Rev, yes for Old, no for Bare. The last yes confirms the
  // signing, which covers Tom's user ID and Old.
  answer({"n", "y", "n", "y"});
  outcome o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  for (const char* kw : {"sign_uid.revoke_okay", "sign_uid.expire_okay", "sign_uid.nosig_okay"})
    EXPECT_NE(o.status.find(std::string("GET_BOOL ") + kw), std::string::npos) << kw;
  EXPECT_EQ(o.console.find("Unable to sign."), std::string::npos);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM)).size(), 2u);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), "Rev")).size(), 2u);
  auto old = sigs_after(uid_node(kb.get(), "Old"));
  ASSERT_EQ(old.size(), 2u);
  expect_good(kb.get(), old[1]);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), "Bare")).size(), 0u);
}

// Signing one's own key: class 0x13 with the key's preferences, neither
// the level nor an expiry asked; the user ID that has its self-signature
// already is left out.
TEST_F(CertifyTest, OwnKeyGetsSelfSignatures) {
  // Both questions are switched on to show that a self-signature skips them.
  opt.ask_cert_level = 1;
  opt.ask_cert_expire = 1;
  // The block is Sam's own key, so signer and target are the same, and that is what turns the
  // certification into a self-signature.
  std::string own = key_maker::key_packet(sam, 6) + key_maker::uid_packet("Sam <sam@example.org>") +
                    km->cert(sam, sam, "Sam <sam@example.org>", 0x13, EDIT_KEY_TIME + 10) +
                    key_maker::uid_packet("Sam Two");
  kbnode_ptr kb = block(own);
  answer({"y"});
  outcome o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_NE(o.console.find("This will be a self-signature."), std::string::npos) << o.console;
  // The prefix matches GET_BOOL and GET_LINE alike, so a count of 1 leaves room for the final
  // confirmation and no other question.
  EXPECT_EQ(count_in(o.status, "GET_"), 1) << o.status;
  EXPECT_NE(o.status.find("ALREADY_SIGNED " + name_of(sam)), std::string::npos);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), "Sam <sam@example.org>")).size(), 1u);
  auto sigs = sigs_after(uid_node(kb.get(), "Sam Two"));
  ASSERT_EQ(sigs.size(), 1u);
  signature* sig = sigs[0]->pkt->pkt.signature;
  EXPECT_EQ(sig->sig_class, 0x13);
  EXPECT_NE(hashed(sig, SIGSUBPKT_KEY_FLAGS), "-");
  EXPECT_NE(hashed(sig, SIGSUBPKT_PREF_SYM), "-");
  EXPECT_NE(hashed(sig, SIGSUBPKT_FEATURES), "-");
  int self = 0;
  EXPECT_EQ(sigcheck_key_signature(kb.get(), sigs[0], &self), 0);
  EXPECT_EQ(self, 1);
}

// An existing certification by the same signer: what each kind leads to.
TEST_F(CertifyTest, ExistingCertificationBySameSigner) {
  struct row {
    const char* what;
    std::string existing_extra;  // hashed subpackets of the existing certification
    int local;
    std::vector<std::string> answers;
    bool renewed;  // a new certification replaces the old one
    const char* shown;
  };
  // Subpacket 4 with the value 0 makes a certification local; subpacket 3 with 60 lets it run out
  // one minute after its creation.
  const std::string local_cert = subpacket(4, bytes({0}));
  const std::string expiring = subpacket(3, test::be32_bytes(60));
  // The first answer is about replacing the old certification, the second confirms the signing.
  // After "n" nothing is left to sign, so no second question comes. For lsign an existing
  // certification suffices, exportable or local, and nothing is asked.
  const row rows[] = {
      {"lsign over an exportable one", "", 1, {}, false,
       "\"Tom <tom@example.org>\" was already signed by key"},
      {"lsign over a local one", local_cert, 1, {}, false,
       "\"Tom <tom@example.org>\" was already locally signed by key"},
      {"sign over a local one, promoted", local_cert, 0, {"y", "y"}, true,
       "is a local signature."},
      {"sign over a local one, not promoted", local_cert, 0, {"n"}, false,
       "was already signed by key"},
      {"sign over an expired one, renewed", expiring, 0, {"y", "y"}, true, "has expired."},
      {"sign over an expired one, kept", expiring, 0, {"n"}, false, "was already signed by key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kbnode_ptr kb = block(target(km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 30, r.existing_extra)));
    answer(r.answers);
    outcome o = certify(kb.get(), {sam}, r.local, 0, 0);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.console.find(r.shown), std::string::npos) << o.console;
    auto sigs = sigs_after(uid_node(kb.get(), TOM));
    if (r.renewed) {
      EXPECT_EQ(o.modified, 1);
      // The old node stays in the block, marked, and the new signature is added behind it, so
      // there are 3 until the block is saved.
      ASSERT_EQ(sigs.size(), 3u);
      EXPECT_TRUE(sigs[1]->node_flag & NODE_DELETED) << "the replaced one goes on save";
      signature* fresh = sigs[2]->pkt->pkt.signature;
      // Promotion must not carry the local mark over: the flag says exportable and subpacket 4 is
      // gone.
      EXPECT_TRUE(fresh->sig_flags & SIG_FLAG_EXPORTABLE);
      EXPECT_EQ(hashed(fresh, SIGSUBPKT_EXPORTABLE), "-");
      EXPECT_EQ(fresh->expires, 0u);
      expect_good(kb.get(), sigs[2]);
    } else {
      EXPECT_EQ(o.modified, 0);
      ASSERT_EQ(sigs.size(), 2u);
      EXPECT_FALSE(sigs[1]->node_flag & NODE_DELETED);
      EXPECT_NE(o.status.find("ALREADY_SIGNED " + name_of(sam)), std::string::npos) << o.status;
      EXPECT_NE(o.console.find("Nothing to sign with key"), std::string::npos);
    }
  }
}

TEST_F(CertifyTest, ScopeInteractiveAndSelected) {
  std::string more = key_maker::uid_packet("Second") +
                     km->cert(tom, tom, "Second", 0x13, EDIT_KEY_TIME + 20);
  {
    kbnode_ptr kb = block(target("", more));
    // Interactive mode asks about each user ID: no for Tom's, yes for Second. The last yes is the
    // general confirmation.
    answer({"n", "y", "y"});
    outcome o = certify(kb.get(), {sam}, 0, 0, 0, 1);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_EQ(count_in(o.console, "is signable.  "), 2);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM)).size(), 1u);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), "Second")).size(), 2u);
  }
  kbnode_ptr kb = block(target("", more));
  // With a selection, user IDs without the mark are left out and no question is asked about them.
  uid_node(kb.get(), TOM)->user_flag |= MARK_SELECTED_UID;
  answer({"y"});
  outcome o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM)).size(), 2u);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), "Second")).size(), 1u);
  for (key_node* n = kb.get(); n; n = n->next)
    EXPECT_FALSE(n->user_flag & (MARK_TEMP | MARK_DELETE_LATER)) << "work marks are cleared";
}

TEST_F(CertifyTest, LevelExpiryAndBatchMode) {
  // The level asked; a wrong answer asked again.
  opt.ask_cert_level = 1;
  {
    kbnode_ptr kb = block(target());
    // 5 is no level and is asked again; 2 gives class 0x10 + 2 = 0x12; y confirms.
    answer({"5", "2", "y"});
    outcome o = certify(kb.get(), {sam}, 0, 0, 0);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.console.find("Invalid selection."), std::string::npos);
    EXPECT_NE(o.console.find("I have checked this key casually."), std::string::npos);
    EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM))[1]->pkt->pkt.signature->sig_class, 0x12);
  }
  opt.ask_cert_level = 0;
  // A key that expires: the certification may expire with it.
  opt.ask_cert_expire = 1;
  const uint32_t valid = 200000;  // seconds after the key's creation
  {
    kbnode_ptr kb = block(target("", "", subpacket(9, test::be32_bytes(valid))));
    // The empty line takes the default, which lets the certification expire with the key.
    // `expires` is then a date, tom.created + 200000, and not a span from the signature's own
    // creation.
    answer({"", "y"});
    outcome o = certify(kb.get(), {sam}, 0, 0, 0);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.console.find("This key is due to expire on"), std::string::npos);
    signature* sig = sigs_after(uid_node(kb.get(), TOM))[1]->pkt->pkt.signature;
    EXPECT_EQ(sig->expires, tom.created + valid);
  }
  opt.ask_cert_expire = 0;
  // An expired key is refused without the expert option.
  {
    // The key was valid for 50 seconds, which have passed by EDIT_NOW. No answer is queued, as the
    // refusal asks nothing, and it returns 0 like any run without work.
    kbnode_ptr kb = block(target("", "", subpacket(9, test::be32_bytes(50))));
    outcome o = certify(kb.get(), {sam}, 0, 0, 0);
    ASSERT_EQ(o.rc, 0) << o.log;
    EXPECT_NE(o.console.find("This key has expired!  Unable to sign."), std::string::npos)
        << o.console;
    EXPECT_EQ(o.modified, 0);
  }
  // Batch mode with yes: no "Really sign?".
  opt.batch = 1;
  // This option replaces the confirmation; no answer is queued that a question could read.
  opt.answer_yes = 1;
  kbnode_ptr kb = block(target());
  outcome o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.status.find("GET_BOOL"), std::string::npos) << o.status;
  EXPECT_EQ(sigs_after(uid_node(kb.get(), TOM)).size(), 2u);
}

TEST_F(CertifyTest, SeveralSigners) {
  // Names go to the list head first: Sue signs first here.
  kbnode_ptr kb = block(target(km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 30)));
  answer({"y"});
  outcome o = certify(kb.get(), {sam, sue}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_NE(o.console.find("key \"Sue <sue@example.org>\""), std::string::npos) << o.console;
  EXPECT_NE(o.console.find("Nothing to sign with key"), std::string::npos);
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_EQ(sigs[2]->pkt->pkt.signature->keyid[1], sue.keyid[1]);
  expect_good(kb.get(), sigs[2]);
}

// A signer that chose to replace its local certification and then did not
// sign leaves it in place, also when the next signer signs.
TEST_F(CertifyTest, ReplacementOfASignerThatDidNotSignStays) {
  kbnode_ptr kb = block(target(km->cert(sam, tom, TOM, 0x10, EDIT_KEY_TIME + 30,
                                        subpacket(4, bytes({0})))));
  answer({"y", "n", "y"});  // Sam: promote, do not sign; Sue: sign
  outcome o = certify(kb.get(), {sue, sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  ASSERT_EQ(sigs.size(), 3u);
  // The deletion mark has to wait until the signer has signed. Set at the promotion question, it
  // would drop Sam's certification on save with nothing in its place.
  EXPECT_FALSE(sigs[1]->node_flag & NODE_DELETED);
  EXPECT_EQ(sigs[2]->pkt->pkt.signature->keyid[1], sue.keyid[1]);
}

// Pat's key cannot be unlocked: Sam's certification made before stays, and
// so does the local certification Pat meant to replace.
TEST_F(CertifyTest, SigningFailureMidway) {
  opt.batch = 1;
  kbnode_ptr kb = block(target(km->cert(pat, tom, TOM, 0x10, EDIT_KEY_TIME + 30,
                                        subpacket(4, bytes({0})))));
  answer({"y", "y", "y", "wrong"});  // Sam: sign; Pat: promote, sign, passphrase
  outcome o = certify(kb.get(), {pat, sam}, 0, 0, 0);
  EXPECT_NE(o.rc, 0);
  EXPECT_NE(o.log.find("signing failed: "), std::string::npos) << o.log;
  // A failure does not mean an untouched block: Sam's signature is in it, so the caller still has
  // something to save.
  EXPECT_EQ(o.modified, 1);
  auto sigs = sigs_after(uid_node(kb.get(), TOM));
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_FALSE(sigs[1]->node_flag & NODE_DELETED);
  EXPECT_EQ(sigs[1]->pkt->pkt.signature->keyid[1], pat.keyid[1]);
  EXPECT_EQ(sigs[2]->pkt->pkt.signature->keyid[1], sam.keyid[1]);
}

// In PGP 2 mode an OpenPGP certification would make a version 3 key
// unusable there: refused, or made when the expert insists.
TEST_F(CertifyTest, Pgp2Guard) {
  opt.compliance = COMPLIANCE_PGP2;
  key_maker::key old = km->make_key(EDIT_KEY_TIME + 4, 3);
  test::sig_options v3;
  v3.version = 3;
  std::string v3_key = key_maker::key_packet(old, 6) + key_maker::uid_packet("Old") +
                       km->cert(old, old, "Old", 0x13, EDIT_KEY_TIME + 20, "", v3);
  kbnode_ptr kb = block(v3_key);
  // No answer is queued: without the expert option the refusal asks nothing and still returns 0.
  outcome o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_NE(o.console.find("You may not make an OpenPGP signature on a PGP 2.x key while in "
                           "--pgp2 mode."),
            std::string::npos)
      << o.console;
  EXPECT_NE(o.console.find("This would make the key unusable in PGP 2.x."), std::string::npos);
  EXPECT_EQ(o.modified, 0);
  opt.expert = 1;
  kb = block(v3_key);
  // The first yes accepts a version 4 signature on a version 3 key, the second confirms the
  // signing.
  answer({"y", "y"});
  o = certify(kb.get(), {sam}, 0, 0, 0);
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_NE(o.status.find("GET_BOOL sign_uid.v4_on_v3_okay"), std::string::npos);
  EXPECT_EQ(sigs_after(uid_node(kb.get(), "Old")).size(), 2u);
}

TEST_F(CertifyTest, NoSignerKey) {
  kbnode_ptr kb = block(target());
  string_list_ptr names(nullptr);
  // certify() makes its names from key objects, so a name that matches no key has to be put in the
  // list by hand.
  string_list* raw = nullptr;
  string_list_append(&raw, "nobody@nowhere");
  names.reset(raw);
  int modified = 0;
  test::fd_capture err(2);
  EXPECT_EQ(keyedit_certify_user_ids(kb.get(), names.get(), &modified, 0, 0, 0, 0),
            ERR_SECRET_KEY_NOT_AVAILABLE);
  EXPECT_EQ(modified, 0);
}

}  // namespace
}  // namespace ovk
