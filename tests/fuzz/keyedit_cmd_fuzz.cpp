// libFuzzer harness of the key editor's command parser: every line of the
// input is trimmed as the loop trims an answer and split into a table row,
// a command word and an argument. Whatever the bytes, the row is one of
// the table's, a suffix match leaves exactly the typed prefix, the
// argument is trimmed and its number is the leading decimal number held to
// the range of int.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "keymgmt/keyedit-cmd.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// The number an answer's argument must give.
long long expected_number(const char* s) {
  while (blank(*s)) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    if (v <= INT_MAX) v = v * 10 + (*s - '0');
  if (negative) v = -v;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v;
}

void check_line(const std::string& line) {
  xptr<char> answer(xstrdup(line.c_str()));
  trim_whitespace(answer.get());
  std::string typed = answer.get();
  keyedit_parsed p{};
  keyedit_parse_answer(answer.get(), &p);
  int rows = 0;
  while (keyedit_commands[rows].name) rows++;
  check(p.cmd >= keyedit_commands && p.cmd <= keyedit_commands + rows);
  check(p.word && p.arg_string);
  if (typed.empty()) {
    check(p.cmd->action == KEYEDIT_LIST);
    return;
  }
  if (typed[0] == '\x04') {
    check(p.cmd->action == KEYEDIT_QUIT);
    return;
  }
  if (typed[0] >= '0' && typed[0] <= '9') {
    check(p.cmd->action == KEYEDIT_SELUID && p.arg_number == expected_number(typed.c_str()));
    return;
  }
  size_t space = typed.find(' ');
  std::string word = typed.substr(0, space);
  size_t arglen = std::strlen(p.arg_string);
  if (arglen) check(!blank(p.arg_string[0]) && !blank(p.arg_string[arglen - 1]));
  check(p.arg_number == expected_number(p.arg_string));
  if (!p.cmd->name) {
    check(p.cmd->action == KEYEDIT_INVALID && !*p.word);
    return;
  }
  // The trimmed word: the typed one without blanks around it.
  while (!word.empty() && blank(word.back())) word.pop_back();
  size_t n = std::strlen(p.cmd->name);
  if (p.cmd->flags & CMD_SUFFIX_MATCH) {
    check(word.size() >= n && !ascii_strcasecmp(word.c_str() + word.size() - n, p.cmd->name));
    check(word.substr(0, word.size() - n) == p.word);
    int l = 0, nr = 0, t = 0;
    (void)keyedit_parse_sign_type(p.word, &l, &nr, &t);  // any answer is fine; it must not fault
  } else {
    check(!ascii_strcasecmp(word.c_str(), p.cmd->name) && !*p.word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    // The console and the descriptor hand over NUL-terminated lines.
    line = line.substr(0, line.find('\0'));
    check_line(line);
    at = end + 1;
  }
  return 0;
}
