#include "openpgp/keyring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "openpgp/parse-packet.h"
#include "openpgp/sigcheck.h"
#include "platform/replace_file.h"
#include "runtime/dotlock.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Bytes moved per system call when a rewrite copies the unchanged parts of
// a ring; large enough that the copy runs at the disk's speed.
constexpr size_t RING_COPY_CHUNK = 256 * 1024;
// Permission bits of a rewritten ring: key rings are private.
constexpr unsigned RING_FILE_MODE = 0600;
// Keys listed per progress line of a cache rebuild.
constexpr unsigned long RECACHE_PROGRESS_EVERY = 50;

// One key ID seen in one public ring, with the offset of the first block
// of that ring that holds it.
struct keyid_entry {
  keyid_entry* next;
  uint32_t keyid[2];
  keyring_resource* resource;
  uint32_t offset;
  unsigned gen;  // the ring's table_gen when the offset was recorded
};

keyring_resource* resource_list = nullptr;
int active_handles = 0;
keyid_entry** keyid_table = nullptr;
int keyid_table_complete = 0;
// A lookup the table could have answered read a ring instead since the
// table was last complete: the next such lookup reads every public ring
// whole once to fill it, rather than reading a ring again per lookup. A
// single lookup never pays for that.
int keyid_table_wanted = 0;
// The rebuild records the checker's verdict in each signature's flags.
int check_key_signature(key_node* root, key_node* sig) {
  return sigcheck_key_signature(root, sig, nullptr);
}
keyring_sig_check_fn sig_check = check_key_signature;

// ---- file identity ----

keyring_file_id file_id_of_stat(const struct stat& st) {
  keyring_file_id id{};
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.valid = 1;
  return id;
}

keyring_file_id file_id_of_fd(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st)) return keyring_file_id{};
  return file_id_of_stat(st);
}

keyring_file_id file_id_of_name(const char* name) {
  struct stat st;
  if (stat(name, &st)) return keyring_file_id{};
  return file_id_of_stat(st);
}

bool same_id(const keyring_file_id& a, const keyring_file_id& b) {
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// ---- the key-ID table ----

keyid_entry*& keyid_bucket(const uint32_t* kid) {
  return keyid_table[kid[1] & (KEYRING_KEYID_BUCKETS - 1)];
}

// The entry of `kid` in ring `r`; any ring's when r is NULL.
keyid_entry* keyid_lookup(const uint32_t* kid, const keyring_resource* r) {
  for (keyid_entry* e = keyid_bucket(kid); e; e = e->next)
    if (e->keyid[0] == kid[0] && e->keyid[1] == kid[1] && (!r || e->resource == r)) return e;
  return nullptr;
}

// Notes that the block at `offset` of ring `r` holds `kid`: the earliest
// such block of the ring's current generation is kept.
void keyid_table_note(const uint32_t* kid, keyring_resource* r, uint32_t offset) {
  if (!keyid_table) return;
  keyid_entry* e = keyid_lookup(kid, r);
  if (!e) {
    e = xcalloc_array<keyid_entry>(1);
    e->keyid[0] = kid[0];
    e->keyid[1] = kid[1];
    e->resource = r;
    e->offset = offset;
    e->gen = r->table_gen;
    keyid_entry*& head = keyid_bucket(kid);
    e->next = head;
    head = e;
  } else if (e->gen != r->table_gen || offset < e->offset) {
    e->offset = offset;
    e->gen = r->table_gen;
  }
}

// The public key IDs of a block written at `offset` of a public ring go
// into the table; entries are never removed, so an entry only means "may
// be here".
void keyid_table_add_block(key_node* kb, keyring_resource* r, uint32_t offset) {
  for (key_node* n = kb; n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      uint32_t kid[2];
      keyid_from_public_key(n->pkt->pkt.public_key, kid);
      keyid_table_note(kid, r, offset);
    }
}

// The table no longer answers for ring `r` until a search reads it to its
// end again; the offsets recorded so far become stale.
void keyid_table_forget(keyring_resource* r) {
  if (r->fully_scanned) r->table_gen++;
  r->fully_scanned = 0;
  keyid_table_complete = 0;
}

// The bytes [at, at + old_len) of ring `r` became new_len bytes: the blocks
// after them moved.
void keyid_table_shift(const keyring_resource* r, uint32_t at, uint32_t old_len, uint32_t new_len) {
  if (!keyid_table || old_len == new_len) return;
  for (unsigned i = 0; i < KEYRING_KEYID_BUCKETS; i++)
    for (keyid_entry* e = keyid_table[i]; e; e = e->next)
      if (e->resource == r && e->gen == r->table_gen && e->offset > at)
        e->offset = e->offset - old_len + new_len;
}

// The table answers for every public ring only while none of them has
// changed on disk since it was read to its end; another process's change
// makes it incomplete again.
bool keyid_table_usable() {
  if (!keyid_table_complete) return false;
  for (keyring_resource* r = resource_list; r; r = r->next) {
    if (r->secret) continue;
    if (!r->fully_scanned || !same_id(r->scanned_id, file_id_of_name(r->file_name)))
      keyid_table_forget(r);
  }
  return keyid_table_complete != 0;
}

bool all_public_scanned() {
  for (keyring_resource* r = resource_list; r; r = r->next)
    if (!r->secret && !r->fully_scanned) return false;
  return true;
}

bool is_primary(int pkttype) { return pkttype == PKT_PUBLIC_KEY || pkttype == PKT_SECRET_KEY; }

// Reads public ring `r` from start to end, entering the key ID of every
// key with the offset of its block, and records the file it read. A ring
// that cannot be opened or read to its end stays unscanned (the lookups
// then read it as usual, and report what they find); a damaged one is not
// read whole again until it changes.
void keyid_table_fill(keyring_resource* r) {
  iobuf_ptr a(iobuf_open(r->file_name));
  if (!a) return;
  keyring_file_id id = file_id_of_fd(iobuf_get_fd(a.get()));
  if (same_id(id, r->unreadable_id)) return;
  r->table_gen++;  // offsets a partial read noted may belong to an older file
  int old_mode = set_packet_list_mode(0);
  uint32_t block_offset = 0;
  int rc;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    uint32_t offset = 0;
    rc = search_key_packet(a.get(), &pkt, &offset, 0);
    if (rc) {
      free_packet(&pkt);
      break;
    }
    packet_ptr holder(static_cast<packet*>(xmalloc(sizeof(packet))));
    *holder = pkt;
    if (is_primary(pkt.pkttype)) block_offset = offset;
    if (pkt.pkttype == PKT_PUBLIC_KEY || pkt.pkttype == PKT_PUBLIC_SUBKEY) {
      uint32_t kid[2];
      keyid_from_public_key(holder->pkt.public_key, kid);
      keyid_table_note(kid, r, block_offset);
    }
  }
  set_packet_list_mode(old_mode);
  if (rc != -1) {
    r->unreadable_id = id;
    return;
  }
  r->fully_scanned = 1;
  r->scanned_id = id;
  if (all_public_scanned()) keyid_table_complete = 1;
}

