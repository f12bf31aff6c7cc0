// The validation pass over a small web of trust in key rings of a scratch
// home, and certification marking and cleaning over hand-made key blocks.
#include "openpgp/trustdb-validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "openpgp/tdbio.h"
#include "runtime/memory.h"
#include "tests/openpgp/trust_keys.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/trust_home_fixture.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::make_uid;
using test::subpacket;

constexpr uint32_t T0 = 1600000000;

std::string trust_sig(int depth, int amount) { return subpacket(5, bytes({depth, amount})); }
std::string regexp(const std::string& re) { return subpacket(6, re + std::string(1, '\0')); }

// A web of trust: every key has one self-signed user ID named after it.
class web {
 public:
  explicit web(key_maker& km) : km_(km) {}
  struct cert {
    cert(const char* s, std::string e = "", uint32_t t = T0 + 100)
        : signer(s), extra(std::move(e)), at(t) {}
    std::string signer;
    std::string extra;  // hashed subpackets
    uint32_t at;
  };
  void key(const std::string& name, const std::vector<cert>& certs = {},
           const std::string& uid = "") {
    key_maker::key k = km_.make_key(T0 + uint32_t(keys_.size()));
    keys_[name] = k;
    std::string u = uid.empty() ? name : uid;
    uids_[name] = u;
    std::string b = key_maker::key_packet(k, 6) + key_maker::uid_packet(u) +
                    km_.cert(k, k, u, 0x13, T0 + 50);
    for (auto& c : certs) b += km_.cert(keys_.at(c.signer), k, u, 0x10, c.at, c.extra);
    blocks_ += b;
    order_.push_back(name);
  }
  // A further user ID of the key made last, revoked by its owner or with a
  // self-signature that has expired.
  enum uid_state { LIVE, REVOKED, EXPIRED };
  void extra_uid(const std::string& name, uid_state state, const std::vector<cert>& certs) {
    key_maker::key& k = keys_.at(order_.back());
    owner_[name] = order_.back();
    std::string extra = state == EXPIRED ? subpacket(3, test::be32_bytes(10)) : "";
    blocks_ += key_maker::uid_packet(name) + km_.cert(k, k, name, 0x13, T0 + 50, extra);
    for (auto& c : certs) blocks_ += km_.cert(keys_.at(c.signer), k, name, 0x10, c.at, c.extra);
    if (state == REVOKED) blocks_ += km_.cert(k, k, name, 0x30, T0 + 300);
  }
  const std::string& bytes_() const { return blocks_; }
  key_maker::key& operator[](const std::string& n) { return keys_.at(n); }
  const std::string& uid(const std::string& n) { return uids_.at(n); }
  // A key's first user ID by the key's name, or an extra user ID by its own
  // name: the key and the user ID.
  std::pair<key_maker::key*, std::string> named(const std::string& n) {
    auto it = owner_.find(n);
    if (it != owner_.end()) return {&keys_.at(it->second), n};
    return {&keys_.at(n), uids_.at(n)};
  }
  std::vector<std::string> order_;

 private:
  key_maker& km_;
  std::map<std::string, key_maker::key> keys_;
  std::map<std::string, std::string> uids_;
  std::map<std::string, std::string> owner_;  // extra user ID -> key
  std::string blocks_;
};

