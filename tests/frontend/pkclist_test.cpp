// Recipient selection, the preference intersection, the compliance-mode
// algorithm test and the trust decisions before a key is used.
#include "frontend/pkclist.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "keymgmt/photoid.h"
#include "openpgp/keylist.h"
#include "openpgp/keyid.h"
#include "openpgp/tdbio.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "tests/frontend/recipient_fixture.h"
#include "tests/support/dearmor.h"
#include "tests/support/memory_keydb.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::key_spec;
using test::subpacket;

// ---- preferences over hand-made recipient lists ----

struct recipient_def {
  std::vector<pref_item> prefs;     // the key's own list
  bool uid_without_prefs = false;   // found by a user ID that has none
};

// These three helpers keep the tables short: S(7) is cipher preference 7, H(8) digest preference 8
// and Z(1) compression preference 1.
pref_item S(int v) { return {PREFTYPE_SYM, uint8_t(v)}; }
pref_item H(int v) { return {PREFTYPE_HASH, uint8_t(v)}; }
pref_item Z(int v) { return {PREFTYPE_ZIP, uint8_t(v)}; }

// The array has one item more than the vector, left zeroed to mark the end. An empty vector
// therefore gives a list that ends at once, which is not the same as a null pointer. The caller
// owns the memory and frees it with xfree.
pref_item* pref_array(const std::vector<pref_item>& v) {
  auto* a = static_cast<pref_item*>(xmalloc_zeroed((v.size() + 1) * sizeof(pref_item)));
  for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
  return a;
}

// Each recipient is put in front of the one before, so the list runs in the reverse order of defs
// and the last definition is its head. The caller takes over the whole list, keys included.
recipient_list* make_list(const std::vector<recipient_def>& defs) {
  recipient_list* list = nullptr;
  for (auto& d : defs) {
    auto* pk = static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key)));
    pk->version = 4;
    pk->selfsig_version = 4;
    pk->preferences = pref_array(d.prefs);
    if (d.uid_without_prefs) {
      // The user ID is zeroed, so it has neither preferences nor feature flags. The code under
      // test must then go by this user ID and not by the preferences stored in the key.
      auto* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + 1));
      // One reference, for the pointer that the key holds.
      uid->ref = 1;
      pk->lookup_uid = uid;
    }
    auto* r = static_cast<recipient_list*>(xmalloc_zeroed(sizeof(recipient_list)));
    r->pk = pk;
    r->next = list;
    list = r;
  }
  return list;
}

// Makes n equal recipients whose preferences come from the key itself.
std::vector<recipient_def> times(int n, const std::vector<pref_item>& prefs) {
  return std::vector<recipient_def>(size_t(n), recipient_def{prefs});
}

class PreferenceTest : public test::packet_layer_test {};

TEST_F(PreferenceTest, ChoicesOverRecipientSets) {
  struct row {
    const char* what;
    std::vector<recipient_def> recipients;
    // The type says which kind of preference is chosen. A request of -1 means that the caller has
    // no algorithm in mind.
    int type, request;
    // For digests this is the length in bytes that the signature needs; 0 makes no demand.
    unsigned hint;
    // 0 sets no limit; 5, 6 and 7 are the modes for PGP 6, PGP 7 and PGP 8 named in the rows.
    int compliance;
    bool dsa2;
    std::vector<pref_item> personal;
    // The chosen algorithm number, or -1 when nothing fits.
    int expected;
  };
  // Preferred first. The rows with 60 equal recipients expect the head of the common list, 9 for
  // ciphers and 10 for digests, so large totals must not upset the ranking.
  const std::vector<pref_item> full_ciphers = {S(9), S(8), S(7), S(3), S(4), S(10), S(2)};
  const std::vector<pref_item> full_digests = {H(10), H(9), H(8), H(11), H(2), H(3)};
  // An algorithm has to be acceptable to every recipient, and its rank in each list counts. In the
  // first row 9 and 7 are each first once and second once, so they tie and the lower number 7
  // wins. 3DES is implied for every key, which is why the lists {7} and {9} still meet at 2. A
  // request or a personal preference is taken only if it is in the common set: personal {10, 9}
  // skips 10 and gives 9, where the scores alone would tie and give 7.
  const row rows[] = {
      {"equal scores: the lower id", {{{S(9), S(7)}}, {{S(7), S(9)}}}, PREFTYPE_SYM, -1, 0, 0,
       false, {}, 7},
      {"found by a user ID without preferences: 3DES", {{{S(9)}, true}}, PREFTYPE_SYM, -1, 0, 0,
       false, {}, 2},
      {"no compression preferences: ZIP first", {{{}, true}}, PREFTYPE_ZIP, -1, 0, 0, false, {},
       1},
      {"the request every key lists", {{{S(7), S(9)}}, {{S(9), S(7)}}}, PREFTYPE_SYM, 9, 0, 0,
       false, {}, 9},
      {"a request one key lacks", {{{S(10), S(7)}}, {{S(7)}}}, PREFTYPE_SYM, 10, 0, 0, false, {},
       7},
      {"the personal preference in the set", {{{S(7), S(9)}}, {{S(7), S(9)}}}, PREFTYPE_SYM, -1,
       0, 0, false, {S(10), S(9)}, 9},
      {"MD5 by score gives way to SHA-1", {{{H(1)}}, {{H(1)}}}, PREFTYPE_HASH, -1, 0, 0, false,
       {}, 2},
      {"hint 20 without DSA2: 20-byte digests", {{{H(8), H(2)}}, {{H(8), H(2)}}}, PREFTYPE_HASH,
       -1, 20, 0, false, {}, 2},
      {"hint 20 with DSA2: longer ones too", {{{H(8), H(2)}}, {{H(8), H(2)}}}, PREFTYPE_HASH, -1,
       20, 0, true, {}, 8},
      {"hint longer than every digest", {{{H(2)}}}, PREFTYPE_HASH, -1, 32, 0, false, {}, -1},
      {"PGP 6 refuses AES", {{{S(7), S(3), S(2)}}}, PREFTYPE_SYM, -1, 0, 5, false, {}, 3},
      {"PGP 7 allows AES", {{{S(7), S(3), S(2)}}}, PREFTYPE_SYM, -1, 0, 6, false, {}, 7},
      {"PGP 6 refuses ZLIB", {{{Z(2), Z(1)}}}, PREFTYPE_ZIP, -1, 0, 5, false, {}, 1},
      {"PGP 8 refuses SHA-512", {{{H(10), H(8)}}}, PREFTYPE_HASH, -1, 0, 7, false, {}, 8},
      {"disjoint lists meet at 3DES", {{{S(7)}}, {{S(9)}}}, PREFTYPE_SYM, -1, 0, 0, false, {}, 2},
      {"60 recipients with full cipher lists", times(60, full_ciphers), PREFTYPE_SYM, -1, 0, 0,
       false, {}, 9},
      {"60 recipients with full digest lists", times(60, full_digests), PREFTYPE_HASH, -1, 0, 0,
       false, {}, 10},
      {"60 recipients with full compression lists", times(60, {Z(2), Z(1), Z(0)}), PREFTYPE_ZIP,
       -1, 0, 0, false, {}, 2},
  };
  for (const row& r : rows) {
    opt.compliance = r.compliance;
    // The bit 0x08 is what switches DSA2 on; 0x01 stays set either way.
    opt.flags = r.dsa2 ? 0x09 : 0x01;
    // The list of the row before is on the heap and belongs to this test, so it is freed before
    // the pointer is replaced.
    xfree(opt.personal_cipher_prefs);
    opt.personal_cipher_prefs = r.personal.empty() ? nullptr : pref_array(r.personal);
    // Owns the row's list and frees it at the end of the pass, whether or not the expectation
    // holds.
    recipient_list_ptr list(make_list(r.recipients));
    EXPECT_EQ(choose_algo_from_prefs(list.get(), r.type, r.request, r.hint), r.expected) << r.what;
  }
  xfree(opt.personal_cipher_prefs);
  // The option is global: left as it was, it would point at freed memory for the next call.
  opt.personal_cipher_prefs = nullptr;
  // Without recipients there is no common set to choose from.
  EXPECT_EQ(choose_algo_from_prefs(nullptr, PREFTYPE_SYM, -1, 0), -1);
}

