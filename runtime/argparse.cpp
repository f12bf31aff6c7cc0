/*
 * Turns command-line words or option-file lines into one option code per call, looked up in a
 * table that ends with a zero code. The caller repeats argparse_next or argparse_file_next until
 * OPT_END, and finds the argument in value and its type in arg_type. Between calls the state holds
 * the position: short_pos inside a cluster of letters, index for words taken, stopped once options
 * have ended. An error code is returned first and printed only by the following call, if
 * error_mode is set by then. The help, version and usage printers take their texts from numbered
 * levels.
 */
#include "runtime/argparse.h"

#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Widths of this size and more do not push the help column further right;
// such options get their help text on a line of its own.
constexpr size_t help_width_limit = 35;
// The fixed part of an option line in print_option_line: 3 columns for " -x", 4 for ", --" and 3
// blanks after the name. Change it together with that layout.
constexpr size_t help_column_base = 10;

// The program's own text wins over the default. Both can be NULL for a level, so callers check the
// result.
const char* usage_text(int level) {
  const char* s = frontend_usage_text(level);
  return s ? s : argparse_default_usage(level);
}

int finish(argparse_state* st, int code) {
  st->opt_code = code;
  return code;
}

// Moves the caller's own argc and argv, so after parsing they describe the words not yet taken. An
// index of 0 therefore means that no word has been taken so far.
void take_word(argparse_state* st) {
  (*st->argc)--;
  (*st->argv)++;
  st->index++;
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// `a` need not end after len characters, as in "file=x" with len 4; `b` must be exactly that long.
bool same_name(const char* a, const char* b, size_t len) {
  return std::strlen(b) == len && std::strncmp(a, b, len) == 0;
}

int find_exact(const argparse_option* table, const char* name, size_t len) {
  for (int i = 0; table[i].code; i++)
    if (table[i].long_name && same_name(name, table[i].long_name, len)) return i;
  return -1;
}

// An exact long name, else the one entry whose long name starts with the
// text; -2 when several do.
int find_long(const argparse_option* table, const char* name, size_t len) {
  // The exact match goes first, so "list" is found even when "list-keys" is in the table too. An
  // empty name stops here, since as a prefix it would fit every long name.
  int found = find_exact(table, name, len);
  if (found >= 0 || !len) return found;
  for (int i = 0; table[i].code; i++) {
    if (table[i].long_name && std::strncmp(table[i].long_name, name, len) == 0) {
      if (found >= 0) return -2;
      found = i;
    }
  }
  return found;
}

int find_letter(const argparse_option* table, int c) {
  for (int i = 0; table[i].code; i++)
    if (table[i].code == c) return i;
  return -1;
}

int unknown_word_code(const argparse_option* table) {
  int i = 0;
  while (table[i].code) i++;
  // i now stands on the end entry, whose flags tell whether the table's entries are called
  // commands or options in the error.
  return (table[i].flags & OPTF_COMMAND) ? OPT_ERR_INVALID_COMMAND : OPT_ERR_INVALID;
}

[[noreturn]] void exit_after_output() {
  std::fflush(stdout);
  std::exit(0);
}

// Called only when the table lookup gave no single entry, so a table's own "help", or a unique
// longer name that starts with it, takes precedence. Returns only if the name is no built-in;
// otherwise the process ends. PARSEF_NO_BUILTINS switches off help and version, but not warranty
// and dump-options.
void try_builtins(argparse_state* st, const argparse_option* table, const char* name,
                  size_t len) {
  bool builtins = !(st->flags & PARSEF_NO_BUILTINS);
  if (builtins && same_name(name, "help", len)) argparse_print_help(table, st->flags);
  if (builtins && same_name(name, "version", len)) {
    argparse_print_version();
    exit_after_output();
  }
  if (same_name(name, "warranty", len)) {
    const char* s = usage_text(16);
    std::printf("%s\n", s ? s : "");
    exit_after_output();
  }
  if (same_name(name, "dump-options", len)) {
    for (int i = 0; table[i].code; i++)
      if (table[i].long_name) std::printf("--%s\n", table[i].long_name);
    std::fputs("--dump-options\n--help\n--version\n--warranty\n", stdout);
    exit_after_output();
  }
}

// A found option that takes an argument, its word already taken. The
// argument is `inline_arg` when given (an empty one counts as absent), else
// the next word; an optional argument is not taken from a next word that
// looks like an option (for one-letter options a lone "-" does not).
int take_argument(argparse_state* st, const argparse_option& o, char* inline_arg,
                  bool lone_dash_is_word) {
  char* arg = inline_arg;
  if (!arg && *st->argc > 0) {
    char* next = (*st->argv)[0];
    // After a letter with an optional argument, "-" is taken as the argument, while after a long
    // name it is left for the next call. A required argument takes the next word even if it looks
    // like "-x".
    bool looks_like_option = next[0] == '-' && (next[1] || !lone_dash_is_word);
    if (!(o.flags & OPTF_OPTIONAL_ARG) || !looks_like_option) {
      arg = next;
      take_word(st);
    }
  }
  // "--name=" arrives with an empty inline_arg, so the next word was not tried: a required
  // argument is then reported as missing and an optional one as not given.
  if (arg && *arg) {
    argparse_store_arg(st, o.flags, arg);
    return finish(st, o.code);
  }
  if (o.flags & OPTF_OPTIONAL_ARG) {
    // The type none, not the option code, tells the caller that the optional argument was left
    // out.
    st->arg_type = OPTF_TYPE_NONE;
    return finish(st, o.code);
  }
  return finish(st, OPT_ERR_MISSING_ARG);
}

int long_option(argparse_state* st, const argparse_option* table, char* word) {
  char* name = word + 2;
  char* eq = std::strchr(name, '=');
  // "--file=x" gives the name "file" with len 4, and eq + 1 points at "x".
  size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
  int i = find_long(table, name, len);
  if (i < 0) try_builtins(st, table, name, len);
  take_word(st);
  if (i < 0) {
    // Points at the whole rest of the word, including any "=value" part.
    st->value.as_str = name;
    return finish(st, i == -2 ? OPT_ERR_AMBIGUOUS : OPT_ERR_INVALID);
  }
  const argparse_option& o = table[i];
  if ((o.flags & OPTF_TYPE_MASK) == OPTF_TYPE_NONE)
    return finish(st, eq ? OPT_ERR_UNEXPECTED_ARG : o.code);
  return take_argument(st, o, eq ? eq + 1 : nullptr, false);
}

// Moves to the next letter of a cluster; a used-up word is taken.
void next_letter(argparse_state* st, const char* word) {
  st->short_pos++;
  if (!word[st->short_pos]) {
    st->short_pos = 0;
    take_word(st);
  }
}

// Returns one letter per call. For "-vofile", where v takes no argument and o does, the first call
// returns v and leaves short_pos at 2; the second finds o, takes "file" as its argument and sets
// short_pos back to 0.
int short_option(argparse_state* st, const argparse_option* table, char* word) {
  if (!st->short_pos) {
    if (st->flags & PARSEF_ONE_DASH) {
      // The whole word is tried as a long name before it is read as letters. Only exact names
      // count here, so an abbreviation such as "-verb" for "verbose" is taken apart into letters.
      int i = find_exact(table, word + 1, std::strlen(word + 1));
      if (i >= 0) {
        take_word(st);
        if ((table[i].flags & OPTF_TYPE_MASK) == OPTF_TYPE_NONE) return finish(st, table[i].code);
        return take_argument(st, table[i], nullptr, false);
      }
    }
    st->short_pos = 1;
  }
  // Read as unsigned, so that a byte above 127 compares as a positive code.
  int c = static_cast<unsigned char>(word[st->short_pos]);
  int i = find_letter(table, c);
  if (i < 0) {
    if ((c == '?' || c == 'h') && !(st->flags & PARSEF_NO_BUILTINS))
      argparse_print_help(table, st->flags);
    // Points at the unknown letter and what follows it. Parsing goes on with the next letter, so
    // one bad letter does not drop the rest of the cluster.
    st->value.as_str = word + st->short_pos;
    next_letter(st, word);
    return finish(st, unknown_word_code(table));
  }
  const argparse_option& o = table[i];
  if ((o.flags & OPTF_TYPE_MASK) == OPTF_TYPE_NONE) {
    next_letter(st, word);
    return finish(st, o.code);
  }
  char* rest = word + st->short_pos + 1;
  // Reset before the word is taken, or the next call would start in the middle of a different
  // word.
  st->short_pos = 0;
  take_word(st);
  return take_argument(st, o, *rest ? rest : nullptr, true);
}

// With a file name the error is placed by file and line; without one it quotes at most 50
// characters of the last word looked at.
void report_error(const argparse_state* st, const char* file_name, const unsigned* line) {
  int code = st->opt_code;
  if (file_name) {
    const char* what;
    switch (code) {
      case OPT_ERR_MISSING_ARG: what = "missing argument"; break;
      case OPT_ERR_KEYWORD_LONG: what = "keyword too long"; break;
      case OPT_ERR_READ: what = "read error"; break;
      case OPT_ERR_UNEXPECTED_ARG: what = "argument not expected"; break;
      case OPT_ERR_INVALID_COMMAND: what = "invalid command"; break;
      case OPT_ERR_BAD_ALIAS: what = "invalid alias definition"; break;
      default: what = "invalid option"; break;
    }
    log_error("%s:%u: %s\n", file_name, line ? *line : 0u, what);
    return;
  }
  const char* w = st->last_word ? st->last_word : "[??]";
  switch (code) {
    case OPT_ERR_MISSING_ARG: log_error("Missing argument for option \"%.50s\"\n", w); break;
    case OPT_ERR_UNEXPECTED_ARG:
      log_error("Option \"%.50s\" does not expect an argument\n", w);
      break;
    case OPT_ERR_INVALID_COMMAND: log_error("Invalid command \"%.50s\"\n", w); break;
    case OPT_ERR_AMBIGUOUS: log_error("Option \"%.50s\" is ambiguous\n", w); break;
    case OPT_ERR_AMBIGUOUS_COMMAND: log_error("Command \"%.50s\" is ambiguous\n", w); break;
    default: log_error("Invalid option \"%.50s\"\n", w); break;
  }
}

// Reads up to the end of the line; false when the stream failed.
bool skip_line(FILE* fp) {
  int c;
  while ((c = std::getc(fp)) != EOF && c != '\n') {
  }
  // Reaching the end of the file without a newline is no failure; only a stream error is.
  return !std::ferror(fp);
}

// An alias line names the alias, then a blank or tab, then its definition.
bool alias_ok(const char* arg) {
  // For the line "alias ll list" the text here is "ll list". "ll" alone, or "ll" followed by
  // blanks only, is refused.
  const char* gap = std::strpbrk(arg, " \t");
  if (!gap) return false;
  for (const char* p = gap; *p; p++)
    if (!is_space(static_cast<unsigned char>(*p))) return true;
  return false;
}

// Drops the double quotes around a value that holds no others.
void unquote(char* s) {
  size_t len = std::strlen(s);
  // The length test comes first: a single quote mark is both first and last character, and len - 2
  // would wrap around.
  if (len < 2 || s[0] != '"' || s[len - 1] != '"') return;
  // A value such as "a" "b" is left as it stands, since removing the outer quotes would unbalance
  // the inner ones.
  if (std::memchr(s + 1, '"', len - 2)) return;
  std::memmove(s, s + 1, len - 2);
  s[len - 2] = 0;
}

}  // namespace

