// The trust database file: records, cache, hash index, allocation,
// creation, conversion and lock.
#include "openpgp/tdbio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "frontend/services.h"
#include "openpgp/keyid.h"
#include "platform/fault.h"
#include "platform/replace_file.h"
#include "runtime/datetime.h"
#include "runtime/dotlock.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

constexpr unsigned char V2_SIGNATURE[5] = {0x01, 'o', 'v', 'k', 0x02};
constexpr unsigned char MAGIC[3] = {'o', 'v', 'k'};

constexpr unsigned char CACHE_USED = 1;
constexpr unsigned char CACHE_DIRTY = 2;
// The entry is in `dirty_order` and not yet handled by a flush.
constexpr unsigned char CACHE_QUEUED = 4;

struct tdbio_cache_entry {
  unsigned char flags;
  uint32_t recnum;
  unsigned char data[TDB_RECORD_SIZE];
};

// Entries in the order they were made; the newest is the head. Walks "from
// the head" go from the last entry down.
std::vector<tdbio_cache_entry> cache;
// Entries marked unused, the next to reuse last.
std::vector<int> unused_entries;
int cache_used;
int cache_dirty_count;
bool cache_is_dirty;
// Used entries by record number.
std::unordered_map<uint32_t, int> cache_index;
// Entries as they became dirty, so that a flush finds them without
// walking the whole cache (which holds the whole database).
std::vector<int> dirty_order;

// The index as far as this run has walked it: the trust record number a
// fingerprint was found under (or entered under), or 0 when it was found
// absent. A lookup of a fingerprint already met does not walk its slot's
// list again, whose length grows with the number of keys. Only the index
// operations change the index and each keeps this in step; any other
// write that may touch an index record forgets all of it.
struct fpr_key {
  unsigned char b[20];
  bool operator==(const fpr_key& o) const { return !memcmp(b, o.b, 20); }
};
struct fpr_key_hash {
  size_t operator()(const fpr_key& k) const {
    uint64_t h = 1469598103934665603u;  // FNV-1a: the bytes may be chosen by anyone
    for (unsigned char c : k.b) h = (h ^ c) * 1099511628211u;
    return size_t(h);
  }
};
std::unordered_map<fpr_key, uint32_t, fpr_key_hash> walked_index;

fpr_key key_of(const unsigned char* fpr) {
  fpr_key k;
  memcpy(k.b, fpr, 20);
  return k;
}

int db_fd = -1;
char* db_name;
dotlock* lock_handle;
bool is_locked;
// Raised while a conversion must keep the lock across its inner flushes.
int lock_holds;
bool exit_registered;
uint32_t hashtbl_recnum;
int options_match = -1;  // -1 not yet compared
// Records the file is known to hold (or will hold once flushed): a chain
// longer than this revisits a record.
uint32_t known_records;

// While a version-2 file is converted the new file is built here and
// replaces the old one whole.
bool in_memory;
std::vector<unsigned char> memory_file;

void (*exit_handler)();
fault_point faults[TDBIO_TEST_FSYNC + 1];
unsigned long file_reads;

uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

const char* name_or_unknown() { return db_name ? db_name : "[?]"; }

// The fatal end of an unusable file. With the seam set the handler runs
// and the caller fails instead.
void fatal(const char* fmt, ...) OVK_PRINTF(1, 2);
void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_verror(fmt, ap);
  va_end(ap);
  if (exit_handler) {
    exit_handler();
    return;
  }
  cleanup_and_exit(2);
}

void corrupt() {
  log_error(_("Error: The trustdb is corrupted.\n"));
  tdbio_print_recreate_hint();
  if (exit_handler) {
    exit_handler();
    return;
  }
  cleanup_and_exit(2);
}

// ---- the file ----

void grow_known(uint32_t recnum) {
  if (recnum >= known_records) known_records = recnum + 1;
}