// The table for a lookup: usable as it is, or, on the second lookup since
// it stopped answering, filled by reading every public ring not yet read.
bool keyid_table_ready() {
  if (keyid_table_usable()) return true;
  if (!keyid_table_wanted) {
    keyid_table_wanted = 1;
    return false;
  }
  for (keyring_resource* r = resource_list; r; r = r->next)
    if (!r->secret && !r->fully_scanned) keyid_table_fill(r);
  if (!keyid_table_complete) return false;
  keyid_table_wanted = 0;
  return true;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Where a search of the one description `d` must look in ring `r`: 1 with
// *offset the first block that may hold a match, 0 when no block of the
// ring does, -1 when the table cannot tell (another mode, or the table is
// not usable).
int keyid_table_locate(const key_search_desc& d, const keyring_resource* r, uint32_t* offset) {
  uint32_t kid[2] = {d.keyid[0], d.keyid[1]};
  bool usable_mode = d.mode == DESC_MODE_LONG_KEYID || d.mode == DESC_MODE_SHORT_KEYID ||
                     d.mode == DESC_MODE_FPR_20 || d.mode == DESC_MODE_FPR_ANY;
  if (!keyid_table || !usable_mode || !keyid_table_ready()) return -1;
  switch (d.mode) {
    case DESC_MODE_LONG_KEYID:
      break;
    case DESC_MODE_FPR_20:
    case DESC_MODE_FPR_ANY:
      // A v4 key ID is the fingerprint's low 8 bytes; a fingerprint ending
      // in four zero bytes may be a padded v3 one, whose key ID is not.
      kid[0] = be32(d.fingerprint + 12);
      kid[1] = be32(d.fingerprint + 16);
      if (!kid[1]) return -1;
      break;
    case DESC_MODE_SHORT_KEYID: {
      bool any = false;
      for (keyid_entry* e = keyid_bucket(kid); e; e = e->next)
        if (e->keyid[1] == kid[1] && e->resource == r && e->gen == r->table_gen &&
            (!any || e->offset < *offset)) {
          *offset = e->offset;
          any = true;
        }
      return any ? 1 : 0;
    }
    default:
      return -1;
  }
  keyid_entry* e = keyid_lookup(kid, r);
  if (!e || e->gen != r->table_gen) return 0;
  *offset = e->offset;
  return 1;
}

// ---- names and words ----

// Digits and capital letters stand for themselves, small letters for
// their capital, bytes from 0x80 up for themselves (parts of UTF-8 text);
// everything else separates words.
constexpr unsigned char word_char(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c >= 0x80) return static_cast<unsigned char>(c);
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  return 0;
}

// Every word of the text mapped to capitals, each followed by a blank.
char* prepare_word_pattern(const char* name) {
  size_t n = std::strlen(name);
  char* pattern = static_cast<char*>(xmalloc(2 * n + 1));
  char* p = pattern;
  for (size_t i = 0; i < n;) {
    if (!word_char(static_cast<unsigned char>(name[i]))) {
      i++;
      continue;
    }
    while (i < n && word_char(static_cast<unsigned char>(name[i])))
      *p++ = static_cast<char>(word_char(static_cast<unsigned char>(name[i++])));
    *p++ = ' ';
  }
  *p = 0;
  return pattern;
}

// Each pattern word is looked for from the user-ID word where the one
// before it matched.
bool word_match(const char* pattern, const unsigned char* uid, size_t uidlen) {
  size_t from = 0;
  for (const char* w = pattern; *w;) {
    const char* end = std::strchr(w, ' ');
    size_t wlen = end ? static_cast<size_t>(end - w) : std::strlen(w);
    bool found = false;
    size_t i = from;
    while (i < uidlen && !found) {
      while (i < uidlen && !word_char(uid[i])) i++;
      size_t start = i;
      while (i < uidlen && word_char(uid[i])) i++;
      if (i - start == wlen && i > start) {
        size_t k = 0;
        while (k < wlen && word_char(uid[start + k]) == static_cast<unsigned char>(w[k])) k++;
        if (k == wlen) {
          found = true;
          from = start;
        }
      }
    }
    if (!found) return false;
    w += wlen;
    while (*w == ' ') w++;
  }
  return true;
}

// ---- reading ----

void close_stream(keyring_handle* hd) {
  if (hd->current.stream) {
    iobuf_ptr closer(hd->current.stream);
    hd->current.stream = nullptr;
  }
}

void drop_block_key(keyring_handle* hd) {
  if (hd->block_key) {
    packet_ptr closer(static_cast<packet*>(hd->block_key));
    hd->block_key = nullptr;
  }
}

// The zero-padded fingerprint of a primary key packet.
void padded_fingerprint(packet* pkt, uint8_t* fpr) {
  size_t n = 0;
  std::memset(fpr, 0, MAX_FINGERPRINT_LEN);
  if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_PUBLIC_SUBKEY)
    fingerprint_from_public_key(pkt->pkt.public_key, fpr, &n);
  else
    fingerprint_from_secret_key(pkt->pkt.secret_key, fpr, &n);
}

bool is_key(int pkttype) {
  return is_primary(pkttype) || pkttype == PKT_PUBLIC_SUBKEY || pkttype == PKT_SECRET_SUBKEY;
}

// Finds the found block again in a file another process has replaced since
// the search: the first block whose primary key has the recorded
// fingerprint. 0 (found.offset and found.id moved), -1 when the block is
// gone, or the parser's error.
int relocate_found(keyring_handle* hd, iobuf* a, const keyring_file_id& now) {
  if (iobuf_seek(a, 0)) return ERR_CANT_OPEN_KEYRING;
  int old_mode = set_packet_list_mode(0);
  int rc;
  for (;;) {
    packet pkt;
    init_packet(&pkt);
    uint32_t offset = 0;
    rc = search_key_packet(a, &pkt, &offset, 0);
    if (rc) {
      free_packet(&pkt);
      break;
    }
    packet_ptr holder(static_cast<packet*>(xmalloc(sizeof(packet))));
    *holder = pkt;
    if (!is_primary(pkt.pkttype)) continue;
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    padded_fingerprint(holder.get(), fpr);
    if (!std::memcmp(fpr, hd->found.fpr, sizeof fpr)) {
      hd->found.offset = offset;
      hd->found.id = now;
      hd->found.n_packets = 0;
      break;
    }
  }
  set_packet_list_mode(old_mode);
  if (rc == -1) hd->found.resource = nullptr;
  return rc;
}

