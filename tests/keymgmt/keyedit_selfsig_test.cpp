// Self-signature edits, checked in both key blocks: expiry of the primary
// key and of one of several subkeys (the secret block's copies found by
// equality), the primary flag on names and photo IDs, preferences, the
// preferred keyserver and notations.
#include "keymgmt/keyedit-selfsig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/prefs.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/memory.h"
#include "tests/keymgmt/keyedit_fixture.h"

namespace ovk {
namespace {

using test::be32_bytes;
using test::bytes;
using test::key_maker;
using test::subpacket;
using test::EDIT_KEY_TIME;
using test::EDIT_NOW;

const std::string OLGA = "Olga <olga@example.org>";
const std::string WORK = "Olga Work <olga@work.example>";

// A photo ID: one image subpacket with a version 1 JPEG header.
std::string photo_body(int fill) {
  // The header is 16 bytes: its own length as little-endian 0x10 0x00, version 1, format 1 and 12
  // zeros. The five bytes after it carry `fill`, so photo_body(0) and photo_body(1) differ in one
  // byte and are two distinct photos.
  std::string image = bytes({0x10, 0x00, 0x01, 0x01}) + std::string(12, '\0') +
                      bytes({0xFF, 0xD8, fill, 0xFF, 0xD9});
  // The length counts the type byte 0x01 as well: 16 header bytes and 5 image bytes make 21, so 22
  // is written.
  return test::new_length(image.size() + 1) + bytes({0x01}) + image;
}

test::sig_options work_options(int digest) {
  test::sig_options o;
  o.digest = digest;
  return o;
}

// The usual course of a test is build(), snapshot(), answer(), the edit inside run(), then
// changed(). The comparison goes by node position, so both blocks need the same node order before
// the edit and after it.
class SelfsigTest : public test::keyedit_test {
 protected:
  // The base goes first because km is used right after it. The creation times are a second apart,
  // and a key expiry is stored relative to the key's own creation, so a value computed from the
  // wrong key would be off by a second or two and fail the comparison.
  void SetUp() override {
    keyedit_test::SetUp();
    olga = km->make_key(EDIT_KEY_TIME);
    sub1 = km->make_key(EDIT_KEY_TIME + 1);
    sub2 = km->make_key(EDIT_KEY_TIME + 2);
    opt.no_sig_cache = 1;  // every check below really checks
  }
  std::string photo_cert(const std::string& body, uint32_t when, const std::string& extra) {
    return km->signature(olga, 0x13, when,
                         key_maker::key_hash(olga) + key_maker::uid_hash(body, true, 4), extra);
  }
  // The key: two names (Olga with a superseded self-signature before its
  // chosen one), `photos` photo IDs, two subkeys. `extra` per user ID goes
  // into its chosen self-signature.
  struct layout {
    // Raw subpackets, empty for none. The size of photo_extra also sets the number of photo IDs:
    // {flag, ""} gives two, the first one flagged.
    std::string olga_extra, work_extra;
    std::vector<std::string> photo_extra;
    std::string more_uids;
    int work_digest = 8;  // of Work's self-signature
  };
  void build(const layout& l) {
    // Without photos or more_uids the nodes are 0 key, 1 Olga, 2 her superseded self-signature, 3
    // the chosen one, 4 Work, 5 its self-signature, 6 and 8 the subkeys, 7 and 9 their bindings.
    // Fixed indexes into a snapshot rest on this order.
    std::string uids = key_maker::uid_packet(OLGA) +
                       km->cert(olga, olga, OLGA, 0x13, EDIT_KEY_TIME + 10) +
                       km->cert(olga, olga, OLGA, 0x13, EDIT_KEY_TIME + 20, l.olga_extra) +
                       key_maker::uid_packet(WORK) +
                       km->cert(olga, olga, WORK, 0x13, EDIT_KEY_TIME + 20, l.work_extra,
                                work_options(l.work_digest));
    for (size_t i = 0; i < l.photo_extra.size(); i++) {
      std::string body = photo_body(int(i));
      uids += test::new_packet(17, body) +
              photo_cert(body, EDIT_KEY_TIME + 20, l.photo_extra[i]);
    }
    uids += l.more_uids;
    // Key flags 0x0C are 0x04 for encrypting communications plus 0x08 for encrypting storage. A
    // change of the expiry has to carry them over.
    std::string bind1 = km->subkey_sig(olga, sub1, 0x18, EDIT_KEY_TIME + 30,
                                       subpacket(27, bytes({0x0C})));
    std::string bind2 = km->subkey_sig(olga, sub2, 0x18, EDIT_KEY_TIME + 30,
                                       subpacket(27, bytes({0x0C})));
    // Tags 6 and 14 are the public key and subkey, 5 and 7 the secret ones. The same user ID and
    // binding bytes go into both blocks, which gives each signature an equal copy at the same
    // position.
    pub = block(key_maker::key_packet(olga, 6) + uids + key_maker::key_packet(sub1, 14) + bind1 +
                key_maker::key_packet(sub2, 14) + bind2);
    sec = kbnode_ptr(test::parse_packets(secret_packet(olga, 5) + uids + secret_packet(sub1, 7) +
                                         bind1 + secret_packet(sub2, 7) + bind2));
    ASSERT_TRUE(pub && sec);
  }
  // The n-th node of `type` (from 0) in a block.
  static key_node* nth_of(key_node* kb, int type, int n) {
    // The count drops at matching nodes alone, since && stops before n-- for other types. With n =
    // 1 the first match lowers it to 0 and the second is returned; too few matches give NULL.
    for (; kb; kb = kb->next)
      if (kb->pkt->pkttype == type && !n--) return kb;
    return nullptr;
  }
  // The chosen self-signature of a user ID (the last signature after it).
  static signature* last_sig(key_node* node) {
    auto sigs = sigs_after(node);
    return sigs.empty() ? nullptr : sigs.back()->pkt->pkt.signature;
  }
  // Each signature node of the public block that differs from `before`
  // (by position) must check good; the secret block has an equal copy at
  // the same place when `mirrored` (expire), else still the old one. The
  // count of such nodes.
  int changed(const std::vector<signature*>& before, bool mirrored = false) {
    // Both blocks are walked in step and `i` is the node position, so an edit must replace
    // signatures in place: an inserted node would shift before[i] against the block. A shorter
    // secret block leaves `s` at NULL, which fails the check for a changed signature there.
    int changed = 0;
    int i = 0;
    key_node* s = sec.get();
    for (key_node* n = pub.get(); n; n = n->next, s = s ? s->next : nullptr, i++) {
      if (n->pkt->pkttype != PKT_SIGNATURE) continue;
      signature* now = n->pkt->pkt.signature;
      if (!compare_signatures(now, before[size_t(i)])) continue;
      changed++;
      EXPECT_EQ(sigcheck_key_signature(pub.get(), n, nullptr), 0) << "node " << i;
      EXPECT_TRUE(s && s->pkt->pkttype == PKT_SIGNATURE &&
                  !compare_signatures(s->pkt->pkt.signature, mirrored ? now : before[size_t(i)]))
          << "secret copy of node " << i;
    }
    return changed;
  }
  // Copies of every signature of the public block, by position (NULL for
  // other nodes); owned by the test.
  std::vector<signature*> snapshot() {
    // One entry for each node, signature or not, so that an index here is a node position. The
    // copies keep the old state while the edit alters the block.
    std::vector<signature*> v;
    for (key_node* n = pub.get(); n; n = n->next)
      v.push_back(n->pkt->pkttype == PKT_SIGNATURE ? copy_signature(nullptr, n->pkt->pkt.signature)
                                                   : nullptr);
    // The NULL entries go along too, which is why TearDown tests before freeing.
    owned.insert(owned.end(), v.begin(), v.end());
    return v;
  }
  // Blocks and copies are released before the base is torn down. The preference state is reset so
  // that a list parsed in one test does not reach the next.
  void TearDown() override {
    for (signature* s : owned)
      if (s) free_signature(s);
    pub.reset();
    sec.reset();
    prefs_test_reset();
    keyedit_test::TearDown();
  }
  // Runs `what`, the log captured.
  template <typename F>
  int run(F what, std::string* log) {
    test::fd_capture err(2);
    int r = what();
    *log = err.release();
    return r;
  }

