// Small helpers that many commands share: the compliance-mode names, the
// %-sequence expansion of notations, policy and keyserver URLs and the
// photo viewer command, the sub-option list parser, the notes about
// deprecated options and unusual algorithms, algorithm defaults and bounded
// availability tests, 16-bit checksums, mail-address checks and the marker
// of the current run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

struct mpi;
struct public_key;
struct secret_key;

// ---- compliance modes ----

// The option text of opt.compliance ("--orvik", "--openpgp", ...; "???"
// for an unknown mode).
const char* compliance_option_name();
// Notes that the message may not be usable by the software the mode is
// meant for, then falls back to the program's own mode (0).
void compliance_fallback();

// ---- %-sequence expansion ----

// What an expanded text is about; every field may be absent.
struct expando_args {
  public_key* pk;               // the key the text is about
  secret_key* sk;               // the key that signs
  uint8_t imagetype;            // of a photo ID, for %t and %T
  char validity_info;           // %v; 0: none, and %v fails
  const char* validity_string;  // %V; NULL: none, and %V fails
};

// Results longer than this are refused: the expansions end up in packets
// and command lines, never in bulk data.
inline constexpr size_t PERCENT_EXPAND_MAX = 8192;

// The text with %% %K %k %S %s %f %g %p %c %t %T %v %V expanded (any other
// "%x" is kept for a later stage); a new text, or NULL when the result
// would exceed PERCENT_EXPAND_MAX bytes or %v/%V has nothing to show.
char* percent_expand(const char* text, const expando_args* args);
// A new text in which "%XX" becomes that byte (a 0 byte becomes 0xFF, so
// the text stays one C string) and "+" a blank; a "%" without two
// following characters is copied as it is.
char* decode_percent_escapes(const char* text);

// ---- sub-option lists ----

// One sub-option; a table ends with an entry whose name is NULL.
struct suboption {
  const char* name;
  uint32_t bit;
  char** value;      // receives the text after "=", or NULL; may be NULL
  const char* help;  // NULL hides the entry from "help"
};

// Parses a list of sub-options ("a,no-b,c=value") into `bits`, cutting
// `text` in place. "help" lists the table and ends the run (code 0).
// 1 on success, 0 after an unknown or ambiguous name (logged when `noisy`;
// the bits of the names before it stay set).
int parse_suboption_list(char* text, uint32_t* bits, const suboption* table, int noisy);
// The next token of a list, cut in place; NULL at the end.
char* next_option_token(char** cursor);
// Cuts the name of "name=value" in place and returns the value (after
// leading blanks); NULL without "=".
char* split_option_value(char* token);

// ---- notes and warnings ----

// The pages that the notes name.
inline constexpr const char DOC_WEAK_DIGESTS[] = "https://orvik.org/faq.html#weak-digest-algos";
inline constexpr const char DOC_FEATURES[] = "https://orvik.org/features.html";
inline constexpr const char DOC_IDEA[] = "https://orvik.org/faq.html#idea";

// `file` NULL: the option was given on the command line.
void warn_deprecated_option(const char* file, int line, const char* option,
                            const char* replacement, const char* suboption);
void warn_deprecated_command(const char* option);
// Once per run.
void note_feature_unavailable();
// Once per run unless forced.
void note_idea_missing(int force);
// Once per run (every time when forced): the note that MD5 is deprecated.
void warn_deprecated_digest(int force);
// Once per run for the experimental ids 100 to 110; MD5 as deprecated.
void warn_digest_algo(int algo);
// Once per run, for the experimental cipher ids 100 to 110 only.
void warn_experimental_cipher(int algo);
// Once per run for the experimental ids 100 to 110; every time for 20
// (Elgamal sign+encrypt).
void warn_pubkey_algo(int algo);

// ---- algorithms ----

// The usage bits (1 sign, 2 encrypt, 4 certify, 8 authenticate) that
// public-key algorithm `algo` allows.
unsigned pk_algo_default_usage(int algo);
// The cipher and compression algorithms of a message when none is forced
// by the recipients' preferences.
int pick_cipher_algo();
int pick_compress_algo();
[[nodiscard]] int compress_algo_test(int algo);
// 0 "Uncompressed" (translated), 1 "ZIP", 2 "ZLIB", else NULL.
const char* compress_algo_name(int algo);
// 0, 1 or 2 for the names and "zN" forms, without case; -1 otherwise.
int compress_algo_from_name(const char* name);
// Ids above 110 are unknown; otherwise the registries' tests. Elgamal
// sign+encrypt (20) only in RFC 2440 mode.
[[nodiscard]] int digest_algo_check_bounded(int algo);
[[nodiscard]] int pubkey_algo_check_bounded(int algo, unsigned usage);
[[nodiscard]] int cipher_algo_check_bounded(int algo);

// ---- checksums and numbers ----

uint16_t checksum_u16(unsigned value);
uint16_t checksum_bytes(const void* buffer, size_t length);
uint32_t read_be32(const unsigned char* bytes);
// The checksum of a secret MPI as stored: the two bytes of its bit count
// and the bytes of its big-endian magnitude.
// CT: the time depends on the length of the value only.
uint16_t mpi_checksum(mpi* a);

// ---- mail addresses ----

// 1 when a byte below 0x80 is outside letters, digits and "_-." (and "+"
// before the "@"); else 0.
int mail_chars_invalid(const char* text);
// A plausible address: one "@", neither first nor last, no "..", no final
// ".", and mail_chars_invalid passes. Bytes from 0x80 up are not examined.
bool mailbox_syntax_ok(const char* text);

// ---- the run ----

// The 8-byte marker of this run, drawn once from the random pool so that
// no message can predict it; the armor reader puts it into its control
// packet and the parser compares a control packet's first bytes with it.
const unsigned char* process_session_id(size_t* length);

// There is no file-protection service: nothing is ever protected.
void protected_file_add(const char* name);
void protected_file_remove(const char* name);
int is_protected_filename(const char* name);
int is_protected_fd(int fd);
// Test-only, off by default: every descriptor above 2 counts as protected.
void misc_test_protect_fds(bool on);

}  // namespace ovk