// Opens the found block's file positioned at the block, finding the block
// again when the file is no longer the one the search read. 0, -1 (the
// block is gone), ERR_CANT_OPEN_KEYRING or a read error.
int open_found(keyring_handle* hd, iobuf** ret) {
  *ret = nullptr;
  const char* name = hd->found.resource->file_name;
  iobuf_ptr a(iobuf_open(name));
  if (!a) {
    log_error(_("can't open `%s'\n"), name);
    return ERR_CANT_OPEN_KEYRING;
  }
  keyring_file_id now = file_id_of_fd(iobuf_get_fd(a.get()));
  if (!same_id(now, hd->found.id)) {
    int rc = relocate_found(hd, a.get(), now);
    if (rc) return rc;
  }
  if (iobuf_seek(a.get(), static_cast<off_t>(hd->found.offset))) {
    log_error(_("can't seek `%s'\n"), name);
    return ERR_CANT_OPEN_KEYRING;
  }
  *ret = a.release();
  return 0;
}

// Reads the block at the stream's position (see keyring_get_keyblock);
// counts its packets into found.n_packets.
int read_block(keyring_handle* hd, iobuf* a, key_node** ret_kb) {
  int old_mode = set_packet_list_mode(0);
  kbnode_ptr root;
  key_node* last = nullptr;
  bool after_sig = false;
  int key_no = 0, uid_no = 0, rc = 0;
  hd->found.n_packets = 0;
  for (;;) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    packet_ptr holder(pkt);
    init_packet(pkt);
    rc = parse_next_packet(a, pkt);
    if (rc == -1) {
      free_packet(pkt);
      rc = root ? 0 : -1;
      break;
    }
    if (rc == ERR_UNKNOWN_PACKET_TYPE) {
      hd->found.n_packets++;
      after_sig = false;
      free_packet(pkt);
      rc = 0;
      continue;
    }
    if (rc) {
      log_error("keyring_get_keyblock: read error: %s\n", error_code_text(rc));
      rc = ERR_INVALID_KEYRING;
      hd->current.error = rc;
      break;
    }
    if (root && is_primary(pkt->pkttype)) break;  // the next block; not counted
    hd->found.n_packets++;
    if (pkt->pkttype == PKT_COMPRESSED) {
      log_error(_("skipped compressed packet in keyring\n"));
      after_sig = false;
      continue;
    }
    // Data packets read their body from this stream, which ends here: they
    // are drained now and have no place in a key block anyway.
    if (pkt->pkttype == PKT_PLAINTEXT || pkt->pkttype == PKT_ENCRYPTED ||
        pkt->pkttype == PKT_ENCRYPTED_MDC) {
      log_error(_("skipped packet of type %d in keyring\n"), pkt->pkttype);
      after_sig = false;
      continue;
    }
    if (pkt->pkttype == PKT_TRUST) {
      if (after_sig && pkt->pkt.trust && (pkt->pkt.trust->sigcache & 1)) {
        signature* sig = last->pkt->pkt.signature;
        sig->sig_flags |= SIG_FLAG_CHECKED;
        if (pkt->pkt.trust->sigcache & 2)
          sig->sig_flags |= SIG_FLAG_VALID;
        else
          sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_VALID);
      }
      after_sig = false;
      continue;
    }
    key_node* node = key_node_new(holder.release());
    if (is_key(pkt->pkttype) && ++key_no == hd->found.key_no) node->user_flag |= 1;
    if (pkt->pkttype == PKT_USER_ID && ++uid_no == hd->found.uid_no) node->user_flag |= 2;
    after_sig = pkt->pkttype == PKT_SIGNATURE;
    if (!root)
      root.reset(node);
    else
      key_node_append(root.get(), node);
    last = node;
  }
  set_packet_list_mode(old_mode);
  if (!rc && ret_kb) *ret_kb = root.release();
  return rc;
}

// ---- searching ----

int prepare_search(keyring_handle* hd) {
  if (hd->current.error) return hd->current.error;
  if (hd->current.resource) {
    if (!hd->current.at_end) return hd->current.stream ? 0 : ERR_GENERAL;
    close_stream(hd);
    hd->current.resource = nullptr;
    hd->current.at_end = 1;
    return -1;
  }
  if (hd->current.at_end) return -1;
  if (hd->current.stream) log_bug_here("!hd->current.iobuf");
  hd->current.resource = hd->resource;
  hd->current.stream = iobuf_open(hd->resource->file_name);
  if (!hd->current.stream) {
    log_error(_("can't open `%s'\n"), hd->resource->file_name);
    hd->current.error = ERR_FILE_OPEN;
    return hd->current.error;
  }
  hd->current.id = file_id_of_fd(iobuf_get_fd(hd->current.stream));
  hd->current.jumped = 0;
  return 0;
}

// ---- rewriting ----

// The unchanged parts of a ring, copied as raw bytes between the packet
// boundaries found on the way: every packet's framing is checked, so that
// a cut or garbled ring fails the rewrite instead of losing what follows.
struct ring_copy {
  int fd;  // input, -1: empty
  unsigned char* in;
  size_t start, len;
  uint64_t pos;  // file offset of in[start]
  bool eof;
  int read_errno;
  int bad_ctb;  // the first byte where a header was expected, -1: none
  replace_stream* out;
  unsigned char* obuf;
  size_t olen;
  bool write_failed;
};

size_t fill(ring_copy& c, size_t k) {
  if (c.len - c.start >= k || c.eof) return c.len - c.start;
  std::memmove(c.in, c.in + c.start, c.len - c.start);
  c.len -= c.start;
  c.start = 0;
  while (c.len < k && !c.eof) {
    ssize_t n = c.fd < 0 ? 0 : read(c.fd, c.in + c.len, RING_COPY_CHUNK - c.len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      c.eof = true;
      if (n < 0) c.read_errno = errno;
    } else {
      c.len += static_cast<size_t>(n);
    }
  }
  return c.len - c.start;
}

void flush_out(ring_copy& c) {
  if (c.olen && !c.write_failed && replace_stream_write(c.out, c.obuf, c.olen))
    c.write_failed = true;
  c.olen = 0;
}

void emit(ring_copy& c, bool keep, const unsigned char* p, size_t n) {
  if (!keep) return;
  while (n) {
    size_t room = RING_COPY_CHUNK - c.olen;
    size_t k = n < room ? n : room;
    std::memcpy(c.obuf + c.olen, p, k);
    c.olen += k;
    p += k;
    n -= k;
    if (c.olen == RING_COPY_CHUNK) flush_out(c);
  }
}