  key_maker::key olga, sub1, sub2;
  kbnode_ptr pub, sec;
  std::vector<signature*> owned;
};

TEST_F(SelfsigTest, ExpireOnThePrimaryKey) {
  build({});
  auto before = snapshot();
  answer({"10"});
  std::string log;
  ASSERT_EQ(run([&] { return keyedit_change_expiry(pub.get(), sec.get()); }, &log), 1) << log;
  EXPECT_NE(log.find("WARNING: no user ID has been marked as primary."), std::string::npos);
  EXPECT_NE(console().find("Changing expiration time for the primary key."), std::string::npos);
  EXPECT_EQ(keyedit_update_trust, 1);
  // Both names' chosen self-signatures, not Olga's superseded one nor
  // the bindings; the secret copies are the equal ones.
  EXPECT_EQ(changed(before, true), 2);
  key_node* olga_uid = uid_node(pub.get(), OLGA);
  // Position 2 is the superseded self-signature; an edit that renewed all of a name's signatures
  // would change it too.
  EXPECT_EQ(compare_signatures(sigs_after(olga_uid)[0]->pkt->pkt.signature, before[2]), 0);
  EXPECT_EQ(hashed(last_sig(olga_uid), SIGSUBPKT_KEY_EXPIRE),
            be32_bytes(EDIT_NOW + 10 * 86400 - olga.created));
  // Merging works the expiry out again from the signatures, so the record is compared with what
  // they say and not with a value the edit may have stored in it.
  merge_selfsigs(pub.get());
  EXPECT_EQ(pub->pkt->pkt.public_key->expires, EDIT_NOW + 10 * 86400);
}

TEST_F(SelfsigTest, ExpireOnOneOfTwoSubkeys) {
  build({});
  merge_selfsigs(pub.get());
  nth_of(pub.get(), PKT_PUBLIC_SUBKEY, 1)->user_flag |= MARK_SELECTED_KEY;
  auto before = snapshot();
  answer({"1w"});
  std::string log;
  ASSERT_EQ(run([&] { return keyedit_change_expiry(pub.get(), sec.get()); }, &log), 1) << log;
  EXPECT_NE(console().find("Changing expiration time for a subkey."), std::string::npos);
  // That one is the second subkey's binding. The self-signatures of both names and the first
  // subkey's binding stay equal to the snapshot.
  EXPECT_EQ(changed(before, true), 1);
  signature* binding = last_sig(nth_of(pub.get(), PKT_PUBLIC_SUBKEY, 1));
  EXPECT_EQ(hashed(binding, SIGSUBPKT_KEY_EXPIRE), be32_bytes(EDIT_NOW + 7 * 86400 - sub2.created));
  EXPECT_EQ(hashed(binding, SIGSUBPKT_KEY_FLAGS), bytes({0x0C}));
  merge_selfsigs(pub.get());
  EXPECT_EQ(nth_of(pub.get(), PKT_PUBLIC_SUBKEY, 0)->pkt->pkt.public_key->expires, 0u);
  EXPECT_EQ(nth_of(pub.get(), PKT_PUBLIC_SUBKEY, 1)->pkt->pkt.public_key->expires,
            EDIT_NOW + 7 * 86400);
  EXPECT_EQ(pub->pkt->pkt.public_key->expires, 0u);
}

TEST_F(SelfsigTest, ExpireRefusalsAndAMissingSecretCopy) {
  struct row {
    const char* what;
    int pub_selected, sec_selected;  // bit i: subkey i
    const char* shown;
  };
  // The masks read 1 for the first subkey, 2 for the second, 3 for both. In the first row the
  // public selection alone would be accepted; it is the mark in the secret block that leads to the
  // refusal.
  const row rows[] = {
      {"a subkey selected in the secret view", 1, 2, "Please remove selections from the secret keys."},
      {"two subkeys", 3, 0, "Please select at most one subkey."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    build({});
    for (int i = 0; i < 2; i++) {
      if (r.pub_selected & (1 << i)) nth_of(pub.get(), PKT_PUBLIC_SUBKEY, i)->user_flag |= MARK_SELECTED_KEY;
      if (r.sec_selected & (1 << i)) nth_of(sec.get(), PKT_SECRET_SUBKEY, i)->user_flag |= MARK_SELECTED_KEY;
    }
    auto before = snapshot();
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_change_expiry(pub.get(), sec.get()); }, &log), 0);
    EXPECT_NE(console().find(r.shown), std::string::npos);
    EXPECT_EQ(changed(before), 0);
  }
  // A secret block without the signatures: the public one is still remade.
  build({});
  sec = kbnode_ptr(test::parse_packets(secret_packet(olga, 5)));
  answer({"0"});
  std::string log;
  EXPECT_EQ(run([&] { return keyedit_change_expiry(pub.get(), sec.get()); }, &log), 1);
  size_t first = log.find("No corresponding signature in secret ring");
  // ASSERT here, since the next search starts at first + 1 to find a second message, and npos + 1
  // would wrap to 0 and search from the start.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("No corresponding signature in secret ring", first + 1), std::string::npos)
      << "one for each name";
}