// Runs at the start of each parsing call. The first call sets the position up; later ones report
// the previous error if error_mode is nonzero. Mode 1 lets parsing continue after the message,
// while another value, or a read error in either case, ends the process with status 2.
void argparse_prepare(argparse_state* st, const char* file_name, const unsigned* line) {
  if (!(st->flags & PARSEF_INITIALISED)) {
    if (st->argc && *st->argc < 0) log_bug("Invalid argument for ArgParse\n");
    st->index = 0;
    st->short_pos = 0;
    st->stopped = 0;
    st->last_word = nullptr;
    st->error_mode = 0;
    st->flags |= PARSEF_INITIALISED;
  } else if (st->error_mode) {
    report_error(st, file_name, line);
    if (st->error_mode != 1 || st->opt_code == OPT_ERR_READ) std::exit(2);
    st->error_mode = 0;
  }
  // Cleared on each call, so an option without an argument does not show the value of the one
  // before.
  st->value.as_ulong = 0;
  st->value.as_str = nullptr;
  st->arg_type = OPTF_TYPE_NONE;
}

// Returns 1 when value keeps pointing at `text`, which must then stay alive, and 0 when a number
// was stored and the text is no longer needed. With OPTF_C_PREFIX "0x10" gives 16 and "010" gives
// 8; without it they give 0 and 10.
int argparse_store_arg(argparse_state* st, int flags, char* text) {
  int base = (flags & OPTF_C_PREFIX) ? 0 : 10;
  st->arg_type = flags & OPTF_TYPE_MASK;
  switch (st->arg_type) {
    case OPTF_TYPE_INT:
      st->value.as_int = static_cast<int>(std::strtol(text, nullptr, base));
      return 0;
    case OPTF_TYPE_LONG: st->value.as_long = std::strtol(text, nullptr, base); return 0;
    case OPTF_TYPE_ULONG: st->value.as_ulong = std::strtoul(text, nullptr, base); return 0;
    default: st->value.as_str = text; return 1;
  }
}