// Asks about one algorithm at a time, using the mode, digest length and DSA2 limits that the
// choice over a whole list has to respect.
TEST_F(PreferenceTest, AlgorithmsAllowedByComplianceMode) {
  struct row {
    int type, algo;
    unsigned hint;
    int compliance;
    bool dsa2;
    int expected;
  };
  // Cipher 7 is allowed without a mode but not in mode 5, where 3 still is. With a 20-byte hint
  // digest 8 is too long unless DSA2 is on; with 28 bytes digest 2 is too short and 11 fits.
  // Number 0 as a cipher or digest, cipher 200, compression 3 and the unknown type 4 are refused
  // even when no mode is set.
  const row rows[] = {
      {PREFTYPE_SYM, 0, 0, 0, false, 0},   {PREFTYPE_SYM, 7, 0, 0, false, 1},
      {PREFTYPE_SYM, 7, 0, 5, false, 0},   {PREFTYPE_SYM, 3, 0, 5, false, 1},
      {PREFTYPE_SYM, 10, 0, 6, false, 1},  {PREFTYPE_SYM, 11, 0, 6, false, 0},
      {PREFTYPE_SYM, 200, 0, 0, false, 0}, {PREFTYPE_HASH, 8, 0, 7, false, 1},
      {PREFTYPE_HASH, 10, 0, 7, false, 0}, {PREFTYPE_HASH, 8, 0, 6, false, 0},
      {PREFTYPE_HASH, 3, 20, 0, false, 1}, {PREFTYPE_HASH, 8, 20, 0, false, 0},
      {PREFTYPE_HASH, 8, 20, 0, true, 1},  {PREFTYPE_HASH, 2, 28, 0, false, 0},
      {PREFTYPE_HASH, 11, 28, 0, false, 1}, {PREFTYPE_HASH, 0, 0, 0, false, 0},
      {PREFTYPE_ZIP, 2, 0, 0, false, 1},   {PREFTYPE_ZIP, 2, 0, 6, false, 0},
      {PREFTYPE_ZIP, 1, 0, 6, false, 1},   {PREFTYPE_ZIP, 3, 0, 0, false, 0},
      {4, 1, 0, 0, false, 0},
  };
  for (const row& r : rows) {
    opt.compliance = r.compliance;
    opt.flags = r.dsa2 ? 0x09 : 0x01;
    EXPECT_EQ(pref_algo_allowed(r.type, r.algo, r.hint), r.expected)
        << "type " << r.type << " algo " << r.algo << " hint " << r.hint << " mode "
        << r.compliance;
  }
}

TEST_F(PreferenceTest, MdcSupportComesFromTheUserIdFoundBy) {
  // An empty list must not count as support.
  EXPECT_EQ(recipients_support_mdc(nullptr), 0);
  recipient_list_ptr list(make_list({{{}}, {{}, true}}));
  // Both keys claim the feature, so only the user ID of one of them can make the first answer 0.
  list->pk->mdc = 1;
  list->next->pk->mdc = 1;
  // The second was found by a user ID without the feature.
  recipient_list* by_uid = list->pk->lookup_uid ? list.get() : list->next;
  // One recipient without support is enough to turn the answer to 0 for the whole list.
  EXPECT_EQ(recipients_support_mdc(list.get()), 0);
  // Now the reverse: the user ID has the flag and its key does not. The answer 1 shows that the
  // key's own field is not consulted when the key was found by a user ID.
  by_uid->pk->lookup_uid->uid_flags = UID_FLAG_MDC;
  by_uid->pk->mdc = 0;
  EXPECT_EQ(recipients_support_mdc(list.get()), 1);
}

