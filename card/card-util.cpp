// The card editor's command loop, its data-object commands and the PIN
// menu.
#include "card/card-util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card/card-keys.h"
#include "card/cardglue.h"
#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/services.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Runs the card editor: command lines come from a list or the prompt, are looked up in a table and
// dispatched to functions that ask for a value, check it and write it to the card. card_edit holds
// the state of the loop: the admin switch, the redisplay flag and the serial number that
// card_status fills in with each listing. The data commands take input through ask_card_line or
// card_data_input and mostly write through set_card_data; a cancelled or refused input returns
// before the write. Errors are reported where they occur and the loop goes on. PIN changes re-read
// the card in card_change_pin, which also works without the editor.
enum class cmd {
  none, quit, admin, help, list, debug, name, url, fetch, login, lang, sex, cafpr, forcesig,
  generate, passwd, verify, unblock, privatedo, readcert, writecert
};

// A row without help text works as a command but is not shown by show_help, as with the short
// forms "q" and "l". A NULL name ends the table, so that row must stay last.
struct edit_command {
  const char* name;
  cmd id;
  bool admin_only;
  const char* help;
};

// In the order of the help listing; the last row stands for any word not
// in the table.
constexpr edit_command card_edit_commands[] = {
    {"quit", cmd::quit, false, N_("quit this menu")},
    {"q", cmd::quit, false, nullptr},
    {"admin", cmd::admin, false, N_("show admin commands")},
    {"help", cmd::help, false, N_("show this help")},
    {"?", cmd::help, false, nullptr},
    {"list", cmd::list, false, N_("list all available data")},
    {"l", cmd::list, false, nullptr},
    {"debug", cmd::debug, false, nullptr},
    {"name", cmd::name, true, N_("change card holder's name")},
    {"url", cmd::url, true, N_("change URL to retrieve key")},
    {"fetch", cmd::fetch, false, N_("fetch the key specified in the card URL")},
    {"login", cmd::login, true, N_("change the login name")},
    {"lang", cmd::lang, true, N_("change the language preferences")},
    {"sex", cmd::sex, true, N_("change card holder's sex")},
    {"cafpr", cmd::cafpr, true, N_("change a CA fingerprint")},
    {"forcesig", cmd::forcesig, true, N_("toggle the signature force PIN flag")},
    {"generate", cmd::generate, true, N_("generate new keys")},
    {"passwd", cmd::passwd, false, N_("menu to change or unblock the PIN")},
    {"verify", cmd::verify, false, N_("verify the PIN and list all data")},
    {"unblock", cmd::unblock, false, N_("unblock the PIN using a Reset Code")},
    {"privatedo", cmd::privatedo, false, nullptr},
    {"readcert", cmd::readcert, false, nullptr},
    {"writecert", cmd::writecert, true, nullptr},
    {nullptr, cmd::none, false, nullptr},
};

// The serial number buffer the status listing fills.
constexpr size_t SERIALNO_BUFFER = 50;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Stops at the end of the string too, since NUL is not a blank.
const char* skip_blanks(const char* s) {
  while (is_blank(*s)) s++;
  return s;
}

// One answer for a data object, trimmed, with the prompt erased; NULL when
// the user gave none. An end of input (0x04) is no answer, so that it is
// never stored on the card.
char* ask_card_line(const char* keyword, const char* prompt) {
  // An empty line is an answer: it comes back as an empty string, not NULL, and callers may store
  // it as a zero-length value. The caller frees the result.
  char* answer = prompt_get_line(keyword, prompt);
  if (!answer) return nullptr;
  prompt_erase(keyword);
  if (*answer == '\x04') {
    xfree(answer);
    return nullptr;
  }
  trim_whitespace(answer);
  return answer;
}