// Reads record n: 40, 0 at the end, a short count, or -1 with errno.
ssize_t file_read_record(uint32_t n, unsigned char* buf) {
  off_t off = off_t(n) * off_t(TDB_RECORD_SIZE);
  if (in_memory) {
    if (size_t(off) >= memory_file.size()) return 0;
    size_t len = std::min(TDB_RECORD_SIZE, memory_file.size() - size_t(off));
    memcpy(buf, memory_file.data() + off, len);
    return ssize_t(len);
  }
  file_reads++;
  size_t got = 0;
  while (got < TDB_RECORD_SIZE) {
    ssize_t r = pread(db_fd, buf + got, TDB_RECORD_SIZE - got, off + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// 0, or -1 with errno set.
int file_write_record(uint32_t n, const unsigned char* buf) {
  if (fault_hit(faults[TDBIO_TEST_WRITE])) return -1;
  off_t off = off_t(n) * off_t(TDB_RECORD_SIZE);
  if (in_memory) {
    if (memory_file.size() < size_t(off) + TDB_RECORD_SIZE)
      memory_file.resize(size_t(off) + TDB_RECORD_SIZE);
    memcpy(memory_file.data() + off, buf, TDB_RECORD_SIZE);
    return 0;
  }
  size_t done = 0;
  while (done < TDB_RECORD_SIZE) {
    ssize_t r = pwrite(db_fd, buf + done, TDB_RECORD_SIZE - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return -1;
    }
    done += size_t(r);
  }
  return 0;
}

int file_sync() {
  if (fault_hit(faults[TDBIO_TEST_FSYNC])) return -1;
  if (in_memory) return 0;
  return fsync(db_fd);
}

// Whole records in the file, or -1 with errno.
long file_records() {
  if (in_memory) return long(memory_file.size() / TDB_RECORD_SIZE);
  struct stat st;
  if (fstat(db_fd, &st)) return -1;
  return long(st.st_size / off_t(TDB_RECORD_SIZE));
}

off_t file_size() {
  if (in_memory) return off_t(memory_file.size());
  struct stat st;
  return fstat(db_fd, &st) ? -1 : st.st_size;
}

void file_truncate(off_t size) {
  if (in_memory) {
    memory_file.resize(size_t(size));
    return;
  }
  // Only a rollback truncates; the records past `size` are blank or were
  // never there, so a failure here leaves nothing readers would take.
  (void)!ftruncate(db_fd, size);
}

// ---- the lock ----

// Fatal when it cannot be had; 0 when held.
int take_lock() {
  if (is_locked) return 0;
  if (!lock_handle || make_dotlock(lock_handle, -1)) {
    fatal(_("can't acquire lock - giving up\n"));
    return ERR_TRUST_DATABASE;
  }
  is_locked = true;
  return 0;
}

void give_up_lock() {
  if (!is_locked || opt.lock_once || lock_holds) return;
  if (!release_dotlock(lock_handle)) is_locked = false;
}

// ---- opening ----

int open_file();

int ensure_open() { return db_fd == -1 && !in_memory ? open_file() : 0; }

// ---- the cache ----

void clear_cache() {
  cache.clear();
  unused_entries.clear();
  dirty_order.clear();
  walked_index.clear();
  cache_used = cache_dirty_count = 0;
  cache_is_dirty = false;
  cache_index.clear();
  hashtbl_recnum = 0;
}

int find_entry(uint32_t recnum) {
  auto it = cache_index.find(recnum);
  return it == cache_index.end() ? -1 : it->second;
}

void drop_entry(int i) {
  if (cache[i].flags & CACHE_DIRTY) cache_dirty_count--;
  cache[i].flags = 0;
  cache_index.erase(cache[i].recnum);
  cache_used--;
}

// Drops the entries `which` (in walking order) and hands back the first
// for reuse; the others are reused next, in the same order.
int drop_and_reuse_first(const std::vector<int>& which) {
  for (int i : which) drop_entry(i);
  for (size_t k = which.size() - 1; k > 0; k--) unused_entries.push_back(which[k]);
  return which[0];
}

void queue_dirty(int i) {
  if (cache[i].flags & CACHE_QUEUED) return;
  cache[i].flags |= CACHE_QUEUED;
  dirty_order.push_back(i);
}

void fill_entry(int i, uint32_t recnum, const unsigned char* image, bool dirty) {
  cache[i].flags = CACHE_USED | (dirty ? CACHE_DIRTY : 0);
  cache[i].recnum = recnum;
  memcpy(cache[i].data, image, TDB_RECORD_SIZE);
  cache_index[recnum] = i;
  cache_used++;
  if (dirty) {
    cache_dirty_count++;
    cache_is_dirty = true;
    queue_dirty(i);
  }
}

int write_cache_entry(tdbio_cache_entry* e) {
  if (file_write_record(e->recnum, e->data)) {
    log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), (unsigned long)e->recnum, -1,
              system_error_text(errno));
    return ERR_FILE_WRITE;
  }
  e->flags &= ~CACHE_DIRTY;
  return 0;
}

// The dirty entries from the head on, at most `limit` of them.
std::vector<int> dirty_entries(int limit) {
  std::vector<int> which;
  for (int i = int(cache.size()) - 1; i >= 0 && int(which.size()) < limit; i--)
    if (cache[i].flags & CACHE_DIRTY) which.push_back(i);
  return which;
}

// Writes the dirty entries `which` and flushes them to disk, all or none:
// when a write or the fsync fails, the records already written get their
// old bytes back, the file its old length, and every entry stays dirty.
int write_entries(const std::vector<int>& which) {
  off_t old_size = file_size();
  if (old_size < 0) {
    log_error(_("trustdb: lseek failed: %s\n"), system_error_text(errno));
    return ERR_FILE_WRITE;
  }
  auto in_old_file = [&](uint32_t n) { return off_t(n + 1) * off_t(TDB_RECORD_SIZE) <= old_size; };
  size_t count = which.size();
  std::vector<unsigned char> old(count * TDB_RECORD_SIZE);
  for (size_t k = 0; k < count; k++) {
    uint32_t n = cache[which[k]].recnum;
    if (in_old_file(n) && file_read_record(n, &old[k * TDB_RECORD_SIZE]) != ssize_t(TDB_RECORD_SIZE)) {
      log_error(_("trustdb: read failed (n=%d): %s\n"), -1, system_error_text(errno));
      return ERR_FILE_WRITE;
    }
  }
  int rc = 0;
  size_t written = 0;
  for (; written < count; written++) {
    if ((rc = write_cache_entry(&cache[which[written]]))) break;
  }
  if (!rc && file_sync()) {
    log_error(_("trustdb: sync failed: %s\n"), system_error_text(errno));
    rc = ERR_FILE_WRITE;
  }
  if (!rc) {
    cache_dirty_count -= int(count);
    return 0;
  }
  for (size_t k = 0; k < written; k++) {
    tdbio_cache_entry* e = &cache[which[k]];
    e->flags |= CACHE_DIRTY;
    queue_dirty(which[k]);
    if (in_old_file(e->recnum))
      (void)file_write_record(e->recnum, &old[k * TDB_RECORD_SIZE]);  // best effort; reported above
  }
  file_truncate(old_size);
  (void)file_sync();  // the rollback is only as durable as the file system makes it
  return rc;
}

// A free entry for a record, making room as the cache rules say; -1 when a
// clean image would need dirty ones written (reads never write).
int entry_for(bool dirty, int* rc) {
  *rc = 0;
  if (!unused_entries.empty()) {
    int i = unused_entries.back();
    unused_entries.pop_back();
    return i;
  }
  if (cache.size() < size_t(TDB_CACHE_MAX_ENTRIES)) {
    cache.push_back({});
    return int(cache.size()) - 1;
  }
  int clean = cache_used - cache_dirty_count;
  if (clean > 0) {
    size_t drop = size_t(std::max(1, clean / 3));
    std::vector<int> which;
    for (int i = int(cache.size()) - 1; i >= 0 && which.size() < drop; i--)
      if ((cache[i].flags & CACHE_USED) && !(cache[i].flags & CACHE_DIRTY)) which.push_back(i);
    return drop_and_reuse_first(which);
  }
  if (!dirty) return -1;
  if (cache_dirty_count <= 0) log_bug_here("cache_dirty_count > 0");
  if ((*rc = take_lock())) return -1;
  std::vector<int> which = dirty_entries(std::max(1, cache_dirty_count / 5));
  if (which.empty()) log_bug_here("a dirty entry to write");
  if ((*rc = write_entries(which))) return -1;
  // The lock stays: the flush that writes the rest of this change gives it up.
  return drop_and_reuse_first(which);
}

// Puts a record image into the cache, dirty when it is a write.
int put_record_into_cache(uint32_t recnum, const unsigned char* image, bool dirty) {
  int i = find_entry(recnum);
  if (i >= 0) {
    tdbio_cache_entry* e = &cache[i];
    if (dirty && !(e->flags & CACHE_DIRTY) && memcmp(e->data, image, TDB_RECORD_SIZE)) {
      if (int rc = take_lock()) return rc;
      e->flags |= CACHE_DIRTY;
      cache_dirty_count++;
      cache_is_dirty = true;
      queue_dirty(i);
    }
    if (dirty) memcpy(e->data, image, TDB_RECORD_SIZE);
    return 0;
  }
  if (dirty) {
    if (int rc = take_lock()) return rc;
  }
  int rc;
  i = entry_for(dirty, &rc);
  if (i < 0) return rc;
  fill_entry(i, recnum, image, dirty);
  grow_known(recnum);
  return 0;
}

// ---- records ----

int decode(const unsigned char* b, uint32_t recnum, tdb_record* rec, int expected) {
  int type = b[0];
  if (expected && type != expected) {
    log_error(_("%lu: read expected rec type %d, got %d\n"), (unsigned long)recnum, expected, type);
    return ERR_TRUST_DATABASE;
  }
  tdb_record out{};
  out.recnum = recnum;
  out.rectype = type;
  int rc = 0;
  switch (type) {
    case TDB_REC_BLANK:
      break;
    case TDB_REC_VERSION:
      if (memcmp(b + 1, MAGIC, 3)) {
        log_error(_("%s: not a trustdb file\n"), name_or_unknown());
        rc = ERR_TRUST_DATABASE;
      }
      out.r.ver.version = b[4];
      out.r.ver.marginals = b[5];
      out.r.ver.completes = b[6];
      out.r.ver.cert_depth = b[7];
      out.r.ver.trust_model = b[8];
      out.r.ver.created = get32(b + 12);
      out.r.ver.next_check = get32(b + 16);
      out.r.ver.first_free = get32(b + 28);
      out.r.ver.hash_table = get32(b + 36);
      if (recnum) {
        log_error(_("%s: version record with recnum %lu\n"), name_or_unknown(),
                  (unsigned long)recnum);
        rc = ERR_TRUST_DATABASE;
      } else if (out.r.ver.version != TDB_FILE_VERSION) {
        log_error(_("%s: invalid file version %d\n"), name_or_unknown(), out.r.ver.version);
        rc = ERR_TRUST_DATABASE;
      }
      break;
    case TDB_REC_HTBL:
      for (int i = 0; i < TDB_HTBL_SLOTS; i++) out.r.htbl.item[i] = get32(b + 2 + 4 * i);
      break;
    case TDB_REC_HLST:
      out.r.hlst.next = get32(b + 2);
      for (int i = 0; i < TDB_HLST_SLOTS; i++) out.r.hlst.rnum[i] = get32(b + 6 + 4 * i);
      break;
    case TDB_REC_TRUST:
      memcpy(out.r.trust.fingerprint, b + 2, 20);
      out.r.trust.ownertrust = b[22];
      out.r.trust.depth = b[23];
      out.r.trust.min_ownertrust = b[24];
      out.r.trust.validlist = get32(b + 26);
      break;
    case TDB_REC_VALID:
      memcpy(out.r.valid.namehash, b + 2, 20);
      out.r.valid.validity = b[22];
      out.r.valid.next = get32(b + 23);
      out.r.valid.full_count = b[27];
      out.r.valid.marginal_count = b[28];
      break;
    case TDB_REC_FREE:
      out.r.free.next = get32(b + 2);
      break;
    default:
      log_error(_("%s: invalid record type %d at recnum %lu\n"), name_or_unknown(), type,
                (unsigned long)recnum);
      return ERR_TRUST_DATABASE;
  }
  *rec = out;
  return rc;
}

void encode(const tdb_record* rec, unsigned char* b) {
  memset(b, 0, TDB_RECORD_SIZE);
  b[0] = static_cast<unsigned char>(rec->rectype);
  switch (rec->rectype) {
    case TDB_REC_BLANK:
      break;
    case TDB_REC_VERSION:
      if (rec->recnum) log_bug_here("version record at recnum 0");
      memcpy(b + 1, MAGIC, 3);
      b[4] = rec->r.ver.version;
      b[5] = rec->r.ver.marginals;
      b[6] = rec->r.ver.completes;
      b[7] = rec->r.ver.cert_depth;
      b[8] = rec->r.ver.trust_model;
      put32(b + 12, rec->r.ver.created);
      put32(b + 16, rec->r.ver.next_check);
      put32(b + 28, rec->r.ver.first_free);
      put32(b + 36, rec->r.ver.hash_table);
      break;
    case TDB_REC_HTBL:
      for (int i = 0; i < TDB_HTBL_SLOTS; i++) put32(b + 2 + 4 * i, rec->r.htbl.item[i]);
      break;
    case TDB_REC_HLST:
      put32(b + 2, rec->r.hlst.next);
      for (int i = 0; i < TDB_HLST_SLOTS; i++) put32(b + 6 + 4 * i, rec->r.hlst.rnum[i]);
      break;
    case TDB_REC_TRUST:
      memcpy(b + 2, rec->r.trust.fingerprint, 20);
      b[22] = rec->r.trust.ownertrust;
      b[23] = rec->r.trust.depth;
      b[24] = rec->r.trust.min_ownertrust;
      put32(b + 26, rec->r.trust.validlist);
      break;
    case TDB_REC_VALID:
      memcpy(b + 2, rec->r.valid.namehash, 20);
      b[22] = rec->r.valid.validity;
      put32(b + 23, rec->r.valid.next);
      b[27] = rec->r.valid.full_count;
      b[28] = rec->r.valid.marginal_count;
      break;
    case TDB_REC_FREE:
      put32(b + 2, rec->r.free.next);
      break;
    default:
      log_bug_here("known record type");
  }
}

int fetch(uint32_t recnum, tdb_record* rec, int expected) {
  if (int rc = ensure_open()) return rc;
  int i = find_entry(recnum);
  if (i >= 0) return decode(cache[i].data, recnum, rec, expected);
  unsigned char buf[TDB_RECORD_SIZE];
  ssize_t n = file_read_record(recnum, buf);
  if (n == 0) return ERR_EOF;
  if (n != ssize_t(TDB_RECORD_SIZE)) {
    log_error(_("trustdb: read failed (n=%d): %s\n"), int(n),
              n < 0 ? system_error_text(errno) : "short read");
    return ERR_FILE_READ;
  }
  grow_known(recnum);
  int rc = decode(buf, recnum, rec, expected);
  // Only images that decode are kept, so that a damaged record is reported
  // at each read as it would be from the file.
  if (!rc) {
    int ignored;
    int e = entry_for(false, &ignored);
    if (e >= 0) fill_entry(e, recnum, buf, false);
  }
  return rc;
}

int write_raw(const tdb_record* rec) {
  unsigned char buf[TDB_RECORD_SIZE];
  encode(rec, buf);
  return put_record_into_cache(rec->recnum, buf, true);
}

// ---- the version record and the hash table ----

tdb_record new_version_record() {
  tdb_record v{};
  v.rectype = TDB_REC_VERSION;
  v.r.ver.version = TDB_FILE_VERSION;
  v.r.ver.created = uint32_t(time(nullptr));
  v.r.ver.marginals = static_cast<unsigned char>(opt.marginals_needed);
  v.r.ver.completes = static_cast<unsigned char>(opt.completes_needed);
  v.r.ver.cert_depth = static_cast<unsigned char>(opt.max_cert_depth);
  // Models without a validation of their own are kept as PGP.
  v.r.ver.trust_model = opt.trust_model == 0 || opt.trust_model == 1 ? opt.trust_model : 1;
  return v;
}

// Record 0, fatal when it cannot be read.
int version_record(tdb_record* v) {
  int rc = fetch(0, v, TDB_REC_VERSION);
  if (rc) {
    fatal(_("%s: error reading version record: %s\n"), name_or_unknown(), error_code_text(rc));
    return ERR_TRUST_DATABASE;
  }
  return 0;
}

int append_blank(uint32_t* out);

int build_hashtable(tdb_record* v) {
  long n = file_records();
  if (n < 0) {
    fatal(_("trustdb: lseek to end failed: %s\n"), system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  if (n < 1) n = 1;  // record 0 may still be in the cache only
  uint32_t first = uint32_t(n);
  v->r.ver.hash_table = first;
  for (int i = 0; i < TDB_HTBL_RECORDS; i++) {
    tdb_record t{};
    t.rectype = TDB_REC_HTBL;
    t.recnum = first + uint32_t(i);
    if (int rc = write_raw(&t)) {
      fatal(_("%s: failed to create hashtable: %s\n"), name_or_unknown(), error_code_text(rc));
      return ERR_TRUST_DATABASE;
    }
  }
  int rc = write_raw(v);
  if (!rc) rc = tdbio_flush_cache();
  if (rc) {
    fatal(_("%s: error updating version record: %s\n"), name_or_unknown(), error_code_text(rc));
    return ERR_TRUST_DATABASE;
  }
  return 0;
}

int get_hashtable(uint32_t* out) {
  if (!hashtbl_recnum) {
    tdb_record v;
    if (int rc = version_record(&v)) return rc;
    if (!v.r.ver.hash_table)
      if (int rc = build_hashtable(&v)) return rc;
    hashtbl_recnum = v.r.ver.hash_table;
  }
  *out = hashtbl_recnum;
  return 0;
}

// Counts the steps of a chain walk; a chain with more steps than the file
// has records visits one of them twice and would never end.
struct chain_guard {
  uint32_t steps = 0;
  // 0, or ERR_TRUST_DATABASE after the corruption exit's handler ran.
  int step(uint32_t recnum) {
    if (++steps <= known_records) return 0;
    log_error(_("%s: hash list chain loops at record %lu\n"), name_or_unknown(),
              (unsigned long)recnum);
    corrupt();
    return ERR_TRUST_DATABASE;
  }
};

// A record the index links to: its absence is damage, not "not found".
int fetch_linked(uint32_t recnum, tdb_record* rec, int expected) {
  int rc = fetch(recnum, rec, expected);
  return rc == ERR_EOF ? ERR_TRUST_DATABASE : rc;
}

bool trust_record_matches_fpr(const tdb_record* rec, const unsigned char* fpr) {
  return rec->rectype == TDB_REC_TRUST && !memcmp(rec->r.trust.fingerprint, fpr, 20);
}

// The messages of one index operation for the failures of a walk.
struct walk_texts {
  const char* read_table;
  const char* read_item;
  const char* read_list;
  const char* indirections;
};

// Where a walk down the index stopped: the table record and slot for the
// fingerprint at the last level, the slot's value and, when that is
// neither 0 nor `stop_at`, the record it names (never a nested table).
struct index_slot {
  uint32_t table;
  tdb_record htbl;
  int slot;
  uint32_t item;
  tdb_record rec;
};

int descend_index(uint32_t table, const unsigned char* fpr, uint32_t stop_at,
                  const walk_texts& texts, index_slot* at) {
  for (int level = 0;;) {
    at->table = table;
    at->slot = fpr[level] % TDB_HTBL_SLOTS;
    int rc = fetch_linked(table + fpr[level] / TDB_HTBL_SLOTS, &at->htbl, TDB_REC_HTBL);
    if (rc) {
      log_error(texts.read_table, error_code_text(rc));
      return rc;
    }
    at->item = at->htbl.r.htbl.item[at->slot];
    if (!at->item || at->item == stop_at) return 0;
    if ((rc = fetch_linked(at->item, &at->rec, 0))) {
      log_error(texts.read_item, error_code_text(rc));
      return rc;
    }
    if (at->rec.rectype != TDB_REC_HTBL) return 0;
    if (++level >= TDB_MAX_HASH_LEVELS) {
      log_error("%s", texts.indirections);
      return ERR_TRUST_DATABASE;
    }
    table = at->item;
  }
}

// Moves `list` to the next record of its chain: 0, 1 at the end of the
// chain, or the error of the read.
int next_in_chain(tdb_record* list, chain_guard& guard, const walk_texts& texts) {
  if (!list->r.hlst.next) return 1;
  if (int rc = guard.step(list->r.hlst.next)) return rc;
  if (int rc = fetch_linked(list->r.hlst.next, list, TDB_REC_HLST)) {
    log_error(texts.read_list, error_code_text(rc));
    return rc;
  }
  return 0;
}

int lookup_hashtable(uint32_t table, const unsigned char* fpr, tdb_record* out) {
  static constexpr walk_texts texts = {
      "lookup_hashtable failed: %s\n", "hashtable read failed: %s\n",
      "lookup_hashtable: read hlst failed: %s\n", "hashtable has invalid indirections\n"};
  fpr_key key = key_of(fpr);
  auto known = walked_index.find(key);
  if (known != walked_index.end()) {
    if (!known->second) return -1;
    tdb_record t;
    if (!fetch(known->second, &t, 0) && trust_record_matches_fpr(&t, fpr)) {
      *out = t;
      return 0;
    }
    walked_index.erase(known);  // that record was rewritten: walk again
  }
  index_slot at;
  int rc = descend_index(table, fpr, 0, texts, &at);
  if (rc) return rc;
  if (!at.item) {
    walked_index[key] = 0;
    return -1;
  }
  if (at.rec.rectype != TDB_REC_HLST) {
    if (!trust_record_matches_fpr(&at.rec, fpr)) {
      walked_index[key] = 0;
      return -1;
    }
    walked_index[key] = at.rec.recnum;
    *out = at.rec;
    return 0;
  }
  chain_guard guard;
  tdb_record list = at.rec;
  do {
    for (uint32_t n : list.r.hlst.rnum) {
      if (!n) continue;
      tdb_record t;
      if ((rc = fetch_linked(n, &t, 0))) {
        log_error("lookup_hashtable: read item failed: %s\n", error_code_text(rc));
        return rc;
      }
      if (trust_record_matches_fpr(&t, fpr)) {
        walked_index[key] = t.recnum;
        *out = t;
        return 0;
      }
    }
  } while (!(rc = next_in_chain(&list, guard, texts)));
  if (rc == 1) walked_index[key] = 0;
  return rc == 1 ? -1 : rc;
}

int alloc_recnum(uint32_t* out);

int write_logged(const tdb_record* rec, const char* text) {
  int rc = write_raw(rec);
  if (rc) log_error(text, error_code_text(rc));
  return rc;
}

int upd_hashtable_walk(uint32_t table, const unsigned char* fpr, uint32_t newrecnum);

// Enters the record in the index unless a walk of this run already found
// it there; a fingerprint found absent is now found under the record.
int upd_hashtable(uint32_t table, const unsigned char* fpr, uint32_t newrecnum) {
  fpr_key key = key_of(fpr);
  auto known = walked_index.find(key);
  if (known != walked_index.end() && known->second == newrecnum) return 0;
  int rc = upd_hashtable_walk(table, fpr, newrecnum);
  if (!rc && known != walked_index.end() && !known->second) known->second = newrecnum;
  return rc;
}

int upd_hashtable_walk(uint32_t table, const unsigned char* fpr, uint32_t newrecnum) {
  static constexpr walk_texts texts = {
      "upd_hashtable: read failed: %s\n", "upd_hashtable: read item failed: %s\n",
      "upd_hashtable: read hlst failed: %s\n", "hashtable has invalid indirections.\n"};
  index_slot at;
  int rc = descend_index(table, fpr, newrecnum, texts, &at);
  if (rc) return rc;
  if (!at.item) {
    at.htbl.r.htbl.item[at.slot] = newrecnum;
    return write_logged(&at.htbl, "upd_hashtable: write htbl failed: %s\n");
  }
  if (at.item == newrecnum) return 0;
  if (at.rec.rectype == TDB_REC_HLST) {
    chain_guard guard;
    tdb_record list = at.rec;
    do {
      for (uint32_t n : list.r.hlst.rnum)
        if (n == newrecnum) return 0;
    } while (!(rc = next_in_chain(&list, guard, texts)));
    if (rc != 1) return rc;
    for (uint32_t& n : list.r.hlst.rnum) {
      if (!n) {
        n = newrecnum;
        return write_logged(&list, "upd_hashtable: write hlst failed: %s\n");
      }
    }
    tdb_record ext{};
    ext.rectype = TDB_REC_HLST;
    if ((rc = alloc_recnum(&ext.recnum))) return rc;
    ext.r.hlst.rnum[0] = newrecnum;
    list.r.hlst.next = ext.recnum;
    if ((rc = write_logged(&list, "upd_hashtable: write hlst failed: %s\n"))) return rc;
    return write_logged(&ext, "upd_hashtable: write ext hlst failed: %s\n");
  }
  if (at.rec.rectype == TDB_REC_TRUST) {
    if (at.rec.recnum == newrecnum) return 0;
    tdb_record list{};
    list.rectype = TDB_REC_HLST;
    if ((rc = alloc_recnum(&list.recnum))) return rc;
    list.r.hlst.rnum[0] = at.rec.recnum;
    list.r.hlst.rnum[1] = newrecnum;
    if ((rc = write_logged(&list, "upd_hashtable: write new hlst failed: %s\n"))) return rc;
    at.htbl.r.htbl.item[at.slot] = list.recnum;
    return write_logged(&at.htbl, "upd_hashtable: update htbl failed: %s\n");
  }
  log_error("hashtbl %lu: %lu/%d points to an invalid record %lu\n", (unsigned long)at.table,
            (unsigned long)at.htbl.recnum, at.slot, (unsigned long)at.item);
  tdbio_dump_records(stdout);
  return ERR_TRUST_DATABASE;
}

int drop_from_hashtable(uint32_t table, const unsigned char* fpr, uint32_t recnum) {
  static constexpr walk_texts texts = {
      "drop_from_hashtable: read failed: %s\n", "drop_from_hashtable: read item failed: %s\n",
      "drop_from_hashtable: read hlst failed: %s\n", "hashtable has invalid indirections.\n"};
  walked_index.erase(key_of(fpr));
  index_slot at;
  int rc = descend_index(table, fpr, recnum, texts, &at);
  if (rc || !at.item) return rc;
  if (at.item == recnum) {
    at.htbl.r.htbl.item[at.slot] = 0;
    return write_logged(&at.htbl, "drop_from_hashtable: write htbl failed: %s\n");
  }
  if (at.rec.rectype != TDB_REC_HLST) {
    log_error("hashtbl %lu: %lu/%d points to wrong record %lu\n", (unsigned long)at.table,
              (unsigned long)at.htbl.recnum, at.slot, (unsigned long)at.item);
    return ERR_TRUST_DATABASE;
  }
  chain_guard guard;
  tdb_record list = at.rec;
  do {
    for (uint32_t& n : list.r.hlst.rnum) {
      if (n == recnum) {
        n = 0;
        return write_logged(&list, "drop_from_hashtable: write htbl failed: %s\n");
      }
    }
  } while (!(rc = next_in_chain(&list, guard, texts)));
  return rc == 1 ? 0 : rc;
}

// ---- allocation ----

int append_blank(uint32_t* out) {
  long n = file_records();
  if (n < 0) {
    fatal(_("trustdb: lseek to end failed: %s\n"), system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  // An append is a change: no other run may take the same number.
  if (int rc = take_lock()) return rc;
  unsigned char blank[TDB_RECORD_SIZE] = {};
  if (file_write_record(uint32_t(n), blank)) {
    log_error(_("trustdb rec %lu: write failed (n=%d): %s\n"), (unsigned long)n, -1,
              system_error_text(errno));
    fatal(_("%s: failed to append a record: %s\n"), name_or_unknown(),
          error_code_text(ERR_FILE_WRITE));
    return ERR_TRUST_DATABASE;
  }
  grow_known(uint32_t(n));
  // A stale image of this number (a record past the old end) must not
  // outlive the append.
  int i = find_entry(uint32_t(n));
  if (i >= 0) {
    drop_entry(i);
    unused_entries.push_back(i);
  }
  *out = uint32_t(n);
  return 0;
}

int alloc_recnum(uint32_t* out) {
  tdb_record v;
  if (int rc = version_record(&v)) return rc;
  if (!v.r.ver.first_free) return append_blank(out);
  uint32_t recnum = v.r.ver.first_free;
  // A damaged free list may hand out a record the index links to.
  walked_index.clear();
  tdb_record f;
  int rc = fetch(recnum, &f, TDB_REC_FREE);
  if (rc) {
    fatal(_("%s: error reading free record: %s\n"), name_or_unknown(), error_code_text(rc));
    return ERR_TRUST_DATABASE;
  }
  v.r.ver.first_free = f.r.free.next;
  if ((rc = write_raw(&v))) {
    fatal(_("%s: error writing dir record: %s\n"), name_or_unknown(), error_code_text(rc));
    return ERR_TRUST_DATABASE;
  }
  tdb_record blank{};
  blank.recnum = recnum;
  if ((rc = write_raw(&blank))) {
    fatal(_("%s: failed to zero a record: %s\n"), name_or_unknown(), error_code_text(rc));
    return ERR_TRUST_DATABASE;
  }
  *out = recnum;
  return 0;
}

// ---- creation, opening and conversion ----

void create_version_record() {
  tdb_record v = new_version_record();
  int rc = write_raw(&v);
  if (!rc) rc = tdbio_flush_cache();
  if (rc) fatal(_("%s: failed to create version record: %s"), db_name, error_code_text(rc));
}

struct v2_entry {
  uint32_t keyrec;
  unsigned char ot;
  unsigned char fpr[20];
  bool found;
};

// Reads the whole old file; fatal with `msg` when it cannot be had whole.
bool read_old_file(std::vector<unsigned char>& bytes, const char* msg) {
  off_t size = file_size();
  if (size < 0 || size % off_t(TDB_RECORD_SIZE)) {
    fatal("%s", msg);
    return false;
  }
  bytes.resize(size_t(size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = pread(db_fd, bytes.data() + got, bytes.size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fatal("%s", msg);
      return false;
    }
    got += size_t(r);
  }
  return true;
}

// Builds the new file in memory and puts it in place of the old one, so
// that a failure at any step leaves the old file as it was.
int migrate_locked() {
  std::vector<unsigned char> old;
  int rc;
  if (!read_old_file(old, "migrate_vfrom_v2: read error or short read\n")) return ERR_TRUST_DATABASE;
  std::vector<v2_entry> entries;
  entries.reserve(5);
  size_t nrec = old.size() / TDB_RECORD_SIZE;
  for (size_t i = 0; i < nrec; i++) {
    const unsigned char* b = old.data() + i * TDB_RECORD_SIZE;
    if (b[0] != 2) continue;
    v2_entry e{get32(b + 6), b[18], {}, false};
    if (e.keyrec && e.ot) entries.push_back(e);
  }
  log_info(_("found %d ownertrust records\n"), int(entries.size()));
  for (size_t i = 0; i < nrec; i++) {
    const unsigned char* b = old.data() + i * TDB_RECORD_SIZE;
    if (b[0] != 3) continue;
    for (v2_entry& e : entries) {
      if (e.keyrec == i) {
        memcpy(e.fpr, b + 20, 20);
        e.found = true;
        break;
      }
    }
  }

  in_memory = true;
  memory_file.clear();
  known_records = 0;
  hashtbl_recnum = 0;
  walked_index.clear();
  tdb_record v = new_version_record();
  rc = write_raw(&v);
  if (rc) {
    fatal(_("failed to recreate version record of `%s'\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  (void)tdbio_flush_cache();  // a memory file cannot fail but by a test's fault
  uint32_t table;
  if ((rc = get_hashtable(&table))) return rc;
  int migrated = 0;
  for (const v2_entry& e : entries) {
    if (!e.found) continue;
    tdb_record t{};
    t.rectype = TDB_REC_TRUST;
    if ((rc = alloc_recnum(&t.recnum))) return rc;
    memcpy(t.r.trust.fingerprint, e.fpr, 20);
    t.r.trust.ownertrust = e.ot;
    if ((rc = tdbio_write_record(&t))) {
      fatal(_("failed to write trust record of `%s'\n"), db_name);
      return ERR_TRUST_DATABASE;
    }
    migrated++;
  }
  // Every owner trust needs a new validation.
  (void)tdbio_set_next_check(1);
  rc = tdbio_flush_cache();
  in_memory = false;
  replace_step step = REPLACE_DONE;
  if (!rc) step = platform_replace_file(db_name, memory_file.data(), memory_file.size(), 0600);
  if (step == REPLACE_DIRSYNC) {
    log_info(_("NOTE: `%s' replaced, but its directory was not flushed: %s\n"), db_name,
             system_error_text(errno));
  } else if (rc || step != REPLACE_DONE) {
    if (!rc) log_error(_("can't write `%s': %s\n"), db_name, system_error_text(errno));
    fatal(_("failed to sync `%s'\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  int fd = ::open(db_name, O_RDWR | O_CLOEXEC);
  if (fd == -1) {
    fatal(_("can't open `%s': %s\n"), db_name, system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  ::close(db_fd);
  db_fd = fd;
  log_info(_("migrated %d version 2 ownertrusts\n"), migrated);
  return 0;
}

int migrate_from_v2() {
  if (int rc = take_lock()) return rc;
  lock_holds++;
  int rc = migrate_locked();
  lock_holds--;
  memory_file.clear();
  if (rc) {
    // Only a test's handler gets here: the old file stays, and nothing of
    // the unfinished new one may be served.
    in_memory = false;
    clear_cache();
    return rc;
  }
  give_up_lock();
  return 0;
}

int open_file() {
  if (!db_name) {
    fatal(_("can't open `%s': %s\n"), "[?]", system_error_text(ENOENT));
    return ERR_TRUST_DATABASE;
  }
  if (!lock_handle && !(lock_handle = create_dotlock(db_name))) {
    fatal(_("can't create lock for `%s'\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  int fd = ::open(db_name, O_RDWR | O_CLOEXEC);
  if (fd == -1 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = ::open(db_name, O_RDONLY | O_CLOEXEC);
    if (fd != -1) log_info(_("NOTE: trustdb not writable\n"));
  }
  if (fd == -1) {
    fatal(_("can't open `%s': %s\n"), db_name, system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  db_fd = fd;
  protected_file_add(db_name);
  long n = file_records();
  known_records = n > 0 ? uint32_t(n) : 0;
  unsigned char head[5];
  ssize_t got;
  do got = pread(db_fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof head) && !memcmp(head, V2_SIGNATURE, sizeof head))
    if (int rc = migrate_from_v2()) return rc;
  tdb_record v;
  if (fetch(0, &v, TDB_REC_VERSION)) {
    fatal(_("%s: invalid trustdb\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  return 0;
}

// The home directory the re-create hint names.
const char* default_homedir() {
  static char* dir;
  if (!dir) {
    const char* env = getenv("ORVIKHOME");
    dir = env && *env ? xstrdup(env) : build_filename("~", ".orvik", nullptr);
  }
  return dir;
}

}  // namespace

// ---- the interface ----

int tdbio_select_database(const char* new_name, int create) {
  if (!exit_registered) {
    exit_registered = true;
    atexit(tdbio_release_lock_at_exit);
  }
  const char* home = opt.homedir ? opt.homedir : default_homedir();
  char* fname;
  if (!new_name)
    fname = build_filename(home, TDB_DEFAULT_NAME, nullptr);
  else if (*new_name == DIRSEP_C)
    fname = xstrdup(new_name);
  else if (strchr(new_name, DIRSEP_C))
    fname = build_filename(new_name, nullptr);
  else
    fname = build_filename(home, new_name, nullptr);
  xptr<char> name(fname);

  if (!access(fname, R_OK)) {
    xfree(db_name);
    db_name = name.release();
    return 0;
  }
  if (errno != ENOENT) {
    log_error(_("can't access `%s': %s\n"), fname, system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  xfree(db_name);
  db_name = name.release();
  if (!create) return 0;

  xptr<char> dir(dup_dirname(db_name));
  struct stat st;
  if (stat(dir.get(), &st)) {
    // The home directory is made here when it does not exist yet.
    (void)mkdir(dir.get(), 0700);
    if (stat(dir.get(), &st)) {
      fatal(_("%s: directory does not exist!\n"), dir.get());
      return ERR_TRUST_DATABASE;
    }
  }
  mode_t oldmask = umask(077);
  int fd = -1;
  if (is_protected_filename(db_name))
    errno = EPERM;
  else
    fd = ::open(db_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  umask(oldmask);
  if (fd == -1) {
    fatal(_("can't create `%s': %s\n"), db_name, system_error_text(errno));
    return ERR_TRUST_DATABASE;
  }
  db_fd = fd;
  known_records = 0;
  if (!lock_handle && !(lock_handle = create_dotlock(db_name))) {
    fatal(_("can't create lock for `%s'\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  protected_file_add(db_name);
  create_version_record();
  tdb_record v;
  if (fetch(0, &v, TDB_REC_VERSION)) {
    fatal(_("%s: invalid trustdb created\n"), db_name);
    return ERR_TRUST_DATABASE;
  }
  if (!opt.quiet) log_info(_("%s: trustdb created\n"), db_name);
  return 0;
}

const char* tdbio_database_name() { return db_name; }

int tdbio_fetch_record(uint32_t recnum, tdb_record* rec, int expected) {
  return fetch(recnum, rec, expected);
}

int tdbio_write_record(const tdb_record* rec) {
  if (int rc = ensure_open()) return rc;
  if (rec->rectype == TDB_REC_VERSION && rec->recnum) log_bug_here("version record at recnum 0");
  // A caller's record of another kind may land on a record the index
  // links to; trust and valid records are written where they were read or
  // allocated.
  if (rec->rectype != TDB_REC_TRUST && rec->rectype != TDB_REC_VALID &&
      rec->rectype != TDB_REC_VERSION)
    walked_index.clear();
  if (int rc = write_raw(rec)) return rc;
  if (rec->rectype != TDB_REC_TRUST) return 0;
  uint32_t table;
  if (int rc = get_hashtable(&table)) return rc;
  return upd_hashtable(table, rec->r.trust.fingerprint, rec->recnum);
}

uint32_t tdbio_alloc_recnum() {
  uint32_t n = 0;
  if (ensure_open() || alloc_recnum(&n)) return 0;
  return n;
}

int tdbio_free_record(uint32_t recnum) {
  tdb_record rec;
  if (int rc = fetch(recnum, &rec, 0)) return rc;
  walked_index.clear();  // the record may be one the index links to
  if (rec.rectype == TDB_REC_TRUST) {
    uint32_t table;
    if (int rc = get_hashtable(&table)) return rc;
    if (int rc = drop_from_hashtable(table, rec.r.trust.fingerprint, recnum)) return rc;
  }
  tdb_record v;
  if (int rc = version_record(&v)) return rc;
  tdb_record f{};
  f.rectype = TDB_REC_FREE;
  f.recnum = recnum;
  f.r.free.next = v.r.ver.first_free;
  v.r.ver.first_free = recnum;
  if (int rc = write_raw(&f)) return rc;
  return write_raw(&v);
}

int tdbio_flush_cache() {
  if (cache_is_dirty) {
    if (take_lock()) return ERR_FILE_WRITE;
    // Every dirty entry is queued; they are written from the head on.
    std::vector<int> which;
    for (int i : dirty_order) {
      if (!(cache[i].flags & CACHE_QUEUED)) continue;
      cache[i].flags &= ~CACHE_QUEUED;
      if (cache[i].flags & CACHE_DIRTY) which.push_back(i);
    }
    dirty_order.clear();
    std::sort(which.begin(), which.end(), std::greater<int>());
    if (!which.empty() && write_entries(which)) {
      for (int i : which) queue_dirty(i);  // still dirty: the next flush tries again
      return ERR_FILE_WRITE;
    }
    cache_is_dirty = false;
  }
  // The change ends here, whether it dirtied records or only appended.
  give_up_lock();
  return 0;
}

bool tdbio_cache_is_dirty() { return cache_is_dirty; }

uint32_t tdbio_record_count() { return known_records; }

int tdbio_find_trust_by_fpr(const unsigned char* fpr20, tdb_record* rec) {
  if (int rc = ensure_open()) return rc;
  uint32_t table;
  if (int rc = get_hashtable(&table)) return rc;
  return lookup_hashtable(table, fpr20, rec);
}

int tdbio_find_trust_by_key(public_key* pk, tdb_record* rec) {
  unsigned char fpr[MAX_FINGERPRINT_LEN] = {};
  size_t len = 0;
  fingerprint_from_public_key(pk, fpr, &len);
  if (len < 20) memset(fpr + len, 0, 20 - len);
  return tdbio_find_trust_by_fpr(fpr, rec);
}

uint32_t tdbio_get_next_check() {
  tdb_record v;
  if (version_record(&v)) return 0;
  return v.r.ver.next_check;
}

int tdbio_set_next_check(uint32_t when) {
  tdb_record v;
  if (version_record(&v)) return 0;
  if (v.r.ver.next_check == when) return 0;
  v.r.ver.next_check = when;
  if (int rc = write_raw(&v)) {
    fatal(_("%s: error writing version record: %s\n"), name_or_unknown(), error_code_text(rc));
    return 0;
  }
  return 1;
}

int tdbio_get_trust_model() {
  tdb_record v;
  if (version_record(&v)) return 0;
  return v.r.ver.trust_model;
}

int tdbio_options_match() {
  if (options_match < 0) {
    tdb_record v;
    if (version_record(&v)) return 0;
    options_match = v.r.ver.marginals == opt.marginals_needed &&
                    v.r.ver.completes == opt.completes_needed &&
                    v.r.ver.cert_depth == opt.max_cert_depth &&
                    v.r.ver.trust_model == opt.trust_model;
  }
  return options_match;
}

int tdbio_refresh_version_record() {
  tdb_record v;
  if (int rc = fetch(0, &v, TDB_REC_VERSION)) return rc;
  v.r.ver.created = uint32_t(time(nullptr));
  v.r.ver.marginals = static_cast<unsigned char>(opt.marginals_needed);
  v.r.ver.completes = static_cast<unsigned char>(opt.completes_needed);
  v.r.ver.cert_depth = static_cast<unsigned char>(opt.max_cert_depth);
  v.r.ver.trust_model = static_cast<unsigned char>(opt.trust_model);
  return write_raw(&v);
}

void tdbio_print_record(const tdb_record* rec, FILE* fp) {
  fprintf(fp, "rec %5lu, ", (unsigned long)rec->recnum);
  switch (rec->rectype) {
    case TDB_REC_BLANK:
      fprintf(fp, "blank\n");
      break;
    case TDB_REC_VERSION:
      fprintf(fp, "version, td=%lu, f=%lu, m/c/d=%d/%d/%d tm=%d nc=%lu (%s)\n",
              (unsigned long)rec->r.ver.hash_table, (unsigned long)rec->r.ver.first_free,
              rec->r.ver.marginals, rec->r.ver.completes, rec->r.ver.cert_depth,
              rec->r.ver.trust_model, (unsigned long)rec->r.ver.next_check,
              utc_date_string(rec->r.ver.next_check));
      break;
    case TDB_REC_HTBL:
      fprintf(fp, "htbl,");
      for (uint32_t n : rec->r.htbl.item) fprintf(fp, " %lu", (unsigned long)n);
      fputc('\n', fp);
      break;
    case TDB_REC_HLST:
      fprintf(fp, "hlst, next=%lu,", (unsigned long)rec->r.hlst.next);
      for (uint32_t n : rec->r.hlst.rnum) fprintf(fp, " %lu", (unsigned long)n);
      fputc('\n', fp);
      break;
    case TDB_REC_TRUST:
      fprintf(fp, "trust ");
      for (unsigned char c : rec->r.trust.fingerprint) fprintf(fp, "%02X", c);
      fprintf(fp, ", ot=%d, d=%d, vl=%lu\n", rec->r.trust.ownertrust, rec->r.trust.depth,
              (unsigned long)rec->r.trust.validlist);
      break;
    case TDB_REC_VALID:
      fprintf(fp, "valid ");
      for (unsigned char c : rec->r.valid.namehash) fprintf(fp, "%02X", c);
      fprintf(fp, ", v=%d, next=%lu\n", rec->r.valid.validity, (unsigned long)rec->r.valid.next);
      break;
    case TDB_REC_FREE:
      fprintf(fp, "free, next=%lu\n", (unsigned long)rec->r.free.next);
      break;
    default:
      fprintf(fp, "unknown type %d\n", rec->rectype);
      break;
  }
}

void tdbio_dump_records(FILE* fp) {
  const char* name = name_or_unknown();
  fprintf(fp, "TrustDB: %s\n", name);
  for (size_t i = strlen(name) + 9; i > 0; i--) fputc('-', fp);
  fputc('\n', fp);
  tdb_record rec;
  for (uint32_t n = 0; !fetch(n, &rec, 0); n++) tdbio_print_record(&rec, fp);
}

void tdbio_print_recreate_hint() {
  log_info(_("You may try to re-create the trustdb using the commands:\n"));
  log_info("  cd %s\n", default_homedir());
  log_info("  ovk --export-ownertrust > otrust.tmp\n");
  log_info("  rm %s\n", db_name ? db_name : TDB_DEFAULT_NAME);
  log_info("  ovk --import-ownertrust < otrust.tmp\n");
  log_info(_("If that does not work, please consult the manual\n"));
}

void tdbio_report_corrupt() {
  corrupt();
  std::abort();  // only a test handler that returns gets here
}

void tdbio_release_lock_at_exit() {
  if (is_locked && lock_handle && !release_dotlock(lock_handle)) is_locked = false;
}

void tdbio_set_exit_handler(void (*fn)()) { exit_handler = fn; }

void tdbio_test_reset() {
  if (is_locked && lock_handle) (void)release_dotlock(lock_handle);  // the record goes next
  destroy_dotlock(lock_handle);
  lock_handle = nullptr;
  is_locked = false;
  lock_holds = 0;
  if (db_fd != -1) ::close(db_fd);
  db_fd = -1;
  xfree(db_name);
  db_name = nullptr;
  clear_cache();
  options_match = -1;
  known_records = 0;
  in_memory = false;
  memory_file.clear();
  for (fault_point& p : faults) fault_arm(p, 0, 0);
  file_reads = 0;
}

void tdbio_test_fail(int op, int nth, int err) {
  if (op < TDBIO_TEST_WRITE || op > TDBIO_TEST_FSYNC) return;
  fault_arm(faults[op], nth, err);
}

unsigned long tdbio_test_file_reads() { return file_reads; }

bool tdbio_test_locked() { return is_locked; }

}  // namespace ovk