// A version 3 key is refused before its record takes the new expiry.
TEST_F(SelfsigTest, ExpireOnAVersion3KeyChangesNothing) {
  key_maker::key old = km->make_key(EDIT_KEY_TIME, 3);
  test::sig_options v3;
  v3.version = 3;
  std::string tail = key_maker::uid_packet("Old") + km->cert(old, old, "Old", 0x13, EDIT_KEY_TIME + 5, "", v3);
  pub = block(key_maker::key_packet(old, 6) + tail);
  sec = kbnode_ptr(test::parse_packets(secret_packet(old, 5) + tail));
  ASSERT_TRUE(pub && sec);
  // Taken before the edit: a version 3 key has its expiry in the key packet itself, so a value
  // written before the refusal would show up in this record.
  uint32_t expires = pub->pkt->pkt.public_key->expires;
  auto before = snapshot();
  answer({"10"});
  std::string log;
  EXPECT_EQ(run([&] { return keyedit_change_expiry(pub.get(), sec.get()); }, &log), 0);
  EXPECT_NE(log.find("You can't change the expiration date of a v3 key"), std::string::npos);
  EXPECT_EQ(pub->pkt->pkt.public_key->expires, expires);
  EXPECT_EQ(changed(before), 0);
}

TEST_F(SelfsigTest, PrimaryOnANameAndOnAPhoto) {
  const std::string flag = subpacket(25, bytes({1}));
  struct row {
    const char* what;
    int select;                 // node index among user IDs: 0 Olga, 1 Work, 2 and 3 photos
    int result;
    std::vector<bool> flagged;  // after: Olga, Work, photo A, photo B
  };
  // Names and photo IDs are separate groups. Making Olga primary takes the flag from Work but
  // leaves photo A's; making photo B primary takes it from photo A but leaves Work's.
  const row rows[] = {
      {"a name", 0, 1, {true, false, true, false}},
      {"a photo", 3, 1, {false, true, false, true}},
      {"the name already primary", 1, 0, {false, true, true, false}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Work and photo A start with the flag, Olga and photo B without.
    build({"", flag, {flag, ""}, ""});
    nth_of(pub.get(), PKT_USER_ID, r.select)->user_flag |= MARK_SELECTED_UID;
    auto before = snapshot();
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_set_primary_uid(pub.get(), sec.get()); }, &log), r.result)
        << log;
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(hashed(last_sig(nth_of(pub.get(), PKT_USER_ID, i)), SIGSUBPKT_PRIMARY_UID) ==
                    bytes({1}),
                r.flagged[size_t(i)])
          << "user ID " << i;
    // A switch remakes two signatures: one gains the flag and one loses it. Selecting the user ID
    // that is already primary remakes none.
    EXPECT_EQ(changed(before), r.result ? 2 : 0);
  }
  build({});
  std::string log;
  EXPECT_EQ(run([&] { return keyedit_set_primary_uid(pub.get(), sec.get()); }, &log), 0);
  EXPECT_NE(console().find("Please select exactly one user ID."), std::string::npos);
}

