/*
 * Builds each report from a prefix and a message and sends it to one shared stream. The variadic
 * functions start a va_list and hand it to write_line directly or through their v-forms; log_bug
 * formats into a buffer first. The name, pid text, error count, strict flag and stream are
 * process-wide variables that the setters change and later calls read, so settings apply only to
 * lines written after them.
 */
#include "runtime/logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/estream-printf.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {

char* log_name = nullptr;
// Holds nothing or a bracketed number: the largest 32-bit value has ten digits, so "[4294967295]"
// and its terminator take 13 of the 16 bytes.
char pid_text[16] = "";
int error_count = 0;
int strict_flag = 0;
FILE* log_stream = nullptr;

// Null means that no stream has been chosen yet; the first use settles on stderr. The writers
// below get their stream here rather than from log_stream, which may still be null.
FILE* stream() {
  if (!log_stream) log_stream = stderr;
  return log_stream;
}

void write_prefix(FILE* fp, const char* level) {
  if (log_name)
    estream_fprintf(fp, "%s%s: %s", log_name, pid_text, level);
  else
    estream_fprintf(fp, "?%s: %s", pid_text, level);
}

// Declared apart from its definition because GCC does not accept the format attribute after the
// declarator of a function definition.
void write_line(const char* level, const char* fmt, va_list ap) OVK_PRINTF(2, 0);
void write_line(const char* level, const char* fmt, va_list ap) {
  FILE* fp = stream();
  write_prefix(fp, level);
  estream_vfprintf(fp, fmt, ap);
}

}  // namespace

void log_vinfo(const char* fmt, va_list ap) { write_line("", fmt, ap); }

// The count goes up here and not in log_error, so both ways of reporting an error are counted
// exactly once.
void log_verror(const char* fmt, va_list ap) {
  write_line("", fmt, ap);
  error_count++;
}

void log_vdebug(const char* fmt, va_list ap) { write_line("DBG: ", fmt, ap); }

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vinfo(fmt, ap);
  va_end(ap);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_verror(fmt, ap);
  va_end(ap);
}

void log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vdebug(fmt, ap);
  va_end(ap);
}

void log_warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // In strict mode a warning becomes an error in both respects: it gets the error word and raises
  // the count that log_get_error_count returns.
  if (strict_flag) {
    error_count++;
    write_line(_("ERROR: "), fmt, ap);
  } else {
    write_line(_("WARNING: "), fmt, ap);
  }
  va_end(ap);
}

void log_fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line("fatal: ", fmt, ap);
  va_end(ap);
  // The message is flushed before the usage line is printed; std::exit then runs the exit handlers
  // and flushes the remaining stdio output.
  std::fflush(stream());
  secmem_print_usage();
  std::exit(2);
}

void log_bug(const char* fmt, ...) {
  // The message is formatted before anything is written, so that the whole
  // report reaches the log stream as one line; a fixed buffer because the
  // heap may be what is broken.
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  // A negative result means that formatting failed; the raw format is then reported in place of
  // the message, so the report still says something.
  if (estream_vsnprintf(message, sizeof message, fmt, ap) < 0)
    estream_snprintf(message, sizeof message, "%s", fmt);
  va_end(ap);
  FILE* fp = stream();
  // Holding the stream's lock keeps other threads' stdio output from landing between the line
  // break, the prefix and the message. The lock is recursive, so the stdio calls made here by the
  // same thread do not block.
  flockfile(fp);
  std::fputc('\n', fp);
  write_prefix(fp, "Ohhhh jeeee: ");
  std::fputs(message, fp);
  funlockfile(fp);
  std::fflush(fp);
  secmem_print_usage();
  std::fflush(fp);  // abort flushes nothing
  std::abort();
}