// ---- recipients from the key ring ----

std::string prefs_subpackets() {
  // In OpenPGP, subpackets 11, 21 and 22 list the preferred ciphers, digests and compression
  // methods, and 30 the features, where 1 stands for MDC support. The test on the user ID's
  // preferences expects the first item of each list: 9, 8 and 2.
  return subpacket(11, bytes({9, 7})) + subpacket(21, bytes({8, 2})) +
         subpacket(22, bytes({2, 1})) + subpacket(30, bytes({1}));
}

// U ultimately trusted; F full; B marginal (two marginal introducers); D
// undefined (certified by a never-trusted key); E unknown; S can only
// sign; X is disabled.
const std::vector<key_spec> kKeys = {
    {"U", "Ursula <u@example.org>", prefs_subpackets(), {}},
    {"F", "Frank <f@example.org>", prefs_subpackets(), {"U"}},
    {"M1", "Mia <m1@example.org>", "", {"U"}},
    {"M2", "Max <m2@example.org>", "", {"U"}},
    {"N", "Nina <n@example.org>", "", {"U"}},
    {"B", "Berta <b@example.org>", "", {"M1", "M2"}},
    {"D", "Dora <d@example.org>", "", {"N"}},
    {"E", "Emil <e@example.org>", "", {}},
    {"S", "Sam <s@example.org>", subpacket(27, bytes({0x03})), {"U"}},
    {"X", "Xaver <x@example.org>", "", {"U"}},
    {"R", "Rita <r@example.org>", "", {"U"},
     subpacket(29, "\x02\n\nfirst line\nsecond\x01line")},
};
// Owner trust says how far a key's certifications count, apart from whether the key itself is
// valid. M1 and M2 are valid through U, but as marginal introducers the two of them lift B only to
// marginal. X has just the disabled flag, which leaves its validity as it is.
const std::map<std::string, unsigned> kOwnerTrust = {
    {"M1", TRUST_VALUE_MARGINAL},
    {"M2", TRUST_VALUE_MARGINAL},
    {"N", TRUST_VALUE_NEVER},
    {"X", OWNERTRUST_FLAG_DISABLED}};

class RecipientTest : public test::recipient_test {
 protected:
  void SetUp() override {
    recipient_test::SetUp();
    // The key maker signs with the base fixture's key, so the base has to be set up first. The
    // ring is then built from it with U as the one ultimately trusted key.
    km = std::make_unique<key_maker>(signing_key());
    ASSERT_TRUE(km->ok());
    make_ring(*km, kKeys, {"U"}, kOwnerTrust);
  }
  void TearDown() override {
    // The option may still point at team_ or at a group local to a test, so it is cleared before
    // the members are freed.
    opt.groups = nullptr;
    string_list_free(team_.members);
    // Released before the base is torn down, because it was built from the base's signing key.
    km.reset();
    recipient_test::TearDown();
  }
  // The group "team" of Frank and Berta.
  group_entry* team() {
    // Filled on the first call only; a second call in the same test would otherwise add both
    // members again. TearDown frees them.
    if (!team_.members) {
      string_list_append(&team_.members, "Frank");
      string_list_append(&team_.members, "Berta");
    }
    return &team_;
  }
  // The fields are the name, the members and the next group in the chain.
  group_entry team_{const_cast<char*>("team"), nullptr, nullptr};
  // Both halves of the key ID have to match. A key from outside the fixture gives "?", which no
  // expected list contains.
  std::string name_of(public_key* pk) {
    uint32_t kid[2];
    keyid_from_public_key(pk, kid);
    for (auto& [n, k] : keys)
      if (k.keyid[0] == kid[0] && k.keyid[1] == kid[1]) return n;
    return "?";
  }
  // The list as fixture names in list order, an "h" after hidden ones.
  std::string names_of(recipient_list* list) {
    // A hidden F followed by a plain B gives "Fh,B". Separators go between the names only.
    std::string s;
    for (recipient_list* r = list; r; r = r->next) {
      if (!s.empty()) s += ",";
      s += name_of(r->pk) + ((r->flags & RECIPIENT_HIDDEN) ? "h" : "");
    }
    return s;
  }
  struct outcome {
    int rc;
    std::string list, log, status;
  };
  // Runs build_recipient_list on names with their flags and returns the code, the list as text,
  // and the log and status output. Status lines go to descriptor 1 and log lines to descriptor 2,
  // so the two can be checked apart.
  outcome build(const std::vector<std::pair<std::string, unsigned>>& names) {
    string_list_ptr list;
    string_list* raw = nullptr;
    // The append returns the new item, whose flags are set at once. A plain pointer is used
    // because the function has to update the head; list takes it over afterwards.
    for (auto& [n, f] : names) string_list_append(&raw, n.c_str())->flags = int(f);
    list.reset(raw);
    test::fd_capture out(1), err(2);
    set_status_fd(1);
    recipient_list* result = nullptr;
    outcome o;
    o.rc = build_recipient_list(list.get(), &result, PUBKEY_USAGE_ENCRYPT);
    // Frees the result on return, so the names have to be collected before that.
    recipient_list_ptr owned(result);
    // Switched off before the captures end, so that no later status line lands on the real
    // standard output.
    set_status_fd(-1);
    o.list = names_of(result);
    o.log = err.release();
    o.status = out.release();
    if (o.rc) {
      // A failed call must hand back no list, not even the recipients it had already accepted.
      EXPECT_EQ(result, nullptr);
    }
    return o;
  }
  std::unique_ptr<key_maker> km;
};

