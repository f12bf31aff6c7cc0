/*
 * Keeps key blocks in one process-wide vector and answers the keydb_* calls from it, so that key
 * lookup runs without ring files. memory_keydb_add cuts its input at each primary public key and
 * stores every slice with the key IDs and fingerprints of its keys. keydb_search2 scans those and
 * leaves its position in the handle; keydb_get_keyblock then parses the stored bytes again and
 * flags the key that matched. Which key matched is shared by all handles, so fetch a block before
 * searching through another handle. The keydb_* functions are weak: a strong definition in the
 * same link replaces them.
 */
#include "tests/support/memory_keydb.h"

#include <cstring>
#include <vector>

#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"

namespace ovk::test {

namespace {

// keyids[i] and fprs[i] describe the same key, in packet order with the primary key at 0.
// match_key returns such an index and keydb_get_keyblock counts key packets in the same order, so
// the two lists must grow together.
struct stored_block {
  std::string bytes;
  std::vector<std::string> keyids;  // 8 bytes each, one per key
  std::vector<std::string> fprs;    // 20 bytes each (v3: zero-padded)
};

// A function-local static is built on first use, so blocks can be added whatever the order of
// static initialisation.
std::vector<stored_block>& blocks() {
  static std::vector<stored_block> b;
  return b;
}
size_t read_count = 0;

// Both words are copied in host byte order; match_key copies them back the same way.
std::string keyid_bytes(const uint32_t* kid) {
  std::string s(8, '\0');
  std::memcpy(&s[0], &kid[0], 4);
  std::memcpy(&s[4], &kid[1], 4);
  return s;
}

// Packets of `bytes` appended as nodes; stops at the end or a parse error.
key_node* parse_chain(const std::string& bytes, bool one_block) {
  iobuf_ptr inp(iobuf_temp_with_content(bytes.data(), bytes.size()));
  key_node* root = nullptr;
  // A bound on what one call reads, so that no input keeps it going.
  for (int results = 0; results < 100000; results++) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    init_packet(pkt);
    int rc = parse_next_packet(inp.get(), pkt);
    if (rc) {
      packet_ptr drop(pkt);  // a failed parse may leave a payload behind
      if (rc == -1) break;
      // Only -1 ends the input; after any other error the loop reads on, up to the bound.
      continue;
    }
    // Packets whose body streams from the input are read with it or not at all.
    int t = pkt->pkttype;
    if (t == PKT_PLAINTEXT || t == PKT_COMPRESSED || t == PKT_ENCRYPTED || t == PKT_ENCRYPTED_MDC) {
      packet_ptr drop(pkt);
      continue;
    }
    // The test is for any earlier node, not for an earlier primary key, so a block's bytes have to
    // start with its primary key, as the slices of memory_keydb_add do.
    if (one_block && root && pkt->pkttype == PKT_PUBLIC_KEY) {
      packet_ptr drop(pkt);
      break;
    }
    key_node* n = key_node_new(pkt);
    if (!root)
      root = n;
    else
      key_node_append(root, n);
  }
  return root;
}

// Index of the key in block `b` that the description names, -1 none.
int match_key(const stored_block& b, const key_search_desc& d) {
  for (size_t i = 0; i < b.keyids.size(); i++) {
    uint32_t kid[2];
    std::memcpy(&kid[0], &b.keyids[i][0], 4);
    std::memcpy(&kid[1], &b.keyids[i][4], 4);
    switch (d.mode) {
      case DESC_MODE_SHORT_KEYID:
        if (kid[1] == d.keyid[1]) return static_cast<int>(i);
        break;
      case DESC_MODE_LONG_KEYID:
        if (kid[0] == d.keyid[0] && kid[1] == d.keyid[1]) return static_cast<int>(i);
        break;
      // Compares the first 16 bytes only, so the zero padding of a v3 fingerprint plays no part.
      case DESC_MODE_FPR_16:
        if (!std::memcmp(b.fprs[i].data(), d.fingerprint, 16)) return static_cast<int>(i);
        break;
      case DESC_MODE_FPR_20:
      // All 20 bytes count here: a v3 key matches only if the description is zero-padded too.
      case DESC_MODE_FPR_ANY:
        if (!std::memcmp(b.fprs[i].data(), d.fingerprint, 20)) return static_cast<int>(i);
        break;
      default:
        break;
    }
  }
  return -1;
}

// Position of the matched key among the block's key packets, 0 for the primary key; set by each
// successful search.
int found_key = -1;

}  // namespace

