/*
 * Writes event lines for other programs to one chosen stream. set_status_fd opens or drops that
 * stream and connects the key generators to status_progress_cb at the same time; while no stream
 * is open, the emit functions write nothing. An emit call first asks passes, then writes the
 * prefix, the keyword for the code and its text or bytes, and ends in finish_line, which flushes.
 * Plain text goes through emit_status_text, arbitrary bytes through the escaped variants, which
 * can also wrap.
 */
#include "frontend/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/primegen.h"
#include "frontend/services.h"
#include "runtime/i18n.h"

namespace ovk {

int in_auto_key_retrieve = 0;

namespace {

// The position is the code: entry n-1 belongs to code n, so the null at 78 must stay, or each
// later keyword would move to the wrong code. The entry for code 64 carries extra words that are
// written along with the keyword.
constexpr const char* status_keywords[85] = {
    "ENTER",
    "LEAVE",
    "ABORT",
    "GOODSIG",
    "BADSIG",
    "ERRSIG",
    "BADARMOR",
    "RSA_OR_IDEA",
    "KEYEXPIRED",
    "KEYREVOKED",
    "TRUST_UNDEFINED",
    "TRUST_NEVER",
    "TRUST_MARGINAL",
    "TRUST_FULLY",
    "TRUST_ULTIMATE",
    "SHM_INFO",
    "SHM_GET",
    "SHM_GET_BOOL",
    "SHM_GET_HIDDEN",
    "NEED_PASSPHRASE",
    "VALIDSIG",
    "SIG_ID",
    "ENC_TO",
    "NODATA",
    "BAD_PASSPHRASE",
    "NO_PUBKEY",
    "NO_SECKEY",
    "NEED_PASSPHRASE_SYM",
    "DECRYPTION_FAILED",
    "DECRYPTION_OKAY",
    "MISSING_PASSPHRASE",
    "GOOD_PASSPHRASE",
    "GOODMDC",
    "BADMDC",
    "ERRMDC",
    "IMPORTED",
    "IMPORT_RES",
    "FILE_START",
    "FILE_DONE",
    "FILE_ERROR",
    "BEGIN_DECRYPTION",
    "END_DECRYPTION",
    "BEGIN_ENCRYPTION",
    "END_ENCRYPTION",
    "DELETE_PROBLEM",
    "GET_BOOL",
    "GET_LINE",
    "GET_HIDDEN",
    "GOT_IT",
    "PROGRESS",
    "SIG_CREATED",
    "SESSION_KEY",
    "NOTATION_NAME",
    "NOTATION_DATA",
    "POLICY_URL",
    "BEGIN_STREAM",
    "END_STREAM",
    "KEY_CREATED",
    "USERID_HINT",
    "UNEXPECTED",
    "INV_RECP",
    "NO_RECP",
    "ALREADY_SIGNED",
    "SIGEXPIRED deprecated-use-keyexpired-instead",
    "EXPSIG",
    "EXPKEYSIG",
    "ATTRIBUTE",
    "IMPORT_OK",
    "IMPORT_CHECK",
    "REVKEYSIG",
    "CARDCTRL",
    "NEWSIG",
    "PLAINTEXT",
    "PLAINTEXT_LENGTH",
    "KEY_NOT_CREATED",
    "NEED_PASSPHRASE_PIN",
    "SIG_SUBPACKET",
    nullptr,  // 78 has no keyword
    "SC_OP_FAILURE",
    "SC_OP_SUCCESS",
    "BACKUP_KEY_CREATED",
    "PKA_TRUST_BAD",
    "PKA_TRUST_GOOD",
    "BEGIN_SIGNING",
    "ERROR",
};

// Null means status output is off. set_status_fd changes this and status_fd together, and
// status_fd is -1 whenever no stream is open.
FILE* status_stream = nullptr;
int status_fd = -1;

const char* keyword_of(int code) {
  // Codes outside the table, such as 0 or 86, and the gap at 78 give "?", so callers always get a
  // printable string.
  if (code < 1 || code > 85 || !status_keywords[code - 1]) return "?";
  return status_keywords[code - 1];
}

// While a key is fetched automatically only the import and prompt lines pass.
bool passes(int code) {
  // This test comes first because the writers use status_stream without checking it again.
  if (!status_stream) return false;
  if (!in_auto_key_retrieve) return true;
  switch (code) {
    case STATUS_IMPORTED:
    case STATUS_IMPORT_RES:
    case STATUS_GET_BOOL:
    case STATUS_GET_LINE:
    case STATUS_GET_HIDDEN:
    case STATUS_GOT_IT:
    case STATUS_IMPORT_OK:
    case STATUS_IMPORT_CHECK:
      return true;
    default:
      return false;
  }
}

void finish_line() {
  std::putc('\n', status_stream);
  // Flushing after each event lets the reading program see it at once, and it is also where a
  // failed write shows up. Depending on the option, such a failure ends the program.
  if (std::fflush(status_stream) && opt.exit_on_status_write_error) cleanup_and_exit(0);
}

// The key generators report their steps as PROGRESS lines while a status
// stream is open, and to standard error otherwise.
void install_progress_hooks(bool on) {
  // The string is the `what` argument that status_progress_cb prints first on its line. The cast
  // only fits the handler's type; the callback does not write to it.
  primegen_set_progress_handler(on ? status_progress_cb : nullptr,
                                on ? const_cast<char*>("primegen") : nullptr);
  dsa_set_progress_handler(on ? status_progress_cb : nullptr,
                           on ? const_cast<char*>("pk_dsa") : nullptr);
  elg_set_progress_handler(on ? status_progress_cb : nullptr,
                           on ? const_cast<char*>("pk_elg") : nullptr);
}

}  // namespace

void set_status_fd(int fd) {
  // Selecting the current descriptor again must change nothing: going on would close it and then
  // try to reopen a closed descriptor. -1 is let through so that it turns the output off.
  if (fd != -1 && fd == status_fd) return;
  // Standard output and standard error belong to the whole program and are only let go, not
  // closed.
  if (status_stream && status_stream != stdout && status_stream != stderr) std::fclose(status_stream);
  status_stream = nullptr;
  status_fd = -1;
  install_progress_hooks(false);
  if (fd == -1) return;
  if (fd == 1)
    status_stream = stdout;
  else if (fd == 2)
    status_stream = stderr;
  else
    status_stream = fdopen(fd, "w");
  if (!status_stream)
    log_fatal(_("can't open fd %d for status output: %s\n"), fd, std::strerror(errno));
  status_fd = fd;
  install_progress_hooks(true);
}

int status_enabled() { return status_stream != nullptr; }

void emit_status(int code) { emit_status_text(code, nullptr); }

void emit_status_text(int code, const char* text) {
  if (!passes(code)) return;
  std::fputs("[ORVIK:] ", status_stream);
  std::fputs(keyword_of(code), status_stream);
  if (text) {
    std::putc(' ', status_stream);
    for (const char* p = text; *p; p++) {
      if (*p == '\n')
        std::fputs("\\n", status_stream);
      else if (*p == '\r')
        std::fputs("\\r", status_stream);
      else
        std::putc(*p, status_stream);
    }
  }
  finish_line();
}

void emit_status_escaped_with_prefix(int code, const char* text, const void* buffer,
                                     size_t length, int wrap) {
  if (!passes(code)) return;
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  // Bytes up to the limit are escaped. With wrap -1 it stops just below the blank, so "a b" stays
  // as it is; otherwise it becomes "a%20b".
  unsigned limit = wrap == -1 ? 0x1f : 0x20;
  auto start_line = [&] {
    std::fputs("[ORVIK:] ", status_stream);
    std::fputs(keyword_of(code), status_stream);
    std::putc(' ', status_stream);
  };
  start_line();
  size_t column = 0;
  if (text) {
    // The prefix text is written unescaped, so the caller must keep line feeds out of it.
    std::fputs(text, status_stream);
    column = std::strlen(text);
  }
  for (size_t i = 0; i < length; i++) {
    // column counts bytes of the buffer, not characters written, so "%0A" counts as one. With wrap
    // 3 and no prefix text, 7 bytes make lines of 3, 3 and 1; a prefix of two characters leaves
    // room for one byte on the first line.
    if (wrap > 0 && column + 1 > static_cast<size_t>(wrap)) {
      std::putc('\n', status_stream);
      start_line();
      column = 0;
    }
    unsigned char c = p[i];
    if (c <= limit || c == 0x7f || c == '%')
      std::fprintf(status_stream, "%%%02X", c);
    else
      std::putc(c, status_stream);
    column++;
  }
  finish_line();
}

void emit_status_escaped(int code, const void* buffer, size_t length, int wrap) {
  emit_status_escaped_with_prefix(code, nullptr, buffer, length, wrap);
}

void status_progress_cb(void* what, int c) {
  char buf[50];
  const char* w = static_cast<const char*>(what);
  // A line feed from a generator is reported as "X 100 100"; any other character is shown with "0
  // 0", as in "pk_dsa + 0 0". The name is cut to 20 characters, so the longest text fits the
  // buffer.
  if (c == '\n')
    std::snprintf(buf, sizeof buf, "%.20s X 100 100", w);
  else
    std::snprintf(buf, sizeof buf, "%.20s %c 0 0", w, c);
  emit_status_text(STATUS_PROGRESS, buf);
}

}  // namespace ovk
