// The key database: the one door through which the rest of the system
// finds, reads, replaces, deletes and adds stored key blocks.
//
// It keeps a process-wide table of registered resources (key-ring files,
// openpgp/keyring.h does the file work; entries are only ever added and
// never freed), creates missing key-ring files at registration, and hands
// out handles. A handle covers every registered resource of one kind,
// public or secret, in registration order; a search runs through them one
// after the other and remembers where it found its block, so that the
// following read, update or delete acts on that block. Changes take the
// lock files of every writable key ring for their duration.
//
// Calling order: register every resource (start-up, before any handle
// exists); create handles; search (first, then next or any other mode);
// read, update or delete the found block; locate a writable resource and
// store new blocks; release the handle.
//
// Results: operations that take a handle answer ERR_INVALID_ARGUMENT for a
// NULL one; -1 means not found or nothing to act on; 0 success; else an
// ERR_* code (runtime/errors.h). A key block read belongs to the caller; a
// block passed in stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "openpgp/kbnode.h"

namespace ovk {

struct key_node;
struct key_search_desc;
struct keyring_handle;
struct keyring_resource;

inline constexpr int KEYDB_RESOURCE_NONE = 0;
inline constexpr int KEYDB_RESOURCE_KEYRING = 1;

// Resources of one run: the home directory's rings and the few the options
// add; a fixed table keeps handles cheap to copy.
inline constexpr int MAX_KEYDB_RESOURCES = 40;

// Registration flags (a bit set).
inline constexpr int KEYDB_ADD_FORCE_CREATE = 1;  // create the file if missing
inline constexpr int KEYDB_ADD_PRIMARY = 2;       // this key ring receives new key blocks
inline constexpr int KEYDB_ADD_SECRET_QUIET = 4;  // a secret resource's failure is information
inline constexpr int KEYDB_ADD_NO_CREATE = 8;     // never create the file

// The prefix that marks a key-ring name explicitly (no file-type test).
inline constexpr char KEYDB_RING_PREFIX[] = "orvik-ring:";

struct keydb_resource_item {
  int type;                  // KEYDB_RESOURCE_*
  keyring_handle* kr;        // this handle's position on it; NULL in the global table
  keyring_resource* token;   // the resource, shared and never freed
  int secret;
};

struct keydb_handle {
  int locked;   // the lock files are held by this handle
  int found;    // index into active of the last found block's resource, -1: none
  int current;  // index into active where the next search begins or continues
  int used;     // entries of active in use
  keydb_resource_item active[MAX_KEYDB_RESOURCES];
};

// Registers one key-ring file: 0, or ERR_GENERAL (a refused file type, a
// lock failure), ERR_FILE_OPEN (missing and not to be created, or its
// creation failed), ERR_RESOURCE_LIMIT; each failure is logged as
// "keyblock resource `%s': %s". Called only while no handle exists.
[[nodiscard]] int keydb_register_resource(const char* name, int flags, int secret);

// A handle over every registered resource whose secret flag has the truth
// value of `secret`; NULL when a key-ring handle cannot be made.
keydb_handle* keydb_handle_new(int secret);
// NULL is ignored; a locked handle gives its locks back first.
void keydb_handle_release(keydb_handle* hd);

struct keydb_handle_releaser {
  void operator()(keydb_handle* hd) const { keydb_handle_release(hd); }
};
using keydb_handle_ptr = std::unique_ptr<keydb_handle, keydb_handle_releaser>;

// The file name of the resource at found, else at current, else at entry
// 0; "" when that entry is no key ring, NULL for a NULL handle. The string
// belongs to the resource.
const char* keydb_found_resource_name(keydb_handle* hd);

// Back to the first resource with nothing found; every key-ring position
// rewound.
[[nodiscard]] int keydb_search_reset(keydb_handle* hd);

// Searches from the current resource on for a block matching one of the
// ndesc descriptions: 0 found (*descindex, when given, receives the index
// of the description that matched), -1 no further match, or an error.
[[nodiscard]] int keydb_search2(keydb_handle* hd, key_search_desc* desc, size_t ndesc,
                                size_t* descindex);
[[nodiscard]] int keydb_search_first(keydb_handle* hd);
[[nodiscard]] int keydb_search_next(keydb_handle* hd);
// keyid {high, low}.
[[nodiscard]] int keydb_search_long_keyid(keydb_handle* hd, const uint32_t* keyid);
// 20 bytes (callers zero-pad a 16-byte fingerprint).
[[nodiscard]] int keydb_search_fingerprint(keydb_handle* hd, const uint8_t* fpr);

// Reads the found block into a new list owned by the caller: the matching
// key node has `user_flag` 1, the matching user ID `user_flag` 2. -1 when
// nothing is found, ERR_GENERAL for an empty entry, else the key ring's
// code.
[[nodiscard]] int keydb_get_keyblock(keydb_handle* hd, key_node** ret_kb);
// The same into an owner, logging "error reading keyblock: %s" when it
// fails.
[[nodiscard]] int keydb_read_found_keyblock(keydb_handle* hd, kbnode_ptr* out);

// Replace the found block by `kb` / remove the found block / add `kb` to
// the resource at found, else at current (normally chosen by
// keydb_locate_writable). With the dry-run option nothing changes and 0 is
// returned. A failed change leaves every file as it was.
[[nodiscard]] int keydb_update_found_keyblock(keydb_handle* hd, key_node* kb);
[[nodiscard]] int keydb_delete_found_keyblock(keydb_handle* hd);
[[nodiscard]] int keydb_store_new_keyblock(keydb_handle* hd, key_node* kb);

// Makes current point to a resource that can receive a new block, the
// primary key ring when it is writable: 0, or -1 when none is writable.
[[nodiscard]] int keydb_locate_writable(keydb_handle* hd);

// Rebuilds the signature cache of every public key ring; noisy 1 for the
// explicit command, 0 when the trust computation asks. Failures are logged
// and the next ring is taken.
void keydb_recache_public_keyrings(int noisy);

// The lock steps of the change operations: every writable key ring's lock
// file, in list order; a failure gives back what was taken.
[[nodiscard]] int keydb_lock_all(keydb_handle* hd);
void keydb_unlock_all(keydb_handle* hd);

// Test hook: forgets every registration (also of the key-ring layer); only
// while no handle exists.
void keydb_test_reset();
// Test hook: the key blocks read by keydb_get_keyblock in this process.
size_t keydb_test_blocks_read();

}  // namespace ovk
