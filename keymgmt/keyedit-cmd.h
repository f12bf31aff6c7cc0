// The key editor's command language: the command table and the parsing
// of one answer into a row, a command word and an argument. The parser
// works on typed text only and never fails: an answer that names no
// command gives the table's end row (action "invalid").
#pragma once

namespace ovk {

enum keyedit_action {
  KEYEDIT_NONE,
  KEYEDIT_QUIT,
  KEYEDIT_SAVE,
  KEYEDIT_HELP,
  KEYEDIT_FPR,
  KEYEDIT_LIST,
  KEYEDIT_SELUID,
  KEYEDIT_SELKEY,
  KEYEDIT_CHECK,
  KEYEDIT_BACKSIGN,
  KEYEDIT_SIGN,
  KEYEDIT_DEBUG,
  KEYEDIT_ADDUID,
  KEYEDIT_ADDPHOTO,
  KEYEDIT_DELUID,
  KEYEDIT_ADDKEY,
  KEYEDIT_ADDCARDKEY,
  KEYEDIT_KEYTOCARD,
  KEYEDIT_BKUPTOCARD,
  KEYEDIT_DELKEY,
  KEYEDIT_ADDREVOKER,
  KEYEDIT_DELSIG,
  KEYEDIT_EXPIRE,
  KEYEDIT_PRIMARY,
  KEYEDIT_TOGGLE,
  KEYEDIT_PREF,
  KEYEDIT_SHOWPREF,
  KEYEDIT_SETPREF,
  KEYEDIT_PREFKS,
  KEYEDIT_NOTATION,
  KEYEDIT_PASSWD,
  KEYEDIT_TRUST,
  KEYEDIT_REVSIG,
  KEYEDIT_REVUID,
  KEYEDIT_REVKEY,
  KEYEDIT_ENABLE,
  KEYEDIT_DISABLE,
  KEYEDIT_SHOWPHOTO,
  KEYEDIT_CLEAN,
  KEYEDIT_MINIMIZE,
  KEYEDIT_INVALID,
};

inline constexpr int CMD_NEEDS_SECRET = 1;  // refused without a secret key block
inline constexpr int CMD_PUBLIC_VIEW = 2;   // refused in the secret view
inline constexpr int CMD_SECRET_VIEW = 4;   // refused in the public view
inline constexpr int CMD_SUFFIX_MATCH = 8;  // the name matches the end of the word

struct keyedit_command {
  const char* name;  // NULL in the end row
  keyedit_action action;
  int flags;
  const char* help;  // untranslated; NULL: not listed by "help"
};

// The rows in search order, then the end row.
extern const keyedit_command keyedit_commands[];

// One answer, split. `word` and `arg_string` point into the answer.
struct keyedit_parsed {
  const keyedit_command* cmd;
  const char* word;        // what a suffix match left before the name ("" otherwise)
  const char* arg_string;  // "" without an argument
  int arg_number;          // keyedit_parse_number of the argument, 0 without one
};

// Splits a trimmed answer in place (a blank between command and argument
// becomes a NUL). An empty answer is "list", a leading byte 4 "quit", a
// leading digit selects that user ID.
void keyedit_parse_answer(char* answer, keyedit_parsed* out);

// The leading decimal number of `text` (blanks and a sign allowed before
// it), held to the range of int; 0 when there is none.
int keyedit_parse_number(const char* text);

// The signature type prefixes left before "sign": any sequence of "l",
// "nr" and "t" in any case. 1 when the whole word was understood.
int keyedit_parse_sign_type(const char* word, int* local, int* nonrevocable, int* trust);

}  // namespace ovk