// Sets a data object (no serial number: the PIN request names no card);
// success is announced, failure logged with `what`.
void set_card_data(const char* name, const void* value, size_t length, const char* what) {
  // The length is passed separately because some values are binary, such as a CA fingerprint, and
  // may contain zero bytes. `what` must be a format with one "%s" for the error text.
  int rc = card_setattr(name, static_cast<const unsigned char*>(value), length, nullptr);
  if (rc)
    log_error(what, error_code_text(rc));
  else
    emit_status(STATUS_SC_OP_SUCCESS);
}

void change_name() {
  xptr<char> surname(
      ask_cardholder_name_part("keygen.smartcard.surname", _("Cardholder's surname: ")));
  if (!surname) return;
  xptr<char> given(
      ask_cardholder_name_part("keygen.smartcard.givenname", _("Cardholder's given name: ")));
  // One of the two parts may be empty, but not both; a cancelled prompt ends the command at once.
  if (!given || (!*surname && !*given)) return;
  // Builds the form that the status listing splits again: "Doe" and "John F" become "Doe<<John<F".
  // The input check refuses "<" and double blanks, so "<<" occurs once, between the parts.
  xptr<char> name(xstrconcat(surname.get(), "<<", given.get(), static_cast<char*>(nullptr)));
  for (char* p = name.get(); *p; p++)
    if (*p == ' ') *p = '<';
  // The limit applies to the stored form, so the two separator characters count as well.
  if (std::strlen(name.get()) > CARD_NAME_MAX) {
    tty_printf(_("Error: Combined name too long (limit is %d characters).\n"), int(CARD_NAME_MAX));
    return;
  }
  int rc = card_setattr("DISP-NAME", reinterpret_cast<const unsigned char*>(name.get()),
                        std::strlen(name.get()), nullptr);
  if (rc) log_error(_("error setting Name: %s\n"), error_code_text(rc));
}

void change_url() {
  xptr<char> url(ask_card_line("cardedit.change_url", _("URL to retrieve public key: ")));
  if (!url) return;
  if (std::strlen(url.get()) > CARD_DATA_MAX) {
    tty_printf(_("Error: URL too long (limit is %d characters).\n"), int(CARD_DATA_MAX));
    return;
  }
  set_card_data("PUBKEY-URL", url.get(), std::strlen(url.get()), _("error setting URL: %s\n"));
}

void fetch_url() {
  card_info info{};
  // Both reads fill the same card_info, the second just after the first succeeded, and the single
  // release at the end covers all the paths.
  int rc = card_getattr("PUBKEY-URL", &info);
  if (rc) {
    log_error(_("error retrieving URL from card: %s\n"), error_code_text(rc));
  } else if ((rc = card_getattr("KEY-FPR", &info))) {
    log_error(_("error retrieving key fingerprint from card: %s\n"), error_code_text(rc));
  } else {
    // A fetch reports its own failures.
    auto fetch = card_key_ops_current()->keyserver_fetch_fingerprint;
    // A URL on the card takes precedence over the configured keyserver. Both ways need the
    // fingerprint of the first key slot; without it nothing is fetched.
    if (info.pubkey_url && *info.pubkey_url) {
      keyserver_spec* spec = keyserver_spec_parse(info.pubkey_url, 1, nullptr, 0);
      if (spec && info.fpr_valid[0]) (void)fetch(info.fpr[0], 20, spec);
      // The parsed spec belongs to this function, while opt.keyserver, used in the other branch,
      // is shared and must not be freed here.
      if (spec) keyserver_spec_free(spec);
    } else if (info.fpr_valid[0]) {
      (void)fetch(info.fpr[0], 20, opt.keyserver);
    }
  }
  card_info_release(&info);
}

// The bytes of "< file" (at most CARD_DATA_MAX) or of an answer to the
// prompt; -1 when there is nothing to store.
int card_data_input(const char* args, const char* keyword, const char* prompt, char** data) {
  *data = nullptr;
  // The "<" may stand anywhere in the arguments, and blanks after it are skipped: "< data.bin"
  // reads the file "data.bin".
  if (const char* lt = std::strchr(args, '<'))
    return read_card_data_file(skip_blanks(lt + 1), CARD_DATA_MAX, data);
  *data = ask_card_line(keyword, prompt);
  // An empty answer gives length 0, which is valid and stores an empty value; a negative result
  // alone means stop.
  return *data ? int(std::strlen(*data)) : -1;
}