TEST_F(SelfsigTest, PreferencesOnSelectedOrAllUserIds) {
  test::sig_options v3;
  v3.version = 3;
  layout l{};
  // A version 3 signature has no subpackets, so this third name cannot take preferences and has to
  // be passed over.
  l.more_uids = key_maker::uid_packet("Olga v3") +
                km->cert(olga, olga, "Olga v3", 0x13, EDIT_KEY_TIME + 20, "", v3);
  l.work_digest = 2;  // SHA-1, which the renewal does not keep
  ASSERT_EQ(parse_preference_list("AES256 SHA512 ZLIB", PREFS_DEFAULT), 0);
  {
    build(l);
    ASSERT_EQ(last_sig(uid_node(pub.get(), WORK))->digest_algo, DIGEST_ALGO_SHA1);
    uid_node(pub.get(), WORK)->user_flag |= MARK_SELECTED_UID;
    auto before = snapshot();
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_set_preferences(pub.get(), sec.get()); }, &log), 1);
    // Looked at before changed(), which runs a signature check of its own on this node.
    EXPECT_FALSE(last_sig(uid_node(pub.get(), WORK))->sig_flags & SIG_FLAG_CHECKED)
        << "the old check result is not carried over";
    EXPECT_EQ(changed(before), 1);
    signature* sig = last_sig(uid_node(pub.get(), WORK));
    // In OpenPGP's numbering AES256 is 9, SHA512 is 10 and ZLIB is 2. Comparing the whole strings
    // also shows that no further algorithm was added.
    EXPECT_EQ(hashed(sig, SIGSUBPKT_PREF_SYM), bytes({9}));
    EXPECT_EQ(hashed(sig, SIGSUBPKT_PREF_HASH), bytes({10}));
    EXPECT_EQ(hashed(sig, SIGSUBPKT_PREF_COMPR), bytes({2}));
    EXPECT_EQ(hashed(sig, SIGSUBPKT_FEATURES), bytes({1}));
    EXPECT_EQ(sig->digest_algo, DIGEST_ALGO_SHA256);
  }
  // None selected: every name; the version 3 one is skipped with a note.
  ASSERT_EQ(parse_preference_list("default", PREFS_DEFAULT), 0);
  build(l);
  auto before = snapshot();
  std::string log;
  EXPECT_EQ(run([&] { return keyedit_set_preferences(pub.get(), sec.get()); }, &log), 1);
  EXPECT_NE(log.find("skipping v3 self-signature on user ID \"Olga v3\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING: no user ID has been marked as primary."), std::string::npos);
  EXPECT_EQ(changed(before), 2);
  const keygen_prefs* d = keygen_default_prefs();
  EXPECT_EQ(hashed(last_sig(uid_node(pub.get(), OLGA)), SIGSUBPKT_PREF_SYM),
            std::string(reinterpret_cast<const char*>(d->sym), size_t(d->nsym)));
}

