// Error codes: one system-wide numbering. 0 is success, -1 the end of the
// data, 1 to 58 fixed failure kinds.
//
// The failure model of ovk:
// - A function that can fail returns one of these codes and is
//   [[nodiscard]]. Writers that fail return ERR_FILE_WRITE, not -1.
// - Predicates return bool. Lookups return NULL, or -1 for an index.
// - An interface whose result convention is fixed otherwise (0/-1, 1 for
//   failure) keeps it, and its prototype says so.
// - A failure is logged once, where it is understood (log_error with the
//   message and error_code_text(rc)), and passed up unchanged.
// - A result may be dropped only with an explicit (void) and a comment why.
// - An internal inconsistency is reported with log_bug_here() (runtime/
//   logger.h), which names the file, line and function and aborts; there
//   are no private assertion helpers.
// - Deep modules never end the process because of a caller's mistake: they
//   return ERR_INVALID_ARGUMENT or another code. Only the front end exits.
// - Every diagnostic goes through the logger, one line to one stream.
#pragma once

namespace ovk {

inline constexpr int ERR_EOF = -1;
inline constexpr int ERR_OKAY = 0;
inline constexpr int ERR_GENERAL = 1;
inline constexpr int ERR_UNKNOWN_PACKET_TYPE = 2;
inline constexpr int ERR_UNKNOWN_VERSION = 3;
inline constexpr int ERR_UNKNOWN_PUBKEY_ALGORITHM = 4;
inline constexpr int ERR_UNKNOWN_DIGEST_ALGORITHM = 5;
inline constexpr int ERR_BAD_PUBLIC_KEY = 6;
inline constexpr int ERR_BAD_SECRET_KEY = 7;
inline constexpr int ERR_BAD_SIGNATURE = 8;
inline constexpr int ERR_PUBLIC_KEY_NOT_FOUND = 9;
inline constexpr int ERR_CHECKSUM = 10;
inline constexpr int ERR_BAD_PASSPHRASE = 11;
inline constexpr int ERR_UNKNOWN_CIPHER_ALGORITHM = 12;
inline constexpr int ERR_CANT_OPEN_KEYRING = 13;
inline constexpr int ERR_INVALID_PACKET = 14;
inline constexpr int ERR_INVALID_ARMOR = 15;
inline constexpr int ERR_NO_SUCH_USER_ID = 16;
inline constexpr int ERR_SECRET_KEY_NOT_AVAILABLE = 17;
inline constexpr int ERR_WRONG_SECRET_KEY = 18;
inline constexpr int ERR_NOT_SUPPORTED = 19;
inline constexpr int ERR_BAD_KEY = 20;
inline constexpr int ERR_FILE_READ = 21;
inline constexpr int ERR_FILE_WRITE = 22;
inline constexpr int ERR_UNKNOWN_COMPRESS_ALGORITHM = 23;
inline constexpr int ERR_FILE_OPEN = 24;
inline constexpr int ERR_FILE_CREATE = 25;
inline constexpr int ERR_INVALID_PASSPHRASE = 26;
inline constexpr int ERR_UNIMPLEMENTED_PUBKEY_ALGORITHM = 27;
inline constexpr int ERR_UNIMPLEMENTED_CIPHER_ALGORITHM = 28;
inline constexpr int ERR_UNKNOWN_SIGNATURE_CLASS = 29;
inline constexpr int ERR_BAD_MPI = 30;
inline constexpr int ERR_RESOURCE_LIMIT = 31;
inline constexpr int ERR_INVALID_KEYRING = 32;
inline constexpr int ERR_TRUST_DATABASE = 33;
inline constexpr int ERR_BAD_CERTIFICATE = 34;
inline constexpr int ERR_MALFORMED_USER_ID = 35;
inline constexpr int ERR_FILE_CLOSE = 36;
inline constexpr int ERR_FILE_RENAME = 37;
inline constexpr int ERR_FILE_DELETE = 38;
inline constexpr int ERR_UNEXPECTED_DATA = 39;
inline constexpr int ERR_TIMESTAMP_CONFLICT = 40;
inline constexpr int ERR_UNUSABLE_PUBKEY_ALGORITHM = 41;
inline constexpr int ERR_FILE_EXISTS = 42;
inline constexpr int ERR_WEAK_KEY = 43;
inline constexpr int ERR_WRONG_KEY_LENGTH = 44;
inline constexpr int ERR_INVALID_ARGUMENT = 45;
inline constexpr int ERR_BAD_URI = 46;
inline constexpr int ERR_UNSUPPORTED_URI = 47;
inline constexpr int ERR_NETWORK = 48;
inline constexpr int ERR_CODE_49 = 49;
inline constexpr int ERR_SELFTEST_FAILED = 50;
inline constexpr int ERR_NOT_ENCRYPTED = 51;
inline constexpr int ERR_NOT_PROCESSED = 52;
inline constexpr int ERR_UNUSABLE_PUBLIC_KEY = 53;
inline constexpr int ERR_UNUSABLE_SECRET_KEY = 54;
inline constexpr int ERR_KEYSERVER = 55;
inline constexpr int ERR_CANCELED = 56;
inline constexpr int ERR_NO_CARD = 57;
inline constexpr int ERR_NO_DATA = 58;

// The English text of an error code, translated. Codes without a text
// (44, 49 and values outside the table) are formatted as "q24err=%d" into a
// static buffer that the next such call overwrites. Never fails; the result
// must not be freed.
const char* error_code_text(int code);

}  // namespace ovk