void memory_keydb_add(const std::string& bytes) {
  // Where each primary key starts.
  std::vector<size_t> starts;
  {
    iobuf_ptr in(iobuf_temp_with_content(bytes.data(), bytes.size()));
    for (;;) {
      // Taken before the parse, so that it is the offset of the packet's header and the slice
      // includes it.
      size_t before = iobuf_tell(in.get());
      packet p;
      init_packet(&p);
      int rc = parse_next_packet(in.get(), &p);
      if (rc == -1) break;
      if (!rc && p.pkttype == PKT_PUBLIC_KEY) starts.push_back(before);
      free_packet(&p);
    }
  }
  // The end serves as a last start. Primary keys at 0 and 900 in 1500 bytes give {0, 900, 1500},
  // hence slices of 900 and 600 bytes; without a primary key the loop below does not run and
  // nothing is stored.
  starts.push_back(bytes.size());
  for (size_t i = 0; i + 1 < starts.size(); i++) {
    stored_block b;
    b.bytes = bytes.substr(starts[i], starts[i + 1] - starts[i]);
    key_node* kb = parse_chain(b.bytes, true);
    for (key_node* n = kb; n; n = n->next) {
      if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
      uint32_t kid[2];
      keyid_from_public_key(n->pkt->pkt.public_key, kid);
      b.keyids.push_back(keyid_bytes(kid));
      // Zeroed first, so that a 16-byte v3 fingerprint is padded to the 20 bytes stored.
      unsigned char fpr[20] = {};
      size_t flen = 0;
      fingerprint_from_public_key(n->pkt->pkt.public_key, fpr, &flen);
      b.fprs.emplace_back(reinterpret_cast<char*>(fpr), 20);
    }
    key_node_release(kb);
    blocks().push_back(std::move(b));
  }
}

void memory_keydb_clear() {
  blocks().clear();
  read_count = 0;
}

size_t memory_keydb_reads() { return read_count; }

key_node* first_keyblock(const std::string& bytes) { return parse_chain(bytes, true); }
key_node* parse_packets(const std::string& bytes) { return parse_chain(bytes, false); }

}  // namespace ovk::test

namespace ovk {

using test::blocks;

__attribute__((weak)) keydb_handle* keydb_handle_new(int secret) {
  auto* hd = static_cast<keydb_handle*>(xmalloc_zeroed(sizeof(keydb_handle)));
  hd->found = -1;
  hd->used = secret ? 0 : 1;  // no secret blocks in memory
  return hd;
}

__attribute__((weak)) void keydb_handle_release(keydb_handle* hd) { xfree(hd); }

__attribute__((weak)) int keydb_search_reset(keydb_handle* hd) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  hd->current = 0;
  hd->found = -1;
  return 0;
}

__attribute__((weak)) int keydb_search2(keydb_handle* hd, key_search_desc* desc, size_t ndesc,
                                        size_t* descindex) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (!hd->used) return -1;
  // A FIRST description anywhere in the list rewinds the scan for all of them.
  for (size_t d = 0; d < ndesc; d++)
    if (desc[d].mode == DESC_MODE_FIRST) hd->current = 0;
  for (int i = hd->current; i < static_cast<int>(blocks().size()); i++) {
    // Blocks are the outer loop: the earliest matching block wins, and the order of descriptions
    // decides only within one block.
    for (size_t d = 0; d < ndesc; d++) {
      int k = (desc[d].mode == DESC_MODE_FIRST || desc[d].mode == DESC_MODE_NEXT)
                  ? 0
                  : test::match_key(blocks()[static_cast<size_t>(i)], desc[d]);
      if (k < 0) continue;
      hd->found = i;
      // The next search resumes after this block. With matches in blocks 0 and 2 of three,
      // successive calls find 0, then 2, then return -1.
      hd->current = i + 1;
      test::found_key = k;
      if (descindex) *descindex = d;
      return 0;
    }
  }
  // Parks the handle at the end, so later searches also give -1 until a reset or a FIRST
  // description.
  hd->current = static_cast<int>(blocks().size());
  hd->found = -1;
  return -1;
}

__attribute__((weak)) int keydb_search_first(keydb_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_FIRST;
  return keydb_search2(hd, &d, 1, nullptr);
}

__attribute__((weak)) int keydb_search_next(keydb_handle* hd) {
  key_search_desc d{};
  d.mode = DESC_MODE_NEXT;
  return keydb_search2(hd, &d, 1, nullptr);
}

// Searches on from the handle's position; call keydb_search_reset first to cover every block.
__attribute__((weak)) int keydb_search_long_keyid(keydb_handle* hd, const uint32_t* keyid) {
  key_search_desc d{};
  d.mode = DESC_MODE_LONG_KEYID;
  d.keyid[0] = keyid[0];
  d.keyid[1] = keyid[1];
  return keydb_search2(hd, &d, 1, nullptr);
}

__attribute__((weak)) int keydb_search_fingerprint(keydb_handle* hd, const uint8_t* fpr) {
  key_search_desc d{};
  d.mode = DESC_MODE_FPR_20;
  std::memcpy(d.fingerprint, fpr, 20);
  return keydb_search2(hd, &d, 1, nullptr);
}

__attribute__((weak)) int keydb_get_keyblock(keydb_handle* hd, key_node** ret_kb) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (hd->found < 0) return -1;
  // Parsed anew on each call, so the caller owns the chain and may change it without touching the
  // stored block.
  key_node* kb = test::first_keyblock(blocks()[static_cast<size_t>(hd->found)].bytes);
  if (!kb) return ERR_GENERAL;
  test::read_count++;
  // Counts key packets only: with found_key 2 the flag goes to the second subkey, whatever user
  // IDs and signatures lie between.
  int k = 0;
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
      if (k++ == test::found_key) n->user_flag = 1;
  *ret_kb = kb;
  return 0;
}

// Unlocking a secret key links the passphrase question, and through it
// the trust database and the key listing; these are the key-database
// calls they make, answered for a memory without rings, so that linking
// them does not bring in the real key database.
__attribute__((weak)) void keydb_recache_public_keyrings(int) {}
__attribute__((weak)) const char* keydb_found_resource_name(keydb_handle*) { return "[memory]"; }

}  // namespace ovk