TEST_F(SelfsigTest, PreferredKeyserver) {
  const std::string current = subpacket(24, "hkp://old.example");
  struct row {
    const char* what;
    const char* url;  // NULL: asked
    std::vector<std::string> answers;
    const char* default_url;
    int result;
    std::string olga_after, work_after;  // subpacket 24 of each, "-" none
    const char* logged;
  };
  // A question comes where a URL is already set: in the first row Olga takes the new one at once
  // and the single "y" is for Work. In the second row the first answer is the URL itself and "n"
  // keeps Work's, yet the result is 1 because Olga's signature changed.
  const row rows[] = {
      {"a new URL, one replaced after confirmation", "hkp://keys.example.org", {"y"}, nullptr, 1,
       "hkp://keys.example.org", "hkp://keys.example.org", ""},
      {"asked, replacing declined", nullptr, {"hkps://k.example:444", "n"}, nullptr, 1,
       "hkps://k.example:444", "hkp://old.example", ""},
      {"no scheme", "keys.example.org", {}, nullptr, 0, "-", "hkp://old.example",
       "could not parse keyserver URL"},
      {"an empty answer", nullptr, {""}, nullptr, 0, "-", "hkp://old.example", ""},
      {"none removes, even with a default URL set", "none", {"y"}, "hkp://default.example", 1,
       "-", "-", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A heap copy, as xfree releases it at the end of the row. Rows without a default set NULL,
    // and the pointer is cleared after freeing.
    opt.def_keyserver_url = r.default_url ? xstrdup(r.default_url) : nullptr;
    build({"", current, {}, ""});
    // Here changed() is called for its checks of each remade signature; its count varies by row
    // and is dropped.
    auto before = snapshot();
    answer(r.answers);
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_set_keyserver_url(r.url, pub.get(), sec.get()); }, &log),
              r.result);
    // An empty `logged` is found at position 0, so such a row checks nothing about the log.
    EXPECT_NE(log.find(r.logged), std::string::npos) << log;
    EXPECT_EQ(hashed(last_sig(uid_node(pub.get(), OLGA)), SIGSUBPKT_PREF_KS), r.olga_after);
    EXPECT_EQ(hashed(last_sig(uid_node(pub.get(), WORK)), SIGSUBPKT_PREF_KS), r.work_after);
    (void)changed(before);
    xfree(opt.def_keyserver_url);
    opt.def_keyserver_url = nullptr;
  }
  // Nothing to remove anywhere: nothing remade.
  build({});
  std::string log;
  EXPECT_EQ(run([&] { return keyedit_set_keyserver_url("NONE", pub.get(), sec.get()); }, &log), 0);
}

