// Key lookup over key-ring files in a fresh directory: the choice of primary key or
// subkey, the not-found and unusable codes, secret blocks paired with
// their public blocks, the entry points by key ID and fingerprint, the
// walk over secret keys and both caches.
#include "openpgp/getkey.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/packet_fixture.h"

namespace ovk {
namespace {

using test::bytes;
using test::fd_capture;
using test::key_maker;
using keyid_t = std::array<uint32_t, 2>;

// One key of a block: its creation time, the key-flags byte of its
// self-signature or binding (-1 none), and its state.
struct key_spec {
  uint32_t created;
  int flags;
  bool bound = true;        // has its self-signature / binding signature
  bool revoked = false;
  uint32_t expire_after = 0;  // key expiration value; 0 none
  bool stub = false;          // the secret key has no secret part
};

struct built_block {
  std::string pub;
  std::string sec;
  std::vector<keyid_t> keyids;
  std::vector<std::string> bodies;  // public key bodies
};

uint32_t next_seed = 1;

// The hashed subpackets of a self-signature or binding: key flags (-1
// none), key expiration (0 none).
std::string selfsig_subpackets(int flags, uint32_t expire_after) {
  std::string hashed;
  if (flags >= 0) hashed += test::subpacket(27, bytes({flags}));
  if (expire_after) hashed += test::subpacket(9, test::be32_bytes(expire_after));
  return hashed;
}

// A signature packet by a key the tests hold no secret for: its value is a
// placeholder that checking rejects.
std::string unsigned_signature_packet(int sigclass, const keyid_t& issuer, uint32_t created,
                                      int flags, uint32_t expire_after) {
  std::string hashed = test::subpacket(2, test::be32_bytes(created)) + selfsig_subpackets(flags, expire_after);
  std::string unhashed = test::subpacket(16, test::be32_bytes(issuer[0]) + test::be32_bytes(issuer[1]));
  return test::new_packet(PKT_SIGNATURE, test::v4_signature(sigclass, 1, hashed, unhashed,
                                                             test::wire_mpi(bytes({1}))));
}

std::string user_id_packet(const std::string& name) { return test::new_packet(PKT_USER_ID, name); }

keyid_t node_keyid(const key_node* n) {
  keyid_t kid{};
  if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
    keyid_from_public_key(n->pkt->pkt.public_key, kid.data());
  else
    keyid_from_secret_key(n->pkt->pkt.secret_key, kid.data());
  return kid;
}

// A public and a secret key ring in a fresh directory, registered as the
// program's key database.
class key_rings {
 public:
  key_rings() { open(); }
  ~key_rings() { keydb_test_reset(); }
  key_rings(const key_rings&) = delete;
  key_rings& operator=(const key_rings&) = delete;

  // Appends the block of packet bytes to the public or secret ring.
  void add(bool secret, const std::string& bytes) {
    kbnode_ptr kb(test::parse_keyblock(bytes));
    ASSERT_TRUE(kb);
    keydb_handle_ptr hd(keydb_handle_new(secret));
    ASSERT_EQ(keydb_locate_writable(hd.get()), 0);
    ASSERT_EQ(keydb_store_new_keyblock(hd.get(), kb.get()), 0);
  }
  // Empty rings again.
  void clear() {
    keydb_test_reset();
    std::remove(dir_.file("pubring.ovk").c_str());
    std::remove(dir_.file("secring.ovk").c_str());
    open();
  }
  std::string file(const char* name) const { return dir_.file(name); }

 private:
  void open() {
    keydb_test_reset();
    fd_capture quiet(2);  // "keyring ... created"
    EXPECT_EQ(keydb_register_resource(dir_.file("pubring.ovk").c_str(), KEYDB_ADD_FORCE_CREATE | KEYDB_ADD_PRIMARY, 0), 0);
    EXPECT_EQ(keydb_register_resource(dir_.file("secring.ovk").c_str(), KEYDB_ADD_FORCE_CREATE | KEYDB_ADD_PRIMARY, 1), 0);
  }
  test::temp_dir dir_;
};

class GetkeyTest : public test::packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    getkey_test_reset();
    maker_ = std::make_unique<key_maker>(test::read_file(test::data_path("interop/js-alice.key")));
    ASSERT_TRUE(maker_->ok());
  }
  void TearDown() override {
    maker_.reset();  // its secret key lives in the pool the base class resets
    getkey_test_reset();
    packet_layer_test::TearDown();
  }