class ValidateTest : public test::trust_home_test {
 protected:
  void set_ownertrust(const key_maker::key& k, unsigned v) { store_ownertrust(k.keyid, v); }
  int validity(web& w, const std::string& name) {
    auto [k, uid] = w.named(name);
    return validity(*k, uid);
  }
  int validity(const key_maker::key& k, const std::string& name) {
    public_key pk{};
    EXPECT_EQ(getkey_find_pubkey(&pk, k.keyid), 0);
    user_id* uid = make_uid(name);
    int v = int(trustdb_key_validity(&pk, uid) & TRUST_VALUE_MASK);
    release_user_id(uid);
    release_public_key_fields(&pk);
    return v;
  }
  // Runs the pass over the web with `ultimate` as the trusted keys and the
  // owner trusts given; returns the log.
  std::string run(web& w, const std::vector<std::string>& ultimate,
                  const std::map<std::string, unsigned>& ownertrust) {
    rings(w.bytes_());
    reset_state();
    for (auto& u : ultimate) trustdb_add_trusted_keyid(w[u].keyid);
    EXPECT_EQ(trustdb_set_open_params(1, nullptr), 0);
    test::fd_capture err(2);
    init_trustdb();
    for (auto& [n, v] : ownertrust) set_ownertrust(w[n], v);
    if (opt.trust_model == TRUST_MODEL_CLASSIC || opt.trust_model == TRUST_MODEL_PGP)
      EXPECT_EQ(trustdb_run_validation(0), 0);
    else
      trustdb_check_command();  // only notes that these models have no pass
    return err.release();
  }
};

// Made inside each test: the signing key lives in that test's secure pool.
std::string signing_key() { return test::read_file(test::data_path("interop/js-alice.key")); }

// The fixture web. U is ultimately trusted; F fully, M1-M3 marginally, N
// never trusted; A2 is two steps away; T and R carry trust signatures
// from U, R's limited to example.com addresses. X's first user ID has one
// marginal certification; its revoked and its expired user IDs are
// certified by F, which must count for neither them nor the one before.
void build_web(web& w) {
  w.key("U");
  w.key("F", {{"U"}});
  w.key("M1", {{"U"}});
  w.key("M2", {{"U"}});
  w.key("M3", {{"U"}});
  w.key("N", {{"U"}});
  w.key("A", {{"F"}});
  w.key("A2", {{"A"}});
  w.key("B", {{"M1"}, {"M2"}});
  w.key("C", {{"M1"}, {"M2"}, {"M3"}});
  w.key("D", {{"N"}});
  w.key("E");
  w.key("T", {{"U", trust_sig(2, 120)}});
  w.key("TA", {{"T"}});
  w.key("R", {{"U", trust_sig(2, 120) + regexp("<[^>]+[@.]example\\.com>$")}});
  w.key("RA", {{"R"}}, "Ann <ann@EXAMPLE.com>");
  w.key("RB", {{"R"}}, "Bob <bob@example.org>");
  w.key("X", {{"M1"}});
  w.extra_uid("X revoked", web::REVOKED, {{"F"}});
  w.extra_uid("X expired", web::EXPIRED, {{"F"}});
}

const std::map<std::string, unsigned> kOwnerTrust = {
    {"F", TRUST_VALUE_FULL},     {"M1", TRUST_VALUE_MARGINAL}, {"M2", TRUST_VALUE_MARGINAL},
    {"M3", TRUST_VALUE_MARGINAL}, {"N", TRUST_VALUE_NEVER},    {"A", TRUST_VALUE_FULL}};