// Moves n header bytes (already available) to the output.
void take(ring_copy& c, bool keep, size_t n) {
  emit(c, keep, c.in + c.start, n);
  c.start += n;
  c.pos += n;
}

// Moves a body of n bytes (to the end of input when `to_end`); false when
// the input ends first.
bool take_body(ring_copy& c, bool keep, uint64_t n, bool to_end) {
  while (n || to_end) {
    size_t avail = fill(c, 1);
    if (!avail) return to_end && !c.read_errno;
    size_t k = to_end || n > avail ? avail : static_cast<size_t>(n);
    take(c, keep, k);
    if (!to_end) n -= k;
  }
  return true;
}

bool partial_type(int pkttype) {
  return pkttype == PKT_COMPRESSED || pkttype == PKT_ENCRYPTED || pkttype == PKT_PLAINTEXT ||
         pkttype == PKT_ENCRYPTED_MDC;
}

// A new-format length at in[start + at]: its octet count (0: missing
// bytes), the length and whether it is a partial one.
size_t new_length(ring_copy& c, size_t at, uint32_t* len, bool* partial) {
  if (fill(c, at + 1) < at + 1) return 0;
  const unsigned char* p = c.in + c.start + at;
  *partial = false;
  if (p[0] < 192) {
    *len = p[0];
    return 1;
  }
  if (p[0] < 224) {
    if (fill(c, at + 2) < at + 2) return 0;
    p = c.in + c.start + at;
    *len = ((p[0] - 192u) << 8) + p[1] + 192u;
    return 2;
  }
  if (p[0] == 255) {
    if (fill(c, at + 5) < at + 5) return 0;
    p = c.in + c.start + at;
    *len = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    return 5;
  }
  *len = 1u << (p[0] & 0x1f);
  *partial = true;
  return 1;
}

// One packet to the output (keep) or passed over: 0, -1 at the end of the
// input before a header, ERR_INVALID_PACKET for a byte that starts no
// valid header, ERR_FILE_READ for a packet the input cuts short.
int pass_packet(ring_copy& c, bool keep, int* pkttype) {
  size_t avail = fill(c, 1);
  if (!avail) return c.read_errno ? ERR_FILE_READ : -1;
  int ctb = c.in[c.start];
  if (!(ctb & 0x80)) {
    c.bad_ctb = ctb;
    return ERR_INVALID_PACKET;
  }
  uint32_t len = 0;
  bool partial = false, to_end = false;
  size_t hdrlen;
  if (ctb & 0x40) {
    *pkttype = ctb & 0x3f;
    size_t n = new_length(c, 1, &len, &partial);
    if (!n) return ERR_FILE_READ;
    if (partial && !partial_type(*pkttype)) return ERR_INVALID_PACKET;
    hdrlen = 1 + n;
  } else {
    *pkttype = (ctb >> 2) & 0xf;
    if ((ctb & 3) == 3) {
      if (*pkttype != PKT_COMPRESSED && *pkttype != PKT_ENCRYPTED && *pkttype != PKT_PLAINTEXT)
        return ERR_INVALID_PACKET;
      to_end = true;
      hdrlen = 1;
    } else {
      size_t n = size_t{1} << (ctb & 3);
      if (fill(c, 1 + n) < 1 + n) return ERR_FILE_READ;
      for (size_t i = 0; i < n; i++) len = (len << 8) | c.in[c.start + 1 + i];
      hdrlen = 1 + n;
    }
  }
  if (len == 0xffffffff) return ERR_INVALID_PACKET;  // garbled
  take(c, keep, hdrlen);
  for (;;) {
    if (!take_body(c, keep, len, to_end)) return ERR_FILE_READ;
    if (!partial) return 0;
    size_t n = new_length(c, 0, &len, &partial);
    if (!n) return ERR_FILE_READ;
    take(c, keep, n);
  }
}

// Where a rewrite put its change: `old_len` bytes at `at` of the file it
// read (`input`) became `new_len` bytes.
struct rewrite_span {
  keyring_file_id input;
  uint32_t at;
  uint32_t old_len;
  uint32_t new_len;
};

struct rewrite_names {
  char* bak = nullptr;
  char* tmp = nullptr;
  ~rewrite_names() {
    xfree(bak);
    xfree(tmp);
  }
};

