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
struct public_key;
struct secret_key;

// Bits of opt.flags.
inline constexpr unsigned char OPT_FLAG_REQUIRE_BACKSIGS = 0x01;  // signing subkeys need a cross-certification
inline constexpr unsigned char OPT_FLAG_USE_EMBEDDED_FILENAME = 0x02;
inline constexpr unsigned char OPT_FLAG_UTF8_FILENAME = 0x04;
inline constexpr unsigned char OPT_FLAG_DSA2 = 0x08;
inline constexpr unsigned char OPT_FLAG_ALLOW_MULTIPLE_MESSAGES = 0x10;

struct notation;

// A group name and the recipients it stands for.
struct group_entry {
  char* name;
  string_list* members;
  group_entry* next;
};

// The default expiry text of new signatures and certifications: none.
inline constexpr const char DEFAULT_EXPIRE_TEXT[] = "0";

// The option values that start-up fills and every subsystem reads; the
// defaults are those of a run without options.
struct options {
  int verbose = 0;
  int quiet = 0;
  uint32_t debug = 0;
  int armor = 0;
  char* outfile = nullptr;
  unsigned long max_output = 0;  // 0: no cap
  int dry_run = 0;
  int list_only = 0;
  int textmode = 0;  // 1 textmode, 2 -t
  int expert = 0;
  const char* def_sig_expire = DEFAULT_EXPIRE_TEXT;
  int ask_sig_expire = 0;
  const char* def_cert_expire = DEFAULT_EXPIRE_TEXT;
  int ask_cert_expire = 0;
  int batch = 0;
  int answer_yes = 0;
  int answer_no = 0;
  int check_sigs = 0;
  char with_colons = 0;
  int with_key_data = 0;
  int with_fingerprint = 0;
  int fingerprint = 0;
  int list_sigs = 0;
  int no_armor = 0;
  int list_packets = 0;
  int def_cipher_algo = 0;  // 0: choose
  int force_v3_sigs = 0;
  int force_v4_certs = 0;
  int force_mdc = 0;
  int disable_mdc = 0;
  int def_digest_algo = 0;
  int cert_digest_algo = 0;
  int compress_algo = -1;  // -1: choose
  int compress_level = -1;
  int bzip2_compress_level = -1;
  int bzip2_decompress_lowmem = 0;
  char* def_secret_key = nullptr;
  char* def_recipient = nullptr;  // UTF-8
  int def_recipient_self = 0;
  int def_cert_level = 0;
  int min_cert_level = 2;
  int ask_cert_level = 0;
  int no_version = 0;
  int marginals_needed = 3;
  int completes_needed = 1;
  int max_cert_depth = 5;
  char* homedir = nullptr;
  // Stored only: nothing reads them.
  char* display = nullptr;
  char* ttyname = nullptr;
  char* ttytype = nullptr;
  char* lc_ctype = nullptr;
  char* lc_messages = nullptr;
  int skip_verify = 0;
  int compress_keys = 0;
  int compress_sigs = 0;
  int trust_model = 5;  // 0 classic, 1 PGP, 2 external, 3 always, 4 direct, 5 auto
  int force_ownertrust = 0;
  // 0 default, 1 OpenPGP, 2 RFC 2440, 3 RFC 1991, 4 PGP 2, 5 PGP 6, 6 PGP 7, 7 PGP 8.
  int compliance = 0;
  int keyid_format = 0;  // 0 short, 1 long, 2 0xshort, 3 0xlong
  int pgp2_compat = 1;
  char* set_filename = nullptr;  // owned by the option switch until start-up checks it
  string_list* comments = nullptr;
  int throw_keyid = 0;
  char* photo_viewer = nullptr;
  int s2k_mode = 3;
  int s2k_digest_algo = 0;
  int s2k_cipher_algo = 3;
  unsigned char s2k_count = 96;  // the coded count
  int simple_sk_checksum = 0;
  int not_dash_escaped = 0;
  int escape_from = 1;
  int lock_once = 0;
  keyserver_spec* keyserver = nullptr;
  uint32_t keyserver_options = 0x30;
  uint32_t keyserver_import_options = 2;
  uint32_t keyserver_export_options = 2;
  string_list* keyserver_other_options = nullptr;
  int exec_path_set = 0;
  uint32_t import_options = 8;
  uint32_t export_options = 2;
  uint32_t list_options = 0;
  uint32_t verify_options = 0x16;
  char* def_preference_list = nullptr;
  char* def_keyserver_url = nullptr;
  pref_item* personal_cipher_prefs = nullptr;    // ends with {0, 0}
  pref_item* personal_digest_prefs = nullptr;
  pref_item* personal_compress_prefs = nullptr;
  int no_perm_warn = 0;
  int no_mdc_warn = 0;
  char* temp_dir = nullptr;
  int no_encrypt_to = 0;
  int interactive = 0;
  notation* sig_notations = nullptr;
  notation* cert_notations = nullptr;
  string_list* sig_policy_url = nullptr;
  string_list* cert_policy_url = nullptr;
  string_list* sig_keyserver_url = nullptr;
  int allow_non_selfsigned_uid = 0;
  int allow_freeform_uid = 0;
  int no_literal = 0;
  unsigned long set_filesize = 0;
  int fast_list_mode = 0;
  int fixed_list_mode = 0;
  int ignore_time_conflict = 0;
  int ignore_valid_from = 0;
  int ignore_crc_error = 0;
  int ignore_mdc_error = 0;
  int command_fd = -1;
  char* override_session_key = nullptr;  // secure memory
  int show_session_key = 0;
  int use_agent = 0;
  char* agent_info = nullptr;  // stored only
  int try_all_secrets = 0;
  int no_expensive_trust_checks = 0;
  int no_sig_cache = 0;
  int no_sig_create_check = 0;
  int no_auto_check_trustdb = 0;
  int preserve_permissions = 0;  // stored only
  int no_options = 0;
  group_entry* groups = nullptr;
  int strict = 0;
  int mangle_dos_filenames = 0;
  int enable_progress_filter = 0;
  int screen_columns = 80;
  int screen_lines = 24;
  unsigned char* show_subpackets = nullptr;  // descending subpacket types, 0-terminated
  int rfc2440_text = 0;
  int exit_on_status_write_error = 0;
  int limit_card_insert_tries = 0;
  char* ctapi_driver = nullptr;
  const char* pcsc_driver = "libpcsclite.so.1";  // the PC/SC library of this platform
  int disable_ccid = 0;  // stored only
  int no_pinpad = 1;     // PINs always come through the PIN callback
  unsigned char flags = OPT_FLAG_REQUIRE_BACKSIGS;  // OPT_FLAG_*
  auto_locate_entry* auto_key_locate = nullptr;
  int passphrase_repeat = 1;
  int packet_debug = 0;
};