  // A block of keys[0] as primary and the rest as subkeys, self-signed on
  // one user ID; `pub` and `sec` are the same block in public and secret
  // form. The primary key has the RSA numbers of the maker, so its
  // signatures are real and two blocks share a primary key exactly when
  // their primaries share a creation time. A `foreign_primary` body (one
  // the maker holds no secret for) gets placeholder signatures instead.
  built_block make_block(const std::vector<key_spec>& keys, const std::string& uid = "Alice",
                         const std::string& foreign_primary = "") {
    built_block b;
    key_maker::key primary = maker_->make_key(keys[0].created);
    if (!foreign_primary.empty()) primary.body = foreign_primary;
    std::vector<key_maker::key> ks;
    for (size_t i = 0; i < keys.size(); i++) {
      key_maker::key k{};
      if (i == 0) {
        k = primary;
      } else {
        k.created = keys[i].created;
        k.body = test::v4_rsa_key_body(keys[i].created, next_seed++);
      }
      keyid_t kid;
      test::key_body_keyid(k.body, kid.data());
      b.keyids.push_back(kid);
      b.bodies.push_back(k.body);
      ks.push_back(k);
    }
    const keyid_t& main_id = b.keyids[0];
    // A signature by the primary over `prefix` (the key, user ID or subkey
    // it covers).
    auto sign = [&](int cls, uint32_t created, const std::string& prefix, int flags,
                    uint32_t expire_after) {
      if (!foreign_primary.empty())
        return unsigned_signature_packet(cls, main_id, created, flags, expire_after);
      return maker_->signature(primary, cls, created, prefix, selfsig_subpackets(flags, expire_after));
    };
    const std::string key_hash = key_maker::key_hash(primary);
    const key_spec& p = keys[0];
    std::string tail;  // what follows the primary key packet
    if (p.revoked) tail += sign(0x20, p.created + 1, key_hash, -1, 0);
    tail += user_id_packet(uid);
    if (p.bound)
      tail += sign(0x13, p.created + 1, key_hash + key_maker::uid_hash(uid, false, 4), p.flags,
                   p.expire_after);
    std::string pub_subs, sec_subs;
    for (size_t i = 1; i < keys.size(); i++) {
      const std::string binds = key_hash + key_maker::key_hash(ks[i]);
      std::string sigs;
      if (keys[i].bound) sigs += sign(0x18, keys[i].created + 1, binds, keys[i].flags, keys[i].expire_after);
      if (keys[i].revoked) sigs += sign(0x28, keys[i].created + 2, binds, -1, 0);
      pub_subs += test::new_packet(PKT_PUBLIC_SUBKEY, b.bodies[i]) + sigs;
      sec_subs += test::new_packet(PKT_SECRET_SUBKEY, test::rsa_secret_key_body(b.bodies[i], keys[i].stub)) + sigs;
    }
    b.pub = test::new_packet(PKT_PUBLIC_KEY, b.bodies[0]) + tail + pub_subs;
    b.sec = test::new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(b.bodies[0], p.stub)) + tail + sec_subs;
    return b;
  }

  // One lookup by the key ID of `kid`; rc, and the chosen key's ID.
  int lookup_once(const keyid_t& kid, int exact, int wanted, int secret, keyid_t* chosen,
                  key_node** ret = nullptr) {
    lookup_ctx* ctx = getkey_ctx_new(1);
    ctx->items[0].mode = DESC_MODE_LONG_KEYID;
    ctx->items[0].keyid[0] = kid[0];
    ctx->items[0].keyid[1] = kid[1];
    ctx->exact = exact;
    ctx->wanted_usage = wanted;
    ctx->kdb_handle = keydb_handle_new(secret);
    key_node* kb = nullptr;
    int rc = lookup(ctx, &kb, secret);
    if (!rc) {
      EXPECT_EQ(ctx->last_result, 0);
      if (chosen) *chosen = node_keyid(ctx->found_key);
    }
    getkey_pubkey_search_end(ctx);
    if (ret)
      *ret = kb;
    else
      key_node_release(kb);
    return rc;
  }

  std::unique_ptr<key_maker> maker_;
  key_rings rings_;
};

// ---- the choice of key ----

struct choice_case {
  const char* name;
  std::vector<key_spec> keys;
  int exact;
  int match;     // index of the key whose key ID is searched
  int wanted;
  int expected;  // index of the chosen key; -1: no suitable key (53)
  int compliance = 0;
  int ignore_valid_from = 0;
};

constexpr int S = PUBKEY_USAGE_SIGN, E = PUBKEY_USAGE_ENCRYPT, C = PUBKEY_USAGE_CERT;
constexpr uint32_t T = 1500000000;