void change_login(const char* args) {
  char* raw;
  // Arguments that do not start with "<" are replaced by an empty string, so that a "<" further on
  // is not taken as a redirection and the prompt appears.
  int n = card_data_input(*args == '<' ? args : "", "cardedit.change_login",
                          _("Login data (account name): "), &raw);
  // card_data_input sets the pointer to NULL before anything else, so taking ownership is fine on
  // failure too.
  xptr<char> data(raw);
  if (n < 0) return;
  // Matters for typed answers; data from a file was already limited to this size when it was read.
  if (size_t(n) > CARD_DATA_MAX) {
    tty_printf(_("Error: Login data too long (limit is %d characters).\n"), int(CARD_DATA_MAX));
    return;
  }
  set_card_data("LOGIN-DATA", data.get(), size_t(n), _("error setting login data: %s\n"));
}

void change_private_do(const char* args, int number) {
  if (number < 1 || number > 4) {
    tty_printf(_("usage: privatedo N\n       1 <= N <= 4\n"));
    return;
  }
  char name[] = "PRIVATE-DO-0";
  // `sizeof` counts the NUL, so minus 2 is the index of the last character: number 3 turns the
  // name into "PRIVATE-DO-3". The range check above keeps it to one digit.
  name[sizeof name - 2] = char('0' + number);
  char* raw;
  int n = card_data_input(args, "cardedit.change_private_do", _("Private DO data: "), &raw);
  xptr<char> data(raw);
  if (n < 0) return;
  if (size_t(n) > CARD_DATA_MAX) {
    tty_printf(_("Error: Private DO too long (limit is %d characters).\n"), int(CARD_DATA_MAX));
    return;
  }
  set_card_data(name, data.get(), size_t(n), _("error setting private DO: %s\n"));
}

void change_lang() {
  xptr<char> lang(ask_card_line("cardedit.change_lang", _("Language preferences: ")));
  if (!lang) return;
  size_t n = std::strlen(lang.get());
  // Preferences are pairs of letters without separators, at most four of them: "deen" passes,
  // "deu" is refused. An empty answer has length 0, passes, and stores an empty preference.
  if (n > 8 || n % 2) {
    tty_printf(_("Error: invalid length of preference string.\n"));
    return;
  }
  for (const char* p = lang.get(); *p; p++)
    if (*p < 'a' || *p > 'z') {
      tty_printf(_("Error: invalid characters in preference string.\n"));
      return;
    }
  set_card_data("DISP-LANG", lang.get(), n, _("error setting lang: %s\n"));
}

void change_sex() {
  xptr<char> answer(
      ask_card_line("cardedit.change_sex", _("Sex ((M)ale, (F)emale or space): ")));
  if (!answer) return;
  const char* a = answer.get();
  // The answer was trimmed, so the single blank that the prompt offers arrives as an empty string
  // and selects "9". The status listing shows values other than 1 and 2 as unspecified.
  const char* value = !*a ? "9"
                      : (!std::strcmp(a, "m") || !std::strcmp(a, "M")) ? "1"
                      : (!std::strcmp(a, "f") || !std::strcmp(a, "F")) ? "2"
                                                                      : nullptr;
  if (!value) {
    tty_printf(_("Error: invalid response.\n"));
    return;
  }
  // Length 1 stores the digit without its NUL.
  set_card_data("DISP-SEX", value, 1, _("error setting sex: %s\n"));
}