TEST_F(RecipientTest, ExplicitRecipientsInBatchMode) {
  opt.batch = 1;
  struct row {
    const char* what;
    std::vector<std::pair<std::string, unsigned>> names;
    // The trust model is set anew for each row, since it decides whether validity matters at all.
    int model;
    int rc;
    const char* list;
    const char* log;
    const char* status;
  };
  // The disabled key is named by its key ID here instead of by its user ID.
  const std::string x = keyid_name("X");
  // New recipients go to the front, so Frank and then Berta give "B,F". One unusable name fails
  // the whole call: Frank is good, but Dora after him leaves no list. INV_RECP carries 10 for a
  // key without enough trust and 0 for the other refusals shown. The flag value 1 marks an
  // encrypt-to key and 3 a hidden one. Such keys skip the trust check, so Emil passes there
  // although he is refused as an ordinary recipient, yet alone they do not make a valid set.
  const row rows[] = {
      {"fully valid", {{"Frank", 0}}, TRUST_MODEL_CLASSIC, 0, "F", "", ""},
      {"marginal: used with a note", {{"Berta", 0}}, TRUST_MODEL_CLASSIC, 0, "B",
       "There is limited assurance this key belongs to the named user", ""},
      {"undefined: refused", {{"Dora", 0}}, TRUST_MODEL_CLASSIC, ERR_UNUSABLE_PUBLIC_KEY, "",
       "There is no assurance", "[ORVIK:] INV_RECP 10 Dora"},
      {"unknown: refused", {{"Emil", 0}}, TRUST_MODEL_CLASSIC, ERR_UNUSABLE_PUBLIC_KEY, "",
       "There is no assurance", "INV_RECP 10 Emil"},
      {"unknown with always-trust", {{"Emil", 0}}, TRUST_MODEL_ALWAYS, 0, "E", "", ""},
      {"a key that cannot encrypt", {{"Sam", 0}}, TRUST_MODEL_CLASSIC, ERR_UNUSABLE_PUBLIC_KEY,
       "", "Sam: skipped: ", "INV_RECP 0 Sam"},
      {"a disabled key by its key ID", {{x, 0}}, TRUST_MODEL_CLASSIC, ERR_UNUSABLE_PUBLIC_KEY, "",
       "skipped: public key is disabled", "INV_RECP 0 "},
      {"nobody", {{"nobody@nowhere", 0}}, TRUST_MODEL_CLASSIC, ERR_PUBLIC_KEY_NOT_FOUND, "",
       "nobody@nowhere: skipped: ", "INV_RECP 0 nobody@nowhere"},
      {"named twice", {{"Frank", 0}, {"f@example.org", 0}}, TRUST_MODEL_CLASSIC, 0, "F",
       "f@example.org: skipped: public key already present", ""},
      {"two recipients: reverse order", {{"Frank", 0}, {"Berta", 0}}, TRUST_MODEL_CLASSIC, 0,
       "B,F", "", ""},
      {"the first unusable name ends the call", {{"Frank", 0}, {"Dora", 0}, {"Berta", 0}},
       TRUST_MODEL_CLASSIC, ERR_UNUSABLE_PUBLIC_KEY, "", "", "INV_RECP 10 Dora"},
      {"a hidden recipient", {{"Frank", RECIPIENT_NAME_HIDDEN}}, TRUST_MODEL_CLASSIC, 0, "Fh", "",
       ""},
      {"encrypt-to keys get no trust check", {{"Emil", RECIPIENT_NAME_ENCRYPT_TO}, {"Frank", 0}},
       TRUST_MODEL_CLASSIC, 0, "F,E", "", ""},
      {"hidden encrypt-to", {{"Emil", 3}, {"Frank", 0}}, TRUST_MODEL_CLASSIC, 0, "F,Eh", "", ""},
      {"an unknown encrypt-to key fails", {{"nobody@nowhere", 1}, {"Frank", 0}},
       TRUST_MODEL_CLASSIC, ERR_PUBLIC_KEY_NOT_FOUND, "", "nobody@nowhere: skipped: ",
       "INV_RECP 0 nobody@nowhere"},
      {"only encrypt-to keys", {{"Emil", 1}}, TRUST_MODEL_CLASSIC, ERR_NO_SUCH_USER_ID, "",
       "no valid addressees", "[ORVIK:] NO_RECP 0"},
  };
  for (const row& r : rows) {
    opt.trust_model = r.model;
    outcome o = build(r.names);
    EXPECT_EQ(o.rc, r.rc) << r.what << "\n" << o.log;
    EXPECT_EQ(o.list, r.list) << r.what;
    // The log and status need only contain the expected text, unlike the list and the return code,
    // which must match exactly.
    EXPECT_NE(o.log.find(r.log), std::string::npos) << r.what << "\n" << o.log;
    EXPECT_NE(o.status.find(r.status), std::string::npos) << r.what << "\n" << o.status;
  }
}

