// What the lower subsystems (runtime, crypto, packets and keys) use of the
// front end: the option values `opt`, the exit routine, the status-line
// writers and a few small utilities. This header is the only way those
// subsystems reach upward; the front end implements everything here.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Recipients, preferences and trust checks before use.
  char* def_recipient = nullptr;  // UTF-8
  int def_recipient_self = 0;
  int no_encrypt_to = 0;
  pref_item* personal_cipher_prefs = nullptr;  // owned, ends with {0, 0}
  pref_item* personal_digest_prefs = nullptr;
  pref_item* personal_compress_prefs = nullptr;
  uint32_t verify_options = 0x16;
  int with_fingerprint = 0;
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

// ---- status lines ----

inline constexpr int STATUS_ENTER = 1;
inline constexpr int STATUS_LEAVE = 2;
inline constexpr int STATUS_ABORT = 3;
inline constexpr int STATUS_GOODSIG = 4;
inline constexpr int STATUS_BADSIG = 5;
inline constexpr int STATUS_ERRSIG = 6;
inline constexpr int STATUS_BADARMOR = 7;
inline constexpr int STATUS_RSA_OR_IDEA = 8;
inline constexpr int STATUS_KEYEXPIRED = 9;
inline constexpr int STATUS_KEYREVOKED = 10;
inline constexpr int STATUS_TRUST_UNDEFINED = 11;
inline constexpr int STATUS_TRUST_NEVER = 12;
inline constexpr int STATUS_TRUST_MARGINAL = 13;
inline constexpr int STATUS_TRUST_FULLY = 14;
inline constexpr int STATUS_TRUST_ULTIMATE = 15;
inline constexpr int STATUS_SHM_INFO = 16;
inline constexpr int STATUS_SHM_GET = 17;
inline constexpr int STATUS_SHM_GET_BOOL = 18;
inline constexpr int STATUS_SHM_GET_HIDDEN = 19;
inline constexpr int STATUS_NEED_PASSPHRASE = 20;
inline constexpr int STATUS_VALIDSIG = 21;
inline constexpr int STATUS_SIG_ID = 22;
inline constexpr int STATUS_ENC_TO = 23;
inline constexpr int STATUS_NODATA = 24;
inline constexpr int STATUS_BAD_PASSPHRASE = 25;
inline constexpr int STATUS_NO_PUBKEY = 26;
inline constexpr int STATUS_NO_SECKEY = 27;
inline constexpr int STATUS_NEED_PASSPHRASE_SYM = 28;
inline constexpr int STATUS_DECRYPTION_FAILED = 29;
inline constexpr int STATUS_DECRYPTION_OKAY = 30;
inline constexpr int STATUS_MISSING_PASSPHRASE = 31;
inline constexpr int STATUS_GOOD_PASSPHRASE = 32;
inline constexpr int STATUS_GOODMDC = 33;
inline constexpr int STATUS_BADMDC = 34;
inline constexpr int STATUS_ERRMDC = 35;
inline constexpr int STATUS_IMPORTED = 36;
inline constexpr int STATUS_IMPORT_RES = 37;
inline constexpr int STATUS_FILE_START = 38;
inline constexpr int STATUS_FILE_DONE = 39;
inline constexpr int STATUS_FILE_ERROR = 40;
inline constexpr int STATUS_BEGIN_DECRYPTION = 41;
inline constexpr int STATUS_END_DECRYPTION = 42;
inline constexpr int STATUS_BEGIN_ENCRYPTION = 43;
inline constexpr int STATUS_END_ENCRYPTION = 44;
inline constexpr int STATUS_DELETE_PROBLEM = 45;
inline constexpr int STATUS_GET_BOOL = 46;
inline constexpr int STATUS_GET_LINE = 47;
inline constexpr int STATUS_GET_HIDDEN = 48;
inline constexpr int STATUS_GOT_IT = 49;
inline constexpr int STATUS_PROGRESS = 50;
inline constexpr int STATUS_SIG_CREATED = 51;
inline constexpr int STATUS_SESSION_KEY = 52;
inline constexpr int STATUS_NOTATION_NAME = 53;
inline constexpr int STATUS_NOTATION_DATA = 54;
inline constexpr int STATUS_POLICY_URL = 55;
inline constexpr int STATUS_BEGIN_STREAM = 56;
inline constexpr int STATUS_END_STREAM = 57;
inline constexpr int STATUS_KEY_CREATED = 58;
inline constexpr int STATUS_USERID_HINT = 59;
inline constexpr int STATUS_UNEXPECTED = 60;
inline constexpr int STATUS_INV_RECP = 61;
inline constexpr int STATUS_NO_RECP = 62;
inline constexpr int STATUS_ALREADY_SIGNED = 63;
inline constexpr int STATUS_SIGEXPIRED = 64;
inline constexpr int STATUS_EXPSIG = 65;
inline constexpr int STATUS_EXPKEYSIG = 66;
inline constexpr int STATUS_ATTRIBUTE = 67;
inline constexpr int STATUS_IMPORT_OK = 68;
inline constexpr int STATUS_IMPORT_CHECK = 69;
inline constexpr int STATUS_REVKEYSIG = 70;
inline constexpr int STATUS_CARDCTRL = 71;
inline constexpr int STATUS_NEWSIG = 72;
inline constexpr int STATUS_PLAINTEXT = 73;
inline constexpr int STATUS_PLAINTEXT_LENGTH = 74;
inline constexpr int STATUS_KEY_NOT_CREATED = 75;
inline constexpr int STATUS_NEED_PASSPHRASE_PIN = 76;
inline constexpr int STATUS_SIG_SUBPACKET = 77;
inline constexpr int STATUS_SC_OP_FAILURE = 79;
inline constexpr int STATUS_SC_OP_SUCCESS = 80;
inline constexpr int STATUS_BACKUP_KEY_CREATED = 81;
inline constexpr int STATUS_PKA_TRUST_BAD = 82;
inline constexpr int STATUS_PKA_TRUST_GOOD = 83;
inline constexpr int STATUS_BEGIN_SIGNING = 84;
inline constexpr int STATUS_ERROR = 85;

