/*
 * Builds key-ring files for tests from a few certificates and describes the blocks in them. Block
 * numbers run past the certificates by moving creation times, so each number maps to a repeatable
 * key block; info holds the descriptions of blocks 0 to 3 for comparison. The key database's state
 * is reset at both ends of a ring_fixture's life.
 */
#include "tests/support/keyring_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "platform/replace_file.h"
#include "runtime/memory.h"
#include "tests/support/key_variants.h"

namespace ovk::test {

const std::vector<std::string>& fixture_certs(bool secret) {
  // Both lists are read from disk once, on the first call, whichever one is asked for.
  static const std::vector<std::string> pub = {
      read_file(data_path("interop/js-alice.cert")), read_file(data_path("interop/js-bob.cert")),
      read_file(data_path("interop/sq-carol.cert")), read_file(data_path("interop/sq-dave.cert"))};
  static const std::vector<std::string> sec = {read_file(data_path("interop/js-alice.key")),
                                               read_file(data_path("interop/js-bob-protected.key"))};
  return secret ? sec : pub;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// A null kb gives an empty result. User attributes are left out of uids, and the primary key gives
// its ID and fingerprint while subkeys add their IDs alone.
block_info describe_block(key_node* kb) {
  block_info bi{};
  for (key_node* n = kb; n; n = n->next) {
    packet* p = n->pkt;
    uint32_t kid[2];
    if (p->pkttype == PKT_PUBLIC_KEY || p->pkttype == PKT_PUBLIC_SUBKEY)
      keyid_from_public_key(p->pkt.public_key, kid);
    else if (p->pkttype == PKT_SECRET_KEY || p->pkttype == PKT_SECRET_SUBKEY)
      keyid_from_secret_key(p->pkt.secret_key, kid);
    else if (p->pkttype == PKT_USER_ID && !p->pkt.user_id->attribute_data)
      bi.uids.emplace_back(p->pkt.user_id->name, static_cast<size_t>(p->pkt.user_id->len));
    if (p->pkttype == PKT_PUBLIC_KEY || p->pkttype == PKT_SECRET_KEY) {
      bi.keyid[0] = kid[0];
      bi.keyid[1] = kid[1];
      size_t len = 0;
      if (p->pkttype == PKT_PUBLIC_KEY)
        fingerprint_from_public_key(p->pkt.public_key, bi.fpr, &len);
      else
        fingerprint_from_secret_key(p->pkt.secret_key, bi.fpr, &len);
    } else if (p->pkttype == PKT_PUBLIC_SUBKEY || p->pkttype == PKT_SECRET_SUBKEY) {
      bi.subkeys.push_back({kid[0], kid[1]});
    }
  }
  return bi;
}

std::string primary_fpr(key_node* kb) {
  if (!kb) return "(none)";
  return hex(describe_block(kb).fpr, 20);
}

ring_fixture::ring_fixture(bool secret_ring, const char* name)
    : ring(dir.file(name)), secret(secret_ring) {
  keydb_test_reset();
  write_file("");
  EXPECT_EQ(keyring_register_filename(ring.c_str(), secret, &token), 1);
  for (int i = 0; i < 4; i++) {
    kbnode_ptr kb(block(i));
    info.push_back(describe_block(kb.get()));
  }
}

ring_fixture::~ring_fixture() { keydb_test_reset(); }

key_node* ring_fixture::block(int i, uint32_t k) const {
  const auto& certs = fixture_certs(secret);
  // A secret ring has two certificates, so block 3 is certificate 1 moved 1 second; block(0, 1)
  // and block(2) are then the same block.
  key_node* kb = key_variant(certs[i % certs.size()], k + static_cast<uint32_t>(i / certs.size()));
  EXPECT_NE(kb, nullptr) << "fixture " << i;
  return kb;
}

std::string ring_fixture::bytes(int i, uint32_t k) const {
  kbnode_ptr kb(block(i, k));
  return ring_bytes(kb.get());
}

size_t ring_fixture::first_packet_size(int i) const {
  kbnode_ptr kb(block(i));
  // The rest of the chain is freed and unlinked, so that ring_bytes writes one packet and kb does
  // not free those nodes again.
  key_node_release(kb->next);
  kb->next = nullptr;
  return ring_bytes(kb.get()).size();
}

void ring_fixture::write_ring(std::initializer_list<int> blocks) const {
  std::string all;
  for (int i : blocks) all += bytes(i);
  write_file(all);
}

void ring_fixture::write_file(const std::string& content) const {
  // ASSERT_EQ returns from this function alone; callers go on after a failure.
  ASSERT_EQ(platform_replace_file(ring.c_str(), content.data(), content.size(), 0600),
            REPLACE_DONE);
}

keyring_handle* ring_fixture::handle() const { return keyring_handle_new(token, secret); }

namespace {

// The backup (0) or temporary (1) name of a ring.
std::string side_name(const std::string& ring, int which) {
  char *b = nullptr, *t = nullptr;
  keyring_tmp_names(ring.c_str(), &b, &t);
  std::string s = which ? t : b;
  // Both names come back allocated, so both are freed although one is used.
  xfree(b);
  xfree(t);
  return s;
}

}  // namespace

std::string ring_fixture::tmp() const { return side_name(ring, 1); }
std::string ring_fixture::bak() const { return side_name(ring, 0); }

}  // namespace ovk::test