// 20 hex pairs, each after optional blanks and at most one ":" (itself
// followed by optional blanks), and nothing after the last.
bool parse_fingerprint(const char* s, unsigned char* fpr) {
  for (int i = 0; i < 20; i++) {
    s = skip_blanks(s);
    // Makes "AB:CD", "AB CD", "AB : CD" and "ABCD" equivalent, while "AB::CD" fails because the
    // second colon is no hex digit.
    if (*s == ':') s = skip_blanks(s + 1);
    int b = hex_pair_to_byte(s);
    if (b < 0) return false;
    fpr[i] = static_cast<unsigned char>(b);
    s += 2;
  }
  // Refuses a longer input instead of using its first 20 bytes; trailing blanks were already
  // trimmed when the line was read.
  return !*s;
}

void change_cafpr(int number) {
  if (number < 1 || number > 3) {
    tty_printf(_("usage: cafpr N\n       1 <= N <= 3\n"));
    return;
  }
  xptr<char> answer(ask_card_line("cardedit.change_cafpr", _("CA fingerprint: ")));
  if (!answer) return;
  unsigned char fpr[20];
  if (!parse_fingerprint(answer.get(), fpr)) {
    tty_printf(_("Error: invalid formatted fingerprint.\n"));
    return;
  }
  char name[] = "CA-FPR-0";
  name[sizeof name - 2] = char('0' + number);
  // The 20 raw bytes are stored, not the hex text that was typed.
  set_card_data(name, fpr, sizeof fpr, _("error setting cafpr: %s\n"));
}

void toggle_forcesig() {
  card_info info{};
  int rc = card_getattr("CHV-STATUS", &info);
  if (rc) {
    log_error(_("error getting current status: %s\n"), error_code_text(rc));
    return;
  }
  // Writes the opposite of the current state: 0x00 when the PIN is not forced now, which turns
  // forcing on, and 0x01 to turn it off.
  unsigned char value = info.sig_pin_not_forced ? 0x00 : 0x01;
  card_info_release(&info);
  set_card_data("CHV-STATUS-1", &value, 1, _("error toggling signature PIN flag: %s\n"));
}

// "N > FILE" or "N < FILE" of the certificate commands: the file name, or
// NULL after the usage message.
const char* cert_file(int number, const char* rest, char redirect, const char* usage) {
  if (number != 3) {
    tty_printf("%s", usage);
    return nullptr;
  }
  // `rest` starts after the number and its blanks, so for "3 < FILE" it points at the "<".
  if (*rest != redirect) {
    tty_printf(_("usage error: redirection to file required\n"));
    return nullptr;
  }
  return skip_blanks(rest + 1);
}

void read_certificate(int number, const char* rest) {
  if (!cert_file(number, rest, '>', _("usage: readcert 3 > FILE\n"))) return;
  unsigned char* cert;
  size_t certlen;
  int rc = card_readcert("OPENPGP.3", &cert, &certlen);
  xfree(cert);
  if (rc) log_error(_("error reading certificate from card: %s\n"), error_code_text(rc));
}

void write_certificate(int number, const char* rest) {
  const char* fname = cert_file(number, rest, '<', _("usage: writecert 3 < FILE\n"));
  if (!fname) return;
  char* raw;
  // A negative count means that the reader has already reported the error, so the return below
  // stays silent.
  int n = read_card_data_file(fname, CARD_CERT_MAX, &raw);
  xptr<char> data(raw);
  if (n < 0) return;
  int rc = card_writecert("OPENPGP.3", reinterpret_cast<unsigned char*>(data.get()), size_t(n));
  if (rc) log_error(_("error writing certificate to card: %s\n"), error_code_text(rc));
}

void show_help(bool admin) {
  // Admin commands are listed just while they are allowed, so the help matches what card_edit will
  // accept.
  for (const edit_command* c = card_edit_commands; c->name; c++)
    if (c->help && (admin || !c->admin_only)) tty_printf("%-10s %s\n", c->name, _(c->help));
}