// Selects the status stream: -1 none, 1 standard output, 2 standard error,
// any other descriptor opened for writing (fatal when that fails).
void set_status_fd(int fd);
int status_enabled();
void emit_status(int code);
void emit_status_text(int code, const char* text);
void emit_status_escaped(int code, const void* buffer, size_t length, int wrap);
void emit_status_escaped_with_prefix(int code, const char* text, const void* buffer,
                                     size_t length, int wrap);
// The progress hook of the key generators: one PROGRESS line per step.
void status_progress_cb(void* what, int c);
// Raised around each automatic key fetch; only a few status lines pass
// while it is nonzero.
extern int in_auto_key_retrieve;

// ---- the owner-trust dialogue ----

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

// ---- small utilities ----

// The 8-byte marker of this run, drawn once from the random pool so that
// no message can predict it; the armor reader puts it into its control
// packet and the parser compares a control packet's first bytes with it.
const unsigned char* process_session_id(size_t* length);
uint32_t read_be32(const unsigned char* bytes);
unsigned pk_algo_default_usage(int algo);
[[nodiscard]] int compress_algo_test(int algo);
// 0 "Uncompressed" (translated), 1 "ZIP", 2 "ZLIB", else NULL.
const char* compress_algo_name(int algo);
bool mailbox_syntax_ok(const char* text);
char* next_option_token(char** cursor);

// The page about weak digest algorithms that the deprecation note names.
inline constexpr const char DOC_WEAK_DIGESTS[] = "https://orvik.org/faq.html#weak-digest-algos";
// Once per run (every time when forced): the note that MD5 is deprecated.
void warn_deprecated_digest(int force);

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

void protected_file_add(const char* name);
void protected_file_remove(const char* name);
int is_protected_filename(const char* name);
int is_protected_fd(int fd);

// Once per run, for the experimental cipher ids 100 to 110 only: logs
// "WARNING: using experimental cipher algorithm <name>" as information.
void warn_experimental_cipher(int algo);

}  // namespace ovk