// The models in this order over one database: direct reads the owner
// trust the earlier runs stored (U's ultimate trust included), and always
// keeps the validities the classic pass left, since neither runs a pass.
TEST_F(ValidateTest, ValiditiesOverTheWebInEveryModel) {
  key_maker km(signing_key());
  ASSERT_TRUE(km.ok());
  web w(km);
  build_web(w);
  const int models[] = {TRUST_MODEL_PGP, TRUST_MODEL_CLASSIC, TRUST_MODEL_DIRECT,
                        TRUST_MODEL_ALWAYS};
  struct row {
    const char* name;  // a key (its first user ID) or an extra user ID
    int v[4];          // in the order of `models`
  } rows[] = {
      {"U", {6, 6, 6, 6}},  {"F", {5, 5, 5, 5}},  {"M1", {5, 5, 4, 5}}, {"N", {5, 5, 3, 5}},
      {"A", {5, 5, 5, 5}},  {"A2", {5, 5, 0, 5}}, {"B", {4, 4, 0, 4}},  {"C", {5, 5, 0, 5}},
      {"D", {2, 2, 0, 2}},  {"E", {0, 0, 0, 0}},  {"T", {5, 5, 0, 5}},  {"TA", {5, 2, 0, 2}},
      {"R", {5, 5, 0, 5}},  {"RA", {5, 2, 0, 2}}, {"RB", {0, 2, 0, 2}}, {"X", {4, 4, 0, 4}},
      {"X revoked", {0, 0, 0, 0}}, {"X expired", {0, 0, 0, 0}},
  };
  for (int m = 0; m < 4; m++) {
    opt.trust_model = models[m];
    std::string log = run(w, {"U"}, kOwnerTrust);
    bool pass = models[m] == TRUST_MODEL_CLASSIC || models[m] == TRUST_MODEL_PGP;
    EXPECT_EQ(log.find("3 marginal(s) needed, 1 complete(s) needed") != std::string::npos, pass)
        << log;
    if (!pass) {
      EXPECT_NE(log.find(std::string("no need for a trustdb check with `") +
                         trust_model_name(models[m]) + "' trust model"),
                std::string::npos)
          << log;
    }
    for (auto& r : rows) EXPECT_EQ(validity(w, r.name), r.v[m]) << r.name << " model " << models[m];
  }
}

TEST_F(ValidateTest, CountsAndDepthOptions) {
  key_maker km(signing_key());
  web w(km);
  build_web(w);
  struct {
    int completes, marginals, depth;
    std::map<std::string, int> expect;
  } cases[] = {
      {1, 3, 5, {{"A", 5}, {"B", 4}, {"C", 5}}},
      {2, 3, 5, {{"A", 4}, {"F", 5}, {"A2", 0}}},  // one full cert is marginal
      {1, 2, 5, {{"B", 5}}},
      {1, 3, 1, {{"F", 5}, {"A", 0}, {"C", 0}}},   // stops after U's own certifications
      {1, 3, 2, {{"A", 5}, {"A2", 0}}},
      // One marginal is enough for X, never for its revoked or expired IDs.
      {1, 1, 5, {{"X", 5}, {"B", 5}, {"X revoked", 0}, {"X expired", 0}}},
      {3, 3, 5, {{"F", 5}, {"A", 4}, {"C", 5}}},   // U's certification is always enough
  };
  for (auto& c : cases) {
    opt.completes_needed = c.completes;
    opt.marginals_needed = c.marginals;
    opt.max_cert_depth = c.depth;
    (void)run(w, {"U"}, kOwnerTrust);
    for (auto& [k, v] : c.expect)
      EXPECT_EQ(validity(w, k), v)
          << k << " completes " << c.completes << " marginals " << c.marginals << " depth "
          << c.depth;
  }
}

TEST_F(ValidateTest, RevokedUserIdAndNoUltimateKeys) {
  key_maker km(signing_key());
  web w(km);
  w.key("U");
  w.key("F", {{"U"}});
  // X's user ID is revoked by X itself after F certified it.
  key_maker::key x = km.make_key(T0 + 20);
  std::string xb = key_maker::key_packet(x, 6) + key_maker::uid_packet("X") +
                   km.cert(x, x, "X", 0x13, T0 + 50) + km.cert(w["F"], x, "X", 0x10, T0 + 100) +
                   km.cert(x, x, "X", 0x30, T0 + 200);
  rings(w.bytes_() + xb);
  reset_state();
  trustdb_add_trusted_keyid(w["U"].keyid);
  ASSERT_EQ(trustdb_set_open_params(1, nullptr), 0);
  {
    test::fd_capture err(2);
    init_trustdb();
    set_ownertrust(w["F"], TRUST_VALUE_FULL);
    EXPECT_EQ(trustdb_run_validation(0), 0);
  }
  EXPECT_EQ(validity(w["F"], "F"), 5);
  EXPECT_EQ(validity(x, "X"), 0);

  // Without trusted keys an earlier pass's values are cleared.
  reset_state();
  ASSERT_EQ(trustdb_set_open_params(0, nullptr), 0);
  test::fd_capture err(2);
  init_trustdb();
  EXPECT_EQ(trustdb_run_validation(0), 0);
  EXPECT_NE(err.release().find("no ultimately trusted keys found"), std::string::npos);
  EXPECT_EQ(validity(w["F"], "F"), 0);
  EXPECT_FALSE(trustdb_is_check_pending());
}