int argparse_next(argparse_state* st, const argparse_option* table) {
  argparse_prepare(st, nullptr, nullptr);
  // The first word is the program's name and is skipped, unless PARSEF_ARG0 says that the vector
  // starts with a real argument.
  if (st->index == 0 && *st->argc > 0 && !(st->flags & PARSEF_ARG0)) take_word(st);
  for (;;) {
    if (*st->argc <= 0) return finish(st, OPT_END);
    char* word = (*st->argv)[0];
    // Comes before last_word is set and before the stop test: a cluster once begun is finished,
    // and its errors quote the word it stands in.
    if (st->short_pos) return short_option(st, table, word);
    st->last_word = word;
    if (st->stopped) {
      // Without PARSEF_RETURN_REST the remaining words are not taken, so the caller finds them
      // through argc and argv. With it they come back one by one as OPT_WORD.
      if (!(st->flags & PARSEF_RETURN_REST)) return finish(st, OPT_END);
      take_word(st);
      st->arg_type = OPTF_TYPE_STRING;
      st->value.as_str = word;
      return finish(st, OPT_WORD);
    }
    if (word[0] == '-' && word[1] == '-') {
      // With PARSEF_NO_STOP a bare "--" is handled as a long option with an empty name instead of
      // ending the options.
      if (word[2] || (st->flags & PARSEF_NO_STOP)) return long_option(st, table, word);
      take_word(st);
      st->stopped = 1;
      continue;
    }
    // A lone "-" fails this test and is treated as an ordinary word.
    if (word[0] == '-' && word[1]) return short_option(st, table, word);
    if (!(st->flags & PARSEF_MIXED)) {
      // Without PARSEF_MIXED the first ordinary word ends the options. It is not taken here; the
      // next pass handles it in the stopped branch.
      st->stopped = 1;
      continue;
    }
    take_word(st);
    st->arg_type = OPTF_TYPE_STRING;
    st->value.as_str = word;
    return finish(st, OPT_WORD);
  }
}

