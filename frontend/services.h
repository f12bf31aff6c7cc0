// What the lower subsystems (runtime, crypto, packets and keys) use of the
// front end: the option values `opt`, the exit routine, the status-line
// writers and a few small utilities. This header is the only way those
// subsystems reach upward; the front end implements everything here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/misc.h"
#include "frontend/status.h"
#include "runtime/logger.h"
#include "runtime/strgutil.h"

namespace ovk {

struct keyserver_spec;
struct auto_locate_entry;
struct iobuf;
struct packet_context;
struct pref_item;
struct secret_key;

// A group of the group option: its name stands for its members.
struct group_item {
  char* name;
  string_list* members;
  group_item* next;
};

// The option values that start-up fills and every subsystem reads.
struct options {
  int allow_non_selfsigned_uid = 0;
  int answer_yes = 0;
  auto_locate_entry* auto_key_locate = nullptr;
  int batch = 0;
  int check_sigs = 0;
  string_list* comments = nullptr;
  int completes_needed = 1;
  int marginals_needed = 3;
  int max_cert_depth = 5;
  int compliance = 0;
  int compress_level = -1;
  uint32_t debug = 0;
  char* def_secret_key = nullptr;
  int dry_run = 0;
  int enable_progress_filter = 0;
  int expert = 0;
  int fast_list_mode = 0;
  int fingerprint = 0;
  int fixed_list_mode = 0;
  unsigned char flags = 1;  // 1: signing subkeys need a cross-certification
  int force_ownertrust = 0;
  char* homedir = nullptr;
  int ignore_crc_error = 0;
  int ignore_time_conflict = 0;
  int ignore_valid_from = 0;
  int interactive = 0;
  int keyid_format = 0;
  keyserver_spec* keyserver = nullptr;
  uint32_t list_options = 0;
  int list_packets = 0;
  int list_sigs = 0;
  int lock_once = 0;
  int min_cert_level = 2;
  int no_auto_check_trustdb = 0;
  int no_expensive_trust_checks = 0;
  int no_sig_cache = 0;
  int no_version = 0;
  int packet_debug = 0;
  int pgp2_compat = 1;
  int quiet = 0;
  int rfc2440_text = 0;
  unsigned long set_filesize = 0;
  unsigned char* show_subpackets = nullptr;  // zero-terminated list of types
  int trust_model = 5;
  int verbose = 0;
  char with_colons = 0;
  int with_key_data = 0;
  int exit_on_status_write_error = 0;
  // Output files and questions.
  int armor = 0;
  char* outfile = nullptr;
  int answer_no = 0;
  int command_fd = -1;
  int no_options = 0;
  int mangle_dos_filenames = 0;
  group_item* groups = nullptr;
  int def_cipher_algo = 0;   // 0: choose
  int compress_algo = -1;    // -1: choose
  int s2k_cipher_algo = 3;
  pref_item* personal_cipher_prefs = nullptr;    // ended by a zero type
  pref_item* personal_compress_prefs = nullptr;  // ended by a zero type
  // Import, export and the key server.
  int no_armor = 0;
  int compress_keys = 0;
  int simple_sk_checksum = 0;
  uint32_t import_options = 0x08;
  uint32_t export_options = 0x02;
  uint32_t keyserver_options = 0x30;
};

extern options opt;

// Bits of opt.debug.
inline constexpr uint32_t DBG_PACKET_VALUE = 0x01;
inline constexpr uint32_t DBG_MPI_VALUE = 0x02;
inline constexpr uint32_t DBG_CIPHER_VALUE = 0x04;
inline constexpr uint32_t DBG_FILTER_VALUE = 0x08;
inline constexpr uint32_t DBG_IOBUF_VALUE = 0x10;
inline constexpr uint32_t DBG_MEMORY_VALUE = 0x20;
inline constexpr uint32_t DBG_CACHE_VALUE = 0x40;
inline constexpr uint32_t DBG_MEMSTAT_VALUE = 0x80;
inline constexpr uint32_t DBG_TRUST_VALUE = 0x100;
inline constexpr uint32_t DBG_HASHING_VALUE = 0x200;

// ---- the exit routine ----

// Closes the card reader, writes the random seed file, prints the debug
// statistics asked for, wipes the secure pool and exits: a status of 0
// becomes 2 when an error was logged, else 1 when a bad signature was seen.
[[noreturn]] void cleanup_and_exit(int status);

// A usage error: "usage: ovk [options] ", the command's syntax text and a
// line feed to standard error, then the run ends with code 2.
[[noreturn]] void wrong_args(const char* syntax);

// Set when a signature was found bad; read by cleanup_and_exit.
extern int bad_signature_seen;

// ---- nested packet streams ----

// Runs the packet processing loop over `a` with a fresh processing context
// whose parent is `parent`: the packets inside decrypted and decompressed
// data. The error code of the loop.
[[nodiscard]] int process_packets(packet_context* parent, iobuf* a);

// ---- texts of the option parser ----

// The program's texts for the help, version and usage output of the option
// parser (runtime/argparse.h), by level; levels 10 to 41 that the program
// has no text of its own for are the parser's defaults; other levels NULL.
// The result is constant and never freed.
const char* frontend_usage_text(int level);

// ---- home directory and secret keys ----

// Creates `dir` (mode 0700) when it is the built-in home directory
// ($HOME/.orvik) and neither --dry-run nor --no-options is given, then
// copies the skeleton configuration file into it (frontend/openfile.cpp).
// Failing to create the directory ends the program with code 2. Any other
// directory: nothing. Callers test for the directory afterwards.
void create_homedir(const char* dir);

// 0 when the key's secret parts can be used: at once for a key on a
// smartcard or one without protection; a key without secret parts logs
// "secret key parts are not available" and gives ERR_GENERAL. `tries` 0
// asks the default number of times. Unprotecting with a passphrase is not
// available yet: a protected key gives ERR_NOT_SUPPORTED.
[[nodiscard]] int unlock_secret_key(secret_key* sk, int tries);

}  // namespace ovk