// A valid record that links to itself and names no user ID of its key: the
// pass walks that chain for the key's counts and must end as corrupt.
TEST_F(ValidateTest, LoopingValidListEndsThePassAsCorrupt) {
  key_maker km(signing_key());
  web w(km);
  w.key("U");
  w.key("F", {{"U"}});
  (void)run(w, {"U"}, {{"F", TRUST_VALUE_FULL}});
  tdb_record t, v;
  ASSERT_EQ(tdbio_find_trust_by_fpr(w["F"].fpr, &t), 0);
  ASSERT_EQ(tdbio_fetch_record(t.r.trust.validlist, &v, TDB_REC_VALID), 0);
  v.r.valid.namehash[0] ^= 1;
  v.r.valid.next = v.recnum;
  ASSERT_EQ(tdbio_write_record(&v), 0);
  ASSERT_EQ(tdbio_flush_cache(), 0);
  EXPECT_EXIT((void)trustdb_run_validation(0), testing::ExitedWithCode(2),
              "valid list chain loops at record.*Error: The trustdb is corrupted");
}

// Of two trust signatures on one user ID, the newest one's values count,
// whatever their order in the key block.
TEST_F(ValidateTest, NewestTrustSignatureWins) {
  opt.trust_model = TRUST_MODEL_PGP;
  key_maker km(signing_key());
  web w(km);
  w.key("U");
  w.key("V");
  w.key("T", {{"U", trust_sig(1, 120), T0 + 300}, {"V", trust_sig(1, 60), T0 + 200}});
  w.key("TA", {{"T"}});
  (void)run(w, {"U", "V"}, {});
  EXPECT_EQ(validity(w["TA"], "TA"), 5);
}

TEST(TrustRegexp, OnlyMetacharactersAreEscaped) {
  struct {
    const char* expr;
    const char* name;
    bool match;
  } cases[] = {
      {"<[^>]+[@.]example\\.com>$", "Ann <ann@EXAMPLE.COM>", true},
      {"<[^>]+[@.]example\\.com>$", "Ann <ann@example.org>", false},
      {"<[^>]+[@.]example\\.com>$", "Ann <ann@sub.example.com>", true},
      {"user1@example", "USER1@EXAMPLE.net", true},  // a digit is no back reference
      {"a+b", "a+b", true},
      {"a+b", "aab", false},  // '+' is literal
      {"(x)", "(x)", true},
      {"[x]", "x", false},
      {"<[^>]+[@.]", "<[^>]+[@.]", true},  // short: escaped whole
      {"a.c", "abc", true},               // '.' keeps its meaning
  };
  for (auto& c : cases)
    EXPECT_EQ(trustdb_regexp_matches(c.expr, c.name, strlen(c.name)), c.match)
        << c.expr << " on " << c.name;
  // The name is bounded by its length, not by a NUL.
  EXPECT_FALSE(trustdb_regexp_matches("abcde", "abcdef", 4));
  EXPECT_TRUE(trustdb_regexp_matches("bcd", "abcdef", 4));
}


