/*
 * Spreads each key database operation over a list of key rings and turns their answers into one
 * result. Registration fills a process-wide table; a new handle copies the matching entries and
 * opens its own search position on each, so rings registered later stay unknown to it. Searches
 * move current forward through these copies and set found on a hit, and reads, updates and
 * deletions act on the ring at found. Changes go through locked_change, which holds the handle's
 * locks around a single key ring call. Registration and recaching work on the table itself,
 * without a handle.
 */
#include "openpgp/keydb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/services.h"
#include "openpgp/keyring.h"
#include "openpgp/keydesc.h"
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

// The first words of files that are key databases of another kind, in
// either byte order.
constexpr uint32_t FOREIGN_MAGIC = 0x13579ACE;
constexpr uint32_t FOREIGN_MAGIC_SWAPPED = 0xCE9A5713;

keydb_resource_item keydb_resources[MAX_KEYDB_RESOURCES];
int used_resources = 0;
size_t blocks_read = 0;  // for the tests: how often a block was read
// The latest successful registration with KEYDB_ADD_PRIMARY wins; keydb_locate_writable looks for
// this token among the entries of a handle.
keyring_resource* keydb_primary_keyring = nullptr;
// Set once a public ring is registered; from then on a missing public ring is created only with
// KEYDB_ADD_FORCE_CREATE. The next flag does the same for secret rings.
int keydb_any_public = 0;
int keydb_any_secret = 0;
int keydb_homedir_tried = 0;
int active_handles = 0;

// Directories count as well, and a path that cannot be reached counts as missing.
bool file_exists(const char* name) { return !access(name, F_OK); }

// True for a file whose first word marks another kind of key database.
bool foreign_file(const char* name) {
  // A file that is missing, unreadable or shorter than four bytes is not foreign, so a ring yet to
  // be created passes this test.
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[4];
  ssize_t n = read(fd, b, sizeof b);
  close(fd);
  if (n != 4) return false;
  // The word is put together low byte first whatever the host's byte order: the bytes CE 9A 57 13
  // give 0x13579ACE, and the same bytes reversed give FOREIGN_MAGIC_SWAPPED.
  uint32_t word = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return word == FOREIGN_MAGIC || word == FOREIGN_MAGIC_SWAPPED;
}

// Creates the missing key ring `filename` (empty, owner only) while holding
// its lock, unless another process made it meanwhile.
int create_keyring(const char* filename) {
  xptr<char> dir(dup_dirname(filename));
  // Making a missing directory is attempted once per process; after that, a missing directory ends
  // in ERR_FILE_OPEN before any lock is made.
  if (!file_exists(dir.get()) && !keydb_homedir_tried) {
    keydb_homedir_tried = 1;
    create_homedir(dir.get());
  }
  if (!file_exists(dir.get())) return ERR_FILE_OPEN;

  dotlock* lock = create_dotlock(filename);
  if (!lock) {
    if (opt.verbose) log_info(_("can't allocate lock for `%s'\n"), filename);
    return ERR_GENERAL;
  }
  if (make_dotlock(lock, -1)) {
    log_info(_("can't lock `%s'\n"), filename);
    destroy_dotlock(lock);
    return ERR_GENERAL;
  }
  int rc = 0;
  if (!file_exists(filename)) {
    // The mask keeps group and others out of the new file. It applies to the whole process, so it
    // is put back before success or failure is handled.
    mode_t oldmask = umask(077);
    iobuf* out = nullptr;
    // EPERM is what gets reported for a protected name, for which iobuf_create is not called;
    // otherwise errno is saved at once, before later calls can change it.
    int err = EPERM;
    if (!is_protected_filename(filename)) {
      out = iobuf_create(filename);
      err = errno;
    }
    umask(oldmask);
    if (!out) {
      log_error(_("error creating keyring `%s': %s\n"), filename, system_error_text(err));
      rc = ERR_FILE_OPEN;
    } else {
      if (!opt.quiet) log_info(_("keyring `%s' created\n"), filename);
      if (iobuf_close(out)) rc = ERR_FILE_OPEN;
      (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, filename);  // nothing is cached yet
    }
  }
  (void)release_dotlock(lock);  // the record goes next; a failure is logged
  destroy_dotlock(lock);
  return rc;
}

