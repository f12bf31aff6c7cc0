// Key-ring files: files of OpenPGP key blocks one after the other, each a
// primary key packet followed by its user IDs, subkeys and signatures, with
// a trust packet (0xB0 0x02 0x00 c) after every signature that caches
// whether the signature was found good (c: 0 not checked, 1 checked and
// bad, 3 checked and good).
//
// This module keeps the process-wide list of registered key-ring files
// (records created once and never freed), searches a file sequentially for
// key blocks that match search descriptions, reads the block a search
// found, and changes a file by writing a complete new copy beside it
// ("<ring>.tmp"), flushing it to disk and renaming it over the ring; a
// public ring keeps its previous content as "<ring>.bak". For public rings
// it keeps a table of the key IDs seen, each with the ring and the offset
// of the first block that holds it, so that a search for a key ID (or a v4
// fingerprint) in no public ring is answered without reading any file and
// one for a key that is there reads just its block. The table is filled by
// a search that reads every public ring to its end or, when a second such
// lookup finds it incomplete, by reading the rings not yet read once
// whole. The key database
// (openpgp/keydb.h) is its only user; changes run only while it holds the
// lock files of every writable ring.
//
// A search records the file's identity (device, inode, size, modification
// time) with the offset it found; a later read or change by that offset
// checks the identity of the file it opened and, when another process has
// replaced the file in between, finds the block again by its primary key's
// fingerprint, so it never reads or changes the wrong key.
//
// Results: 0 success, -1 not found / nothing to act on, else an ERR_* code
// (runtime/errors.h). A key block read here belongs to the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovk {

struct dotlock;
struct iobuf;
struct key_node;
struct key_search_desc;
struct signature;

// Buckets of the key-ID table: a power of two, indexed by the low bits of
// the key ID's low word.
inline constexpr unsigned KEYRING_KEYID_BUCKETS = 2048;

// The trust packet written after every signature: old format, type 12,
// one-byte length 2, body {0, cache byte}.
inline constexpr unsigned char KEYRING_TRUST_CTB = 0xB0;
inline constexpr unsigned KEYRING_TRUST_LENGTH = 4;

// What identifies one version of a file: another process that replaces the
// ring makes a new inode; one that rewrote it in place changes its size or
// modification time.
struct keyring_file_id {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_sec;
  long mtime_nsec;
  int valid;  // 0: nothing recorded
};

// One registered key-ring file; created once and never freed.
struct keyring_resource {
  keyring_resource* next;  // the list, newest first
  int secret;              // the file holds secret keys
  dotlock* lock;           // made when first needed
  int locked;              // this process holds the lock
  int fully_scanned;       // a search read this public ring to its end while filling the key-ID table
  keyring_file_id scanned_id;  // the file as it was then: the table answers only for it
  unsigned table_gen;          // table offsets of this ring from another generation are stale
  keyring_file_id unreadable_id;  // the file as it was when reading it whole for the table failed
  char file_name[1];       // inline, NUL-terminated
};

// A search position on one key-ring file.
struct keyring_handle {
  keyring_resource* resource;
  int secret;  // 0 or 1, the truth value of the resource's flag
  struct {
    keyring_resource* resource;  // set while the file is open for searching
    ovk::iobuf* stream;          // the open read stream
    int at_end;
    int error;                   // sticky until a restart
    keyring_file_id id;          // identity of the open file
    int jumped;                  // the stream was moved to a block the key-ID table named
  } current;
  struct {
    keyring_resource* resource;  // NULL when nothing is found
    uint32_t offset;             // first packet of the matching block
    int key_no;                  // 1-based number of the matching key packet, 0: not a key
    int uid_no;                  // 1-based number of the matching user ID, 0: not a user ID
    unsigned n_packets;          // packets of the block in the file; 0 until read
    keyring_file_id id;          // identity of the file the offset belongs to
    uint8_t fpr[20];             // fingerprint of the block's primary key, zero-padded
  } found;
  char* word_name;     // text of the last word-mode description
  char* word_pattern;  // its prepared pattern
  void* block_key;     // the primary key packet of the block being scanned (internal)
  uint32_t block_offset;  // where that block starts (internal)
};

// ---- files ----

// Registers a key-ring file. 1 when it is new (a record is made, put at the
// head of the list, the key-ID table made on first use), 0 when a
// registered file denotes the same file (its record is returned). *token
// receives the record either way. Registering while a handle exists is an
// internal error. (0/1, not an ERR_* code.)
int keyring_register_filename(const char* file_name, int secret, keyring_resource** token);

