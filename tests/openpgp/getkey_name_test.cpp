// Lookup by name over key rings in a temporary home: every name form, the
// skip test for disabled keys and revoked user IDs with its per-lookup
// verdicts, the secret key by name and by default, the automatic
// key-location mechanisms in order, their option parser, and the user-ID
// texts of key IDs.
#include "openpgp/getkey-name.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/trustdb.h"
#include "openpgp/keyid.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using keyid_t = std::array<uint32_t, 2>;
constexpr uint32_t T = 1500000000;

// A crafted block, properly self-signed: one RSA primary key certifying
// and signing, its user IDs (a leading "-" marks one revoked), one
// encryption subkey. Seeds give distinct creation times, hence keys.
struct crafted {
  std::string pub, sec;
  keyid_t keyid{}, subkey{};
};

// Made in each test's secure pool, which the test's end wipes.
std::unique_ptr<test::key_maker>& maker_slot() {
  static std::unique_ptr<test::key_maker> m;
  return m;
}
test::key_maker& maker() { return *maker_slot(); }

crafted craft(uint32_t seed, const std::vector<std::string>& uids) {
  test::key_maker& m = maker();
  const uint32_t created = T + seed * 100;
  test::key_maker::key primary = m.make_key(created), sub = m.make_key(created + 5);
  crafted c;
  c.keyid = {primary.keyid[0], primary.keyid[1]};
  c.subkey = {sub.keyid[0], sub.keyid[1]};
  std::string tail;
  for (const std::string& u : uids) {
    bool revoked = u[0] == '-';
    std::string name = revoked ? u.substr(1) : u;
    tail += test::key_maker::uid_packet(name) + m.cert(primary, primary, name, 0x13, created + 1,
                                                       test::subpacket(27, test::bytes({0x03})));
    if (revoked) tail += m.cert(primary, primary, name, 0x30, created + 2);
  }
  std::string subsig =
      m.subkey_sig(primary, sub, 0x18, created + 6, test::subpacket(27, test::bytes({0x0C})));
  c.pub = test::key_maker::key_packet(primary, PKT_PUBLIC_KEY) + tail +
          test::key_maker::key_packet(sub, PKT_PUBLIC_SUBKEY) + subsig;
  c.sec = test::new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(primary.body, false)) + tail +
          test::new_packet(PKT_SECRET_SUBKEY, test::rsa_secret_key_body(sub.body, false)) + subsig;
  return c;
}

std::set<uint64_t>& disabled_keys() {
  static std::set<uint64_t> s;
  return s;
}

int disabled_by_test(public_key* pk) {
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  return disabled_keys().count((uint64_t{kid[0]} << 32) | kid[1]) ? 1 : 0;
}

std::string hex16(const keyid_t& k) {
  char b[17];
  std::snprintf(b, sizeof b, "%08X%08X", k[0], k[1]);
  return b;
}

class GetkeyNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fresh_secure_pool();
    saved_ = opt;
    opt.auto_key_locate = nullptr;
    opt.homedir = const_cast<char*>(home.path().c_str());
    keydb_test_reset();
    getkey_test_reset();
    getkey_name_test_reset();
    trustdb_test_reset();
    // The disabled flags come from the trust database, made in the home.
    ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
    disabled_keys().clear();
    maker_slot() =
        std::make_unique<test::key_maker>(test::read_file(test::data_path("interop/js-alice.key")));
    ASSERT_TRUE(maker().ok());
    ASSERT_EQ(keydb_register_resource("pubring.ovk", KEYDB_ADD_PRIMARY, 0), 0);
    ASSERT_EQ(keydb_register_resource("secring.ovk", KEYDB_ADD_PRIMARY, 1), 0);
  }
  void TearDown() override {
    getkey_auto_locate_free();
    keyserver_spec_free(opt.keyserver);
    opt = saved_;
    keydb_test_reset();
    getkey_test_reset();
    getkey_name_test_reset();
    trustdb_test_reset();
    maker_slot().reset();
    secmem_test_reset();
  }

  // Stores the block through the key database.
  static void insert(const std::string& bytes, bool secret) {
    keydb_handle_ptr hd(keydb_handle_new(secret));
    ASSERT_TRUE(hd);
    kbnode_ptr kb(test::parse_keyblock(bytes));
    ASSERT_TRUE(kb);
    ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
    ASSERT_EQ(keydb_store_new_keyblock(hd.get(), kb.get()), 0);
  }
  // The peers' public certificates; their descriptions.
  std::vector<test::block_info> insert_peer_certs() {
    std::vector<test::block_info> out;
    for (const std::string& c : test::fixture_certs(false)) {
      kbnode_ptr kb(test::parse_keyblock(c));
      EXPECT_TRUE(kb);
      out.push_back(test::describe_block(kb.get()));
      insert(c, false);
    }
    return out;
  }
  // rc of a public lookup by name; the chosen key's ID.
  static int by_name(const char* name, keyid_t* chosen = nullptr, int include_unusable = 0) {
    public_key pk{};
    int rc = getkey_find_pubkey_by_name(&pk, name, nullptr, nullptr, include_unusable);
    if (!rc && chosen) keyid_from_public_key(&pk, chosen->data());
    release_public_key_fields(&pk);
    return rc;
  }

  test::temp_dir home;
  options saved_;
};