// Reads up to one option line per call, skipping blank lines, comments and well-formed aliases.
// The rest of a line is consumed even on an error, unless the stream fails, so the next call
// begins on a fresh line.
int argparse_file_next(FILE* fp, const char* file_name, unsigned* line, argparse_state* st,
                       const argparse_option* table) {
  if (!fp) return argparse_next(st, table);
  argparse_prepare(st, file_name, line);
  for (;;) {
    int c = std::getc(fp);
    if (c == EOF) return finish(st, std::ferror(fp) ? OPT_ERR_READ : OPT_END);
    // Counted when the line's first character arrives, so *line still names this line when the
    // next call reports its error.
    ++*line;
    while (c != '\n' && c != EOF && is_space(c)) c = std::getc(fp);
    if (c == '\n') continue;
    if (c == '#') {
      if (!skip_line(fp)) return finish(st, OPT_ERR_READ);
      continue;
    }
    if (c == EOF) return finish(st, std::ferror(fp) ? OPT_ERR_READ : OPT_END);

    char keyword[ARGPARSE_MAX_KEYWORD + 1];
    size_t klen = 0;
    for (; c != EOF && c != '\n' && !is_space(c); c = std::getc(fp)) {
      // A keyword of exactly ARGPARSE_MAX_KEYWORD characters is accepted; one more reaches this
      // branch before it is stored, which leaves room for the terminating zero.
      if (klen == ARGPARSE_MAX_KEYWORD) {
        if (!skip_line(fp)) return finish(st, OPT_ERR_READ);
        return finish(st, OPT_ERR_KEYWORD_LONG);
      }
      keyword[klen++] = static_cast<char>(c);
    }
    keyword[klen] = 0;
    while (c != '\n' && c != EOF && is_space(c)) c = std::getc(fp);

    mem_buffer arg;
    mem_buffer_init(&arg, 100);
    for (; c != EOF && c != '\n'; c = std::getc(fp)) {
      char ch = static_cast<char>(c);
      mem_buffer_append(&arg, &ch, 1);
    }
    // The terminating zero is counted in arg.len, so a line without a value has length 1 and "x"
    // has length 2.
    mem_buffer_append(&arg, "", 1);
    xptr<char> value(arg.data);
    // A line cut short by a failing read is not delivered.
    if (std::ferror(fp)) return finish(st, OPT_ERR_READ);
    bool has_arg = arg.len > 1;

    // Unlike on the command line, names in a file must be written in full.
    int i = find_exact(table, keyword, klen);
    if (i < 0) {
      if (std::strcmp(keyword, "alias") == 0) {
        // A well-formed alias is skipped, not stored. A table with its own "alias" option does not
        // get here.
        if (alias_ok(value.get())) continue;
        return finish(st, OPT_ERR_BAD_ALIAS);
      }
      return finish(st, unknown_word_code(table));
    }
    const argparse_option& o = table[i];
    bool takes_arg = (o.flags & OPTF_TYPE_MASK) != OPTF_TYPE_NONE;
    if (!has_arg) {
      if (takes_arg && !(o.flags & OPTF_OPTIONAL_ARG)) return finish(st, OPT_ERR_MISSING_ARG);
      // prepare left arg_type at none, which marks the optional argument as absent.
      return finish(st, o.code);
    }
    if (!takes_arg) return finish(st, OPT_ERR_UNEXPECTED_ARG);
    trim_whitespace(value.get());
    // Quotes are removed after trimming, so blanks inside them survive. A value written as ""
    // passed the has_arg test and is delivered as an empty string, not as a missing one.
    unquote(value.get());
    char* text = xstrdup(value.get());
    // A string argument keeps the copy alive in value.as_str after this call; for a number the
    // copy is freed at once.
    if (!argparse_store_arg(st, o.flags, text)) xfree(text);
    return finish(st, o.code);
  }
}

