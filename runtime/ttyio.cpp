/*
 * Writes prompts to and reads lines from one terminal descriptor, kept with the modes in the
 * single static state `st`. Formatted output runs through tty_vprintf, which opens the terminal on
 * demand, and tty_write, which loops until all bytes are out. Both output and visible input add to
 * prompt_width, which tty_erase_prompt later uses to blank the line. Reading starts that count
 * afresh, so an erase after a read covers the prompt and the answer. Nothing here locks the state.
 */
#include "runtime/ttyio.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "frontend/services.h"
#include "runtime/answers.h"
#include "runtime/convert.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

struct tty_state {
  int fd = -1;             // the terminal, read and written; -1 until opened
  size_t prompt_width = 0;  // characters written since the last erase
  int batch_mode = 0;
  int no_terminal = 0;
  int input_ended = 0;     // the last line read met end of file before any byte
  std::string device;      // empty: /dev/tty
};

tty_state st;

// Lines grow in steps of this size.
constexpr size_t LINE_CHUNK = 50;

// Expects st.fd to be open already; the callers run tty_init first. Short writes continue from
// `done` and an interrupted write is repeated, while a write of 0 bytes is fatal, since the loop
// would otherwise never end.
void tty_write(const char* text, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(st.fd, text + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      log_fatal("write(%s) failed: %s\n", tty_device_name(), system_error_text(errno));
    }
    if (w == 0)
      log_fatal("write(%s) failed: %d != %d\n", tty_device_name(), static_cast<int>(n),
                static_cast<int>(done));
    done += static_cast<size_t>(w);
  }
}

// Formats and writes; the text counts towards the prompt width.
void tty_vprintf(const char* fmt, va_list ap) OVK_PRINTF(1, 0);
void tty_vprintf(const char* fmt, va_list ap) {
  // Tested before tty_init, so that this mode also works where no terminal can be opened.
  if (st.no_terminal) return;
  tty_init();
  char* text = xtryvasprintf(fmt, ap);
  if (!text) log_bug("xtryvasprintf() failed\n");
  size_t n = std::strlen(text);
  tty_write(text, n);
  st.prompt_width += n;
  xfree(text);
}

// The byte length of the first `max` characters of a native string.
size_t native_prefix_length(const char* s, size_t max) {
  bool utf8 = !ascii_strcasecmp(native_charset_name(), "utf-8");
  size_t i = 0;
  for (size_t chars = 0; s[i]; i++) {
    bool continuation = utf8 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    // Stops at the first byte of the character after the last one wanted, so a UTF-8 sequence is
    // never split. For the bytes 61 C3 A9 62 and max 2 the result is 3. In other character sets
    // each byte counts as one character.
    if (!continuation && chars++ == max) break;
  }
  return i;
}

}  // namespace

int tty_set_batch_mode(int value) {
  int old = st.batch_mode;
  if (value != -1) st.batch_mode = value;
  return old;
}

int tty_set_no_terminal(int value) {
  int old = st.no_terminal;
  st.no_terminal = value ? 1 : 0;
  return old;
}

// The pointer is into st.device when a device was set, so it lasts only until tty_test_reset.
const char* tty_device_name() { return st.device.empty() ? "/dev/tty" : st.device.c_str(); }

void tty_init() {
  if (st.fd >= 0) return;
  // O_NOCTTY keeps the open from making the device the controlling terminal, and O_CLOEXEC keeps
  // the descriptor from programs started later.
  int fd = open(tty_device_name(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) log_fatal("open(%s) failed: %s\n", tty_device_name(), system_error_text(errno));
  st.fd = fd;
}

void tty_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tty_vprintf(fmt, ap);
  va_end(ap);
}

void tty_fprintf(FILE* fp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // With a stream given, neither the no-terminal mode nor the prompt width plays a part.
  if (fp)
    std::vfprintf(fp, fmt, ap);
  else
    tty_vprintf(fmt, ap);
  va_end(ap);
}

void tty_print_escaped(const void* bytes, size_t n) {
  if (st.no_terminal) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  mem_buffer mb;
  mem_buffer_init(&mb, n + 1);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    // Room for four characters such as \x1b and the NUL that snprintf adds; only the four are
    // appended.
    char esc[5];
    if (c == '\n') {
      mem_buffer_append(&mb, "\\n", 2);
    } else if (!c) {
      mem_buffer_append(&mb, "\\0", 2);
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      mem_buffer_append(&mb, esc, 4);
    } else {
      mem_buffer_append(&mb, &c, 1);
    }
  }
  // Appends the single NUL of the empty literal. Data NULs have become "\0" text by now, so "%s"
  // prints everything.
  mem_buffer_append(&mb, "", 1);
  char* text = static_cast<char*>(mem_buffer_take(&mb, nullptr));
  tty_printf("%s", text);
  xfree(text);
}