// Rewrites `file_name` through its temporary file: mode 1 appends `kb`,
// 2 removes the n_packets packets at start_offset, 3 puts `kb` in their
// place. `in_fd` is the ring already opened and checked (-1: open it
// here). On any failure the ring stays as it was and no temporary file
// is left; on success *span (when given) says what moved.
int rewrite_file(int mode, const char* file_name, key_node* kb, int secret, int in_fd,
                 uint32_t start_offset, unsigned n_packets, rewrite_span* span) {
  if (access(file_name, W_OK)) return ERR_FILE_WRITE;
  int own_fd = -1;
  if (in_fd < 0) {
    own_fd = open(file_name, O_RDONLY | O_CLOEXEC);
    if (own_fd < 0 && !(mode == 1 && errno == ENOENT)) {
      log_error(_("can't open `%s': %s\n"), file_name, system_error_text(errno));
      return ERR_FILE_OPEN;
    }
    in_fd = own_fd;
  } else if (lseek(in_fd, 0, SEEK_SET) < 0) {
    log_error(_("can't open `%s': %s\n"), file_name, system_error_text(errno));
    return ERR_FILE_OPEN;
  }
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd >= 0) close(fd);
    }
  } closer{own_fd};
  rewrite_span moved{file_id_of_fd(in_fd), start_offset, 0, 0};

  rewrite_names names;
  keyring_tmp_names(file_name, &names.bak, &names.tmp);
  replace_stream out;
  if (is_protected_filename(names.tmp)) {
    log_error(_("can't create `%s': %s\n"), names.tmp, system_error_text(EPERM));
    return ERR_FILE_OPEN;
  }
  if (replace_stream_open(&out, file_name, names.tmp, RING_FILE_MODE)) {
    log_error(_("can't create `%s': %s\n"), names.tmp, system_error_text(errno));
    return ERR_FILE_OPEN;
  }
  if (secret) protected_file_add(names.tmp);

  xptr<unsigned char> inbuf(static_cast<unsigned char*>(xmalloc(RING_COPY_CHUNK)));
  xptr<unsigned char> outbuf(static_cast<unsigned char*>(xmalloc(RING_COPY_CHUNK)));
  ring_copy c{in_fd, inbuf.get(), 0, 0, 0, false, 0, -1, &out, outbuf.get(), 0, false};
  int rc = 0, pkttype = 0;
  auto copy_failed = [&](int code) {
    if (c.bad_ctb >= 0) log_error("%s: invalid packet (ctb=%02x)\n", file_name, c.bad_ctb);
    log_error(_("%s: copy to `%s' failed: %s\n"), file_name, names.tmp, error_code_text(code));
    return code;
  };
  if (mode != 1) {
    while (!rc && c.pos < start_offset) {
      rc = pass_packet(c, true, &pkttype);
      if (rc == -1 || (!rc && c.pos > start_offset)) rc = ERR_INVALID_KEYRING;
    }
    if (rc) rc = copy_failed(rc);
    if (!n_packets) log_bug_here("n_packets");
    for (unsigned i = 0; !rc && i < n_packets; i++) {
      rc = pass_packet(c, false, &pkttype);
      if (rc == -1) rc = ERR_INVALID_KEYRING;
      if (rc)
        log_error(_("%s: skipping %u packets failed: %s\n"), file_name, n_packets,
                  error_code_text(rc));
    }
    moved.old_len = static_cast<uint32_t>(c.pos - start_offset);
  }
  auto copy_rest = [&]() {
    int r;
    while (!(r = pass_packet(c, true, &pkttype))) {
    }
    return r == -1 ? 0 : copy_failed(r);
  };
  if (!rc && mode == 1) {
    rc = copy_rest();
    moved.at = static_cast<uint32_t>(c.pos);
  }
  if (!rc && mode != 2) {
    flush_out(c);
    iobuf_ptr block(iobuf_temp());
    rc = keyring_write_keyblock(block.get(), kb);
    if (!rc) emit(c, true, block->d.data, block->d.len);
    moved.new_len = static_cast<uint32_t>(block->d.len);
  }
  if (!rc && mode != 1) rc = copy_rest();
  flush_out(c);
  if (!rc && c.write_failed) {
    log_error(_("%s: copy to `%s' failed: %s\n"), file_name, names.tmp,
              system_error_text(errno));
    rc = ERR_FILE_WRITE;
  }
  if (rc) {
    replace_stream_abort(&out);
    if (secret) protected_file_remove(names.tmp);
    return rc;
  }

  if (span) *span = moved;
  replace_step step = replace_stream_commit(&out, secret ? nullptr : names.bak);
  int err = errno;
  if (secret) protected_file_remove(names.tmp);
  (void)fd_cache_invalidate(file_name);  // a stale cached handle is closed when next opened anyway
  switch (step) {
    case REPLACE_DONE:
      return 0;
    case REPLACE_DIRSYNC:
      // The new content is in place; only its survival of a crash is in doubt.
      log_error(_("%s: close failed: %s\n"), file_name, system_error_text(err));
      return 0;
    case REPLACE_BACKUP:
      log_error(_("renaming `%s' to `%s' failed: %s\n"), file_name, names.bak,
                system_error_text(err));
      return ERR_FILE_RENAME;
    case REPLACE_RENAME:
      log_error(_("renaming `%s' to `%s' failed: %s\n"), names.tmp, file_name,
                system_error_text(err));
      return ERR_FILE_RENAME;
    default:
      log_error(_("%s: close failed: %s\n"), names.tmp, system_error_text(err));
      return ERR_FILE_CLOSE;
  }
}

// After a successful change of a public ring: when the table described the
// file the change read, the blocks after the change move with it and the
// table describes the new file; a file changed by someone else in between
// leaves the table to be filled again. The new block's keys are entered
// either way.
void note_rewritten(keyring_resource* res, key_node* kb, const rewrite_span& span) {
  if (res->secret) return;
  if (res->fully_scanned && !same_id(span.input, res->scanned_id)) keyid_table_forget(res);
  if (res->fully_scanned) keyid_table_shift(res, span.at, span.old_len, span.new_len);
  if (kb) keyid_table_add_block(kb, res, span.at);
  if (res->fully_scanned) res->scanned_id = file_id_of_name(res->file_name);
}

int change_found(keyring_handle* hd, key_node* kb, int mode, const char* who) {
  if (!hd->found.resource) return -1;
  keyring_resource* res = hd->found.resource;
  iobuf* opened = nullptr;
  int rc = open_found(hd, &opened);
  iobuf_ptr a(opened);
  if (rc) return rc;
  iobuf_set_no_cache(a.get());
  if (!hd->found.n_packets) {
    rc = read_block(hd, a.get(), nullptr);
    if (rc) {
      log_error(_("re-reading keyblock failed: %s\n"), error_code_text(rc));
      return rc;
    }
    if (!hd->found.n_packets) log_bug("%s: no packets counted\n", who);
  }
  close_stream(hd);
  rewrite_span span{};
  rc = rewrite_file(mode, res->file_name, kb, res->secret, iobuf_get_fd(a.get()),
                    hd->found.offset, hd->found.n_packets, &span);
  if (!rc) {
    note_rewritten(res, mode == 3 ? kb : nullptr, span);
    hd->found.resource = nullptr;
    hd->found.offset = 0;
  }
  return rc;
}

}  // namespace

// ---- files ----

int keyring_register_filename(const char* file_name, int secret, keyring_resource** token) {
  if (active_handles) log_bug("keyring_register_filename called with active handles\n");
  for (keyring_resource* r = resource_list; r; r = r->next)
    if (is_same_file(r->file_name, file_name)) {
      *token = r;
      return 0;
    }
  if (secret) protected_file_add(file_name);
  size_t n = std::strlen(file_name);
  auto* r = static_cast<keyring_resource*>(xcalloc(1, sizeof(keyring_resource) + n));
  std::memcpy(r->file_name, file_name, n + 1);
  r->secret = secret;
  r->next = resource_list;
  resource_list = r;
  if (!keyid_table) keyid_table = xcalloc_array<keyid_entry*>(KEYRING_KEYID_BUCKETS);
  *token = r;
  return 1;
}

bool keyring_resource_writable(const keyring_resource* token) {
  return token && !access(token->file_name, W_OK);
}

int keyring_lock_all_files(keyring_handle*, int yes) {
  if (!yes) {
    for (keyring_resource* r = resource_list; r; r = r->next) {
      if (!r->locked || !keyring_resource_writable(r)) continue;
      if (release_dotlock(r->lock))
        log_info("can't unlock `%s'\n", r->file_name);
      else
        r->locked = 0;
    }
    return 0;
  }
  int rc = 0;
  for (keyring_resource* r = resource_list; r; r = r->next) {
    if (!keyring_resource_writable(r) || r->lock) continue;
    r->lock = create_dotlock(r->file_name);
    if (!r->lock) {
      log_info("can't allocate lock for `%s'\n", r->file_name);
      rc = ERR_GENERAL;
    }
  }
  if (rc) return rc;
  for (keyring_resource* r = resource_list; r; r = r->next) {
    if (!keyring_resource_writable(r) || r->locked) continue;
    if (make_dotlock(r->lock, -1)) {
      log_info("can't lock `%s'\n", r->file_name);
      rc = ERR_GENERAL;
    } else {
      r->locked = 1;
    }
  }
  if (rc) (void)keyring_lock_all_files(nullptr, 0);  // releasing only logs its failures
  return rc;
}