int register_keyring(const char* filename, int flags, int secret) {
  // KEYDB_ADD_NO_CREATE overrides everything else. With flags 0, the first public ring is created
  // if missing, while a missing second one gives ERR_FILE_OPEN; secret rings are judged
  // separately.
  bool may_create = !(flags & KEYDB_ADD_NO_CREATE) &&
                    ((flags & KEYDB_ADD_FORCE_CREATE) || !(secret ? keydb_any_secret : keydb_any_public));
  if (!file_exists(filename)) {
    if (!may_create) return ERR_FILE_OPEN;
    int rc = create_keyring(filename);
    if (rc) return rc;
  }
  keyring_resource* token = nullptr;
  // Only a true result adds a table entry. After a false one the token can still become the
  // primary ring, so naming a ring again with KEYDB_ADD_PRIMARY takes effect.
  if (keyring_register_filename(filename, secret, &token)) {
    if (used_resources >= MAX_KEYDB_RESOURCES) return ERR_RESOURCE_LIMIT;
    if (flags & KEYDB_ADD_PRIMARY) keydb_primary_keyring = token;
    keydb_resources[used_resources++] = {KEYDB_RESOURCE_KEYRING, nullptr, token, secret};
  } else if (flags & KEYDB_ADD_PRIMARY) {
    keydb_primary_keyring = token;
  }
  (secret ? keydb_any_secret : keydb_any_public) = 1;
  return 0;
}

// Rejects both out-of-range values that occur in normal use: found is -1 before a hit, and current
// equals used once a search has run through all rings.
bool valid_index(const keydb_handle* hd, int i) { return i >= 0 && i < hd->used; }

// Locks, runs `change` on the entry, unlocks: the change operations.
template <typename Change>
int locked_change(keydb_handle* hd, int idx, Change change) {
  // All key rings of the handle are locked, not just the one at idx; if that fails, `change` does
  // not run.
  int rc = keydb_lock_all(hd);
  if (rc) return rc;
  keydb_resource_item& item = hd->active[idx];
  rc = item.type == KEYDB_RESOURCE_KEYRING ? change(item.kr) : ERR_GENERAL;
  keydb_unlock_all(hd);
  return rc;
}

}  // namespace

int keydb_register_resource(const char* name, int flags, int secret) {
  const char* resname = name;
  bool prefixed = false;
  size_t plen = std::strlen(KEYDB_RING_PREFIX);
  // The name must be longer than the prefix, so the bare prefix is taken as an ordinary file name.
  if (std::strlen(name) > plen && !std::strncmp(name, KEYDB_RING_PREFIX, plen)) {
    resname = name + plen;
    prefixed = true;
  }
  xptr<char> filename;
  // An absolute name, or any name when no home directory is set, is used unchanged; a relative
  // name containing a separator is not placed under the home directory, a plain one is.
  if (resname[0] == DIRSEP_C || !opt.homedir)
    filename.reset(xstrdup(resname));
  else if (std::strchr(resname, DIRSEP_C))
    filename.reset(build_filename(resname, nullptr));
  else
    filename.reset(build_filename(opt.homedir, resname, nullptr));

  int rc;
  if (!prefixed && foreign_file(filename.get())) {
    log_error(_("unknown type of key resource `%s'\n"), name);
    rc = ERR_GENERAL;
  } else {
    rc = register_keyring(filename.get(), flags, secret);
  }
  if (rc) {
    if (secret && (flags & KEYDB_ADD_SECRET_QUIET))
      log_info(_("keyblock resource `%s': %s\n"), filename.get(), error_code_text(rc));
    else
      log_error(_("keyblock resource `%s': %s\n"), filename.get(), error_code_text(rc));
  }
  return rc;
}

keydb_handle* keydb_handle_new(int secret) {
  if (!(used_resources <= MAX_KEYDB_RESOURCES)) log_bug_here("used_resources <= MAX_KEYDB_RESOURCES");
  auto* hd = xcalloc_array<keydb_handle>(1);
  // Zeroed memory would mean a hit in entry 0, so -1 has to be set explicitly.
  hd->found = -1;
  // Counted before the loop because the failure path below calls keydb_handle_release, which
  // counts down again.
  active_handles++;
  for (int i = 0; i < used_resources; i++) {
    const keydb_resource_item& r = keydb_resources[i];
    // Both sides are reduced to their truth value, so secret values 1 and 2 select the same rings.
    if (r.type != KEYDB_RESOURCE_KEYRING || !r.secret != !secret) continue;
    keydb_resource_item& a = hd->active[hd->used];
    a = r;
    a.kr = keyring_handle_new(r.token, secret);
    // used has not been raised yet, so the release covers only the entries completed before this
    // one.
    if (!a.kr) {
      keydb_handle_release(hd);
      return nullptr;
    }
    hd->used++;
  }
  return hd;
}