namespace {

// The last component of a source file name.
const char* file_base(const char* file) {
  // "src/runtime/logger.cpp" gives "logger.cpp"; a name without a slash is returned whole. The
  // result points into the argument.
  if (!file) return "?";
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

void log_bug_at(const char* file, int line, const char* func) {
  log_bug(_("... this is a bug (%s:%d:%s)\n"), file_base(file), line, func ? func : "?");
}

void log_bug_here(const char* condition, std::source_location loc) {
  // The compiler's name carries the return type, the scopes and the
  // parameters ("int ovk::{anonymous}::read_pool(char*)"); the report
  // names the function alone, as log_bug_at's callers do.
  const char* full = loc.function_name();
  // The name ends at the first parenthesis and starts after the last space or colon before it:
  // "int ovk::{anonymous}::read_pool(char*)" gives "read_pool". Without a parenthesis the end of
  // the string serves as the end of the name.
  const char* end = std::strchr(full, '(');
  if (!end) end = full + std::strlen(full);
  const char* start = end;
  while (start > full && start[-1] != ' ' && start[-1] != ':') start--;
  char name[128];
  estream_snprintf(name, sizeof name, "%.*s", static_cast<int>(end - start), start);
  // The cut is empty when the first parenthesis directly follows a colon or space, as in "void
  // ovk::(anonymous namespace)::f()"; the full text is reported then.
  const char* func = *name ? name : full;
  // log_bug_at does not return, so the assertion form below is reached only with a condition.
  if (!condition) log_bug_at(loc.file_name(), static_cast<int>(loc.line()), func);
  log_bug("Assertion \"%s\" failed (%s:%u:%s)\n", condition, file_base(loc.file_name()),
          static_cast<unsigned>(loc.line()), func);
}

void log_hexdump(const char* text, const void* bytes, size_t length) {
  FILE* fp = stream();
  write_prefix(fp, text);
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; i++) std::fprintf(fp, " %02X", p[i]);
  std::fputc('\n', fp);
}

void log_secret_length(const char* text, size_t length) {
  FILE* fp = stream();
  write_prefix(fp, text);
  std::fprintf(fp, " [%zu secret bytes]\n", length);
}

void log_print_prefix(const char* text) { write_prefix(stream(), text); }

FILE* log_get_stream() { return stream(); }

void log_set_logfile(const char* name, int fd) {
  if (name) log_bug_here();
  // Only a stream that fdopen made is closed, never stdout or stderr. Closing it also closes its
  // descriptor, so fd must not be the one the log is already using.
  if (log_stream && log_stream != stdout && log_stream != stderr) std::fclose(log_stream);
  log_stream = nullptr;
  if (fd == 1) {
    log_stream = stdout;
  } else if (fd == 2) {
    log_stream = stderr;
  } else {
    log_stream = fdopen(fd, "a");
    if (!log_stream) {
      // errno is read at once, since the calls that follow may change it.
      int e = errno;
      log_stream = stderr;
      log_fatal("can't open fd %d for logging: %s\n", fd, std::strerror(e));
    }
  }
}

// Keeps a private copy, so the caller's string need not outlive the call. The old copy is freed
// first; name must therefore not be the pointer that log_get_name returned.
void log_set_name(const char* name) {
  xfree(log_name);
  log_name = name ? xstrdup(name) : nullptr;
}

// Never returns null; the pointer holds only until the name is next set or reset.
const char* log_get_name() { return log_name ? log_name : ""; }

// With the name "ovk" and pid 42 the prefix becomes "ovk[42]: "; pid 0 removes the bracketed part.
void log_set_pid(unsigned pid) {
  if (pid)
    std::snprintf(pid_text, sizeof pid_text, "[%u]", pid);
  else
    pid_text[0] = 0;
}

// Returns the count as it was before any reset.
int log_get_error_count(int reset) {
  int n = error_count;
  if (reset) error_count = 0;
  return n;
}

void log_inc_error_count() { error_count++; }

// Returns the previous flag so that a caller can put it back later.
int log_set_strict(int flag) {
  int old = strict_flag;
  strict_flag = flag;
  return old;
}

void log_test_reset() {
  if (log_stream && log_stream != stdout && log_stream != stderr) std::fclose(log_stream);
  log_stream = nullptr;
  xfree(log_name);
  log_name = nullptr;
  pid_text[0] = 0;
  error_count = 0;
  strict_flag = 0;
}

}  // namespace ovk