// ---- handles ----

keyring_handle* keyring_handle_new(keyring_resource* token, int secret) {
  if (!(token && !token->secret == !secret)) log_bug_here("resource && !resource->secret == !secret");
  auto* hd = xcalloc_array<keyring_handle>(1);
  hd->resource = token;
  hd->secret = secret ? 1 : 0;
  active_handles++;
  return hd;
}

void keyring_handle_release(keyring_handle* hd) {
  if (!hd) return;
  if (!(active_handles > 0)) log_bug_here("active_handles > 0");
  active_handles--;
  xfree(hd->word_name);
  xfree(hd->word_pattern);
  close_stream(hd);
  drop_block_key(hd);
  xfree(hd);
}

const char* keyring_handle_file_name(const keyring_handle* hd) {
  return hd && hd->resource ? hd->resource->file_name : nullptr;
}

// ---- searching and reading ----

int keyring_search_restart(keyring_handle* hd) {
  if (!hd) log_bug_here("hd");
  close_stream(hd);
  drop_block_key(hd);
  hd->current.resource = nullptr;
  hd->current.at_end = 0;
  hd->current.error = 0;
  hd->current.jumped = 0;
  hd->found.resource = nullptr;
  hd->found.offset = 0;
  return 0;
}

int keyring_search(keyring_handle* hd, key_search_desc* desc, size_t ndesc, size_t* descindex) {
  bool need_uid = false, need_words = false, need_keyid = false, need_fpr = false;
  bool use_skip = false;
  for (size_t i = 0; i < ndesc; i++) {
    int m = desc[i].mode;
    if (m >= DESC_MODE_EXACT && m <= DESC_MODE_WORDS) need_uid = true;
    if (m == DESC_MODE_WORDS) need_words = true;
    if (m == DESC_MODE_SHORT_KEYID || m == DESC_MODE_LONG_KEYID) need_keyid = true;
    if (m >= DESC_MODE_FPR_16 && m <= DESC_MODE_FPR_ANY) need_fpr = true;
    if (m == DESC_MODE_FIRST) (void)keyring_search_restart(hd);  // always 0
    if (desc[i].skip_fn) {
      use_skip = true;
      need_keyid = true;
    }
  }

  // A key the table knows to be absent from this ring is answered before
  // the file is even opened; one it places is read from its block, when the
  // handle is at the start of the file.
  if (hd->current.error) return hd->current.error;
  uint32_t jump_to = 0;
  bool jumping = false;
  if (!hd->secret && ndesc == 1) {
    int where = keyid_table_locate(desc[0], hd->resource, &jump_to);
    if (!where) {
      hd->found.resource = nullptr;
      hd->current.at_end = 1;
      return -1;
    }
    jumping = where == 1 && !hd->current.resource && !hd->current.at_end;
  }

  int rc = prepare_search(hd);
  if (rc) return rc;
  if (jumping) {
    // The stream must be the file the table describes; a file changed
    // since is read from the start (and the table fills again).
    if (!same_id(hd->current.id, hd->resource->scanned_id)) {
      keyid_table_forget(hd->resource);
      jumping = false;
    } else if (iobuf_seek(hd->current.stream, static_cast<off_t>(jump_to))) {
      (void)keyring_search_restart(hd);  // always 0
      rc = prepare_search(hd);
      if (rc) return rc;
      jumping = false;
    } else {
      hd->current.jumped = 1;
    }
  }

  bool fill_table = !hd->secret && keyid_table && !keyid_table_complete;
  if (fill_table) need_keyid = true;

  if (need_words) {
    const char* name = nullptr;
    for (size_t i = 0; i < ndesc && !name; i++)
      if (desc[i].mode == DESC_MODE_WORDS) name = desc[i].name;
    if (!name) log_bug_here("name");
    if (opt.debug) log_debug("word search mode does not yet work\n");
    if (!hd->word_name || std::strcmp(hd->word_name, name)) {
      xfree(hd->word_name);
      xfree(hd->word_pattern);
      hd->word_name = xstrdup(name);
      hd->word_pattern = prepare_word_pattern(name);
    }
  }

  int old_mode = set_packet_list_mode(0);
  hd->found.resource = nullptr;
rescan:
  bool initial_skip = true;
  int key_no = 0, uid_no = 0;
  uint32_t block_kid[2] = {0, 0};  // the primary key's, for user-ID hits
  // The primary key's fingerprint, computed at most once per block (for a
  // v4 key its key ID comes with it).
  uint8_t block_fpr[MAX_FINGERPRINT_LEN];
  bool block_fpr_known = false;
  for (;;) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    packet_ptr holder(pkt);
    init_packet(pkt);
    uint32_t offset = 0;
    rc = search_key_packet(hd->current.stream, pkt, &offset, need_uid);
    if (rc) break;
    int type = pkt->pkttype;
    bool primary = is_primary(type);
    if (primary) {
      if (jumping && !initial_skip) {
        rc = -1;  // past the block the table named
        break;
      }
      key_no = uid_no = 0;
      initial_skip = false;
      block_fpr_known = false;
      drop_block_key(hd);
      hd->block_key = holder.release();
      hd->block_offset = offset;
    } else if (initial_skip) {
      // The rest of the block of the last match: no candidate, but its
      // subkeys belong in the table all the same.
      if (fill_table && hd->block_key && type == PKT_PUBLIC_SUBKEY) {
        uint32_t kid[2];
        keyid_from_public_key(pkt->pkt.public_key, kid);
        keyid_table_note(kid, hd->current.resource, hd->block_offset);
      }
      continue;
    }
    bool key = is_key(type), uid = type == PKT_USER_ID;
    uint32_t kid[2] = {0, 0};
    uint8_t fpr[MAX_FINGERPRINT_LEN] = {};
    if (key) {
      key_no++;
      bool pub = type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY;
      if (primary && (need_fpr || need_keyid)) {
        padded_fingerprint(pkt, block_fpr);
        block_fpr_known = true;
        std::memcpy(fpr, block_fpr, sizeof fpr);
      } else if (need_fpr) {
        padded_fingerprint(pkt, fpr);
      }
      if (need_keyid) {
        if (pub)
          keyid_from_public_key(pkt->pkt.public_key, kid);
        else
          keyid_from_secret_key(pkt->pkt.secret_key, kid);
        if (fill_table && pub) keyid_table_note(kid, hd->current.resource, hd->block_offset);
        if (primary) {
          block_kid[0] = kid[0];
          block_kid[1] = kid[1];
        }
      }
    } else if (uid) {
      uid_no++;
    }

    size_t n = 0;
    for (; n < ndesc; n++) {
      const key_search_desc& d = desc[n];
      bool hit = false;
      switch (d.mode) {
        case DESC_MODE_NONE:
          log_bug("keyring_search: invalid mode %d\n", d.mode);
        case DESC_MODE_EXACT:
        case DESC_MODE_SUBSTRING:
        case DESC_MODE_MAIL_EXACT:
        case DESC_MODE_MAIL_SUBSTRING:
        case DESC_MODE_MAIL_END:
        case DESC_MODE_WORDS: {
          const char* name = d.mode == DESC_MODE_WORDS ? hd->word_pattern : d.name;
          hit = uid && !compare_name(d.mode, name, pkt->pkt.user_id->name,
                                     static_cast<size_t>(pkt->pkt.user_id->len));
          break;
        }
        case DESC_MODE_SHORT_KEYID:
          hit = key && kid[1] == d.keyid[1];
          break;
        case DESC_MODE_LONG_KEYID:
          hit = key && kid[0] == d.keyid[0] && kid[1] == d.keyid[1];
          break;
        case DESC_MODE_FPR_16:
          hit = key && !std::memcmp(fpr, d.fingerprint, 16);
          break;
        case DESC_MODE_FPR_20:
        case DESC_MODE_FPR_ANY:
          hit = key && !std::memcmp(fpr, d.fingerprint, 20);
          break;
        case DESC_MODE_FIRST:
        case DESC_MODE_NEXT:
          hit = key;
          break;
        default:
          rc = ERR_INVALID_ARGUMENT;
          break;
      }
      if (rc || hit) break;
    }
    if (rc) {
      hd->current.error = rc;
      break;
    }
    if (n == ndesc) continue;
    if (descindex) *descindex = n;
    if (use_skip) {
      bool skipped = false;
      for (size_t i = 0; i < ndesc && !skipped; i++)
        if (desc[i].skip_fn)
          skipped = desc[i].skip_fn(desc[i].skip_opaque, uid ? block_kid : kid,
                                    uid && need_uid ? pkt->pkt.user_id : nullptr);
      if (skipped) continue;
    }
    hd->found.offset = hd->block_offset;
    hd->found.resource = hd->current.resource;
    hd->found.key_no = key ? key_no : 0;
    hd->found.uid_no = uid ? uid_no : 0;
    hd->found.n_packets = 0;
    hd->found.id = hd->current.id;
    if (block_fpr_known)
      std::memcpy(hd->found.fpr, block_fpr, sizeof hd->found.fpr);
    else
      padded_fingerprint(static_cast<packet*>(hd->block_key), hd->found.fpr);
    set_packet_list_mode(old_mode);
    return 0;
  }
  if (jumping) {
    // The block no longer holds the key (it was deleted or changed here, or
    // the block cannot be read): the whole file is searched as usual.
    (void)keyring_search_restart(hd);  // always 0
    rc = prepare_search(hd);
    if (rc) {
      set_packet_list_mode(old_mode);
      return rc;
    }
    jumping = false;
    goto rescan;
  }
  if (rc == -1) {
    hd->current.at_end = 1;
    if (fill_table && !hd->current.jumped && !hd->resource->fully_scanned) {
      hd->resource->fully_scanned = 1;
      hd->resource->scanned_id = hd->current.id;
      if (all_public_scanned()) {
        keyid_table_complete = 1;
        keyid_table_wanted = 0;
      }
    }
  } else if (rc) {
    hd->current.error = rc;
  }
  set_packet_list_mode(old_mode);
  return rc;
}