// The next command line, or NULL at the end of the editor's input.
// `list` walks the command list; once it is used up, input is "quit" in
// batch mode and the prompt otherwise.
char* next_line(string_list** list, bool had_list) {
  for (;;) {
    char* line;
    if (*list) {
      // The line is copied because the caller trims, splits and frees it, whereas the list stays
      // the property of whoever passed it in; just the pointer moves on.
      line = xstrdup((*list)->text);
      *list = (*list)->next;
    } else if (had_list && opt.batch) {
      // Without this a batch run whose commands are used up would go on to prompt.
      line = xstrdup("quit");
    } else {
      line = prompt_get_line_plain("cardedit.prompt", _("ovk/card> "));
      if (!line) return nullptr;
      prompt_erase("cardedit.prompt");
    }
    trim_whitespace(line);
    // Lines starting with "#" are comments and the next line is fetched instead. The test follows
    // the trimming, so an indented "#" counts too.
    if (*line != '#') return line;
    xfree(line);
  }
}

// Ignores ASCII case and does not return NULL: an unknown word yields the last row, whose id is
// cmd::none, so card_edit can use the result unchecked.
const edit_command* lookup(const char* word) {
  const edit_command* c = card_edit_commands;
  while (c->name && ascii_strcasecmp(c->name, word)) c++;
  return c;
}

// The result of a PIN operation, on the terminal.
void show_pin_result(int chvno, int rc) {
  // 101 is unblocking and 102 setting the Reset Code; other numbers, such as 1 and 3 from the
  // menu, are reported as a changed PIN.
  if (chvno == 101) {
    if (rc)
      tty_printf(_("Error unblocking the PIN: %s\n"), error_code_text(rc));
    else
      tty_printf(_("PIN unblocked and new PIN set.\n"));
  } else if (chvno == 102) {
    if (rc)
      tty_printf(_("Error setting the Reset Code: %s\n"), error_code_text(rc));
    else
      tty_printf(_("Reset Code set.\n"));
  } else {
    if (rc)
      tty_printf(_("Error changing the PIN: %s\n"), error_code_text(rc));
    else
      tty_printf(_("PIN changed.\n"));
  }
  if (!rc) emit_status(STATUS_SC_OP_SUCCESS);
}

void change_pin(int chvno, const char* serialno) {
  show_pin_result(chvno, card_passwd(chvno, serialno));
}

void pin_menu(const card_info& info) {
  for (;;) {
    tty_printf("\n");
    tty_printf(_("1 - change PIN\n"
                 "2 - unblock PIN\n"
                 "3 - change Admin PIN\n"
                 "4 - set the Reset Code\n"
                 "Q - quit\n"));
    tty_printf("\n");
    xptr<char> answer(prompt_get_line("cardutil.change_pin.menu", _("Your selection? ")));
    if (!answer) return;
    prompt_erase("cardutil.change_pin.menu");
    // An end of input leaves the menu instead of asking on for ever.
    if (*answer == '\x04') return;
    trim_whitespace(answer.get());
    // Empty answers and longer ones such as "12" show the menu again.
    if (std::strlen(answer.get()) != 1) continue;
    // The menu digits are not the numbers handed to the card code: selection 2 becomes 101 and
    // selection 4 becomes 102, which show_pin_result tells apart.
    switch (*answer) {
      case '1': change_pin(1, info.serialno); break;
      case '2': change_pin(101, info.serialno); break;
      case '3': change_pin(3, info.serialno); break;
      case '4':
        // Only a version 2 card keeps a Reset Code.
        if (!info.is_v2)
          tty_printf(_("This command is only available for version 2 cards\n"));
        else
          change_pin(102, info.serialno);
        break;
      case 'q':
      case 'Q': return;
      default: break;
    }
  }
}

}  // namespace

