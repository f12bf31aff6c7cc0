// The trust database file: fixed 40-byte records (record n at byte n * 40,
// record 0 the version record, big-endian numbers, 0 as the "none" link),
// a hash index from 20-byte fingerprints to trust records, a cache of
// record images indexed by record number, allocation of record numbers,
// creation of a new file, conversion of a version-2 file and the lock
// between processes.
//
// Every operation opens the file on its first use; the file stays open
// for the run. Results: 0, ERR_EOF (-1) past the end of the file,
// ERR_FILE_READ, ERR_FILE_WRITE or ERR_TRUST_DATABASE; lookups answer -1
// for "not found". A file that cannot be used at all (open, creation,
// conversion, hash table creation, allocation) ends the program with a
// fatal message; a damaged chain ends it as a corrupt database.
//
// Reads and writes go through the cache: a record read or written once is
// served from memory until its entry is reused. Dirty records reach the
// file only through a flush or an eviction. The lock is taken at the first
// change (a record made dirty, a record appended) and held until the flush
// that writes the last of those changes, or until exit with opt.lock_once.
// A flush that fails leaves the file as it was before it and keeps the
// records dirty in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ovk {

struct public_key;

inline constexpr int TDB_REC_BLANK = 0;
inline constexpr int TDB_REC_VERSION = 1;
inline constexpr int TDB_REC_HTBL = 10;
inline constexpr int TDB_REC_HLST = 11;
inline constexpr int TDB_REC_TRUST = 12;
inline constexpr int TDB_REC_VALID = 13;
inline constexpr int TDB_REC_FREE = 254;

inline constexpr size_t TDB_RECORD_SIZE = 40;
inline constexpr int TDB_FILE_VERSION = 3;
inline constexpr int TDB_HTBL_SLOTS = 9;
inline constexpr int TDB_HLST_SLOTS = 6;
// 256 fingerprint byte values in blocks of 9 slots.
inline constexpr int TDB_HTBL_RECORDS = 29;
// One level of the index per fingerprint byte.
inline constexpr int TDB_MAX_HASH_LEVELS = 20;
// Record images kept in memory (48 bytes each, 12 MB at most): the whole
// database of 50,000 keys with their user IDs fits, so that a validation
// pass reads each record from the file once.
inline constexpr int TDB_CACHE_MAX_ENTRIES = 1 << 18;
inline constexpr const char TDB_DEFAULT_NAME[] = "trustdb.ovk";

// A decoded record, the form every caller uses.
struct tdb_record {
  int rectype;
  uint32_t recnum;
  union {
    struct {
      unsigned char version, marginals, completes, cert_depth, trust_model;
      uint32_t created, next_check, first_free, hash_table;
    } ver;
    struct {
      uint32_t item[TDB_HTBL_SLOTS];
    } htbl;
    struct {
      uint32_t next;
      uint32_t rnum[TDB_HLST_SLOTS];
    } hlst;
    struct {
      unsigned char fingerprint[20];
      unsigned char ownertrust, depth, min_ownertrust;
      uint32_t validlist;
    } trust;
    struct {
      unsigned char namehash[20];
      unsigned char validity, full_count, marginal_count;
      uint32_t next;
    } valid;
    struct {
      uint32_t next;
    } free;
  } r;
};

// Chooses the file (NULL: "trustdb.ovk" in opt.homedir; a name with "/"
// as given, "~" expanded; else a name in opt.homedir) and, with `create`,
// creates a missing one (mode 0600). 0 or ERR_TRUST_DATABASE.
[[nodiscard]] int tdbio_select_database(const char* name, int create);
const char* tdbio_database_name();

// Record n into `rec`; `expected` 0 takes any type. -1 past the end with
// `rec` untouched, ERR_FILE_READ, ERR_TRUST_DATABASE.
[[nodiscard]] int tdbio_fetch_record(uint32_t recnum, tdb_record* rec, int expected);
// Encodes `rec` into the cache; a trust record is also entered in the
// index under its fingerprint.
[[nodiscard]] int tdbio_write_record(const tdb_record* rec);
// A new blank record (fatal when none can be made).
uint32_t tdbio_alloc_recnum();
// Releases a record to the free list (a trust record leaves the index).
[[nodiscard]] int tdbio_free_record(uint32_t recnum);
// Writes every dirty record: 0 or ERR_FILE_WRITE.
[[nodiscard]] int tdbio_flush_cache();
bool tdbio_cache_is_dirty();

// Records the file holds, or will hold once flushed: a chain of links with
// more steps than this visits a record twice.
uint32_t tdbio_record_count();

// 0 found, -1 not found, or the error of a read.
[[nodiscard]] int tdbio_find_trust_by_fpr(const unsigned char* fpr20, tdb_record* rec);
[[nodiscard]] int tdbio_find_trust_by_key(public_key* pk, tdb_record* rec);

uint32_t tdbio_get_next_check();
// 1 when the stored time changed, 0 when it was already equal.
int tdbio_set_next_check(uint32_t when);
int tdbio_get_trust_model();
// 1 when the stored validation parameters equal the options, else 0;
// decided once per run.
int tdbio_options_match();
[[nodiscard]] int tdbio_refresh_version_record();

// One line describing `rec`.
void tdbio_print_record(const tdb_record* rec, FILE* fp);
// The database listing: a header with the file name and every record up to
// the first that cannot be read.
void tdbio_dump_records(FILE* fp);

// "Error: The trustdb is corrupted." with the re-create hint; exits with 2.
[[noreturn]] void tdbio_report_corrupt();
void tdbio_print_recreate_hint();
// The exit handler: releases a held lock.
void tdbio_release_lock_at_exit();

// Test and fuzzing seam: with a handler set, the fatal ends and the
// corruption exit call it and the operation fails instead of ending the
// process. NULL restores the exits.
void tdbio_set_exit_handler(void (*fn)());
// Test hooks: forgets the open file, the cache and every remembered value;
// the nth (1 = next) record write or fsync of the file fails with `err`.
void tdbio_test_reset();
inline constexpr int TDBIO_TEST_WRITE = 0;
inline constexpr int TDBIO_TEST_FSYNC = 1;
void tdbio_test_fail(int op, int nth, int err);
// Number of record reads that reached the file since the last reset.
unsigned long tdbio_test_file_reads();
// True while this process holds the lock.
bool tdbio_test_locked();

}  // namespace ovk