int keyring_get_keyblock(keyring_handle* hd, key_node** ret_kb) {
  if (ret_kb) *ret_kb = nullptr;
  if (!hd->found.resource) return -1;
  iobuf* opened = nullptr;
  int rc = open_found(hd, &opened);
  iobuf_ptr a(opened);
  if (rc) return rc;
  return read_block(hd, a.get(), ret_kb);
}

// ---- changing ----

int keyring_update_keyblock(keyring_handle* hd, key_node* kb) {
  return change_found(hd, kb, 3, "keyring_update_keyblock");
}

int keyring_delete_keyblock(keyring_handle* hd) {
  return change_found(hd, nullptr, 2, "keyring_delete_keyblock");
}

int keyring_append_keyblock(keyring_handle* hd, key_node* kb) {
  if (!hd) return ERR_GENERAL;
  keyring_resource* res =
      hd->found.resource ? hd->found.resource
                         : hd->current.resource ? hd->current.resource : hd->resource;
  if (!res) return ERR_GENERAL;
  close_stream(hd);
  rewrite_span span{};
  int rc = rewrite_file(1, res->file_name, kb, res->secret, -1, 0, 0, &span);
  if (!rc) note_rewritten(res, kb, span);
  return rc;
}

int keyring_recache_file(keyring_resource* token, int noisy) {
  keyring_handle_ptr hd(keyring_handle_new(token, 0));
  int rc = keyring_lock_all_files(hd.get(), 1);
  if (rc) return rc;
  const char* name = token->file_name;
  rewrite_names names;
  keyring_tmp_names(name, &names.bak, &names.tmp);
  replace_stream out{-1, nullptr, nullptr};
  bool opened = false;
  unsigned long count = 0, sigcount = 0;
  key_search_desc desc{};
  desc.mode = DESC_MODE_FIRST;
  while (!(rc = keyring_search(hd.get(), &desc, 1, nullptr))) {
    desc.mode = DESC_MODE_NEXT;
    if (!opened) {
      if (noisy && !opt.quiet) log_info(_("caching keyring `%s'\n"), name);
      if (replace_stream_open(&out, name, names.tmp, RING_FILE_MODE)) {
        log_error(_("can't create `%s': %s\n"), names.tmp, system_error_text(errno));
        rc = ERR_FILE_OPEN;
        break;
      }
      opened = true;
    }
    key_node* read = nullptr;
    rc = keyring_get_keyblock(hd.get(), &read);
    kbnode_ptr kb(read);
    if (rc) {
      log_error(_("keyring_get_keyblock failed: %s\n"), error_code_text(rc));
      break;
    }
    if (kb->pkt->pkttype != PKT_PUBLIC_KEY) {
      log_error(_("unexpected keyblock found (pkttype=%d)%s\n"), kb->pkt->pkttype,
                noisy ? " - deleted" : "");
      if (noisy) continue;
      log_info(_("Hint: backup your keys and try running `%s'\n"), "ovk --rebuild-keydb-caches");
      rc = ERR_INVALID_KEYRING;
      break;
    }
    for (key_node* n = kb.get(); n; n = n->next) {
      if (n->pkt->pkttype != PKT_SIGNATURE) continue;
      signature* sig = n->pkt->pkt.signature;
      bool good = (sig->sig_flags & SIG_FLAG_CHECKED) && (sig->sig_flags & SIG_FLAG_VALID);
      if (!opt.no_sig_cache && good &&
          (md_check_algo(sig->digest_algo) || pubkey_check_algo(sig->pubkey_algo)))
        sig->sig_flags &= static_cast<uint16_t>(~(SIG_FLAG_CHECKED | SIG_FLAG_VALID));
      else
        (void)sig_check(kb.get(), n);  // the result is recorded in the flags
      sigcount++;
    }
    iobuf_ptr block(iobuf_temp());
    rc = keyring_write_keyblock(block.get(), kb.get());
    if (!rc && replace_stream_write(&out, block->d.data, block->d.len)) {
      log_error(_("error writing keyring `%s': %s\n"), names.tmp, system_error_text(errno));
      rc = ERR_FILE_WRITE;
    }
    if (rc) break;
    if (!(++count % RECACHE_PROGRESS_EVERY) && noisy && !opt.quiet)
      log_info(_("%lu keys cached so far (%lu signatures)\n"), count, sigcount);
  }
  if (rc == -1) {
    rc = 0;
    if (noisy || opt.verbose) log_info(_("%lu keys cached (%lu signatures)\n"), count, sigcount);
    if (opened) {
      replace_step step = replace_stream_commit(&out, names.bak);
      if (step == REPLACE_RENAME || step == REPLACE_BACKUP) {
        log_error(_("renaming `%s' to `%s' failed: %s\n"), names.tmp, name,
                  system_error_text(errno));
        rc = ERR_FILE_RENAME;
      } else if (step && step != REPLACE_DIRSYNC) {
        log_error(_("error closing `%s': %s\n"), names.tmp, system_error_text(errno));
        rc = ERR_FILE_CLOSE;
      } else {
        keyid_table_forget(token);  // every block may have moved
      }
    }
  } else if (rc && !opened) {
    log_error(_("keyring_search failed: %s\n"), error_code_text(rc));
  }
  if (opened) replace_stream_abort(&out);
  (void)keyring_lock_all_files(hd.get(), 0);  // releasing only logs its failures
  return rc;
}

