/*
 * Keeps OpenPGP packets as singly linked chains of nodes and builds, searches, edits and dumps
 * them. Nodes are recycled through a free list, and the end of the chain last appended to is
 * remembered so that repeated appends need not walk it again. Deletion usually takes two steps:
 * nodes are marked while a walk is under way, then key_node_commit unlinks and frees them. Both
 * the free list and the remembered end are module-wide state, so functions that unlink or move
 * nodes must drop the remembered end.
 */
#include "openpgp/kbnode.h"

#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

key_node* free_list = nullptr;

// The chain key_node_append last appended to and its last node then.
// Cleared whenever this module unlinks or releases nodes.
key_node* append_first = nullptr;
key_node* append_tail = nullptr;

void forget_append_tail() { append_first = append_tail = nullptr; }

// A clone shares its packet with the node it was made from, so only a non-clone frees it. The node
// itself goes to the free list, not back to the allocator.
void free_node(key_node* n) {
  if (!(n->node_flag & NODE_CLONE)) {
    free_packet(n->pkt);
    xfree(n->pkt);
  }
  n->pkt = nullptr;
  n->next = free_list;
  free_list = n;
}

bool is_primary_key(int t) { return t == PKT_PUBLIC_KEY || t == PKT_SECRET_KEY; }

}  // namespace

const char* packet_type_dump_name(int pkttype) {
  switch (pkttype) {
    case PKT_NONE:
      return "empty";
    case PKT_PUBKEY_ENC:
      return "public-enc";
    case PKT_SIGNATURE:
      return "signature";
    case PKT_ONEPASS_SIG:
      return "onepass-sig";
    case PKT_SECRET_KEY:
      return "secret-key";
    case PKT_PUBLIC_KEY:
      return "public-key";
    case PKT_SECRET_SUBKEY:
      return "secret-subkey";
    case PKT_COMPRESSED:
      return "compressed";
    case PKT_ENCRYPTED:
      return "encrypted";
    case PKT_PLAINTEXT:
      return "plaintext";
    case PKT_TRUST:
      return "trust";
    case PKT_USER_ID:
      return "user-id";
    case PKT_PUBLIC_SUBKEY:
      return "public-subkey";
    case PKT_COMMENT:
      return "comment";
    case PKT_CONTROL:
      return "ovk-control";
    default:
      return "unknown";
  }
}

key_node* key_node_new(packet* pkt) {
  key_node* n = free_list;
  if (n)
    free_list = n->next;
  else
    n = static_cast<key_node*>(xmalloc(sizeof(key_node)));
  // A recycled node still holds its old values, so every field is set here.
  n->next = nullptr;
  n->pkt = pkt;
  n->user_flag = 0;
  n->node_flag = 0;
  n->record_no = 0;
  return n;
}

// The node owns both the new packet and the payload, whose real type must match pkttype because
// free_packet later releases it.
key_node* key_node_new_packet(int pkttype, void* payload) {
  auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
  pkt->pkttype = pkttype;
  pkt->pkt.generic = payload;
  return key_node_new(pkt);
}

key_node* key_node_clone(const key_node* node) {
  key_node* n = key_node_new(node->pkt);
  // Borrows the packet, so a clone must not be used once its original is released. A deletion mark
  // is copied too.
  n->node_flag = node->node_flag | NODE_CLONE;
  return n;
}

void key_node_release(key_node* first) {
  // A freed node may be reused as the head of another chain, and a remembered end under that
  // address would then be wrong.
  if (first) forget_append_tail();
  while (first) {
    key_node* next = first->next;
    free_node(first);
    first = next;
  }
}

// The node stays linked, and the find functions still return it, until key_node_commit runs.
void key_node_mark_deleted(key_node* node) { node->node_flag |= NODE_DELETED; }

int key_node_commit(key_node** root) {
  int changed = 0;
  key_node* prev = nullptr;
  for (key_node* n = *root; n;) {
    key_node* next = n->next;
    if (n->node_flag & NODE_DELETED) {
      // prev moves only past kept nodes. With A and B marked in A-B-C, *root becomes B, then C,
      // while prev stays null.
      if (prev)
        prev->next = next;
      else
        *root = next;
      free_node(n);
      changed = 1;
    } else {
      prev = n;
    }
    n = next;
  }
  if (changed) forget_append_tail();
  return changed;
}

void key_node_remove(key_node** root, key_node* node) {
  key_node* prev = nullptr;
  for (key_node* n = *root; n; prev = n, n = n->next) {
    if (n != node) continue;
    if (prev)
      prev->next = n->next;
    else
      *root = n->next;
    forget_append_tail();
    free_node(n);
    return;
  }
}

void key_node_append(key_node* first, key_node* node) {
  if (!first || !node) return;
  // The remembered end is only a starting point: the loop walks on past nodes that key_node_insert
  // put behind it.
  key_node* p = append_first == first && append_tail ? append_tail : first;
  while (p->next) p = p->next;
  // node may head a chain of its own, so the walk continues to its real end before that is
  // remembered.
  p->next = node;
  while (p->next) p = p->next;
  append_first = first;
  append_tail = p;
}