void keydb_handle_release(keydb_handle* hd) {
  if (!hd) return;
  if (!(active_handles > 0)) log_bug_here("active_handles > 0");
  active_handles--;
  // Must come before the loop, since unlocking works through the key ring handles released there.
  keydb_unlock_all(hd);
  for (int i = 0; i < hd->used; i++) keyring_handle_release(hd->active[i].kr);
  xfree(hd);
}

const char* keydb_found_resource_name(keydb_handle* hd) {
  if (!hd) return nullptr;
  // With two rings, found -1 and current 2 after an exhausted search, entry 0 is named. An idx not
  // below used is then possible only for a handle without rings.
  int idx = valid_index(hd, hd->found) ? hd->found : valid_index(hd, hd->current) ? hd->current : 0;
  if (idx >= hd->used || hd->active[idx].type != KEYDB_RESOURCE_KEYRING) return "";
  const char* name = keyring_handle_file_name(hd->active[idx].kr);
  return name ? name : "";
}

int keydb_search_reset(keydb_handle* hd) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  hd->current = 0;
  hd->found = -1;
  for (int i = 0; i < hd->used; i++)
    if (hd->active[i].type == KEYDB_RESOURCE_KEYRING) {
      // An error stops here with current and found already reset but the remaining rings not
      // rewound.
      int rc = keyring_search_restart(hd->active[i].kr);
      if (rc) return rc;
    }
  return 0;
}

int keydb_search2(keydb_handle* hd, key_search_desc* desc, size_t ndesc, size_t* descindex) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  int rc = -1;
  // A ring answering -1 hands over to the next. If only the second of two rings matches, current
  // goes from 0 to 1 and found becomes 1. After a hit current stays, so the next search continues
  // in that ring; any other error stops without moving it. Once current reaches used, every search
  // answers -1 until a reset.
  while (rc == -1 && valid_index(hd, hd->current)) {
    keydb_resource_item& item = hd->active[hd->current];
    if (item.type == KEYDB_RESOURCE_NONE) log_bug("keydb_search2: no resource\n");
    rc = keyring_search(item.kr, desc, ndesc, descindex);
    if (rc == -1)
      hd->current++;
    else if (!rc)
      hd->found = hd->current;
  }
  return rc;
}

// Starts at the current ring, not at entry 0; call keydb_search_reset beforehand to get the first
// block of the whole database.
int keydb_search_first(keydb_handle* hd) {
  key_search_desc desc{};
  desc.mode = DESC_MODE_FIRST;
  return keydb_search2(hd, &desc, 1, nullptr);
}

int keydb_search_next(keydb_handle* hd) {
  key_search_desc desc{};
  desc.mode = DESC_MODE_NEXT;
  return keydb_search2(hd, &desc, 1, nullptr);
}

int keydb_search_long_keyid(keydb_handle* hd, const uint32_t* keyid) {
  key_search_desc desc{};
  desc.mode = DESC_MODE_LONG_KEYID;
  desc.keyid[0] = keyid[0];
  desc.keyid[1] = keyid[1];
  return keydb_search2(hd, &desc, 1, nullptr);
}

int keydb_search_fingerprint(keydb_handle* hd, const uint8_t* fpr) {
  key_search_desc desc{};
  desc.mode = DESC_MODE_FPR_ANY;
  std::memcpy(desc.fingerprint, fpr, sizeof desc.fingerprint);
  return keydb_search2(hd, &desc, 1, nullptr);
}

int keydb_get_keyblock(keydb_handle* hd, key_node** ret_kb) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (ret_kb) *ret_kb = nullptr;
  if (!valid_index(hd, hd->found)) return -1;
  keydb_resource_item& item = hd->active[hd->found];
  if (item.type != KEYDB_RESOURCE_KEYRING) return ERR_GENERAL;
  int rc = keyring_get_keyblock(item.kr, ret_kb);
  if (!rc) blocks_read++;
  return rc;
}