TEST_F(RecipientTest, NoEncryptToDefaultRecipientAndGroups) {
  opt.batch = 1;
  // Drops the names marked as encrypt-to and keeps the ordinary ones, so Emil disappears from the
  // list.
  opt.no_encrypt_to = 1;
  outcome o = build({{"Emil", 1}, {"Frank", 0}});
  EXPECT_EQ(o.list, "F");
  opt.no_encrypt_to = 0;

  // The default recipient in batch mode: no trust check, never hidden.
  opt.def_recipient = xstrdup("Emil");
  // Frank is only an encrypt-to key, so the default recipient is still needed and is added in
  // front. Emil's validity is unknown; as an explicit recipient in batch mode he would be refused.
  o = build({{"Frank", 1}});
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "E,F");
  // Emil is already in the list as a hidden encrypt-to key. The default does not add him a second
  // time, and the hidden mark of the first entry stays.
  o = build({{"Emil", 3}});
  EXPECT_EQ(o.list, "Eh");
  EXPECT_NE(o.log.find("skipped: public key already set as default recipient"), std::string::npos);
  // The option owns a heap string, so the old one is freed before a new one is set.
  xfree(opt.def_recipient);
  opt.def_recipient = xstrdup("nobody@nowhere");
  o = build({});
  EXPECT_EQ(o.rc, ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_NE(o.log.find("unknown default recipient \"nobody@nowhere\""), std::string::npos);
  xfree(opt.def_recipient);
  opt.def_recipient = nullptr;

  // A group stands for its members, with the name's flags; a group
  // without members is a name like any other.
  group_entry empty{const_cast<char*>("Emil"), nullptr, team()};
  opt.groups = &empty;
  // The group name matches without regard to case, and the hidden flag passes to both members.
  // They come out in the group's own order, whereas two separate names come out reversed.
  o = build({{"TEAM", RECIPIENT_NAME_HIDDEN}});
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "Fh,Bh");
  // "Emil" is also the name of a group, but one without members, so it is looked up as a key.
  // "team" expands as before.
  o = build({{"Emil", 1}, {"team", 0}});
  EXPECT_EQ(o.list, "F,B,E");
}

TEST_F(RecipientTest, HiddenRecipientsInPgpModesFallBack) {
  opt.batch = 1;
  // The messages below show that 4 is the mode of --pgp2 and 6 that of --pgp7.
  opt.compliance = 4;
  outcome o = build({{"Frank", RECIPIENT_NAME_HIDDEN}});
  EXPECT_EQ(o.list, "Fh");
  EXPECT_NE(o.log.find("you may not use --hidden-recipient while in --pgp2 mode"),
            std::string::npos) << o.log;
  EXPECT_NE(o.log.find("this message may not be usable by PGP 2.x"), std::string::npos);
  // The hidden recipient is kept and the mode is given up: the call succeeds, and what follows
  // runs without a compliance limit.
  EXPECT_EQ(opt.compliance, 0);
  // Has to be set again because the call above reset it.
  opt.compliance = 6;
  o = build({{"Emil", 3}, {"Frank", 0}});
  EXPECT_EQ(o.list, "F,Eh");
  EXPECT_NE(o.log.find("you may not use --hidden-encrypt-to while in --pgp7 mode"),
            std::string::npos) << o.log;
  EXPECT_EQ(opt.compliance, 0);
}

TEST_F(RecipientTest, PreferencesOfTheUserIdFoundBy) {
  opt.batch = 1;
  string_list_ptr names;
  string_list* raw = nullptr;
  string_list_append(&raw, "Frank");
  string_list_append(&raw, "Ursula");
  names.reset(raw);
  recipient_list* list = nullptr;
  {
    // Keeps messages from the lookup out of the test's own output; the block ends the capture
    // before the choices are checked.
    test::fd_capture err(2);
    ASSERT_EQ(build_recipient_list(names.get(), &list, PUBKEY_USAGE_ENCRYPT), 0);
  }
  recipient_list_ptr owned(list);
  // Both keys were made with the same preferences, so the first item of each list wins. The values
  // come from the user IDs that matched the names, not from preferences set by hand as in the
  // tests above.
  EXPECT_EQ(choose_algo_from_prefs(list, PREFTYPE_SYM, -1, 0), 9);
  EXPECT_EQ(choose_algo_from_prefs(list, PREFTYPE_HASH, -1, 0), 8);
  EXPECT_EQ(choose_algo_from_prefs(list, PREFTYPE_ZIP, -1, 0), 2);
  EXPECT_EQ(recipients_support_mdc(list), 1);
}

TEST_F(RecipientTest, InteractiveLoop) {
  opt.groups = team();
  // A typed name, one not found, a group (one member already listed), an
  // untrusted key accepted at the question, then an empty line.
  answer("  Frank  \nnobody@nowhere\nteam\nEmil\ny\n\n");
  outcome o = build({});
  EXPECT_EQ(o.rc, 0) << o.log;
  // Frank is added first. The unknown name adds nothing, the group adds only Berta because Frank
  // is already there, and Emil comes in after the "y". Newest first, that gives "E,B,F".
  EXPECT_EQ(o.list, "E,B,F");
  EXPECT_NE(o.log.find("skipped: public key already set"), std::string::npos) << o.log;
  std::string shown = term.drain();
  EXPECT_NE(shown.find("You did not specify a user ID. (you may use \"-r\")"), std::string::npos);
  EXPECT_NE(shown.find("Current recipients:"), std::string::npos);
  EXPECT_NE(shown.find("\"Frank <f@example.org>\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("No such user ID."), std::string::npos);
  EXPECT_NE(shown.find("It is NOT certain that the key belongs to the person named"),
            std::string::npos);
  // Each question is also announced on the status descriptor by a fixed keyword, which a program
  // driving the dialogue can rely on.
  EXPECT_NE(o.status.find("GET_LINE pklist.user_id.enter"), std::string::npos);
  EXPECT_NE(o.status.find("GET_BOOL untrusted_key.override"), std::string::npos);

  // Declined and then nothing more: no valid addressees.
  answer("Emil\nn\n\n");
  o = build({});
  // The "n" leaves the list empty and the blank line ends the prompt, so the call fails instead of
  // returning nothing.
  EXPECT_EQ(o.rc, ERR_NO_SUCH_USER_ID);
  opt.groups = nullptr;

  // A default recipient is taken once, without a question.
  opt.def_recipient = xstrdup("Emil");
  // No answer was supplied for this call. Emil would need a confirmation if typed at the prompt,
  // but as the default he is taken without one.
  o = build({});
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "E");
  EXPECT_EQ(o.status.find("GET_LINE"), std::string::npos);

  // A default recipient naming a group gives its members (and the prompt
  // afterwards), not an empty list.
  xfree(opt.def_recipient);
  opt.def_recipient = xstrdup("team");
  opt.groups = team();
  // The prompt still appears after the default group, and a blank line ends it.
  answer("\n");
  o = build({});
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "F,B");
  xfree(opt.def_recipient);
  opt.def_recipient = nullptr;
  term.drain();
}

