// Key-block nodes: the free list, clones, deletion and commit, insertion,
// the searches that stay within a component, the walk, and appending in
// constant time.
#include "openpgp/kbnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/parse-packet.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/script_filter.h"
#include "runtime/memory.h"

namespace ovk {
namespace {

packet* new_pkt(int type) {
  auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
  p->pkttype = type;
  p->pkt.generic = nullptr;
  if (type == PKT_SIGNATURE) p->pkt.signature = xcalloc_array<signature>(1);
  return p;
}

// A block of the given packet types; nodes[i] is the i-th node.
key_node* block(std::initializer_list<int> types, std::vector<key_node*>* nodes = nullptr) {
  key_node* first = nullptr;
  for (int t : types) {
    key_node* n = key_node_new(new_pkt(t));
    if (nodes) nodes->push_back(n);
    if (first)
      key_node_append(first, n);
    else
      first = n;
  }
  return first;
}

std::vector<key_node*> chain(key_node* first) {
  std::vector<key_node*> v;
  for (; first; first = first->next) v.push_back(first);
  return v;
}

TEST(KeyNode, ReleasedNodesAreReused) {
  std::vector<key_node*> released;
  key_node_release(block({6, 13, 2, 14, 2}, &released));
  std::vector<key_node*> made;
  kbnode_ptr b(block({6, 13, 2, 14, 2}, &made));
  std::sort(released.begin(), released.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, released);
}

TEST(KeyNode, ClonesShareThePacket) {
  kbnode_ptr src(block({6}));
  key_node* clone = key_node_clone(src.get());
  EXPECT_EQ(clone->pkt, src->pkt);
  EXPECT_TRUE(clone->node_flag & NODE_CLONE);
  key_node_release(clone);
  EXPECT_EQ(src->pkt->pkttype, PKT_PUBLIC_KEY);
}

TEST(KeyNode, CommitRemovesMarkedNodes) {
  std::vector<key_node*> n;
  key_node* root = block({6, 13, 2}, &n);
  key_node_mark_deleted(n[0]);
  key_node_mark_deleted(n[1]);
  EXPECT_EQ(key_node_commit(&root), 1);
  EXPECT_EQ(root, n[2]);
  EXPECT_EQ(key_node_commit(&root), 0);
  key_node_mark_deleted(root);
  EXPECT_EQ(key_node_commit(&root), 1);
  EXPECT_EQ(root, nullptr);
}

TEST(KeyNode, InsertAndMove) {
  std::vector<key_node*> n;
  kbnode_ptr b(block({6, 13, 2, 2, 2, 14}, &n));
  key_node* sig = key_node_new(new_pkt(PKT_SIGNATURE));
  key_node_insert(n[1], sig, PKT_SIGNATURE);
  EXPECT_EQ(n[4]->next, sig);
  EXPECT_EQ(sig->next, n[5]);
  key_node* root = b.release();
  key_node_move(&root, n[5], nullptr);
  EXPECT_EQ(root, n[5]);
  EXPECT_EQ(n[5]->next, n[0]);
  key_node_remove(&root, n[5]);
  EXPECT_EQ(root, n[0]);
  key_node_release(root);
}

TEST(KeyNode, SearchesStayWithinTheirComponent) {
  std::vector<key_node*> n;
  //                 0  1   2  3   4   5  6   7
  kbnode_ptr b(block({6, 13, 2, 13, 14, 2, 13, 6}, &n));
  EXPECT_EQ(key_node_find_next(n[1], PKT_SIGNATURE), n[2]);
  EXPECT_EQ(key_node_find_next(n[2], PKT_SIGNATURE), nullptr);
  EXPECT_EQ(key_node_find_next(n[3], PKT_SIGNATURE), n[5]);
  // A subkey does not stop the user-ID search; a primary key does.
  EXPECT_EQ(key_node_find_next(n[5], PKT_USER_ID), n[6]);
  EXPECT_EQ(key_node_find_next(n[6], PKT_USER_ID), nullptr);
  EXPECT_EQ(key_node_find(n[1], PKT_PUBLIC_SUBKEY), n[4]);
  EXPECT_EQ(key_node_find_prev(n[0], n[4], 0), n[3]);
  EXPECT_EQ(key_node_find_prev(n[0], n[6], PKT_SIGNATURE), n[5]);
  EXPECT_EQ(key_node_find_prev(n[0], n[0], 0), nullptr);
}

TEST(KeyNode, WalkPassesOverDeletedNodes) {
  std::vector<key_node*> n;
  kbnode_ptr b(block({6, 13, 2}, &n));
  key_node_mark_deleted(n[1]);
  key_node* ctx = nullptr;
  std::vector<key_node*> seen;
  while (key_node* k = key_node_walk(b.get(), &ctx, 0)) seen.push_back(k);
  EXPECT_EQ(seen, (std::vector<key_node*>{n[0], n[2]}));
  ctx = nullptr;
  seen.clear();
  while (key_node* k = key_node_walk(b.get(), &ctx, 1)) seen.push_back(k);
  EXPECT_EQ(seen, n);
}

// 100,000 nodes appended one by one (each append starts where the last
// one ended), in order; after another block was built the first one still
// appends at its end.
TEST(KeyNode, AppendingHundredThousandNodes) {
  kbnode_ptr b(block({6}));
  std::vector<key_node*> n{b.get()};
  for (int i = 0; i < 100000; i++) {
    key_node* k = key_node_new(new_pkt(PKT_NONE));
    key_node_append(b.get(), k);
    n.push_back(k);
  }
  EXPECT_EQ(chain(b.get()), n);
  // Another block in between, then the first again.
  kbnode_ptr other(block({6, 13}));
  key_node* tail = key_node_new(new_pkt(PKT_NONE));
  key_node_append(b.get(), tail);
  EXPECT_EQ(n.back()->next, tail);
}

// The dump of a block read from a fixture; the key IDs are the ones `sq
// packet dump` shows for it.
TEST(KeyNode, DumpShowsKeyIds) {
  kbnode_ptr b(test::parse_keyblock(test::read_file(test::data_path("openpgp/list/pubkey-v4.pgp"))));
  ASSERT_TRUE(b);
  key_node* root = b.get();
  uint32_t kid[2];
  EXPECT_EQ(keyid_from_public_key(root->pkt->pkt.public_key, kid), 0xA3749A76u);
  EXPECT_EQ(kid[0], 0xB0D71816u);
  test::fd_capture err(2);
  key_node_dump(root);
  std::string dump = err.release();
  EXPECT_NE(dump.find("type=public-key  keyid=A3749A76 a=1 u=0 ....\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("type=user-id  \"Alice <alice@example.org>\" ....\n"), std::string::npos);
  EXPECT_NE(dump.find("type=signature  class=13 keyid=89ABCDEF ts=1700000000\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ovk