void tty_print_utf8_limited(const void* bytes, size_t n, size_t max) {
  if (st.no_terminal) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  bool ascii = true;
  for (size_t i = 0; i < n && ascii; i++) ascii = p[i] < 0x80;
  if (ascii) {
    // In pure ASCII a byte is a character, so the limit applies to the input before escaping: a
    // newline counts as one but shows as two. Otherwise the limit counts characters of the
    // converted text.
    tty_print_escaped(bytes, max && max < n ? max : n);
    return;
  }
  char* text = utf8_to_native(bytes, n, 0);
  if (max) text[native_prefix_length(text, max)] = 0;
  tty_printf("%s", text);
  xfree(text);
}

void tty_print_utf8(const void* bytes, size_t n) { tty_print_utf8_limited(bytes, n, 0); }

void tty_erase_prompt() {
  if (st.no_terminal) return;
  if (st.batch_mode) {
    st.prompt_width = 0;
    return;
  }
  if (!st.prompt_width) return;
  tty_init();
  // A width of 10 gives a return, 10 spaces and a return. This goes straight to tty_write because
  // tty_printf would add the blanks to the prompt width.
  char* text = xasprintf("\r%*s\r", static_cast<int>(st.prompt_width), "");
  tty_write(text, std::strlen(text));
  xfree(text);
  st.prompt_width = 0;
}

char* tty_read_line(const char* prompt, int hidden) {
  if (st.batch_mode) {
    log_error("Sorry, we are in batchmode - can't get input\n");
    cleanup_and_exit(2);
  }
  if (st.no_terminal) {
    log_error("Sorry, no terminal at all requested - can't get input\n");
    cleanup_and_exit(2);
  }
  tty_init();
  st.prompt_width = 0;

  size_t size = LINE_CHUNK;
  char* buf = static_cast<char*>(hidden ? xmalloc_secure(size) : xmalloc(size));
  termios saved{};
  bool restore = false;
  // Echo goes off before the prompt appears, so nothing typed in reply to it is shown. ICANON
  // keeps input line by line. If the settings cannot be read, the line is read without changing
  // them.
  if (hidden && !tcgetattr(st.fd, &saved)) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    restore = !tcsetattr(st.fd, TCSANOW, &quiet);
  }

  tty_printf("%s", prompt);
  size_t n = 0;
  for (;;) {
    unsigned char c;
    ssize_t r = read(st.fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first because tcsetattr may change errno; the echo must be back before log_fatal
      // ends the run.
      int e = errno;
      if (restore) tcsetattr(st.fd, TCSANOW, &saved);
      log_fatal("read(%s) failed: %s\n", tty_device_name(), system_error_text(e));
    }
    // End of file (Ctrl-D, or a terminal that went away) ends the line.
    if (r == 0 || c == '\n') {
      // Set on each line read, so a later normal line clears it. Dropped control bytes do not
      // count in n.
      st.input_ended = r == 0 && n == 0;
      break;
    }
    // Counts what the terminal echoes, so erasing covers the typed text too; hidden input is not
    // echoed.
    if (!hidden) st.prompt_width++;
    if (c == '\t')
      c = ' ';
    else if (c < 0x20 || c == 0x7f)
      continue;
    // Keeps a byte for the NUL: the first block of 50 grows to 100 once 49 bytes are stored.
    if (n + 1 >= size) {
      size += LINE_CHUNK;
      buf = static_cast<char*>(xrealloc(buf, size));
    }
    buf[n++] = static_cast<char>(c);
  }
  if (restore) tcsetattr(st.fd, TCSANOW, &saved);
  buf[n] = 0;
  return buf;
}

char* tty_read(const char* prompt) { return tty_read_line(prompt, 0); }

bool tty_input_ended() { return st.input_ended; }

char* tty_read_hidden(const char* prompt) { return tty_read_line(prompt, 1); }

bool tty_ask_yes(const char* prompt) {
  char* line = tty_read(prompt);
  tty_erase_prompt();
  bool yes = answer_yes(line);
  xfree(line);
  return yes;
}

void tty_test_reset(const char* device) {
  // Must come before the state is replaced, which would lose the descriptor; the device is set
  // afterwards because the fresh state clears it.
  if (st.fd >= 0) close(st.fd);
  st = tty_state{};
  if (device) st.device = device;
}

}  // namespace ovk