// Marking and cleaning over one block of key A with certifications by S
// (S is in the key ring, so its signatures can be checked) and by G (not
// in the ring).
class MarkTest : public ValidateTest {
 protected:
  void make_keys(key_maker& km) {
    a = km.make_key(T0);
    s = km.make_key(T0 + 1);
    g = km.make_key(T0 + 2);
  }
  // The signature arguments need the keys: make_keys comes first.
  void build(key_maker& km, const std::string& uids_and_sigs) {
    rings(key_maker::key_packet(s, 6) + key_maker::uid_packet("S") +
          km.cert(s, s, "S", 0x13, T0 + 50));
    reset_state();
    kb.reset(test::parse_keyblock(key_maker::key_packet(a, 6) + uids_and_sigs));
    ASSERT_TRUE(kb);
    getkey_merge_keyblock_selfsigs(kb.get());
  }
  key_node* nth(int type, int n) {
    for (key_node* k = kb.get(); k; k = k->next)
      if (k->pkt->pkttype == type && n-- == 0) return k;
    return nullptr;
  }
  key_node* sig(int n) { return nth(PKT_SIGNATURE, n); }
  key_node* uid(int n) { return nth(PKT_USER_ID, n); }
  void mark(int u, uint32_t now) {
    trustdb_mark_usable_certs(kb.get(), uid(u), a.keyid, nullptr, now, nullptr);
  }
  int marks(int n) { return sig(n)->user_flag & 0x1f00; }
  key_maker::key a, s, g;
  kbnode_ptr kb;
};

std::string not_revocable() { return subpacket(7, bytes({0})); }

TEST_F(MarkTest, OneCertificationChosenPerSigner) {
  key_maker km(signing_key());
  make_keys(km);
  uint32_t now = T0 + 100000;
  build(km, key_maker::uid_packet("A") + km.cert(a, a, "A", 0x13, T0 + 10) +   // 0
                km.cert(s, a, "A", 0x10, T0 + 100, not_revocable()) +           // 1
                km.cert(s, a, "A", 0x10, T0 + 200) +                            // 2
                km.cert(g, a, "A", 0x10, T0 + 100) +                            // 3
                km.cert(s, a, "A", 0x11, T0 + 300) +                            // 4 persona
                key_maker::uid_packet("B") + km.cert(a, a, "B", 0x13, T0 + 10) +  // 5
                km.cert(s, a, "B", 0x10, T0 + 100) +                            // 6
                km.cert(s, a, "B", 0x30, T0 + 100) +                            // 7 same time
                key_maker::uid_packet("C") + km.cert(a, a, "C", 0x13, T0 + 10) +  // 8
                km.cert(s, a, "C", 0x10, T0 + 100, subpacket(3, test::be32_bytes(10))) +  // 9
                key_maker::uid_packet("D") + km.cert(a, a, "D", 0x13, T0 + 10) +  // 10
                km.cert(s, a, "D", 0x10, T0 + 100));                            // 11
  // D first: its newer certification by S must not take A's choice away.
  mark(3, now);
  mark(0, now);
  mark(1, now);
  mark(2, now);
  EXPECT_EQ(marks(0), 0);  // self-signatures are excluded
  EXPECT_EQ(marks(1), MARK_CERT_USABLE | MARK_CERT_GOOD | MARK_CERT_SEEN);  // durable wins
  EXPECT_EQ(marks(2), MARK_CERT_GOOD | MARK_CERT_SEEN);
  EXPECT_EQ(marks(3), MARK_CERT_NO_KEY);
  EXPECT_EQ(marks(4), 0);  // persona: below the minimum level
  EXPECT_EQ(marks(6), MARK_CERT_GOOD | MARK_CERT_SEEN);  // of equal times the later node wins
  EXPECT_EQ(marks(7), MARK_CERT_REVOKED | MARK_CERT_GOOD | MARK_CERT_SEEN);
  EXPECT_EQ(marks(9), MARK_CERT_GOOD | MARK_CERT_SEEN);  // expired
  EXPECT_EQ(marks(11), MARK_CERT_USABLE | MARK_CERT_GOOD | MARK_CERT_SEEN);
  uint32_t next = 0xffffffffu;
  trustdb_mark_usable_certs(kb.get(), uid(2), a.keyid, nullptr, 0, &next);
  EXPECT_EQ(marks(9), MARK_CERT_USABLE | MARK_CERT_GOOD | MARK_CERT_SEEN);
  EXPECT_EQ(next, T0 + 110);

  // Cleaning: superseded, missing-key and persona signatures go; the
  // revocation stays; the expired certification stays (no time passes).
  test::fd_capture err(2);
  int uids = 0, sigs = 0;
  trustdb_clean_keyblock(kb.get(), 1, 0, &uids, &sigs);
  std::string log = err.release();
  EXPECT_EQ(uids, 0);
  EXPECT_EQ(sigs, 4);  // 2, 3, 4, 6
  for (int n : {2, 3, 4, 6}) EXPECT_TRUE(sig(n)->node_flag & NODE_DELETED) << n;
  for (int n : {0, 1, 5, 7, 8, 9, 10, 11}) EXPECT_FALSE(sig(n)->node_flag & NODE_DELETED) << n;
  EXPECT_NE(log.find("on user ID \"A\": signature superseded"), std::string::npos) << log;
  EXPECT_NE(log.find("on user ID \"A\": key unavailable"), std::string::npos) << log;
}

