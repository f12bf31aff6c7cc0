// Least forms: questions go to the console, or are read as one line from
// the command descriptor.
#include "frontend/tmp-interfaces.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/services.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Reads one byte at a time so that nothing after the line feed is consumed; the rest stays in the
// descriptor for the next question.
char* read_command_line(int secure) {
  size_t size = 300, len = 0;
  char* buf = static_cast<char*>(secure ? xmalloc_secure(size) : xmalloc(size));
  for (;;) {
    char c;
    ssize_t n = read(opt.command_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors end the line just as a line feed does, so the caller gets what
    // was read so far, possibly an empty text, and never null.
    if (n != 1 || c == '\n') break;
    // Keeps one byte free for the terminator: with 299 bytes stored, the buffer grows from 300 to
    // 400 before the next is added.
    if (len + 1 >= size) buf = static_cast<char*>(xrealloc(buf, size += 100));
    buf[len++] = c;
  }
  buf[len] = 0;
  return buf;
}

}  // namespace

int command_fd_active() { return opt.command_fd != -1; }

void prompt_erase(const char*) {
  if (!command_fd_active()) tty_erase_prompt();
}

int prompt_yes_no(const char* keyword, const char* prompt) {
  if (command_fd_active()) {
    char* answer = prompt_get_line(keyword, prompt);
    // Only the first character counts, so "Yes" is a yes and an empty line a no.
    int yes = *answer == 'y' || *answer == 'Y';
    xfree(answer);
    return yes;
  }
  return tty_ask_yes(prompt) ? 1 : 0;
}

char* prompt_get_line(const char*, const char* prompt) {
  return command_fd_active() ? read_command_line(0) : tty_read(prompt);
}

char* prompt_get_hidden(const char*, const char* prompt) {
  return command_fd_active() ? read_command_line(1) : tty_read_hidden(prompt);
}

char* decode_percent_escapes(const char* text) {
  // Decoding never lengthens the text, so its own length plus the terminator is enough.
  char* out = static_cast<char*>(xmalloc(std::strlen(text) + 1));
  char* d = out;
  for (const char* s = text; *s; s++) {
    int c;
    // A "%" without two hexadecimal digits is copied as it stands: "a%20b+c%zz" becomes "a b
    // c%zz". A zero byte is replaced because it would end the result early.
    if (*s == '%' && s[1] && (c = hex_pair_to_byte(s + 1)) >= 0) {
      *d++ = static_cast<char>(c ? c : 0xFF);
      s += 2;
    } else {
      *d++ = *s == '+' ? ' ' : *s;
    }
  }
  *d = 0;
  return out;
}

void note_idea_missing(int force) {
  static bool shown = false;
  if (shown && !force) return;
  shown = true;
  log_info(_("the IDEA cipher plugin is not present\n"));
  log_info(_("please see %s for more information\n"), "https://orvik.org/faq.html#idea");
}

}  // namespace ovk