int keydb_read_found_keyblock(keydb_handle* hd, kbnode_ptr* out) {
  key_node* raw = nullptr;
  int rc = keydb_get_keyblock(hd, &raw);
  // Done even on failure, so whatever `out` held before is freed in any case. raw starts as NULL
  // because a NULL handle returns before it is written.
  out->reset(raw);
  if (rc) log_error(_("error reading keyblock: %s\n"), error_code_text(rc));
  return rc;
}

int keydb_update_found_keyblock(keydb_handle* hd, key_node* kb) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (!valid_index(hd, hd->found)) return -1;
  // Tested after found, so a dry run still answers -1 when there is no block to replace.
  if (opt.dry_run) return 0;
  return locked_change(hd, hd->found,
                       [kb](keyring_handle* kr) { return keyring_update_keyblock(kr, kb); });
}

int keydb_delete_found_keyblock(keydb_handle* hd) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (!valid_index(hd, hd->found)) return -1;
  if (opt.dry_run) return 0;
  return locked_change(hd, hd->found,
                       [](keyring_handle* kr) { return keyring_delete_keyblock(kr); });
}

int keydb_store_new_keyblock(keydb_handle* hd, key_node* kb) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  if (opt.dry_run) return 0;
  // keydb_locate_writable leaves found at -1, which makes its choice in current count here. A hit
  // from a later search would take precedence.
  int idx = valid_index(hd, hd->found) ? hd->found : hd->current;
  if (!valid_index(hd, idx)) return ERR_GENERAL;
  return locked_change(hd, idx,
                       [kb](keyring_handle* kr) { return keyring_append_keyblock(kr, kb); });
}

// Resets the search, so an earlier hit is lost. With rings A and B and B primary, current ends at
// 1 if B is writable; otherwise the scan restarts and takes the first writable ring.
int keydb_locate_writable(keydb_handle* hd) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  int rc = keydb_search_reset(hd);
  if (rc) return rc;
  if (keydb_primary_keyring) {
    for (; hd->current < hd->used; hd->current++)
      if (hd->active[hd->current].token == keydb_primary_keyring) {
        if (keyring_resource_writable(keydb_primary_keyring)) return 0;
        break;
      }
    rc = keydb_search_reset(hd);
    if (rc) return rc;
  }
  for (; hd->current < hd->used; hd->current++) {
    keydb_resource_item& item = hd->active[hd->current];
    if (item.type == KEYDB_RESOURCE_NONE) log_bug("keydb_locate_writable: no resource\n");
    if (keyring_resource_writable(item.token)) return 0;
  }
  return -1;
}

void keydb_recache_public_keyrings(int noisy) {
  for (int i = 0; i < used_resources; i++) {
    const keydb_resource_item& r = keydb_resources[i];
    if (r.type != KEYDB_RESOURCE_KEYRING || r.secret) continue;
    int rc = keyring_recache_file(r.token, noisy);
    if (rc) log_error(_("failed to rebuild keyring cache: %s\n"), error_code_text(rc));
  }
}

int keydb_lock_all(keydb_handle* hd) {
  if (!hd) return ERR_INVALID_ARGUMENT;
  for (int i = 0; i < hd->used; i++) {
    if (hd->active[i].type != KEYDB_RESOURCE_KEYRING) continue;
    int rc = keyring_lock_all_files(hd->active[i].kr, 1);
    if (rc) {
      // Starts at ring i itself, so that any files it locked before failing are given back too.
      // keydb_unlock_all could not do this, as locked is not set yet.
      for (int j = i; j >= 0; j--)
        if (hd->active[j].type == KEYDB_RESOURCE_KEYRING)
          (void)keyring_lock_all_files(hd->active[j].kr, 0);  // releasing only logs its failures
      return rc;
    }
  }
  hd->locked = 1;
  return 0;
}

void keydb_unlock_all(keydb_handle* hd) {
  if (!hd || !hd->locked) return;
  for (int i = hd->used - 1; i >= 0; i--)
    if (hd->active[i].type == KEYDB_RESOURCE_KEYRING)
      (void)keyring_lock_all_files(hd->active[i].kr, 0);  // releasing only logs its failures
  hd->locked = 0;
}

size_t keydb_test_blocks_read() { return blocks_read; }

void keydb_test_reset() {
  // Handles keep copies of the tokens and would outlive the registrations they refer to.
  if (active_handles) log_bug_here("no active handles");
  used_resources = 0;
  keydb_primary_keyring = nullptr;
  keydb_any_public = keydb_any_secret = keydb_homedir_tried = 0;
  keyring_test_reset();
}

}  // namespace ovk