// ---- the trust question for one key ----

TEST_F(RecipientTest, ConfirmRecipientTrust) {
  struct row {
    // Handed straight to the function instead of being computed, so each row can claim a validity
    // that the key does not have in the ring.
    unsigned validity;
    int model;
    bool batch;
    const char* answer;
    int expected;
    const char* log;
    // Says whether the call has to raise the error count. A refusal for lack of trust does not; a
    // revoked or expired key or an unexpected trust level does.
    bool error;
  };
  // Marginal validity passes with a warning, and unknown or undefined needs a "y", which batch
  // mode cannot give, so the answer is 0. TRUST_VALUE_NEVER is not expected at this point: it
  // counts as an error, but outside batch mode the question is still asked and "y" accepts.
  const row rows[] = {
      {TRUST_VALUE_MARGINAL, TRUST_MODEL_CLASSIC, true, "", 1, "limited assurance", false},
      {TRUST_VALUE_FULL, TRUST_MODEL_CLASSIC, true, "", 1, "", false},
      {TRUST_VALUE_ULTIMATE, TRUST_MODEL_CLASSIC, true, "", 1, "", false},
      {TRUST_VALUE_UNKNOWN, TRUST_MODEL_CLASSIC, true, "", 0, "There is no assurance", false},
      {TRUST_VALUE_UNDEFINED, TRUST_MODEL_CLASSIC, true, "", 0, "There is no assurance", false},
      {TRUST_VALUE_UNKNOWN, TRUST_MODEL_CLASSIC, false, "y\n", 1, "There is no assurance", false},
      {TRUST_VALUE_UNDEFINED, TRUST_MODEL_CLASSIC, false, "no\n", 0, "", false},
      {TRUST_VALUE_UNKNOWN, TRUST_MODEL_ALWAYS, true, "", 1, "", false},
      {TRUST_VALUE_NEVER, TRUST_MODEL_DIRECT, true, "", 0,
       "invalid trustlevel 3 returned from validation layer", true},
      {TRUST_VALUE_NEVER, TRUST_MODEL_CLASSIC, false, "y\n", 1, "invalid trustlevel 3", true},
      // Revoked or expired keys are refused with an error, even with
      // always-trust, and nobody is asked.
      {VALIDITY_FLAG_REVOKED | TRUST_VALUE_FULL, TRUST_MODEL_CLASSIC, true, "", 0,
       "skipped: key has been revoked", true},
      {VALIDITY_FLAG_SUBKEY_REVOKED | TRUST_VALUE_ULTIMATE, TRUST_MODEL_ALWAYS, false, "", 0,
       "skipped: key has been revoked", true},
      {TRUST_VALUE_EXPIRED, TRUST_MODEL_CLASSIC, false, "", 0, "skipped: key has expired", true},
      {TRUST_VALUE_EXPIRED, TRUST_MODEL_ALWAYS, true, "", 0, "skipped: key has expired", true},
  };
  public_key pk{};
  // One key serves all rows, since the validity under test is passed in separately.
  ASSERT_EQ(getkey_find_pubkey(&pk, keys.at("E").keyid), 0);
  for (const row& r : rows) {
    opt.trust_model = r.model;
    opt.batch = r.batch;
    answer(r.answer);
    test::fd_capture err(2);
    // The count grows from row to row, so each row is measured against its own start and not
    // against zero.
    int errors = log_get_error_count(0);
    EXPECT_EQ(confirm_recipient_trust(&pk, r.validity), r.expected) << "validity " << r.validity;
    EXPECT_EQ(log_get_error_count(0) > errors, r.error) << "validity " << r.validity;
    std::string log = err.release();
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
  }
  release_public_key_fields(&pk);
  term.drain();
  // Every answer was read: none was asked for where none was given.
  char c;
  // Without O_NONBLOCK the read would wait when nothing is left. A result of -1 means that the
  // pipe is empty; a byte here would be an answer to a question that was never asked.
  fcntl(answers_read, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(read(answers_read, &c, 1), -1);
}

// ---- the owner-trust dialogue ----

TEST_F(RecipientTest, OwnerTrustDialogue) {
  struct row {
    // Mode 0 shows a heading with the key and takes "s" to skip and "q" to quit. Mode 1 takes "m"
    // to go back, and it alone offers ultimate trust.
    int mode;
    // The lowest level the dialogue may accept, and the owner trust stored before it starts.
    unsigned min_trust, initial;
    const char* answers;
    // 1 means that a new value was stored, 0 that the key was left as it was, and -1 that the user
    // wants to stop altogether.
    int result;
    unsigned stored;
  };
  // A reply that is no valid choice is asked for again, so each row has to supply enough lines.
  // "12" and a blank line are passed over before "2" counts. With a marginal minimum "1" and "2"
  // are turned down and "3" is stored. Ultimate trust needs a second "y"; after "n" the menu
  // returns and "2" is taken. Letters work in either case. In the last row the disabled flag
  // survives beside the new level.
  const row rows[] = {
      {0, 0, 0, "1\n", 1, TRUST_VALUE_UNDEFINED},
      {0, 0, 0, "4\n", 1, TRUST_VALUE_FULL},
      {0, 0, 0, "5\n3\n", 1, TRUST_VALUE_MARGINAL},  // 5 is no choice in mode 0
      {0, 0, 0, "s\n", 0, 0},
      {0, 0, 0, "Q\n", -1, 0},
      {0, 0, 0, "\x04\nS\n", 0, 0},  // end of input only leaves mode 1
      {0, 0, 0, "12\n\n2\n", 1, TRUST_VALUE_NEVER},
      {1, 0, 0, "\x04\n", 0, 0},
      {1, 0, 0, "m\n", 0, 0},
      {1, 0, 0, "s\nq\nM\n", 0, 0},
      {1, 0, 0, "5\ny\n", 1, TRUST_VALUE_ULTIMATE},
      {1, 0, 0, "5\nn\n2\n", 1, TRUST_VALUE_NEVER},
      {0, TRUST_VALUE_MARGINAL, 0, "1\n2\n3\n", 1, TRUST_VALUE_MARGINAL},
      {0, TRUST_VALUE_MARGINAL, 0, "4\n", 1, TRUST_VALUE_FULL},
      {0, TRUST_VALUE_FULL, 0, "3\n4\n", 1, TRUST_VALUE_FULL},
      {1, 0, OWNERTRUST_FLAG_DISABLED, "3\n", 1, OWNERTRUST_FLAG_DISABLED | TRUST_VALUE_MARGINAL},
  };
  public_key pk{};
  ASSERT_EQ(getkey_find_pubkey(&pk, keys.at("E").keyid), 0);
  for (const row& r : rows) {
    // Comes first because the trust record has to exist before the minimum can be changed in it.
    // The record is read afterwards, so writing it back does not undo the value stored here.
    trustdb_store_ownertrust(&pk, r.initial);
    tdb_record rec;
    ASSERT_EQ(trustdb_find_trust_record(&pk, &rec), 0);
    rec.r.trust.min_ownertrust = static_cast<unsigned char>(r.min_trust);
    trustdb_write_record_or_die(&rec);
    trustdb_flush_or_die();
    answer(r.answers);
    test::fd_capture out(1);
    set_status_fd(1);
    EXPECT_EQ(ask_and_set_ownertrust(&pk, r.mode), r.result) << r.answers;
    set_status_fd(-1);
    // Only a positive result may change the stored value; skipping, leaving and quitting keep the
    // initial one.
    EXPECT_EQ(trustdb_read_ownertrust(&pk), r.result > 0 ? r.stored : r.initial) << r.answers;
    std::string status = out.release();
    EXPECT_NE(status.find("GET_LINE edit_ownertrust.value"), std::string::npos);
    std::string shown = term.drain();
    // The menu depends on the arguments: the heading belongs to mode 0, "don't know" disappears
    // once there is a minimum, and the ultimate choice belongs to mode 1.
    EXPECT_EQ(shown.find("No trust value assigned to:") != std::string::npos, r.mode == 0);
    EXPECT_EQ(shown.find("I don't know or won't say") != std::string::npos, r.min_trust == 0);
    EXPECT_EQ(shown.find("I trust ultimately") != std::string::npos, r.mode == 1);
    if (r.min_trust == TRUST_VALUE_MARGINAL) {
      // "Do NOT trust" ranks below marginal, so it must not be offered when marginal is the
      // minimum.
      EXPECT_EQ(shown.find("I do NOT trust"), std::string::npos);
      EXPECT_NE(shown.find("The minimum trust level for this key is: marginal"),
                std::string::npos);
    }
    if (r.mode == 0) {
      EXPECT_NE(shown.find("\"Emil <e@example.org>\""), std::string::npos) << shown;
    }
  }
  release_public_key_fields(&pk);
}

TEST_F(RecipientTest, InteractiveValidationAsksForOwnerTrust) {
  // F is fully valid and has no owner trust: the pass asks for it (and
  // for the other keys without one, in the pass's order).
  std::string fours;
  // Twelve answers are one more than the ring has keys, so the pass cannot run out of input even
  // if it asks about each key once.
  for (int i = 0; i < 12; i++) fours += "4\n";
  answer(fours);
  {
    test::fd_capture err(2);
    // Marks the database as due, so that the run below has work to do.
    trustdb_mark_for_revalidation();
    EXPECT_EQ(trustdb_run_validation(1), 0);
  }
  public_key pk{};
  ASSERT_EQ(getkey_find_pubkey(&pk, keys.at("F").keyid), 0);
  // The answer "4" has to end up in the database, not merely affect this pass.
  EXPECT_EQ(trustdb_read_ownertrust(&pk), unsigned(TRUST_VALUE_FULL));
  release_public_key_fields(&pk);
  EXPECT_TRUE(term.shows("No trust value assigned to:"));
}

// ---- the key of a verified signature ----

TEST_F(RecipientTest, SignatureKeyTrust) {
  struct row {
    const char* what;
    const char* key;
    int model;
    int pka;  // 0 none, 1 matching, 2 not matching
    // The bit 0x100 allows a matching PKA record to raise the trust. Without it the match is only
    // reported, as the two rows for B show.
    uint32_t verify_options;
    int rc;
    const char* status;
    const char* log;
  };
  // Lack of trust alone only warns: marginal and undefined keys still give 0. The signature is
  // called bad when the level is "never" or when PKA data contradicts the key, even for the fully
  // valid F. A match lifts B from marginal to full. Disabled and revoked keys give 0 too, with a
  // warning in the log.
  const row rows[] = {
      {"ultimate", "U", TRUST_MODEL_CLASSIC, 0, 0, 0, "TRUST_ULTIMATE", ""},
      {"full", "F", TRUST_MODEL_CLASSIC, 0, 0, 0, "TRUST_FULLY", ""},
      {"marginal", "B", TRUST_MODEL_CLASSIC, 0, 0, 0, "TRUST_MARGINAL",
       "not certified with sufficiently trusted signatures"},
      {"undefined", "D", TRUST_MODEL_CLASSIC, 0, 0, 0, "TRUST_UNDEFINED",
       "There is no indication that the signature belongs to the owner."},
      {"never in the direct model", "N", TRUST_MODEL_DIRECT, 0, 0, ERR_BAD_SIGNATURE,
       "TRUST_NEVER", "The signature is probably a FORGERY."},
      {"always", "E", TRUST_MODEL_ALWAYS, 0, 0, 0, "", "WARNING: Using untrusted key!"},
      {"full with a PKA mismatch", "F", TRUST_MODEL_CLASSIC, 2, 0, ERR_BAD_SIGNATURE,
       "PKA_TRUST_BAD f@example.org", "trustlevel adjusted to NEVER due to bad PKA info"},
      {"marginal with a PKA match, raised", "B", TRUST_MODEL_CLASSIC, 1, 0x100, 0,
       "TRUST_FULLY", "trustlevel adjusted to FULL due to valid PKA info"},
      {"marginal with a PKA match, not raised", "B", TRUST_MODEL_CLASSIC, 1, 0, 0,
       "TRUST_MARGINAL", "Verified signer's address is `f@example.org'"},
      {"disabled", "X", TRUST_MODEL_CLASSIC, 0, 0, 0, "TRUST_FULLY",
       "Note: This key has been disabled."},
      {"revoked, with the reason and its comment lines", "R", TRUST_MODEL_CLASSIC, 0, 0, 0,
       "KEYREVOKED", "WARNING: This key has been revoked by its owner!"},
  };
  for (const row& r : rows) {
    opt.trust_model = r.model;
    opt.verify_options = r.verify_options;
    // Only the signer's key ID is filled in, and PKA data where the row asks for it; no
    // cryptographic check of a signature takes place here.
    signature sig{};
    sig.keyid[0] = keys.at(r.key).keyid[0];
    sig.keyid[1] = keys.at(r.key).keyid[1];
    pka_info* pka = nullptr;
    if (r.pka) {
      // The extra 16 bytes hold the address that follows the structure: 13 characters and the
      // closing zero need 14.
      pka = static_cast<pka_info*>(xmalloc_zeroed(sizeof(pka_info) + 16));
      strcpy(pka->email, "f@example.org");
      pka->valid = 1;
      memcpy(pka->fpr, keys.at(r.key).fpr, 20);
      // Changing a single bit is enough to make the fingerprint differ from the key's.
      if (r.pka == 2) pka->fpr[0] ^= 1;
      sig.pka = pka;
    }
    test::fd_capture out(1), err(2);
    set_status_fd(1);
    EXPECT_EQ(check_signature_key_trust(&sig), r.rc) << r.what;
    set_status_fd(-1);
    std::string status = out.release(), log = err.release();
    // The signature is a local object that only points at this block, so the test frees it itself.
    xfree(pka);
    EXPECT_NE(status.find(r.status), std::string::npos) << r.what << "\n" << status;
    EXPECT_NE(log.find(r.log), std::string::npos) << r.what << "\n" << log;
    if (!strcmp(r.key, "R")) {
      // The reason comes from the first byte of R's revocation subpacket. The comment after it
      // starts with two newlines, which must not print as blank entries; each line of text gets
      // its own log line, with the control byte shown as \x01.
      EXPECT_NE(log.find("reason for revocation: Key has been compromised\n"), std::string::npos)
          << log;
      EXPECT_NE(log.find("revocation comment: first line\n"), std::string::npos) << log;
      EXPECT_NE(log.find("revocation comment: second\\x01line\n"), std::string::npos) << log;
    }
  }
  signature lost{};
  // No key in the ring has this ID. The lookup failure is returned as such and not turned into a
  // bad signature.
  lost.keyid[1] = 0x1234;
  test::fd_capture err(2);
  EXPECT_EQ(check_signature_key_trust(&lost), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_NE(err.release().find("Ooops; the key vanished  - can't check the trust"),
            std::string::npos);
}

// A subkey without a revocation of its own shows the whole key's.
TEST_F(PreferenceTest, RevocationReasonOfTheWholeKeyForItsLastSubkey) {
  std::vector<std::string> rev;
  std::string why;
  ASSERT_TRUE(test::dearmor_blocks(test::read_file(test::data_path("interop/sq-carol.rev")), &rev,
                                   &why))
      << why;
  kbnode_ptr kb(test::first_keyblock(test::read_file(test::data_path("interop/sq-carol.cert"))));
  ASSERT_TRUE(kb);
  key_node* last_subkey = nullptr;
  // Does not stop at the first match, so the last subkey remains, the one farthest from the
  // primary key.
  for (key_node* n = kb.get(); n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) last_subkey = n;
  ASSERT_TRUE(last_subkey);
  public_key* sub = last_subkey->pkt->pkt.public_key;
  {
    test::fd_capture err(2);
    // The certificate carries no revocation yet, so there must be no output. This shows that the
    // text found further down comes from the inserted packet.
    show_block_revocation_reason(kb.get(), sub, 0);
    EXPECT_EQ(err.release(), "");
  }
  // The revocation certificate right after the primary key.
  key_node* sig = test::parse_packets(rev.at(0));
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->pkt->pkttype, PKT_SIGNATURE);
  // From here on the node belongs to the key block and is freed with it.
  key_node_insert(kb.get(), sig, 0);
  test::fd_capture err(2);
  // The same subkey is passed as before. It still has no revocation of its own, so the reason
  // shown has to be the one for the whole key.
  show_block_revocation_reason(kb.get(), sub, 0);
  std::string log = err.release();
  EXPECT_NE(log.find("reason for revocation: No reason specified\n"), std::string::npos) << log;
  EXPECT_NE(log.find("revocation comment: Unspecified\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace ovk
