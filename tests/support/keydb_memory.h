// An in-memory key database for programs that test or measure key lookup
// without key-ring files: blocks are kept as packet bytes and read back
// through the packet parser, as a key ring's are, and a search marks the
// matching key node with user_flag 1 as the key-ring search does. It
// covers the key-ID, fingerprint, first and next modes.
//
// It defines the keydb_* functions that key lookup calls, so it is
// included by exactly one source file of a program, and that program's
// own objects take precedence over the library's key database.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keyspec.h"
#include "runtime/errors.h"
#include "tests/support/openpgp_packets.h"

namespace ovk::test {

struct memory_keydb {
  struct entry {
    bool secret;
    std::string bytes;
    bool unreadable;  // keydb_get_keyblock fails on it
  };
  static std::vector<entry>& entries() {
    static std::vector<entry> e;
    return e;
  }
  // The result of every search from now on, when not 0.
  static int& search_error() {
    static int rc = 0;
    return rc;
  }
  static void clear() {
    entries().clear();
    search_error() = 0;
  }
  static void add(bool secret, const std::string& bytes, bool unreadable = false) {
    entries().push_back({secret, bytes, unreadable});
  }
};

namespace memory_keydb_detail {

inline bool key_matches(key_node* n, const key_search_desc& d) {
  int t = n->pkt->pkttype;
  bool pub = t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY;
  if (!pub && t != PKT_SECRET_KEY && t != PKT_SECRET_SUBKEY) return false;
  uint32_t kid[2];
  uint8_t fpr[MAX_FINGERPRINT_LEN] = {};
  size_t len = 0;
  if (pub) {
    keyid_from_public_key(n->pkt->pkt.public_key, kid);
    fingerprint_from_public_key(n->pkt->pkt.public_key, fpr, &len);
  } else {
    keyid_from_secret_key(n->pkt->pkt.secret_key, kid);
    fingerprint_from_secret_key(n->pkt->pkt.secret_key, fpr, &len);
  }
  switch (d.mode) {
    case DESC_MODE_SHORT_KEYID:
      return kid[1] == d.keyid[1];
    case DESC_MODE_LONG_KEYID:
      return kid[0] == d.keyid[0] && kid[1] == d.keyid[1];
    case DESC_MODE_FPR_16:
      return len == 16 && !std::memcmp(fpr, d.fingerprint, 16);
    case DESC_MODE_FPR_20:
      return len == 20 && !std::memcmp(fpr, d.fingerprint, 20);
    case DESC_MODE_FPR_ANY:
      return !std::memcmp(fpr, d.fingerprint, 20);
    default:
      return false;
  }
}

// Which key of the block (counted from 1) matches, 0 none; first and next
// match the primary key.
inline int block_match(const std::string& bytes, key_search_desc* desc, size_t ndesc) {
  kbnode_ptr kb(parse_keyblock(bytes));
  int key_no = 0;
  for (key_node* n = kb.get(); n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY && t != PKT_SECRET_KEY &&
        t != PKT_SECRET_SUBKEY)
      continue;
    key_no++;
    for (size_t i = 0; i < ndesc; i++) {
      if (desc[i].mode == DESC_MODE_FIRST || desc[i].mode == DESC_MODE_NEXT) return 1;
      if (key_matches(n, desc[i])) return key_no;
    }
  }
  return 0;
}

}  // namespace memory_keydb_detail

}  // namespace ovk::test

namespace ovk {

// `used` is the secret flag; `locked` the key number of the last match.
keydb_handle* keydb_handle_new(int secret) {
  auto* hd = new keydb_handle{};
  hd->found = -1;
  hd->used = secret ? 1 : 0;
  return hd;
}

void keydb_handle_release(keydb_handle* hd) { delete hd; }

int keydb_search2(keydb_handle* hd, key_search_desc* desc, size_t ndesc, size_t* descindex) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (int rc = test::memory_keydb::search_error()) return rc;
  auto& all = test::memory_keydb::entries();
  if (ndesc && desc[0].mode == DESC_MODE_FIRST) hd->current = 0;
  for (; hd->current < static_cast<int>(all.size()); hd->current++) {
    const auto& e = all[static_cast<size_t>(hd->current)];
    if (e.secret != (hd->used != 0)) continue;
    int key_no = test::memory_keydb_detail::block_match(e.bytes, desc, ndesc);
    if (!key_no) continue;
    hd->found = hd->current++;
    hd->locked = key_no;
    if (descindex) *descindex = 0;
    return 0;
  }
  hd->found = -1;
  return -1;
}

int keydb_search_first(keydb_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  return keydb_search2(hd, &d, 1, nullptr);
}

int keydb_search_next(keydb_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_NEXT;
  return keydb_search2(hd, &d, 1, nullptr);
}

int keydb_search_long_keyid(keydb_handle* hd, const uint32_t* keyid) {
  key_search_desc d{};
  d.mode = DESC_MODE_LONG_KEYID;
  d.keyid[0] = keyid[0];
  d.keyid[1] = keyid[1];
  return keydb_search2(hd, &d, 1, nullptr);
}

int keydb_search_fingerprint(keydb_handle* hd, const uint8_t* fpr) {
  key_search_desc d{};
  d.mode = DESC_MODE_FPR_ANY;
  std::memcpy(d.fingerprint, fpr, 20);
  return keydb_search2(hd, &d, 1, nullptr);
}

int keydb_get_keyblock(keydb_handle* hd, key_node** ret_kb) {
  *ret_kb = nullptr;
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (hd->found < 0) return -1;
  const auto& e = test::memory_keydb::entries()[static_cast<size_t>(hd->found)];
  if (e.unreadable) return ERR_INVALID_KEYRING;
  key_node* kb = test::parse_keyblock(e.bytes);
  int key_no = 0;
  for (key_node* n = kb; n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_KEY ||
        t == PKT_SECRET_SUBKEY)
      if (++key_no == hd->locked) n->user_flag = 1;
  }
  *ret_kb = kb;
  return 0;
}

}  // namespace ovk
