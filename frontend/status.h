// Status lines and prompts: the two halves of the protocol by which other
// programs drive ovk. Status lines announce events on the status stream as
// "[ORVIK:] " KEYWORD [TEXT]; every question the program asks goes through
// the prompt functions below, which read the answer from the console or,
// when a command descriptor is set, announce the question as a GET_* line
// and read one line from that descriptor.
#pragma once

#include <cstddef>

namespace ovk {

// ---- status lines ----

// The keyword of code n is entry n-1 of the keyword table; code 78 has no
// keyword.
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
// One line; each line feed and carriage return of the text is written as
// a backslash and "n" or "r", so the line stays one line.
void emit_status_text(int code, const char* text);
// Lines carrying arbitrary bytes, each byte of the escape set written as
// "%XX". wrap -1: one line, the set is "%", 0x00-0x1F and 0x7F; wrap 0:
// one line, the blank escaped too; wrap > 0: as 0, in lines of at most
// wrap bytes of the buffer (the prefix text counts on the first line).
void emit_status_escaped(int code, const void* buffer, size_t length, int wrap);
void emit_status_escaped_with_prefix(int code, const char* text, const void* buffer,
                                     size_t length, int wrap);
// The progress hook of the key generators: one PROGRESS line per step.
void status_progress_cb(void* what, int c);
// Raised around each automatic key fetch; only a few status lines pass
// while it is nonzero.
extern int in_auto_key_retrieve;

// ---- prompts and the command descriptor ----

// 1 when answers come from the command descriptor (opt.command_fd).
int command_fd_active();
// Erases the last console prompt; nothing with a command descriptor.
void prompt_erase(const char* keyword);
// One answer from the command descriptor: GET_BOOL, GET_HIDDEN or GET_LINE
// with the keyword, one line read byte by byte (the line feed is not
// kept), then GOT_IT. A line holding 0x04 and each of the first three ends
// of file answer the single byte 0x04 (an empty answer to the questions
// for a file name); the fourth end of file raises SIGINT. A new text (in the secure pool when hidden); for yes_no a new
// text for yes and NULL for no. The caller frees it.
char* command_fd_read_line(const char* keyword, int hidden, int yes_no);
// 1 yes, 0 no (also for anything unknown).
int prompt_yes_no(const char* keyword, const char* prompt);
// 1 yes, 0 no, -1 quit; quit only on the console.
int prompt_yes_no_quit(const char* keyword, const char* prompt);
// 1 okay, 0 cancel, else `def`.
int prompt_okay_cancel(const char* keyword, const char* prompt, int def);
// A line of text, untrimmed; "?" shows the keyword's help and asks again
// unless the keyword is "". New text; the caller frees it.
char* prompt_get_line(const char* keyword, const char* prompt);
// The same without the help loop.
char* prompt_get_line_plain(const char* keyword, const char* prompt);
// prompt_get_line converted from the native character set to UTF-8.
char* prompt_get_line_utf8(const char* keyword, const char* prompt);
// A line read without echo (passphrases), in the secure pool.
char* prompt_get_hidden(const char* keyword, const char* prompt);
// The help text of a keyword (or "No help available") on the console.
void display_online_help(const char* keyword);

}  // namespace ovk