int read_card_data_file(const char* fname, size_t maxlen, char** buffer) {
  *buffer = nullptr;
  int fd = open(fname, O_RDONLY | O_CLOEXEC);
  // A descriptor that is_protected_fd reports is closed again and treated like a failed open, with
  // EPERM as the reason.
  if (fd == -1 || is_protected_fd(fd)) {
    int err = fd == -1 ? errno : EPERM;
    if (fd != -1) close(fd);
    tty_printf(_("can't open `%s': %s\n"), fname, system_error_text(err));
    return -1;
  }
  // At least one byte is requested, so a limit of 0 still gives a valid buffer.
  xptr<char> data(static_cast<char*>(xmalloc(maxlen ? maxlen : 1)));
  size_t n = 0;
  // One read may return less than was asked for, so it goes on until end of file or `maxlen`; what
  // lies beyond the limit is not read.
  while (n < maxlen) {
    ssize_t got = read(fd, data.get() + n, maxlen - n);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno before the message is made.
      int err = errno;
      close(fd);
      tty_printf(_("can't open `%s': %s\n"), fname, system_error_text(err));
      return -1;
    }
    if (!got) break;
    n += size_t(got);
  }
  close(fd);
  *buffer = data.release();
  // An empty file gives 0 with a buffer that is not NULL. No NUL is appended, so callers must go
  // by the returned length.
  return int(n);
}

char* ask_cardholder_name_part(const char* keyword, const char* prompt) {
  for (;;) {
    char* answer = ask_card_line(keyword, prompt);
    if (!answer) return nullptr;
    bool ascii = true;
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative,
    // hence below 0x20, or above 0x7E.
    for (const char* p = answer; *p; p++)
      if (*p < 0x20 || *p > 0x7E) ascii = false;
    // The later checks protect the stored form of the name, in which "<" stands for a blank and
    // "<<" separates the parts: a double blank would turn into a second separator.
    if (!ascii)
      tty_printf(_("Error: Only plain ASCII is currently allowed.\n"));
    else if (std::strchr(answer, '<'))
      tty_printf(_("Error: The \"<\" character may not be used.\n"));
    else if (std::strstr(answer, "  "))
      tty_printf(_("Error: Double spaces are not allowed.\n"));
    else
      return answer;
    // A refused answer is freed before asking again; the accepted one passes to the caller.
    xfree(answer);
  }
}

void card_change_pin(int unblock_v2, int allow_admin) {
  card_info info{};
  int rc = card_learn(&info);
  if (rc) {
    log_error(_("OpenPGP card not available: %s\n"), error_code_text(rc));
    card_info_release(&info);
    return;
  }
  log_info(_("OpenPGP card no. %s detected\n"), info.serialno ? info.serialno : "[none]");
  card_forget_pin(info.serialno);
  // Checked after the card was read, so a batch run still logs which card was detected.
  if (opt.batch) {
    log_error(_("can't do this in batch mode\n"));
  } else if (unblock_v2) {
    // `unblock_v2` takes precedence over `allow_admin`. The second retry counter belongs to the
    // Reset Code here, and at 0 there is nothing left to unblock with.
    if (!info.is_v2)
      log_error(_("This command is only available for version 2 cards\n"));
    else if (!info.pin_retry[1])
      log_error(_("Reset Code not or not anymore available\n"));
    else
      change_pin(2, info.serialno);
  } else if (allow_admin) {
    pin_menu(info);
  } else {
    change_pin(1, info.serialno);
  }
  // The serial number passed to the PIN calls lives in `info`, so the release has to come last.
  card_info_release(&info);
}