void keyring_set_sig_check(keyring_sig_check_fn fn) { sig_check = fn ? fn : check_key_signature; }

// ---- pieces with their own contract ----

int compare_name(int mode, const char* name, const char* uid, size_t uidlen) {
  size_t namelen = std::strlen(name);
  if (mode == DESC_MODE_EXACT)
    return uidlen == namelen && !std::memcmp(uid, name, namelen) ? 0 : -1;
  if (mode == DESC_MODE_SUBSTRING) return ascii_memstr_nocase(uid, uidlen, name) ? 0 : -1;
  if (mode >= DESC_MODE_MAIL_EXACT && mode <= DESC_MODE_MAIL_END) {
    const char* lt = static_cast<const char*>(std::memchr(uid, '<', uidlen));
    if (!lt) return -1;
    size_t at = static_cast<size_t>(lt - uid);
    const char* gt = at + 2 < uidlen
                         ? static_cast<const char*>(std::memchr(lt + 2, '>', uidlen - at - 2))
                         : nullptr;
    if (!gt) return -1;
    const char* addr = lt + 1;
    size_t addrlen = static_cast<size_t>(gt - addr);
    if (mode == DESC_MODE_MAIL_EXACT)
      return namelen == addrlen + 2 && !ascii_memcmp_nocase(name + 1, addr, addrlen) ? 0 : -1;
    if (mode == DESC_MODE_MAIL_SUBSTRING)
      return ascii_memstr_nocase(addr, addrlen, name) ? 0 : -1;
    return -1;
  }
  if (mode == DESC_MODE_WORDS)
    return word_match(name, reinterpret_cast<const unsigned char*>(uid), uidlen) ? 0 : -1;
  log_bug("compare_name: invalid mode %d\n", mode);
}

void keyring_tmp_names(const char* file_name, char** bak_name, char** tmp_name) {
  static constexpr char suffix[] = ".ovk";
  size_t n = std::strlen(file_name);
  bool has_suffix = n > 4 && !std::strcmp(file_name + n - 4, suffix);
  size_t base = has_suffix ? n - 4 : n;
  for (auto [out, ext] : {std::pair{bak_name, ".bak"}, std::pair{tmp_name, ".tmp"}}) {
    *out = static_cast<char*>(xmalloc(base + 5));
    std::memcpy(*out, file_name, base);
    std::memcpy(*out + base, ext, 5);
  }
}

int keyring_write_keyblock(iobuf* out, key_node* kb) {
  for (key_node* n = kb; n; n = n->next) {
    if (n->node_flag & NODE_DELETED) continue;
    if (n->pkt->pkttype == PKT_TRUST) continue;
    int rc = build_packet(out, n->pkt);
    if (rc) {
      log_error("build_packet(%d) failed: %s\n", n->pkt->pkttype, error_code_text(rc));
      return rc;
    }
    if (n->pkt->pkttype == PKT_SIGNATURE) {
      unsigned flags = n->pkt->pkt.signature->sig_flags;
      unsigned char cache = !(flags & SIG_FLAG_CHECKED) ? 0 : (flags & SIG_FLAG_VALID) ? 3 : 1;
      const unsigned char trust[KEYRING_TRUST_LENGTH] = {KEYRING_TRUST_CTB, 2, 0, cache};
      if (iobuf_write(out, trust, sizeof trust)) {
        log_error("writing sigcache packet failed\n");
        return ERR_FILE_WRITE;
      }
    }
  }
  return 0;
}

void keyring_test_reset() {
  if (active_handles) log_bug_here("no active handles");
  while (resource_list) {
    keyring_resource* r = resource_list;
    resource_list = r->next;
    destroy_dotlock(r->lock);
    xfree(r);
  }
  if (keyid_table) {
    for (unsigned i = 0; i < KEYRING_KEYID_BUCKETS; i++)
      while (keyid_entry* e = keyid_table[i]) {
        keyid_table[i] = e->next;
        xfree(e);
      }
    xfree(keyid_table);
    keyid_table = nullptr;
  }
  keyid_table_complete = 0;
  keyid_table_wanted = 0;
  sig_check = check_key_signature;
}

}  // namespace ovk
