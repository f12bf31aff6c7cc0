// The file names of the many-files commands (verify-files, decrypt-files,
// encrypt-files): from the arguments or one per line of standard input, and
// the FILE_START / FILE_DONE / FILE_ERROR lines that report each one.
#pragma once

namespace ovk {

// Operation numbers of the file status text.
inline constexpr int FILE_OP_VERIFY = 1;
inline constexpr int FILE_OP_ENCRYPT = 2;
inline constexpr int FILE_OP_DECRYPT = 3;

// Longest name line read from standard input by the many-files commands,
// line feed included: names are paths, and the buffer is fixed.
inline constexpr unsigned FILE_NAME_LINE_MAX = 2048;

// One name line of standard input into `buf` (FILE_NAME_LINE_MAX bytes),
// its line feed removed; bad: it starts with a NUL byte or has no line
// feed (too long, or the last line). *line_no counts the lines read.
enum class name_line { ok, end, bad };
name_line read_name_line(char* buf, unsigned* line_no);
// "input line %u too long or missing LF" as an error.
void log_bad_name_line(unsigned line_no, bool translated);

// Calls `one` with each name of the arguments or, with a count of 0, of
// each line of standard input; false after a bad name line (logged), which
// ends the loop.
template <typename Fn>
bool for_each_file_name(int count, char** names, bool translated, Fn one) {
  if (count) {
    for (int i = 0; i < count; i++) one(names[i]);
    return true;
  }
  char buf[FILE_NAME_LINE_MAX];
  unsigned line_no = 0;
  for (;;) {
    name_line got = read_name_line(buf, &line_no);
    if (got == name_line::end) return true;
    if (got == name_line::bad) {
      log_bad_name_line(line_no, translated);
      return false;
    }
    one(buf);
  }
}

// FILE_START or FILE_ERROR with "%d %s" (operation, name as given).
void emit_file_status(int code, const char* name, int operation);

}  // namespace ovk