void key_node_insert(key_node* node, key_node* new_node, int pkttype) {
  if (!node || !new_node) return;
  // Skips the run of pkttype directly after node: with user ID, sig, sig, a new signature lands
  // behind the second. new_node's own next is overwritten, so pass a single node.
  if (pkttype) {
    while (node->next && node->next->pkt->pkttype == pkttype) node = node->next;
  }
  new_node->next = node->next;
  node->next = new_node;
}

void key_node_move(key_node** root, key_node* node, key_node* where) {
  if (!root || !*root || !node || node == where) return;
  key_node* prev = *root;
  while (prev && prev->next != node) prev = prev->next;
  // The search looks for a predecessor, so the root node itself, or a node outside the chain, is
  // left where it is.
  if (!prev) return;
  forget_append_tail();
  prev->next = node->next;
  if (!where) {
    node->next = *root;
    *root = node;
  } else {
    node->next = where->next;
    where->next = node;
  }
}

// Without a type this gives the direct predecessor; with one, the nearest earlier node of that
// type. If node is not in the chain, the last node, or the last of that type, is returned.
key_node* key_node_find_prev(key_node* first, key_node* node, int pkttype) {
  if (!first || first == node) return nullptr;
  key_node* found = nullptr;
  for (key_node* n = first; n; n = n->next) {
    if (!pkttype) {
      if (n->next == node || !n->next) return n;
    } else {
      if (n == node) return found;
      if (n->pkt->pkttype == pkttype) found = n;
    }
  }
  return found;
}

key_node* key_node_find_next(key_node* node, int pkttype) {
  if (!node) return nullptr;
  for (node = node->next; node; node = node->next) {
    int t = node->pkt->pkttype;
    if (!pkttype) return node;
    // User IDs are sought only up to the next primary key, signatures only up to the next user ID
    // or primary key. Subkeys end neither search.
    if (pkttype == PKT_USER_ID && is_primary_key(t)) return nullptr;
    if (pkttype == PKT_SIGNATURE && (t == PKT_USER_ID || is_primary_key(t))) return nullptr;
    if (t == pkttype) return node;
  }
  return nullptr;
}

// Unlike key_node_find_next, this tests the starting node too and stops at no boundary.
key_node* key_node_find(key_node* node, int pkttype) {
  for (; node; node = node->next)
    if (node->pkt->pkttype == pkttype) return node;
  return nullptr;
}

// *context starts null and holds the node last returned, which must stay allocated until the next
// call reads its next pointer. After the end it is null again, so another call restarts at first.
key_node* key_node_walk(key_node* first, key_node** context, int all) {
  key_node* n;
  do {
    n = *context ? (*context)->next : first;
    *context = n;
  } while (n && !all && (n->node_flag & NODE_DELETED));
  return n;
}

void key_node_clear_flags(key_node* first) {
  for (; first; first = first->next) first->user_flag = 0;
}

void key_node_dump(key_node* first) {
  FILE* fp = log_get_stream();
  for (; first; first = first->next) {
    int t = first->pkt->pkttype;
    std::fprintf(fp, "node %p %02x/%02x type=%s", static_cast<void*>(first), first->user_flag,
                 first->node_flag, packet_type_dump_name(t));
    if (t == PKT_SIGNATURE) {
      const signature* sig = first->pkt->pkt.signature;
      std::fprintf(fp, "  class=%02x keyid=%08lX ts=%lu\n", sig->sig_class,
                   static_cast<unsigned long>(sig->keyid[1]),
                   static_cast<unsigned long>(sig->created));
    } else if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY) {
      public_key* pk = first->pkt->pkt.public_key;
      std::fprintf(fp, "  keyid=%08lX a=%d u=%d %c%c%c%c\n",
                   static_cast<unsigned long>(keyid_from_public_key(pk, nullptr)),
                   pk->pubkey_algo, pk->usage, pk->expired_at ? 'e' : '.',
                   pk->revocation_state ? 'r' : '.', pk->valid ? 'v' : '.', pk->mdc ? 'm' : '.');
    } else if (t == PKT_USER_ID) {
      const user_id* uid = first->pkt->pkt.user_id;
      std::fputs("  \"", fp);
      print_escaped(fp, uid->name, static_cast<size_t>(uid->len), 0);
      std::fprintf(fp, "\" %c%c%c%c\n", uid->expired ? 'e' : '.', uid->revoked ? 'r' : '.',
                   uid->created ? 'v' : '.', uid->primary ? 'p' : '.');
    } else if (t == PKT_CONTROL) {
      const control_packet* c = first->pkt->pkt.control;
      std::fprintf(fp, " ctrl=%d len=%u\n", c->control, static_cast<unsigned>(c->datalen));
    } else {
      std::fputc('\n', fp);
    }
  }
}

}  // namespace ovk