TEST_F(GetkeyTest, ChoosesPrimaryOrSubkeyByUsageValidityAndTime) {
  const uint32_t future = current_time() + 100000;
  const key_spec P{T, 0x03}, PE{T, 0x0F}, E1{T + 10, 0x0C}, E2{T + 20, 0x0C};
  auto with = [](key_spec k, auto f) { f(k); return k; };
  const key_spec E1rev = with(E1, [](key_spec& k) { k.revoked = true; });
  const key_spec Prev = with(P, [](key_spec& k) { k.revoked = true; });
  const std::vector<choice_case> cases = {
      {"wanted 0 gives the matched subkey even when revoked", {P, E1rev}, 1, 1, 0, 1},
      {"wanted 0 without exact gives the revoked primary", {Prev, E1}, 0, 1, 0, 0},
      {"the later of two encryption subkeys", {P, E1, E2}, 0, 0, E, 2},
      {"equal creation times keep the first", {P, E1, with(E2, [](key_spec& k) { k.created = T + 10; })}, 0, 0, E, 1},
      {"an expired subkey is passed over", {P, E1, with(E2, [](key_spec& k) { k.expire_after = 5; })}, 0, 0, E, 1},
      {"a revoked subkey is passed over", {P, E1, with(E2, [](key_spec& k) { k.revoked = true; })}, 0, 0, E, 1},
      {"a subkey without binding is not valid", {P, E1, with(E2, [](key_spec& k) { k.bound = false; })}, 0, 0, E, 1},
      {"a subkey from the future is not yet valid", {P, E1, with(E2, [&](key_spec& k) { k.created = future; })}, 0, 0, E, 1},
      {"ignore-valid-from takes the future subkey", {P, E1, with(E2, [&](key_spec& k) { k.created = future; })}, 0, 0, E, 2, 0, 1},
      {"a subkey created at time 0 is chosen", {{0, 0x03}, {0, 0x0C}}, 0, 0, E, 1},
      {"no subkey encrypts: the primary does", {PE, {T + 10, 0x02}}, 0, 0, E, 0},
      {"nothing encrypts", {P, {T + 10, 0x02}}, 0, 0, E, -1},
      {"an exact subkey that fails does not fall back", {PE, E1rev}, 1, 1, E, -1},
      {"an exact primary does not try subkeys", {P, E1}, 1, 0, E, -1},
      {"an exact subkey that fits beats a later one", {P, E1, E2}, 1, 1, E, 1},
      {"certification takes the primary", {P, {T + 10, 0x03}}, 0, 0, C, 0},
      {"certification with a revoked primary", {Prev, {T + 10, 0x03}}, 0, 0, C, -1},
      {"an exact subkey for certification gives the primary", {P, E1}, 1, 1, C, 0},
      {"signing takes a signing subkey", {P, {T + 10, 0x02}}, 0, 0, S, 1},
      {"signing in PGP 6 mode requires the primary", {P, {T + 10, 0x02}}, 0, 0, S, 0, 5},
      {"a revoked primary revokes its subkeys", {Prev, E1}, 0, 0, E, -1},
      {"an expired primary expires its subkeys", {with(P, [](key_spec& k) { k.expire_after = 5; }), E1}, 0, 0, E, -1},
      {"an unsigned primary invalidates its subkeys", {with(P, [](key_spec& k) { k.bound = false; }), E1}, 0, 0, E, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rings_.clear();
    opt.compliance = c.compliance;
    opt.ignore_valid_from = c.ignore_valid_from;
    built_block b = make_block(c.keys);
    rings_.add(false, b.pub);
    keyid_t chosen{};
    int rc = lookup_once(b.keyids[static_cast<size_t>(c.match)], c.exact, c.wanted, 0, &chosen);
    if (c.expected < 0) {
      EXPECT_EQ(rc, ERR_UNUSABLE_PUBLIC_KEY);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(chosen, b.keyids[static_cast<size_t>(c.expected)]);
    }
  }
}

// ---- results of the search ----

TEST_F(GetkeyTest, NotFoundAndUnusableCodes) {
  built_block b = make_block({{T, 0x03}});
  rings_.add(false, b.pub);
  rings_.add(true, b.sec);
  keyid_t absent{0x12345678, 0x9abcdef0};
  EXPECT_EQ(lookup_once(absent, 0, 0, 0, nullptr), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(lookup_once(absent, 0, 0, 1, nullptr), ERR_SECRET_KEY_NOT_AVAILABLE);
  EXPECT_EQ(lookup_once(b.keyids[0], 0, E, 0, nullptr), ERR_UNUSABLE_PUBLIC_KEY);
  EXPECT_EQ(lookup_once(b.keyids[0], 0, E, 1, nullptr), ERR_UNUSABLE_SECRET_KEY);
  // The entry point by key ID turns every failure into not found.
  public_key pk{};
  pk.wanted_usage = E;
  EXPECT_EQ(getkey_find_pubkey(&pk, b.keyids[0].data()), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(getkey_find_pubkey(nullptr, absent.data()), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(getkey_find_pubkey(nullptr, b.keyids[0].data()), 0);
}

TEST_F(GetkeyTest, SearchGoesOnPastUnsuitableBlocksAndStopsAtErrors) {
  // Two blocks of the same primary key, the first without an encryption key.
  built_block plain = make_block({{T, 0x03}});
  built_block good = make_block({{T, 0x03}, {T + 10, 0x0C}});
  ASSERT_EQ(good.keyids[0], plain.keyids[0]);
  rings_.add(false, plain.pub);
  rings_.add(false, good.pub);
  keyid_t chosen{};
  EXPECT_EQ(lookup_once(plain.keyids[0], 0, E, 0, &chosen), 0);
  EXPECT_EQ(chosen, good.keyids[1]);

  // A database error other than not found ends the lookup with its code.
  FILE* fp = std::fopen(rings_.file("pubring.ovk").c_str(), "ab");
  ASSERT_NE(fp, nullptr);
  std::fputs("\x99\xff\xff", fp);
  std::fclose(fp);
  fd_capture err(2);
  keyid_t absent{1, 2};
  int rc = lookup_once(absent, 0, 0, 0, nullptr);
  std::string log = err.release();
  EXPECT_NE(rc, ERR_PUBLIC_KEY_NOT_FOUND) << log;
  EXPECT_NE(rc, 0);
  EXPECT_NE(log.find("keydb_search failed: "), std::string::npos) << log;
}

TEST_F(GetkeyTest, ContextContinuesAcrossCalls) {
  std::vector<built_block> blocks;
  for (int i = 0; i < 3; i++) {
    blocks.push_back(make_block({{T + static_cast<uint32_t>(i), 0x03}}));
    rings_.add(false, blocks.back().pub);
  }
  lookup_ctx* ctx = getkey_ctx_new(1);
  ctx->items[0].mode = DESC_MODE_FIRST;
  ctx->kdb_handle = keydb_handle_new(0);
  for (const auto& b : blocks) {
    key_node* kb = nullptr;
    public_key pk{};
    ASSERT_EQ(getkey_pubkey_search_next(ctx, &pk, &kb), 0);
    EXPECT_EQ(ctx->items[0].mode, DESC_MODE_NEXT);
    EXPECT_EQ(node_keyid(kb), b.keyids[0]);
    EXPECT_NE(pk.usage & PUBKEY_USAGE_CERT, 0) << "the block was merged";
    release_public_key_fields(&pk);
    key_node_release(kb);
  }
  key_node* kb = nullptr;
  EXPECT_EQ(getkey_pubkey_search_next(ctx, nullptr, &kb), ERR_PUBLIC_KEY_NOT_FOUND);
  EXPECT_EQ(ctx->last_result, ERR_PUBLIC_KEY_NOT_FOUND);
  getkey_pubkey_search_end(ctx);
}

// ---- secret keys ----

TEST_F(GetkeyTest, SecretBlockTakesThePublicState) {
  // The public block has a subkey the secret block lacks; the second
  // secret subkey has no secret part.
  built_block b = make_block({{T, 0x03}, {T + 10, 0x0C}, {T + 20, 0x0C}, {T + 30, 0x02, true, false, 0, true}});
  const key_maker::key primary = maker_->make_key(T);
  std::string sec = test::new_packet(PKT_SECRET_KEY, test::rsa_secret_key_body(b.bodies[0], false)) +
                    user_id_packet("Alice") +
                    maker_->cert(primary, primary, "Alice", 0x13, T + 1, selfsig_subpackets(0x03, 0));
  for (size_t i : {size_t{1}, size_t{3}})
    sec += test::new_packet(PKT_SECRET_SUBKEY, test::rsa_secret_key_body(b.bodies[i], i == 3));
  rings_.add(false, b.pub);
  rings_.add(true, sec);

  key_node* kb = nullptr;
  keyid_t chosen{};
  ASSERT_EQ(lookup_once(b.keyids[0], 0, E, 1, &chosen, &kb), 0);
  kbnode_ptr owner(kb);
  EXPECT_EQ(chosen, b.keyids[1]) << "the public-only subkey is not offered";
  std::vector<keyid_t> keys;
  for (key_node* n = kb; n; n = n->next) {
    int t = n->pkt->pkttype;
    EXPECT_NE(t, PKT_PUBLIC_KEY);
    EXPECT_NE(t, PKT_PUBLIC_SUBKEY);
    if (t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY) keys.push_back(node_keyid(n));
  }
  EXPECT_EQ(keys, (std::vector<keyid_t>{b.keyids[0], b.keyids[1], b.keyids[3]}));
  EXPECT_EQ(kb->pkt->pkt.secret_key->usage & (S | C), S | C);
  key_node* sub = key_node_find(kb, PKT_SECRET_SUBKEY);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->pkt->pkt.secret_key->usage, E) << "the public usage reached the secret subkey";

  // A subkey without its secret part is never chosen for signing, even
  // though its binding allows it and it is the newest.
  EXPECT_EQ(lookup_once(b.keyids[0], 0, S, 1, &chosen), 0);
  EXPECT_EQ(chosen, b.keyids[0]);
}

TEST_F(GetkeyTest, SecretKeyWithoutPublicKeyIsSkipped) {
  built_block lone = make_block({{T, 0x03}});
  built_block both = make_block({{T + 1, 0x03}});
  rings_.add(true, lone.sec);
  rings_.add(true, both.sec);
  rings_.add(false, both.pub);
  lookup_ctx* ctx = getkey_ctx_new(1);
  ctx->items[0].mode = DESC_MODE_FIRST;
  ctx->kdb_handle = keydb_handle_new(1);
  fd_capture err(2);
  key_node* kb = nullptr;
  secret_key sk{};
  ASSERT_EQ(getkey_seckey_search_next(ctx, &sk, &kb), 0);
  EXPECT_EQ(node_keyid(kb), both.keyids[0]);
  EXPECT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
  std::string log = err.release();
  EXPECT_NE(log.find("secret key without public key - skipped"), std::string::npos) << log;
  key_node_release(kb);
  release_secret_key_mpis(&sk);
  getkey_seckey_search_end(ctx);
}

// Version 3 RSA key IDs are the low 64 bits of the modulus, so two keys
// can share one; the secret key is paired with the public key of the same
// material, not with the first one of its key ID.
TEST_F(GetkeyTest, SecretPairsOnlyWithEqualKeyMaterial) {
  std::string low = "\x11\x22\x33\x44\x55\x66\x77\x88";
  std::string mod_a = std::string(56, '\xA1') + low, mod_b = std::string(56, '\xB2') + low;
  built_block a = make_block({{T, 0x03}}, "A", test::v3_rsa_key_body(T, mod_a));
  built_block b = make_block({{T, 0x03}}, "B", test::v3_rsa_key_body(T, mod_b));
  ASSERT_EQ(a.keyids[0], b.keyids[0]);
  rings_.add(false, a.pub);
  rings_.add(false, b.pub);
  rings_.add(true, b.sec);
  key_node* kb = nullptr;
  ASSERT_EQ(lookup_once(b.keyids[0], 0, 0, 1, nullptr, &kb), 0);
  kbnode_ptr owner(kb);
  key_node* uid = key_node_find(kb, PKT_USER_ID);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(std::string(uid->pkt->pkt.user_id->name), "B");

  // Only the other key's public block: the secret key has none.
  rings_.clear();
  rings_.add(false, a.pub);
  rings_.add(true, b.sec);
  fd_capture err(2);
  EXPECT_EQ(lookup_once(b.keyids[0], 0, 0, 1, nullptr), ERR_SECRET_KEY_NOT_AVAILABLE);
  EXPECT_NE(err.release().find("secret key without public key"), std::string::npos);
}

TEST_F(GetkeyTest, SecretKeyEntryPoints) {
  built_block b = make_block({{T, 0x03}, {T + 10, 0x0C}});
  rings_.add(false, b.pub);
  rings_.add(true, b.sec);
  secret_key sk{};
  sk.wanted_usage = E;
  EXPECT_EQ(getkey_find_seckey(&sk, b.keyids[0].data()), ERR_UNUSABLE_SECRET_KEY)
      << "exact: the primary asked for cannot encrypt";
  sk.wanted_usage = S;
  ASSERT_EQ(getkey_find_seckey(&sk, b.keyids[0].data()), 0) << "an unprotected key is usable";
  keyid_t got{};
  keyid_from_secret_key(&sk, got.data());
  EXPECT_EQ(got, b.keyids[0]) << "exact: the primary that was asked for";
  release_secret_key_mpis(&sk);

  EXPECT_EQ(getkey_has_seckey(b.keyids[1].data()), 0);
  keyid_t absent{1, 2};
  EXPECT_EQ(getkey_has_seckey(absent.data()), ERR_SECRET_KEY_NOT_AVAILABLE);

  uint8_t fpr[20];
  size_t n = 0;
  kbnode_ptr pub(test::parse_keyblock(test::new_packet(PKT_PUBLIC_SUBKEY, b.bodies[1])));
  fingerprint_from_public_key(pub->pkt->pkt.public_key, fpr, &n);
  ASSERT_EQ(n, 20u);
  secret_key sub{};
  ASSERT_EQ(getkey_find_seckey_by_fpr(&sub, fpr, 20), 0);
  keyid_from_secret_key(&sub, got.data());
  EXPECT_EQ(got, b.keyids[1]);
  release_secret_key_mpis(&sub);
  key_node* kb = nullptr;
  EXPECT_EQ(getkey_find_seckeyblock_by_fpr(&kb, fpr, 16), ERR_GENERAL);
  ASSERT_EQ(getkey_find_seckeyblock_by_fpr(&kb, fpr, 20), 0);
  EXPECT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
  key_node_release(kb);
}

TEST_F(GetkeyTest, IteratesSecretKeysWithOrWithoutStubs) {
  built_block one = make_block({{T, 0x03}, {T + 10, 0x0C, true, false, 0, true}});
  built_block two = make_block({{T + 1, 0x03, true, false, 0, true}, {T + 10, 0x0C}});
  rings_.add(true, one.sec);
  rings_.add(true, two.sec);
  struct iterate_case {
    int with_subkeys, with_stubs;
    std::vector<keyid_t> expected;
  };
  const std::vector<iterate_case> cases = {
      {1, 0, {one.keyids[0], two.keyids[1]}},
      {1, 1, {one.keyids[0], one.keyids[1], two.keyids[0], two.keyids[1]}},
      {0, 0, {one.keyids[0]}},
  };
  for (const auto& c : cases) {
    seckey_iterator* it = nullptr;
    std::vector<keyid_t> got;
    secret_key sk{};
    int rc;
    while ((rc = getkey_seckey_iterate(&it, &sk, c.with_subkeys, c.with_stubs)) == 0) {
      keyid_t kid{};
      keyid_from_secret_key(&sk, kid.data());
      got.push_back(kid);
      release_secret_key_mpis(&sk);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(getkey_seckey_iterate(&it, &sk, c.with_subkeys, c.with_stubs), -1) << "still at the end";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(getkey_seckey_iterate(&it, nullptr, 0, 0), 0);
    EXPECT_EQ(it, nullptr);
  }
}

// ---- public keys by key ID and fingerprint ----

TEST_F(GetkeyTest, RawLookupsTakeTheStoredPrimaryOnly) {
  built_block b = make_block({{T, 0x03}, {T + 10, 0x0C}});
  rings_.add(false, b.pub);
  public_key pk{};
  EXPECT_EQ(getkey_find_pubkey_raw(&pk, b.keyids[1].data()), ERR_PUBLIC_KEY_NOT_FOUND)
      << "a subkey's key ID names no primary key";
  ASSERT_EQ(getkey_find_pubkey_raw(&pk, b.keyids[0].data()), 0);
  EXPECT_EQ(pk.usage, 0) << "not merged";
  uint8_t fpr[20];
  size_t n = 0;
  fingerprint_from_public_key(&pk, fpr, &n);
  release_public_key_fields(&pk);
  public_key by_fpr{};
  ASSERT_EQ(getkey_find_pubkey_by_fpr_raw(&by_fpr, fpr, n), 0);
  EXPECT_EQ(by_fpr.created, T);
  release_public_key_fields(&by_fpr);

  key_node* kb = nullptr;
  EXPECT_EQ(getkey_find_pubkeyblock_by_fpr(&kb, fpr, 19), ERR_GENERAL);
  public_key chosen{};
  EXPECT_EQ(getkey_find_pubkey_by_fpr(&chosen, fpr, 19), ERR_GENERAL);
  ASSERT_EQ(getkey_find_pubkeyblock_by_fpr(&kb, fpr, 20), 0);
  EXPECT_NE(kb->pkt->pkt.public_key->usage, 0) << "merged";
  key_node_release(kb);
  kb = getkey_find_pubkeyblock(b.keyids[1].data());
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(node_keyid(kb), b.keyids[0]);
  key_node_release(kb);
}

TEST_F(GetkeyTest, VersionThreeFingerprintsResolveTheirKeyId) {
  std::string mod = std::string(60, '\xC3') + "\x01\x02\x03\x04";
  built_block b = make_block({{T, 0x03}}, "Old", test::v3_rsa_key_body(T, mod));
  rings_.add(false, b.pub);
  kbnode_ptr pub(test::parse_keyblock(test::new_packet(PKT_PUBLIC_KEY, b.bodies[0])));
  uint8_t fpr[20];
  size_t n = 0;
  fingerprint_from_public_key(pub->pkt->pkt.public_key, fpr, &n);
  ASSERT_EQ(n, 16u);
  keyid_t kid{};
  keyid_from_fingerprint(fpr, n, kid.data());
  EXPECT_EQ(kid, b.keyids[0]);
}

// The peers' certificates, with their real self-signatures: the key flags
// and expiry the merge reads lead to the subkey each usage needs.
TEST_F(GetkeyTest, PeersCertificatesGiveTheKeyForEachUsage) {
  const auto& certs = test::fixture_certs(false);  // js-alice, js-bob, sq-carol, sq-dave
  std::vector<keyid_t> primaries;
  for (const auto& c : certs) {
    rings_.add(false, c);
    kbnode_ptr kb(test::parse_keyblock(c));
    ASSERT_TRUE(kb);
    primaries.push_back(node_keyid(kb.get()));
  }
  rings_.add(true, test::fixture_certs(true)[0]);  // js-alice.key
  struct usage_case {
    size_t cert;
    int wanted;
    bool subkey;  // the choice is a subkey, not the primary
  };
  const std::vector<usage_case> cases = {
      {0, E, true}, {0, S, false}, {0, C, false}, {2, S, true}, {2, E, true},
      {2, C, false}, {3, S, true},  {3, E, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cert " << c.cert << " usage " << c.wanted);
    key_node* kb = nullptr;
    keyid_t chosen{};
    ASSERT_EQ(lookup_once(primaries[c.cert], 0, c.wanted, 0, &chosen, &kb), 0);
    kbnode_ptr owner(kb);
    EXPECT_EQ(chosen != primaries[c.cert], c.subkey);
    for (key_node* n = kb; n; n = n->next)
      if ((n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) && node_keyid(n) == chosen) {
        EXPECT_NE(n->pkt->pkt.public_key->usage & c.wanted, 0);
      }
  }
  keyid_t sign_sub{}, enc_sub{};
  ASSERT_EQ(lookup_once(primaries[2], 0, S, 0, &sign_sub), 0);
  ASSERT_EQ(lookup_once(primaries[2], 0, E, 0, &enc_sub), 0);
  EXPECT_NE(sign_sub, enc_sub);
  // js-bob's only encryption subkey has expired.
  EXPECT_EQ(lookup_once(primaries[1], 0, E, 0, nullptr), ERR_UNUSABLE_PUBLIC_KEY);

  // js-alice's secret key pairs with her certificate: the encryption
  // subkey of the public side, as a secret subkey.
  keyid_t pub_enc{}, sec_enc{};
  ASSERT_EQ(lookup_once(primaries[0], 0, E, 0, &pub_enc), 0);
  ASSERT_EQ(lookup_once(primaries[0], 0, E, 1, &sec_enc), 0);
  EXPECT_EQ(sec_enc, pub_enc);
  secret_key sk{};
  sk.wanted_usage = S;
  EXPECT_EQ(getkey_find_seckey(&sk, primaries[0].data()), 0);
  release_secret_key_mpis(&sk);
}

// ---- the caches ----

// A version 3 RSA key whose key ID is {0x0A000000, i}.
public_key* numbered_key(uint32_t i) {
  std::string mod = std::string(24, '\xD5') + test::be32_bytes(0x0A000000) + test::be32_bytes(i);
  kbnode_ptr kb(test::parse_keyblock(test::new_packet(PKT_PUBLIC_KEY, test::v3_rsa_key_body(T, mod))));
  return copy_public_key(nullptr, kb->pkt->pkt.public_key);
}

TEST_F(GetkeyTest, PublicKeyCacheStopsGrowingAtItsLimit) {
  for (uint32_t i = 1; i <= PK_CACHE_LIMIT + 1; i++) {
    public_key* pk = numbered_key(i);
    cache_public_key(pk);
    free_public_key(pk);
  }
  // The database is empty: whatever is found comes from the cache.
  public_key pk{};
  keyid_t first{0x0A000000, 1}, last{0x0A000000, PK_CACHE_LIMIT}, over{0x0A000000, PK_CACHE_LIMIT + 1};
  EXPECT_EQ(getkey_find_pubkey(&pk, first.data()), 0);
  release_public_key_fields(&pk);
  EXPECT_EQ(getkey_find_pubkey(&pk, last.data()), 0);
  release_public_key_fields(&pk);
  EXPECT_EQ(getkey_find_pubkey(&pk, over.data()), ERR_PUBLIC_KEY_NOT_FOUND) << "the 4097th was not added";
  EXPECT_EQ(getkey_find_pubkey_raw(&pk, first.data()), 0) << "raw lookups ask the cache too";
  release_public_key_fields(&pk);

  // Switched off: nothing is added, not even after a lookup.
  getkey_test_reset();
  getkey_pk_cache_disable();
  public_key* again = numbered_key(1);
  cache_public_key(again);
  free_public_key(again);
  EXPECT_EQ(getkey_find_pubkey(&pk, first.data()), ERR_PUBLIC_KEY_NOT_FOUND);
}

TEST_F(GetkeyTest, FoundPublicKeysAreCachedAndDisableFreesThem) {
  built_block b = make_block({{T, 0x03}, {T + 10, 0x0C}});
  rings_.add(false, b.pub);
  public_key pk{};
  ASSERT_EQ(getkey_find_pubkey(&pk, b.keyids[1].data()), 0);
  EXPECT_EQ(pk.usage, E);
  release_public_key_fields(&pk);
  rings_.clear();
  ASSERT_EQ(getkey_find_pubkey(&pk, b.keyids[1].data()), 0) << "from the cache";
  EXPECT_EQ(pk.usage, E);
  release_public_key_fields(&pk);
  getkey_pk_cache_disable();
  EXPECT_EQ(getkey_find_pubkey(&pk, b.keyids[1].data()), ERR_PUBLIC_KEY_NOT_FOUND);
}

TEST_F(GetkeyTest, UserIdCacheNamesEveryKeyOfAReturnedBlock) {
  built_block b = make_block({{T, 0x03}, {T + 10, 0x0C}}, "Alice <alice@example.org>");
  rings_.add(false, b.pub);
  size_t n = 0;
  EXPECT_EQ(getkey_user_id_cache_find(b.keyids[1].data(), &n), nullptr);
  ASSERT_EQ(getkey_find_pubkey(nullptr, b.keyids[0].data()), 0);
  for (const auto& kid : b.keyids) {
    const char* name = getkey_user_id_cache_find(kid.data(), &n);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name, n), "Alice <alice@example.org>");
  }
  // A block without a self-signed user ID is cached under the not-found text.
  built_block unsigned_block = make_block({{T + 1, 0x03, false}});
  kbnode_ptr kb(test::parse_keyblock(unsigned_block.pub));
  cache_user_id(kb.get());
  const char* name = getkey_user_id_cache_find(unsigned_block.keyids[0].data(), &n);
  ASSERT_NE(name, nullptr);
  size_t nf = 0;
  const char* not_found = getkey_user_id_not_found(&nf);
  EXPECT_EQ(std::string(name, n), std::string(not_found, nf));
  EXPECT_EQ(std::string(name, n), "[User ID not found]");
}

TEST_F(GetkeyTest, UserIdCacheReplacesItsNewestEntryAtTheLimit) {
  auto block_of = [](uint32_t i, const std::string& uid) {
    public_key* pk = numbered_key(i);
    pk->primary = 1;
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    pkt->pkttype = PKT_PUBLIC_KEY;
    pkt->pkt.public_key = pk;
    key_node* kb = key_node_new(pkt);
    kbnode_ptr u(test::parse_keyblock(user_id_packet(uid)));
    u->pkt->pkt.user_id->primary = 1;
    key_node_append(kb, u.release());
    return kbnode_ptr(kb);
  };
  for (uint32_t i = 1; i <= UID_CACHE_LIMIT; i++) cache_user_id(block_of(i, "u" + std::to_string(i)).get());
  // Already there: a block sharing a key ID adds nothing.
  cache_user_id(block_of(1, "other").get());
  auto name_of = [](uint32_t i) {
    keyid_t kid{0x0A000000, i};
    size_t n = 0;
    const char* s = getkey_user_id_cache_find(kid.data(), &n);
    return s ? std::string(s, n) : std::string("(none)");
  };
  EXPECT_EQ(name_of(1), "u1");
  cache_user_id(block_of(UID_CACHE_LIMIT + 1, "next").get());
  EXPECT_EQ(name_of(UID_CACHE_LIMIT), "(none)") << "the newest entry made room";
  EXPECT_EQ(name_of(UID_CACHE_LIMIT + 1), "next");
  EXPECT_EQ(name_of(UID_CACHE_LIMIT - 1), "u4095");
  cache_user_id(block_of(UID_CACHE_LIMIT + 2, "after").get());
  EXPECT_EQ(name_of(UID_CACHE_LIMIT + 1), "(none)");
  EXPECT_EQ(name_of(UID_CACHE_LIMIT + 2), "after");
  EXPECT_EQ(name_of(1), "u1");
}

}  // namespace
}  // namespace ovk