// The first line is name, optional bracketed text and version; with the default texts it reads
// "foo 0.0".
void argparse_print_version() {
  const char* s = usage_text(11);
  std::fputs(s ? s : "", stdout);
  if ((s = usage_text(12))) std::printf(" (%s)", s);
  s = usage_text(13);
  std::printf(" %s\n", s ? s : "");
  for (int level = 20; level < 30; level++)
    if ((s = usage_text(level))) std::printf("%s\n", s);
  if ((s = usage_text(14))) std::printf("%s\n", s);
  if ((s = usage_text(10))) std::printf("%s\n", s);
  // These texts are printed without an added newline, so each has to bring its own.
  static const int as_they_stand[] = {15, 18, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
  for (int level : as_they_stand)
    if ((s = usage_text(level))) std::fputs(s, stdout);
  std::fflush(stdout);
}

namespace {

// The "|ARG|" part of a (translated) description.
struct help_entry {
  const char* arg;
  size_t arg_len;
  const char* text;
};

// "|FILE|write to FILE" gives arg "FILE" with arg_len 4 and text "write to FILE". The pointers
// lead into s, so arg is not zero-terminated. Without a second bar the whole string is the text,
// and a NULL description gives a NULL text.
help_entry split_description(const char* s) {
  help_entry h{nullptr, 0, s};
  if (s && *s == '|') {
    if (const char* bar = std::strchr(s + 1, '|')) {
      h.arg = s + 1;
      h.arg_len = static_cast<size_t>(bar - h.arg);
      h.text = bar + 1;
    }
  }
  return h;
}

const char* description_of(const argparse_option& o) {
  return o.description ? _(o.description) : nullptr;
}

// "output" with "|FILE|" counts 6 + 1 + 4 = 11. Entries without a long name, or with an "@"
// description, count 0 and do not affect the column.
size_t option_width(const argparse_option& o) {
  const char* s = description_of(o);
  if (!o.long_name || (s && *s == '@')) return 0;
  help_entry h = split_description(s);
  return std::strlen(o.long_name) + (h.arg ? 1 + h.arg_len : 0);
}

void pad_to(size_t& pos, size_t column) {
  for (; pos < column; pos++) std::putchar(' ');
}

void print_option_line(const argparse_option& o, const char* s, size_t column) {
  help_entry h = split_description(s);
  // Codes from 256 up have no one-letter form and get three blanks instead, which keeps the long
  // names aligned.
  bool letter = o.code > 0 && o.code < 256;
  if (letter)
    std::printf(" -%c", o.code);
  else
    std::fputs("   ", stdout);
  // pos follows the column reached: -o, --output FILE comes to 3 + 4 + 6 + 1 + 4 + 3 = 21, just
  // the column for a widest option of 11.
  size_t pos = 3;
  if (o.long_name) {
    std::printf("%s --%s", letter ? "," : " ", o.long_name);
    pos += 4 + std::strlen(o.long_name);
    if (h.arg) {
      // An argument text that begins with "=" is joined to the name, as in "--level=N".
      if (*h.arg != '=') {
        std::putchar(' ');
        pos++;
      }
      std::fwrite(h.arg, 1, h.arg_len, stdout);
      pos += h.arg_len;
    }
    std::fputs("   ", stdout);
    pos += 3;
  } else if (h.arg) {
    std::putchar(' ');
    std::fwrite(h.arg, 1, h.arg_len, stdout);
    pos += 1 + h.arg_len;
  }
  if (h.text && *h.text) {
    if (pos > column) {
      std::putchar('\n');
      pos = 0;
    }
    pad_to(pos, column);
    for (const char* p = h.text; *p; p++) {
      std::putchar(*p);
      if (*p == '\n') {
        // Further lines of a description are indented to the same column as the first.
        pos = 0;
        pad_to(pos, column);
      }
    }
  }
  std::putchar('\n');
}

}  // namespace

void argparse_print_help(const argparse_option* table, int flags) {
  argparse_print_version();
  const char* s = usage_text(41);
  std::printf("\n%s\n", s ? s : "");
  if (table[0].code && table[0].description) {
    size_t widest = 0;
    for (int i = 0; table[i].code; i++) {
      size_t w = option_width(table[i]);
      if (w < help_width_limit && w > widest) widest = w;
    }
    size_t column = help_column_base + widest;
    // A table that opens with an "@" entry supplies its own heading. The test above made sure that
    // this description is not NULL.
    if (*description_of(table[0]) != '@') std::puts("Options:");
    for (int i = 0; table[i].code; i++) {
      s = description_of(table[i]);
      if (s && s[0] == '@') {
        // A description of just "@" hides the option from the help. "@text" prints the text as a
        // heading, and the entry's own name is not shown.
        if (!s[1]) continue;
        std::fputs(s + 1, stdout);
        if (s[std::strlen(s) - 1] != '\n') std::putchar('\n');
        continue;
      }
      print_option_line(table[i], s, column);
    }
  }
  if (flags & PARSEF_ONE_DASH) std::puts(_("\n(A single dash may be used instead of the double ones)"));
  if ((s = usage_text(19))) {
    std::putchar('\n');
    std::fputs(s, stdout);
  }
  exit_after_output();
}

// Level 0 prints one line to stderr and returns; level 1 ends the process with status 2 and level
// 2 with status 0. Other levels do nothing.
void argparse_usage(int level) {
  const char* s;
  switch (level) {
    case 0: {
      const char* name = usage_text(11);
      const char* version = usage_text(13);
      const char* notice = usage_text(14);
      std::fprintf(stderr, "%s %s; %s\n", name ? name : "", version ? version : "",
                   notice ? notice : "");
      std::fflush(stderr);
      break;
    }
    case 1:
      s = usage_text(40);
      s = s ? s : "";
      // The usage line ends the run: end it, or the shell prompt follows
      // on the same line.
      std::fputs(s, stderr);
      if (!*s || s[std::strlen(s) - 1] != '\n') std::fputc('\n', stderr);
      std::fflush(stderr);
      std::exit(2);
    case 2:
      s = usage_text(41);
      std::printf("%s\n", s ? s : "");
      exit_after_output();
    default: break;
  }
}

// A NULL result means that the level has no default, and the printers then leave it out or print
// an empty string.
const char* argparse_default_usage(int level) {
  switch (level) {
    case 10: return _("License: see the terms that came with this program");
    case 11: return "foo";
    case 13: return "0.0";
    case 14: return _("Copyright (C) the authors of this program");
    case 15:
      return _("This program comes with ABSOLUTELY NO WARRANTY;\n"
               "for details run it with --warranty.\n");
    case 16:
      return _("This program is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.");
    case 40:
    case 41: return "";
    default: return nullptr;
  }
}

}  // namespace ovk
