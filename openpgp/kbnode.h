// Key blocks in memory: a primary key with its user IDs, attributes,
// subkeys and signatures in packet order, as a singly linked list of
// `key_node` records each carrying one `packet`. The first node of a block
// is always a primary public or secret key.
//
// Ownership: a node owns its `packet` record and payload unless NODE_CLONE
// is set; key_node_release frees the whole chain (kbnode_ptr holds one).
// Released nodes go to a program-wide free list and are reused by
// key_node_new; the list never shrinks (single-threaded, no lock).
//
// Appending is O(1) for a block that is built by appending: the module
// remembers the end of the chain it last appended to. Chains are changed
// through these functions; a caller that cuts a chain by hand appends to
// it again only after that chain was released or committed here.
#pragma once

#include <memory>

#include "openpgp/packet.h"

namespace ovk {

inline constexpr int NODE_DELETED = 1;
inline constexpr int NODE_CLONE = 2;

struct key_node {
  key_node* next;
  packet* pkt;
  int user_flag;
  int node_flag;
  unsigned long record_no;
};

key_node* key_node_new(packet* pkt);
// A node holding a new packet of `pkttype` that owns `payload`.
key_node* key_node_new_packet(int pkttype, void* payload);
// A new node sharing the packet of `node`.
key_node* key_node_clone(const key_node* node);
// Frees every node of the chain (NULL allowed).
void key_node_release(key_node* first);
void key_node_mark_deleted(key_node* node);
// Unlinks and frees every node marked deleted; 1 when any was.
int key_node_commit(key_node** root);
void key_node_remove(key_node** root, key_node* node);
// Links `node` (which may head a chain) after the last node of `first`.
void key_node_append(key_node* first, key_node* node);
// Type 0: directly after `node`; otherwise after the run of nodes of that
// type that directly follows `node`.
void key_node_insert(key_node* node, key_node* new_node, int pkttype);
void key_node_move(key_node** root, key_node* node, key_node* where);
key_node* key_node_find_prev(key_node* first, key_node* node, int pkttype);
key_node* key_node_find_next(key_node* node, int pkttype);
key_node* key_node_find(key_node* node, int pkttype);
// The next node of an iteration whose state is *context (NULL to start);
// deleted nodes are passed over unless `all`.
key_node* key_node_walk(key_node* first, key_node** context, int all);
void key_node_clear_flags(key_node* first);
// One debug line per node on the log stream.
void key_node_dump(key_node* first);

// The dump name of a packet type ("unknown" for types without one).
const char* packet_type_dump_name(int pkttype);

struct kbnode_releaser {
  void operator()(key_node* n) const { key_node_release(n); }
};
using kbnode_ptr = std::unique_ptr<key_node, kbnode_releaser>;

}  // namespace ovk