extern options opt;

// Values of opt.compliance.
inline constexpr int COMPLIANCE_DEFAULT = 0;
inline constexpr int COMPLIANCE_OPENPGP = 1;
inline constexpr int COMPLIANCE_RFC2440 = 2;
inline constexpr int COMPLIANCE_RFC1991 = 3;
inline constexpr int COMPLIANCE_PGP2 = 4;
inline constexpr int COMPLIANCE_PGP6 = 5;
inline constexpr int COMPLIANCE_PGP7 = 6;
inline constexpr int COMPLIANCE_PGP8 = 7;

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
inline constexpr uint32_t DBG_CARD_IO_VALUE = 0x800;  // every card command and answer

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

// Asks the user for the owner trust of `pk` and stores it, keeping the
// key's disabled bit. Mode 0: a key met by the validation pass without
// owner trust; mode 1: the key editor's trust command. 1 a value was
// stored, 0 skipped (mode 0) or back to the menu (mode 1), -1 quit
// (mode 0 only).
int ask_and_set_ownertrust(public_key* pk, int mode);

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

// Tries of unlock_secret_key with tries 0 outside batch mode.
inline constexpr int DEFAULT_UNLOCK_TRIES = 3;

// Secret-key protection (frontend/seckey-cert.cpp): makes the key's
// secret parts usable, unprotecting it in place. Asks for the passphrase
// (frontend/passphrase.h), decrypts, checks the checksum and the key's
// consistency, and asks again after a wrong passphrase. A key on a
// smartcard gives 0 at once. `tries` < 0 gives -tries attempts without the
// explanatory header; 0 gives 1 attempt in batch mode and
// DEFAULT_UNLOCK_TRIES otherwise; > 0 that many. A run passphrase allows
// one attempt. On success GOOD_PASSPHRASE is emitted; each wrong
// passphrase emits BAD_PASSPHRASE and leaves the key as it was.
// Results: 0; ERR_BAD_PASSPHRASE; ERR_GENERAL (no secret parts, or the
// question was canceled); ERR_UNKNOWN_CIPHER_ALGORITHM and
// ERR_UNKNOWN_DIGEST_ALGORITHM (protection not supported); ERR_CHECKSUM
// (an unprotected key whose checksum is wrong); ERR_INVALID_PACKET
// (damaged protected parts).
// CT: the checksum and the consistency check branch on the decrypted
// values' validity only; lengths show.
[[nodiscard]] int unlock_secret_key(secret_key* sk, int tries);

}  // namespace ovk
