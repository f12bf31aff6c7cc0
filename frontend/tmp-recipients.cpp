// Least forms of the prompts, compliance helpers and listing lines that
// recipient and signer selection need (frontend/tmp-recipients.h).
#include "frontend/tmp-recipients.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "frontend/services.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "runtime/answers.h"
#include "runtime/convert.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// End-of-file answers so far; the fourth ends the run, so that a driver
// that went away cannot keep a dialogue asking for ever.
int command_fd_eof_count = 0;

// One answer line from the command descriptor, read a byte at a time so
// that nothing after it is consumed; end of file answers the byte 0x04.
char* command_fd_read_line(const char* keyword, bool yes_no) {
  emit_status_text(yes_no ? STATUS_GET_BOOL : STATUS_GET_LINE, keyword);
  size_t cap = 300, len = 0;
  char* buf = static_cast<char*>(xmalloc(cap));
  bool eof = false;
  for (;;) {
    unsigned char c;
    ssize_t n = read(opt.command_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts only when no byte came before it, so a last line without its newline is
    // still returned as an ordinary answer.
    if (n == 0 && len == 0) eof = true;
    if (n <= 0 || c == '\n') break;
    // Keeps one byte free for the closing NUL: with cap 300 the buffer grows to 400 once len
    // reaches 299.
    if (len + 1 >= cap) {
      cap += 100;
      buf = static_cast<char*>(xrealloc(buf, cap));
    }
    buf[len++] = char(c);
  }
  buf[len] = 0;
  // The count is not reset by good answers in between.
  if (eof && ++command_fd_eof_count > 3) raise(SIGINT);
  // A 0x04 byte anywhere in the line replaces the whole answer, so callers need to test just the
  // first character.
  if (eof || memchr(buf, 0x04, len)) {
    buf[0] = 0x04;
    buf[1] = 0;
  }
  emit_status(STATUS_GOT_IT);
  return buf;
}

}  // namespace

int command_fd_active() { return opt.command_fd != -1; }

void prompt_erase(const char*) {
  if (!command_fd_active()) tty_erase_prompt();
}

// The descriptor path looks at the first character alone, untrimmed, so " y" means no and "yellow"
// means yes; an end-of-file answer is a no as well. The console path trims the text and leaves the
// decision to answer_yes.
int prompt_yes_no(const char* keyword, const char* prompt) {
  if (command_fd_active()) {
    xptr<char> answer(command_fd_read_line(keyword, true));
    return answer.get()[0] == 'y' || answer.get()[0] == 'Y';
  }
  xptr<char> answer(tty_read(prompt));
  trim_whitespace(answer.get());
  tty_erase_prompt();
  return answer_yes(answer.get());
}

char* prompt_get_line(const char* keyword, const char* prompt) {
  if (command_fd_active()) return command_fd_read_line(keyword, false);
  return tty_read(prompt);
}

// A null answer is passed on as null; otherwise the native text is freed here and the converted
// text goes to the caller.
char* prompt_get_line_utf8(const char* keyword, const char* prompt) {
  xptr<char> native(prompt_get_line(keyword, prompt));
  return native ? native_to_utf8(native.get()) : nullptr;
}

namespace {
struct compliance_names {
  const char* option;
  const char* product;
};
// Indexed directly by opt.compliance, so the rows must stay in the order of the mode numbers, and
// the bound 7 in current_compliance must follow the number of rows.
constexpr compliance_names kCompliance[] = {
    {"--orvik", "Orvik"},      {"--openpgp", "OpenPGP"}, {"--rfc2440", "OpenPGP (older)"},
    {"--rfc1991", "old PGP"},  {"--pgp2", "PGP 2.x"},    {"--pgp6", "PGP 6.x"},
    {"--pgp7", "PGP 7.x"},     {"--pgp8", "PGP 8.x"}};
const compliance_names* current_compliance() {
  if (opt.compliance < 0 || opt.compliance > 7) return nullptr;
  return &kCompliance[opt.compliance];
}
}  // namespace

const char* compliance_option_name() {
  const compliance_names* c = current_compliance();
  return c ? c->option : "???";
}

void compliance_fallback() {
  // Looked up before opt.compliance is reset, or the message would name the product of mode 0.
  const compliance_names* c = current_compliance();
  log_info(_("this message may not be usable by %s\n"), c ? c->product : "???");
  opt.compliance = 0;
}

void keylist_pubkey_oneline(FILE* fp, public_key* pk) {
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  // A primary key ID of two zero words means none is recorded, and the key's own ID then serves
  // for the user ID lookup. The ID printed below is the key's own in both cases.
  const uint32_t* main = pk->primary_keyid[0] || pk->primary_keyid[1] ? pk->primary_keyid : kid;
  xptr<char> uid(getkey_uid_native_for_keyid(main));
  tty_fprintf(fp, "pub  %4u%c/%s %s %s\n", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
              keystr(kid), date_string_from_public_key(pk), uid.get());
}

// If both keys are given, pk wins.
void keylist_show_fingerprint(public_key* pk, secret_key* sk, int mode) {
  uint8_t fpr[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  if (pk)
    fingerprint_from_public_key(pk, fpr, &n);
  else if (sk)
    fingerprint_from_secret_key(sk, fpr, &n);
  char hex[2 * MAX_FINGERPRINT_LEN + 1];
  bin2hex(fpr, n, hex);
  if (mode == 1)
    log_info(_("Primary key fingerprint: %s\n"), hex);
  else if (mode == 2)
    tty_printf(_("Primary key fingerprint: %s\n"), hex);
  else
    printf(_("      Key fingerprint = %s\n"), hex);
}

void photo_ids_show(user_attribute*, int, public_key*, secret_key*, user_id*) {}

}  // namespace ovk