TEST_F(MarkTest, CleaningKeepsTheChosenSelfSignatureAndEscapesNames) {
  key_maker km(signing_key());
  make_keys(km);
  // An older non-revocable self-signature beside the newer one merging
  // chooses; a name with a control character.
  build(km, key_maker::uid_packet("Eve\nX") +
                km.cert(a, a, "Eve\nX", 0x13, T0 + 10, not_revocable()) +  // 0
                km.cert(a, a, "Eve\nX", 0x13, T0 + 20) +                   // 1 chosen
                km.cert(s, a, "Eve\nX", 0x10, T0 + 100) +                  // 2
                km.cert(s, a, "Eve\nX", 0x10, T0 + 200));                  // 3
  ASSERT_TRUE(sig(1)->pkt->pkt.signature->sig_flags & SIG_FLAG_CHOSEN_SELFSIG);
  test::fd_capture err(2);
  EXPECT_EQ(trustdb_clean_signatures(kb.get(), uid(0), 1, 0), 1);
  std::string log = err.release();
  EXPECT_FALSE(sig(1)->node_flag & NODE_DELETED);
  EXPECT_TRUE(sig(2)->node_flag & NODE_DELETED);
  EXPECT_NE(log.find("user ID \"Eve\\nX\": signature superseded"), std::string::npos) << log;
}

TEST_F(MarkTest, CompactingUserIdsWithoutSelfSignature) {
  key_maker km(signing_key());
  make_keys(km);
  build(km, key_maker::uid_packet("A") + km.cert(s, a, "A", 0x10, T0 + 100) +
                km.cert(s, a, "A", 0x10, T0 + 200));
  opt.allow_non_selfsigned_uid = 1;
  EXPECT_EQ(trustdb_compact_user_id(kb.get(), uid(0), 0), 0);
  opt.allow_non_selfsigned_uid = 0;
  test::fd_capture err(2);
  int uids = 0, sigs = 0;
  trustdb_clean_user_id(kb.get(), uid(0), 1, 0, &uids, &sigs);
  EXPECT_EQ(uids, 1);
  EXPECT_EQ(sigs, 0);  // compacted: not examined again
  EXPECT_NE(err.release().find("compacting user ID \"A\" on key"), std::string::npos);
  EXPECT_TRUE(sig(0)->node_flag & NODE_DELETED);
  EXPECT_TRUE(sig(1)->node_flag & NODE_DELETED);
  EXPECT_EQ(trustdb_compact_user_id(kb.get(), uid(0), 0), 0);
}

}  // namespace
}  // namespace ovk