// ---- the name forms ----

// Over the peers' certificates.
TEST_F(GetkeyNameTest, EveryNameFormFindsItsKey) {
  std::vector<test::block_info> peers = insert_peer_certs();
  const test::block_info& carol = peers[2];
  ASSERT_GE(carol.uids.size(), 2u);
  ASSERT_GE(carol.subkeys.size(), 2u);
  const keyid_t primary{carol.keyid[0], carol.keyid[1]};
  const keyid_t sub1{carol.subkeys[1][0], carol.subkeys[1][1]};
  const std::string uid = carol.uids[0];
  size_t lt = uid.find('<'), gt = uid.find('>');
  ASSERT_NE(lt, std::string::npos);
  const std::string mail = uid.substr(lt, gt - lt + 1);
  const std::string at_domain = uid.substr(uid.find('@'), gt - uid.find('@'));
  std::string upper = uid.substr(0, 3);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct name_case {
    std::string name;
    int rc;
    keyid_t chosen;  // {0, 0}: not checked
  };
  const std::vector<name_case> cases = {
      {upper, 0, primary},                   // a part of the user ID, case ignored
      {"=" + uid, 0, primary},               // the whole user ID
      {"=" + uid.substr(1), ERR_PUBLIC_KEY_NOT_FOUND, {}},
      {mail, 0, primary},
      {"@" + at_domain.substr(1), 0, {}},    // several keys may share a domain
      {hex16(primary), 0, primary},
      {hex16(primary).substr(8), 0, primary},
      {test::hex(carol.fpr, 20), 0, primary},
      {hex16(sub1) + "!", 0, sub1},          // exactly that subkey
      {"no such name", ERR_PUBLIC_KEY_NOT_FOUND, {}},
      {"", ERR_MALFORMED_USER_ID, {}},
      {"#12", ERR_MALFORMED_USER_ID, {}},
  };
  // js-alice's second user ID is revoked: not found by it, found by the first.
  ASSERT_EQ(peers[0].uids.size(), 2u);
  const std::string alice_revoked = "=" + peers[0].uids[1];
  EXPECT_EQ(by_name(alice_revoked.c_str()), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(by_name(alice_revoked.c_str(), nullptr, 1), 0);
  EXPECT_EQ(by_name(("=" + peers[0].uids[0]).c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyid_t chosen{};
    EXPECT_EQ(by_name(c.name.c_str(), &chosen), c.rc);
    if (c.chosen != keyid_t{}) {
      EXPECT_EQ(chosen, c.chosen);
    }
  }
}

TEST_F(GetkeyNameTest, RevokedUserIdsAndDisabledKeysAreSkippedOnlyByName) {
  crafted k = craft(1, {"-Old Name <old@example.org>", "Good Name <good@example.org>"});
  crafted d = craft(2, {"Dis Abled <dis@example.org>"});
  insert(k.pub, false);
  insert(d.pub, false);
  disabled_keys().insert((uint64_t{d.keyid[0]} << 32) | d.keyid[1]);
  getkey_set_key_disabled_check(disabled_by_test);

  keyid_t chosen{};
  EXPECT_EQ(by_name("old@example.org"), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(by_name("old@example.org", &chosen, 1), 0);
  EXPECT_EQ(chosen, k.keyid);
  EXPECT_EQ(by_name("good@example.org", &chosen), 0);
  EXPECT_EQ(chosen, k.keyid);
  EXPECT_EQ(by_name("Dis Abled"), ERR_PUBLIC_KEY_NOT_FOUND);
  // A name over both keys passes the disabled one over.
  EXPECT_EQ(by_name("example.org", &chosen), 0);
  EXPECT_EQ(chosen, k.keyid);
  // Key IDs and fingerprints always find their key.
  EXPECT_EQ(by_name(hex16(d.keyid).c_str(), &chosen), 0);
  EXPECT_EQ(chosen, d.keyid);

  // A block that cannot be judged counts as usable, and says so.
  test::fd_capture err(2);
  EXPECT_FALSE(getkey_is_key_unusable(nullptr, keyid_t{1, 2}.data(), nullptr));
  EXPECT_NE(err.release().find("error checking usability status of "), std::string::npos);
}

// The verdict for a key is read once per lookup, however many of its user
// IDs match: two disabled keys with three matching user IDs each, and a
// key whose two matching user IDs are revoked.
TEST_F(GetkeyNameTest, UsabilityVerdictIsReadOncePerKeyInALookup) {
  std::vector<crafted> keys = {
      craft(11, {"A1 <a@many.example>", "A2 <a@many.example>", "A3 <a@many.example>"}),
      craft(12, {"B1 <b@many.example>", "B2 <b@many.example>", "B3 <b@many.example>"}),
      craft(13, {"-C1 <c@many.example>", "-C2 <c@many.example>", "C3 <other@else.example>"}),
  };
  for (const crafted& k : keys) insert(k.pub, false);
  for (int i : {0, 1})
    disabled_keys().insert((uint64_t{keys[i].keyid[0]} << 32) | keys[i].keyid[1]);
  getkey_set_key_disabled_check(disabled_by_test);

  EXPECT_EQ(by_name("many.example"), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(getkey_usability_lookups(), 3u) << "one read per key, not one per user ID";
  // The verdicts live for one lookup: the next one reads again.
  EXPECT_EQ(by_name("many.example"), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(getkey_usability_lookups(), 6u);
  // Without the per-lookup cache each matching user ID costs its own read.
  getkey_name_test_reset();
  getkey_set_key_disabled_check(disabled_by_test);
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(getkey_is_key_unusable(nullptr, keys[0].keyid.data(), nullptr));
  EXPECT_EQ(getkey_usability_lookups(), 2u);
  // The unrevoked user ID of the third key is still found.
  keyid_t chosen{};
  EXPECT_EQ(by_name("other@else.example", &chosen), 0);
  EXPECT_EQ(chosen, keys[2].keyid);
}

// ---- secret keys ----

TEST_F(GetkeyNameTest, SecretKeyByNameDefaultOrFirstUsable) {
  crafted first = craft(21, {"First <first@example.org>"});
  crafted second = craft(22, {"Second <second@example.org>"});
  for (const crafted* k : {&first, &second}) {
    insert(k->pub, false);
    insert(k->sec, true);
  }
  disabled_keys().insert((uint64_t{first.keyid[0]} << 32) | first.keyid[1]);
  getkey_set_key_disabled_check(disabled_by_test);
  auto find = [](const char* name, keyid_t* kid) {
    secret_key sk{};
    int rc = getkey_find_seckey_by_name(&sk, name, 0);
    if (!rc) keyid_from_secret_key(&sk, kid->data());
    release_secret_key_mpis(&sk);
    return rc;
  };
  keyid_t kid{};
  EXPECT_EQ(find(nullptr, &kid), 0);
  EXPECT_EQ(kid, second.keyid) << "the disabled first key is passed over";
  EXPECT_EQ(getkey_usability_lookups(), 2u) << "its subkey takes the primary key's verdict";
  EXPECT_EQ(find("first@example.org", &kid), 0);
  EXPECT_EQ(kid, first.keyid) << "a named key is taken even when disabled";
  std::string def = "First";
  opt.def_secret_key = def.data();
  EXPECT_EQ(find(nullptr, &kid), 0);
  EXPECT_EQ(kid, first.keyid);
  opt.def_secret_key = nullptr;
  EXPECT_EQ(find("nobody", &kid), ERR_SECRET_KEY_NOT_AVAILABLE);
  // Unlocking an unprotected key succeeds.
  secret_key sk{};
  EXPECT_EQ(getkey_find_seckey_by_name(&sk, "Second", 1), 0);
  release_secret_key_mpis(&sk);
}

TEST_F(GetkeyNameTest, SearchContextsContinueAndHandlesAreHandedOut) {
  insert_peer_certs();
  string_list* list = nullptr;
  string_list_append(&list, "@");
  string_list_ptr names(list);
  lookup_ctx* ctx = nullptr;
  public_key pk{};
  key_node* kb = nullptr;
  int found = 0;
  for (int rc = getkey_pubkey_search_start(&ctx, &pk, names.get(), &kb); !rc;
       rc = getkey_pubkey_search_next(ctx, &pk, &kb)) {
    found++;
    key_node_release(kb);
    kb = nullptr;
  }
  getkey_pubkey_search_end(ctx);
  release_public_key_fields(&pk);
  EXPECT_EQ(found, 4) << "every peer key has a mail address";

  keydb_handle* hd = nullptr;
  EXPECT_EQ(getkey_find_by_names(&ctx, names.get(), nullptr, nullptr, 0, 1, nullptr, &hd),
            ERR_INVALID_ARGUMENT)
      << "a context and a handle cannot both take the key database handle";
  EXPECT_EQ(getkey_find_pubkey_by_name(nullptr, "=no one", &kb, &hd, 0), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_NE(hd, nullptr) << "the handle is the caller's even when nothing was found";
  keydb_handle_release(hd);
  hd = nullptr;
  ASSERT_EQ(getkey_find_pubkey_by_name(nullptr, "@", &kb, &hd, 0), 0);
  kbnode_ptr owner(kb);
  key_node* again = nullptr;
  ASSERT_EQ(keydb_get_keyblock(hd, &again), 0) << "positioned on the found block";
  EXPECT_EQ(test::primary_fpr(again), test::primary_fpr(kb));
  key_node_release(again);
  keydb_handle_release(hd);
}

// ---- automatic key location ----

TEST_F(GetkeyNameTest, AutoLocateParserKeepsOrderAndDropsDuplicates) {
  struct parse_case {
    const char* text;
    int result;
    std::vector<std::string> entries;  // type, or the URI of a URI entry
  };
  const std::vector<parse_case> cases = {
      {"ldap keyserver ldap", 1, {"2", "3"}},
      {"nodefault,LOCAL", 1, {}},
      {"hkp://a.example, LDAP, hkp://a.example hkp://b.example",
       1,
       {"hkp://a.example", "2", "hkp://b.example"}},
      {"ldap no-scheme.example keyserver", 0, {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    getkey_auto_locate_free();
    EXPECT_EQ(getkey_auto_locate_parse(c.text), c.result);
    std::vector<std::string> got;
    for (auto_locate_entry* e = opt.auto_key_locate; e; e = e->next)
      got.push_back(e->type == AUTO_LOCATE_URI ? e->spec->uri : std::to_string(e->type));
    EXPECT_EQ(got, c.entries);
  }
  getkey_auto_locate_free();
  EXPECT_EQ(opt.auto_key_locate, nullptr);
}

TEST_F(GetkeyNameTest, MailAddressesGoThroughEveryMechanismInOrder) {
  const std::string carol_uid = insert_peer_certs()[2].uids[0];
  ASSERT_EQ(getkey_auto_locate_parse("ldap keyserver hkp://other.example"), 1);
  // The parser makes no DNS entries; the lookup handles them in front.
  auto* pka = static_cast<auto_locate_entry*>(xcalloc(1, sizeof(auto_locate_entry)));
  pka->type = AUTO_LOCATE_PKA;
  pka->next = opt.auto_key_locate;
  auto* cert = static_cast<auto_locate_entry*>(xcalloc(1, sizeof(auto_locate_entry)));
  cert->type = AUTO_LOCATE_CERT;
  cert->next = pka;
  opt.auto_key_locate = cert;
  opt.keyserver = keyserver_spec_parse("hkp://keys.example", 1, nullptr, 0);
  ASSERT_NE(opt.keyserver, nullptr);
  opt.verbose = 1;

  test::fd_capture err(2);
  EXPECT_EQ(by_name("nobody@example.org"), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(by_name("nobody"), ERR_PUBLIC_KEY_NOT_FOUND);  // no mail address: never fetched
  std::string log = err.release();
  EXPECT_EQ(in_auto_key_retrieve, 0);
  size_t at = 0;
  for (const char* via : {"DNS CERT", "PKA", "LDAP", "hkp://keys.example", "hkp://other.example"}) {
    SCOPED_TRACE(via);
    std::string line = std::string("error retrieving `nobody@example.org' via ") + via + ": ";
    size_t pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << log;
    at = pos + line.size();
  }
  EXPECT_EQ(log.find("`nobody'"), std::string::npos) << log;
  EXPECT_EQ(log.find("automatically retrieved"), std::string::npos);

  // A found key ends the search before any mechanism is asked.
  const std::string mail =
      carol_uid.substr(carol_uid.find('<') + 1, carol_uid.find('>') - carol_uid.find('<') - 1);
  ASSERT_TRUE(mailbox_syntax_ok(mail.c_str())) << mail;
  test::fd_capture err2(2);
  EXPECT_EQ(by_name(mail.c_str()), 0);
  EXPECT_EQ(err2.release().find("error retrieving"), std::string::npos);
}

// ---- user-ID texts ----

TEST_F(GetkeyNameTest, UserIdTextsForKeyIds) {
  crafted k = craft(31, {"Eve \x1b[31m <eve@example.org>"});
  insert(k.pub, false);
  const std::string uid = "Eve \x1b[31m <eve@example.org>";
  size_t n = 0;
  for (const keyid_t& id : {k.keyid, k.subkey}) {
    xptr<char> bytes(getkey_uid_bytes_for_keyid(id.data(), &n));
    EXPECT_EQ(std::string(bytes.get(), n), uid);
  }
  xptr<char> native(getkey_uid_native_for_keyid(k.keyid.data()));
  EXPECT_EQ(std::string(native.get()).find('\x1b'), std::string::npos)
      << "control bytes are escaped";
  EXPECT_NE(std::string(native.get()).find("\\x1b"), std::string::npos) << native.get();
  xptr<char> hex_uid(getkey_keyid_hex_and_uid(k.keyid.data()));
  EXPECT_EQ(std::string(hex_uid.get()), hex16(k.keyid) + " " + uid);
  xptr<char> ks(getkey_keystr_and_uid(k.keyid.data()));
  EXPECT_EQ(std::string(ks.get()), std::string(keystr(k.keyid.data())) + " " + uid);
  xptr<char> ks_native(getkey_keystr_and_uid_native(k.keyid.data()));
  EXPECT_EQ(std::string(ks_native.get()).find('\x1b'), std::string::npos);

  const keyid_t absent{0x0123ABCD, 0x89ABCDEF};
  xptr<char> none(getkey_uid_bytes_for_keyid(absent.data(), &n));
  size_t not_found_len = 0;
  const char* not_found = getkey_user_id_not_found(&not_found_len);
  EXPECT_EQ(std::string(none.get(), n), std::string(not_found, not_found_len));
  EXPECT_EQ(none.get()[n], '\0');
  xptr<char> none_hex(getkey_keyid_hex_and_uid(absent.data()));
  EXPECT_STREQ(none_hex.get(), "0123ABCD89ABCDEF [?]");
  xptr<char> none_ks(getkey_keystr_and_uid(absent.data()));
  EXPECT_EQ(std::string(none_ks.get()), std::string(keystr(absent.data())) + " [?]");
}

}  // namespace
}  // namespace ovk
