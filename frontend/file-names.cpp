// The name lines of the many-files commands and their file status lines.
#include "frontend/file-names.h"

#include <cstdio>
#include <cstring>

#include "frontend/status.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

// Reads name lines from standard input into the caller's buffer and reports on them; the count
// goes up before a line is judged, so the error names the bad line itself.
name_line read_name_line(char* buf, unsigned* line_no) {
  if (!std::fgets(buf, FILE_NAME_LINE_MAX, stdin)) return name_line::end;
  ++*line_no;
  size_t n = std::strlen(buf);
  // A line with 2047 or more characters before its LF is refused, not split into two names.
  if (!*buf || !n || buf[n - 1] != '\n') return name_line::bad;
  buf[n - 1] = 0;
  return name_line::ok;
}

void log_bad_name_line(unsigned line_no, bool translated) {
  const char* text = "input line %u too long or missing LF\n";
  log_error(translated ? _(text) : text, line_no);
}

void emit_file_status(int code, const char* name, int operation) {
  xptr<char> text(xasprintf("%d %s", operation, name));
  emit_status_text(code, text.get());
}

}  // namespace ovk