TEST_F(SelfsigTest, Notations) {
  // The notations of a self-signature as "name=value;" in wire order (the
  // list comes newest first).
  auto notations = [](signature* sig) {
    std::string out;
    notation* list = notation_list_from_sig(sig);
    // Each entry goes in front of the text so far: a list c, b, a grows as c, then b c, then a b
    // c.
    for (notation* n = list; n; n = n->next) out = std::string(n->name) + "=" + n->value + ";" + out;
    notation_list_free(list);
    return out;
  };
  struct step {
    const char* what;
    const char* text;
    std::vector<std::string> answers;
    int result;
    std::string olga_after, work_after;
    const char* shown;
  };
  // One key, the steps in turn; Work starts with a notation of its own.
  layout l{};
  l.work_extra = subpacket(20, bytes({0x80, 0, 0, 0, 0, 13, 0, 2}) + "x@example.org" + "on");
  // Built once, outside the loop: each step starts from the signatures the step before it left, so
  // the order of the rows matters.
  build(l);
  const std::string work0 = "x@example.org=on;";
  ASSERT_EQ(notations(last_sig(uid_node(pub.get(), WORK))), work0);
  // A remade signature has the new notation first and the older ones after it in reverse: Work's
  // me, x becomes you, x, me. That is why work0 stands between the two values after the fourth
  // step.
  const step steps[] = {
      {"add", "who@example.org=me", {}, 1, "who@example.org=me;", "who@example.org=me;" + work0,
       "Adding notation: who@example.org=me"},
      {"the same again", "who@example.org=me", {}, 0, "who@example.org=me;",
       "who@example.org=me;" + work0, "Skipping notation: who@example.org=me"},
      {"remove a value that is not there", "-who@example.org=other", {}, 0, "who@example.org=me;",
       "who@example.org=me;" + work0, ""},
      {"a second value", "who@example.org=you", {}, 1, "who@example.org=you;who@example.org=me;",
       "who@example.org=you;" + work0 + "who@example.org=me;", ""},
      {"remove one value, declined", "-who@example.org=me", {"n", "n"}, 0,
       "who@example.org=you;who@example.org=me;", "who@example.org=you;" + work0 + "who@example.org=me;",
       "Removing notation: who@example.org=me"},
      {"remove every value of the name", "-who@example.org", {"y", "y"}, 1, "-", work0, ""},
      {"remove all", "none", {"y"}, 1, "-", "-", "Removing all notations"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    // Removal is confirmed for each user ID with a matching notation: two answers while both names
    // have one, a single answer in the last step, when Work alone has any left.
    answer(s.answers);
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_set_notation(s.text, pub.get(), sec.get()); }, &log),
              s.result)
        << log;
    EXPECT_NE(console().find(s.shown), std::string::npos);
    std::string olga_now = notations(last_sig(uid_node(pub.get(), OLGA)));
    EXPECT_EQ(olga_now.empty() ? "-" : olga_now, s.olga_after);
    std::string work_now = notations(last_sig(uid_node(pub.get(), WORK)));
    EXPECT_EQ(work_now.empty() ? "-" : work_now, s.work_after);
    for (key_node* n = pub.get(); n; n = n->next) {
      if (n->pkt->pkttype == PKT_SIGNATURE &&
          (n->pkt->pkt.signature->sig_flags & SIG_FLAG_CHOSEN_SELFSIG)) {
        EXPECT_EQ(sigcheck_key_signature(pub.get(), n, nullptr), 0);
      }
    }
  }
  // Bad names are refused by the parser; nothing asked or remade.
  for (const char* bad : {"nobody=x", "two@at@example.org=x", "who@example.org"}) {
    SCOPED_TRACE(bad);
    auto before = snapshot();
    std::string log;
    EXPECT_EQ(run([&] { return keyedit_set_notation(bad, pub.get(), sec.get()); }, &log), 0);
    EXPECT_NE(log.find("notation"), std::string::npos) << log;
    EXPECT_EQ(changed(before), 0);
  }
}

}  // namespace
}  // namespace ovk