// True when the token is given and its file can be opened for writing.
bool keyring_resource_writable(const keyring_resource* token);

// Takes (yes 1) or releases (yes 0) the lock files of every writable
// registered file; the handle is not consulted. 0, or ERR_GENERAL when a
// lock could not be made or taken (every lock taken is given back then).
[[nodiscard]] int keyring_lock_all_files(keyring_handle* hd, int yes);

// ---- handles ----

// A new handle on one resource; the resource's secret flag must have the
// truth value of `secret`.
keyring_handle* keyring_handle_new(keyring_resource* token, int secret);
// NULL is ignored.
void keyring_handle_release(keyring_handle* hd);
// The resource's file name; NULL when hd or its resource is missing.
const char* keyring_handle_file_name(const keyring_handle* hd);

struct keyring_handle_releaser {
  void operator()(keyring_handle* hd) const { keyring_handle_release(hd); }
};
using keyring_handle_ptr = std::unique_ptr<keyring_handle, keyring_handle_releaser>;

// ---- searching and reading ----

// Closes the read stream and forgets the read position and the found
// block: the next search starts at the beginning of the file. Always 0.
int keyring_search_restart(keyring_handle* hd);

// Reads on from the handle's position to the next packet that matches one
// of the ndesc descriptions (a DESC_MODE_FIRST rewinds first). A single
// key-ID or v4-fingerprint description on a public ring the table answers
// for reads nothing when the key is not in the ring and, from the start of
// the file, goes straight to the block the table names; a later search on
// the handle goes on after that block, as after any match. 0 found
// (*descindex, when given, is the index of the description that matched),
// -1 at the end of the file, or an error (ERR_FILE_OPEN, a read error of
// the parser; these stay until the handle is restarted).
[[nodiscard]] int keyring_search(keyring_handle* hd, key_search_desc* desc, size_t ndesc,
                                 size_t* descindex);

// Reads the block the last search found into a new list owned by the
// caller (NULL: only counts its packets). The matching key node gets
// `user_flag` 1, the matching user-ID node `user_flag` 2; a signature
// followed by a trust packet takes its cached result into its flags.
// -1 when nothing is found (or the block is no longer in the file),
// ERR_CANT_OPEN_KEYRING, ERR_INVALID_KEYRING.
[[nodiscard]] int keyring_get_keyblock(keyring_handle* hd, key_node** ret_kb);

// ---- changing ----

// Replace the found block by `kb` / remove it / add `kb` at the end of the
// found, else the current, else the handle's file. The caller keeps `kb`.
// On any failure the ring is left byte for byte as it was.
[[nodiscard]] int keyring_update_keyblock(keyring_handle* hd, key_node* kb);
[[nodiscard]] int keyring_delete_keyblock(keyring_handle* hd);
[[nodiscard]] int keyring_append_keyblock(keyring_handle* hd, key_node* kb);

// Rewrites one public key ring with freshly checked signature caches.
[[nodiscard]] int keyring_recache_file(keyring_resource* token, int noisy);

// The check of one key signature that the cache rebuild records: the
// signature node `sig` of the block `root`; the result goes into the
// signature's flags, the return value is 0 for a good signature. It is
// sigcheck_key_signature; tests put another in its place, NULL restores it.
using keyring_sig_check_fn = int (*)(key_node* root, key_node* sig);
void keyring_set_sig_check(keyring_sig_check_fn fn);

// ---- pieces with their own contract ----

// The user-ID test of the name modes 1 to 6: 0 on a match, -1 otherwise.
// `uid` is `uidlen` counted bytes, `name` NUL-terminated (for mode 6, the
// prepared word pattern).
int compare_name(int mode, const char* name, const char* uid, size_t uidlen);

// The backup and temporary names of a ring: ".ovk" at the end (exactly, and
// after at least one byte) replaced by ".bak" and ".tmp", else those
// appended. New strings (xfree).
void keyring_tmp_names(const char* file_name, char** bak_name, char** tmp_name);

// Writes the nodes of `kb` not marked deleted, trust packets left out and
// a trust packet with the cached result after every signature: 0, or
// ERR_FILE_WRITE (or the writer's code) after a logged failure.
[[nodiscard]] int keyring_write_keyblock(iobuf* out, key_node* kb);

// Test hook: forgets every registered file, the key-ID table and the
// signature check (only while no handle exists).
void keyring_test_reset();

}  // namespace ovk