void card_edit(string_list* commands) {
  // Batch mode needs some source of commands, either a command descriptor or a list; with neither,
  // the editor would have to prompt.
  if (opt.command_fd == -1 && !commands && opt.batch) {
    log_error(_("can't do this in batch mode\n"));
    return;
  }
  // Remembered now because next_line moves `commands` on until it is NULL, and then a used-up list
  // could not be told from a missing one.
  const bool had_list = commands != nullptr;
  bool admin = false;
  // Starts as true so that the first pass runs card_status, which fills `serialno` for the later
  // PIN checks.
  bool redisplay = true;
  char serialno[SERIALNO_BUFFER] = "";
  for (;;) {
    tty_printf("\n");
    if (redisplay) {
      if (opt.with_colons) {
        card_status(stdout, serialno, sizeof serialno);
        // Lets a program on the other end of a pipe see the records before the next prompt.
        std::fflush(stdout);
      } else {
        card_status(nullptr, serialno, sizeof serialno);
        tty_printf("\n");
      }
    }
    const edit_command* c;
    // `args` and `rest` point into this buffer, so it is declared outside the inner loop and lives
    // until the command has run.
    xptr<char> line;
    char* args;
    for (;;) {
      line.reset(next_line(&commands, had_list));
      if (!line || *line == '\x04') return;
      // An empty line acts as "list", with `args` pointing at the empty string.
      if (!*line) {
        c = lookup("list");
        args = line.get();
        break;
      }
      char* word = line.get();
      args = std::strchr(word, ' ');
      if (args)
        *args++ = '\0';
      else
        args = word + std::strlen(word);
      // Trimming both parts after the cut allows extra blanks between them: "cafpr   2" gives
      // "cafpr" and "2".
      trim_whitespace(word);
      trim_whitespace(args);
      c = lookup(word);
      // A refused admin command stays in the inner loop and asks for the next line without a new
      // listing.
      if (!c->admin_only || admin) break;
      tty_printf("\n");
      tty_printf(_("Admin-only command\n"));
      tty_printf("\n");
    }
    // The argument's leading number and what follows it.
    int number = 0;
    // "3 > cert.der" gives number 3 and rest "> cert.der". Without digits the number is 0, which
    // the commands that use it refuse with their usage message.
    const char* rest = args;
    while (*rest >= '0' && *rest <= '9') number = number * 10 + (*rest++ - '0');
    rest = skip_blanks(rest);

    // The other commands leave the listing out, so a changed value is shown again just after
    // "list", "verify" or an empty line.
    redisplay = c->id == cmd::list || c->id == cmd::verify;
    switch (c->id) {
      case cmd::quit: return;
      case cmd::admin:
        // "on", "off" and "verify" must match exactly; any other argument, or none, flips the
        // switch.
        if (!std::strcmp(args, "on")) {
          admin = true;
        } else if (!std::strcmp(args, "off")) {
          admin = false;
        } else if (!std::strcmp(args, "verify")) {
          // The suffix takes six characters and the NUL one, so the eight extra bytes hold it even
          // with a full serial number buffer.
          char ref[SERIALNO_BUFFER + 8];
          std::snprintf(ref, sizeof ref, "%s[CHV3]", serialno);
          // card_checkpin returns 0 on success, hence the negation; a failed check also switches
          // off admin mode that was on before.
          admin = !card_checkpin(ref);
        } else {
          admin = !admin;
        }
        tty_printf(admin ? _("Admin commands are allowed\n")
                         : _("Admin commands are not allowed\n"));
        break;
      case cmd::help: show_help(admin); break;
      case cmd::list: break;
      case cmd::verify:
        (void)card_checkpin(serialno);  // the listing that follows shows the outcome
        break;
      case cmd::name: change_name(); break;
      case cmd::url: change_url(); break;
      case cmd::fetch: fetch_url(); break;
      // Gets the whole argument, since a login name may start with digits that `rest` would have
      // lost.
      case cmd::login: change_login(args); break;
      case cmd::lang: change_lang(); break;
      case cmd::sex: change_sex(); break;
      case cmd::cafpr: change_cafpr(number); break;
      case cmd::privatedo: change_private_do(rest, number); break;
      case cmd::forcesig: toggle_forcesig(); break;
      case cmd::generate: card_generate_keys(); break;
      // With admin commands allowed this opens the PIN menu; otherwise it goes straight to
      // changing PIN 1.
      case cmd::passwd: card_change_pin(0, admin); break;
      case cmd::unblock: card_change_pin(1, admin); break;
      case cmd::readcert: read_certificate(number, rest); break;
      case cmd::writecert: write_certificate(number, rest); break;
      case cmd::debug:
      case cmd::none:
        tty_printf("\n");
        tty_printf(_("Invalid command  (try \"help\")\n"));
        break;
    }
  }
}

}  // namespace ovk
