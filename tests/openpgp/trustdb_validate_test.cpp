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
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_test.h"

namespace ovk {
namespace {

using test::bytes;
using test::key_maker;
using test::subpacket;

constexpr uint32_t T0 = 1600000000;

std::string trust_sig(int depth, int amount) { return subpacket(5, bytes({depth, amount})); }
std::string regexp(const std::string& re) { return subpacket(6, re + std::string(1, '\0')); }

user_id* make_uid(const std::string& name) {
  user_id* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + name.size() + 1));
  uid->ref = 1;
  uid->len = int(name.size());
  memcpy(uid->name, name.data(), name.size());
  return uid;
}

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
  const std::string& bytes_() const { return blocks_; }
  key_maker::key& operator[](const std::string& n) { return keys_.at(n); }
  const std::string& uid(const std::string& n) { return uids_.at(n); }
  std::vector<std::string> order_;

 private:
  key_maker& km_;
  std::map<std::string, key_maker::key> keys_;
  std::map<std::string, std::string> uids_;
  std::string blocks_;
};

class ValidateTest : public test::packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    opt.homedir = xstrdup(home.path().c_str());
    opt.trust_model = TRUST_MODEL_CLASSIC;
    reset_state();
  }
  void TearDown() override {
    reset_state();
    keydb_test_reset();
    xfree(opt.homedir);
    opt.homedir = nullptr;
    packet_layer_test::TearDown();
  }
  void reset_state() {
    trustdb_test_reset();
    tdbio_test_reset();
    getkey_test_reset();
  }
  void rings(const std::string& blocks) {
    keydb_test_reset();
    {
      test::fd_capture quiet(2);
      ASSERT_EQ(keydb_register_resource(home.file("pubring.ovk").c_str(),
                                        KEYDB_ADD_FORCE_CREATE | KEYDB_ADD_PRIMARY, 0),
                0);
    }
    FILE* fp = fopen(home.file("pubring.ovk").c_str(), "wb");
    ASSERT_TRUE(fp);
    fwrite(blocks.data(), 1, blocks.size(), fp);
    fclose(fp);
  }
  void set_ownertrust(const key_maker::key& k, unsigned v) {
    public_key pk{};
    ASSERT_EQ(getkey_find_pubkey(&pk, k.keyid), 0);
    trustdb_store_ownertrust(&pk, v);
    release_public_key_fields(&pk);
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
    EXPECT_EQ(trustdb_run_validation(0), 0);
    return err.release();
  }
  test::temp_dir home;
};

// Made inside each test: the signing key lives in that test's secure pool.
std::string signing_key() { return test::read_file(test::data_path("interop/js-alice.key")); }

// The fixture web. U is ultimately trusted; F fully, M1-M3 marginally, N
// never trusted; A2 is two steps away; T and R carry trust signatures
// from U, R's limited to example.com addresses.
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
}

const std::map<std::string, unsigned> kOwnerTrust = {
    {"F", TRUST_VALUE_FULL},     {"M1", TRUST_VALUE_MARGINAL}, {"M2", TRUST_VALUE_MARGINAL},
    {"M3", TRUST_VALUE_MARGINAL}, {"N", TRUST_VALUE_NEVER},    {"A", TRUST_VALUE_FULL}};

TEST_F(ValidateTest, ValiditiesOverTheWebInClassicAndPgpModels) {
  key_maker km(signing_key());
  ASSERT_TRUE(km.ok());
  web w(km);
  build_web(w);
  struct row {
    const char* key;
    int classic, pgp;
  } rows[] = {
      {"U", 6, 6},  {"F", 5, 5},  {"M1", 5, 5}, {"N", 5, 5},  {"A", 5, 5},  {"A2", 5, 5},
      {"B", 4, 4},  {"C", 5, 5},  {"D", 2, 2},  {"E", 0, 0},  {"T", 5, 5},  {"TA", 2, 5},
      {"R", 5, 5},  {"RA", 2, 5}, {"RB", 2, 0},
  };
  for (int model : {TRUST_MODEL_PGP, TRUST_MODEL_CLASSIC}) {
    opt.trust_model = model;
    std::string log = run(w, {"U"}, kOwnerTrust);
    EXPECT_NE(log.find("3 marginal(s) needed, 1 complete(s) needed"), std::string::npos) << log;
    for (auto& r : rows)
      EXPECT_EQ(validity(w[r.key], w.uid(r.key)), model == TRUST_MODEL_PGP ? r.pgp : r.classic)
          << r.key << " model " << model;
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
  };
  for (auto& c : cases) {
    opt.completes_needed = c.completes;
    opt.marginals_needed = c.marginals;
    opt.max_cert_depth = c.depth;
    (void)run(w, {"U"}, kOwnerTrust);
    for (auto& [k, v] : c.expect)
      EXPECT_EQ(validity(w[k], w.uid(k)), v)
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
  key_maker::key x = km.make_key(T0 + 900);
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

}  // namespace
}  // namespace ovk
