// Prompts: the console dialogue and the command descriptor.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "frontend/services.h"
#include "frontend/status.h"
#include "runtime/answers.h"
#include "runtime/convert.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

constexpr char END_OF_INPUT = 0x04;
// The answer buffer's first size and its growth; answers are short lines.
constexpr size_t ANSWER_FIRST_SIZE = 300;
constexpr size_t ANSWER_GROWTH = 100;
// Ends of file answered with END_OF_INPUT before the run is interrupted,
// so that a driver that closed the descriptor cannot loop a question.
constexpr int END_OF_FILE_ANSWERS = 3;

// Counts over the whole run and is not reset by a successful read, so the allowance is shared by
// all questions rather than granted to each.
int end_of_file_count = 0;

// N_ only marks the string for translation; the lookup happens through _() when
// display_online_help prints it, so the table can stay constant.
constexpr const char* yes_no_help = N_("Answer \"yes\" or \"no\"");

struct help_entry {
  const char* keyword;
  const char* text;
};

// Searched linearly by keyword, so the entry with the null keyword must stay last: it is what ends
// the search. Each text needs N_ to be found for translation.
const help_entry help_table[] = {
    {"edit_ownertrust.value",
     N_("The value you give here stays with you: it is never exported.  It\n"
        "serves the web of trust (how far you rely on this key's owner to\n"
        "certify other keys), not the web of certificates.")},
    {"edit_ownertrust.set_ultimate.okay",
     N_("The program has to know which keys you trust ultimately; these are\n"
        "normally the keys whose secret key you hold.  Answer \"yes\" to trust\n"
        "this key ultimately.")},
    {"untrusted_key.override", N_("Answer \"yes\" to use this untrusted key anyway.")},
    {"pklist.user_id.enter",
     N_("Enter the user ID of the addressee to whom you want to send the message.")},
    {"keygen.algo",
     N_("Choose the algorithm of the key.\n\n"
        "DSA signs only.\n"
        "Elgamal encrypts only.\n"
        "RSA signs and encrypts.\n\n"
        "The primary key must be able to sign.")},
    {"keygen.algo.rsa_se",
     N_("One key for both signing and encryption is generally not a good idea;\n"
        "use it only where you know that it is needed.")},
    {"keygen.size", N_("Enter the size of the key")},
    {"keygen.size.huge.okay", yes_no_help},
    {"keygen.size.large.okay", yes_no_help},
    {"keygen.valid",
     N_("Enter the value in the form the prompt shows.  An ISO date\n"
        "(YYYY-MM-DD) is accepted too, but mistakes in it are not reported well.")},
    {"keygen.valid.okay", yes_no_help},
    {"keygen.name", N_("Enter the name of the key holder")},
    {"keygen.email", N_("please enter an optional but highly suggested email address")},
    {"keygen.comment", N_("Please enter an optional comment")},
    {"keygen.userid.cmd",
     N_("N  changes the name.\n"
        "C  changes the comment.\n"
        "E  changes the email address.\n"
        "O  goes on with the key generation.\n"
        "Q  quits the key generation.")},
    {"keygen.sub.okay", N_("Answer \"yes\" (or just \"y\") to generate the subkey.")},
    {"sign_uid.okay", yes_no_help},
    {"sign_uid.class",
     N_("Say how carefully you checked that the key belongs to the person\n"
        "named in the user ID:\n\n"
        "\"0\" no claim about how carefully you checked.\n"
        "\"1\" you believe the key is the owner's but did not check it.\n"
        "\"2\" you checked it casually.\n"
        "\"3\" you checked it extensively.\n\n"
        "When unsure, answer \"0\".")},
    {"change_passwd.empty.okay", yes_no_help},
    {"keyedit.save.okay", yes_no_help},
    {"keyedit.cancel.okay", yes_no_help},
    {"keyedit.sign_all.okay", N_("Answer \"yes\" to sign all the user IDs.")},
    {"keyedit.remove.uid.okay",
     N_("Answer \"yes\" to really delete this user ID.\n"
        "All its certificates are lost with it.")},
    {"keyedit.remove.subkey.okay", N_("Answer \"yes\" to delete the subkey.")},
    {"keyedit.delsig.valid",
     N_("This signature is valid.  It is normally kept: it may be what links\n"
        "this key, or keys it certified, into your web of trust.")},
    {"keyedit.delsig.unknown",
     N_("This signature cannot be checked because its key is missing.  Wait\n"
        "with deleting it until you know that key: it may link this key into\n"
        "your web of trust through a key you already certified.")},
    {"keyedit.delsig.invalid",
     N_("This signature is not valid; removing it from your key ring makes sense.")},
    {"keyedit.delsig.selfsig",
     N_("This signature binds the user ID to the key.  Removing it is usually a\n"
        "bad idea: the key may become unusable.  Do it only when this\n"
        "self-signature is invalid and another one exists.")},
    {"keyedit.updpref.okay",
     N_("The preferences of all user IDs (or of the selected ones) are set to\n"
        "the current list; the time of each affected self-signature moves on by\n"
        "one second.")},
    {"passphrase.enter", N_("Enter the passphrase, the secret sentence of this key.")},
    {"passphrase.repeat",
     N_("Please repeat the last passphrase, so you are sure what you typed in.")},
    {"detached_signature.filename", N_("Give the name of the file to which the signature applies")},
    {"openfile.overwrite.okay", N_("Answer \"yes\" to overwrite the file.")},
    {"openfile.askoutname",
     N_("Enter a new file name.  An empty answer takes the default name shown\n"
        "in brackets.")},
    {"ask_revocation_reason.code",
     N_("Choose the reason of the revocation:\n"
        "  \"Key has been compromised\"  someone else may have your secret key.\n"
        "  \"Key is superseded\"         a newer key replaces this one.\n"
        "  \"Key is no longer used\"     you retired this key.\n"
        "  \"User ID is no longer valid\" the user ID (often its email address)\n"
        "                               should not be used any more.")},
    {"ask_revocation_reason.text",
     N_("You may describe the reason in a short text.  An empty line ends it.")},
    {nullptr, nullptr},
};

// The questions that ask for a file name. End of input there is an empty
// answer (the caller's cancel or default), never a file named "\x04".
const char* const file_name_keywords[] = {
    "openfile.askoutname",
    "detached_signature.filename",
    "photoid.jpeg.add",
};

// Matches the whole keyword, case included. A new question that asks for a file name has to be
// added to the list above, or end of input would reach its caller as the name "\x04".
bool asks_for_file_name(const char* keyword) {
  if (!keyword) return false;
  for (const char* k : file_name_keywords)
    if (!std::strcmp(k, keyword)) return true;
  return false;
}

// True for exactly "?": "?x" is an answer, and so is " ?" unless the caller trimmed the line
// first, as ask_console does.
bool is_help_request(const char* answer) { return answer[0] == '?' && !answer[1]; }

// Reads the answer bytes of one line; false at an end of file before any
// byte.
bool read_answer_line(char** buffer, size_t* size, size_t* length) {
  size_t n = 0;
  for (;;) {
    char c;
    // One byte per call, because anything read past the newline would be lost to the next
    // question, which starts again with an empty buffer.
    ssize_t r = read(opt.command_fd, &c, 1);
    // A signal that interrupts the read must not end the answer early.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      // Bytes before the end of file still count as an answer: "yes" without a newline is returned
      // as "yes", and only the next call reports the end.
      if (!n) return false;
      break;
    }
    if (c == '\n') break;
    // Keeps one byte free for the terminator. With size 300 the buffer grows to 400 when n is 299,
    // before that byte is stored, so the zero at index 300 still fits.
    if (n + 1 >= *size) {
      *size += ANSWER_GROWTH;
      *buffer = static_cast<char*>(xrealloc(*buffer, *size));
    }
    (*buffer)[n++] = c;
  }
  (*buffer)[n] = 0;
  *length = n;
  return true;
}

}  // namespace

int command_fd_active() { return opt.command_fd != -1; }

// With a command descriptor no prompt was written to the terminal, so there is nothing to erase.
void prompt_erase(const char*) {
  if (!command_fd_active()) tty_erase_prompt();
}

// Returns a string the caller frees. With `yes_no` the result is "y" for yes and null for anything
// else, so callers test the pointer and not the text.
char* command_fd_read_line(const char* keyword, int hidden, int yes_no) {
  // Buffered output has to be out before the status line, or a driver could see the question ahead
  // of the text that leads up to it.
  std::fflush(stdout);
  // `yes_no` takes precedence over `hidden` in the choice of the status keyword.
  emit_status_text(yes_no ? STATUS_GET_BOOL : hidden ? STATUS_GET_HIDDEN : STATUS_GET_LINE, keyword);
  size_t size = ANSWER_FIRST_SIZE;
  char* answer = static_cast<char*>(hidden ? xmalloc_secure(size) : xmalloc(size));
  size_t length = 0;
  if (!read_answer_line(&answer, &size, &length)) {
    // The first three ends of file are only counted; the fourth and later ones raise SIGINT. If
    // the signal does not end the process, the answer is still set to END_OF_INPUT below.
    if (end_of_file_count < END_OF_FILE_ANSWERS)
      end_of_file_count++;
    else
      std::raise(SIGINT);
    answer[0] = END_OF_INPUT;
    // The byte counts anywhere in the line and discards the rest: "ab\x04c" becomes "\x04".
    // Searching by length also finds it behind an embedded zero byte.
    answer[1] = 0;
  } else if (std::memchr(answer, END_OF_INPUT, length)) {
    answer[0] = END_OF_INPUT;
    answer[1] = 0;
  }
  emit_status(STATUS_GOT_IT);
  if (answer[0] == END_OF_INPUT && !answer[1] && asks_for_file_name(keyword)) answer[0] = 0;
  if (!yes_no) return answer;
  // Only the first byte decides, with no trimming: "yes" and "Yup" are yes, while " y", an empty
  // line and END_OF_INPUT are no.
  bool yes = answer[0] == 'y' || answer[0] == 'Y';
  xfree(answer);
  return yes ? xstrdup("y") : nullptr;
}

namespace {

// Selects the parser that ask_console applies to the typed line; the descriptor route does not
// look at it.
enum class console_answer { yes_no, yes_no_quit, okay_cancel };

// The console side of the yes/no and okay/cancel questions: trimmed, with
// "?" showing the help.
int ask_console(const char* keyword, const char* prompt, console_answer kind, int def) {
  for (;;) {
    char* line = trim_whitespace(tty_read(prompt));
    if (is_help_request(line)) {
      xfree(line);
      display_online_help(keyword);
      continue;
    }
    tty_erase_prompt();
    // `def` matters only to the okay/cancel parser; the yes/no kinds pass 0 for it.
    int result = kind == console_answer::yes_no        ? answer_yes(line)
                 : kind == console_answer::yes_no_quit ? answer_yes_no_quit(line)
                                                       : answer_okay_cancel(line, def);
    xfree(line);
    return result;
  }
}

// The console side of the line questions: untrimmed, "?" shows the help
// unless the keyword is "".
char* read_console_line(const char* keyword, const char* prompt, int hidden) {
  for (;;) {
    char* line = hidden ? tty_read_hidden(prompt) : tty_read(prompt);
    // An empty keyword has no help to show, so "?" is returned as typed. A null keyword does not
    // stop here: "?" then prints the general no-help message and asks again.
    if (keyword && !*keyword) return line;
    if (!is_help_request(line)) return line;
    xfree(line);
    display_online_help(keyword);
  }
}

// On the descriptor the result is just 1 or 0, whichever `kind` was asked for; a separate quit
// answer can come only from the console.
int ask_yes_no(const char* keyword, const char* prompt, console_answer kind) {
  if (command_fd_active()) {
    char* yes = command_fd_read_line(keyword, 0, 1);
    int result = yes ? 1 : 0;
    xfree(yes);
    return result;
  }
  return ask_console(keyword, prompt, kind, 0);
}

}  // namespace

int prompt_yes_no(const char* keyword, const char* prompt) {
  return ask_yes_no(keyword, prompt, console_answer::yes_no);
}

int prompt_yes_no_quit(const char* keyword, const char* prompt) {
  return ask_yes_no(keyword, prompt, console_answer::yes_no_quit);
}

int prompt_okay_cancel(const char* keyword, const char* prompt, int def) {
  if (!command_fd_active()) return ask_console(keyword, prompt, console_answer::okay_cancel, def);
  // Asked as a line and not as a yes/no question, because the parser needs the full text to tell
  // okay, cancel and the default apart.
  char* answer = command_fd_read_line(keyword, 0, 0);
  int result = answer_okay_cancel(answer, def);
  xfree(answer);
  return result;
}

char* prompt_get_line(const char* keyword, const char* prompt) {
  if (command_fd_active()) return command_fd_read_line(keyword, 0, 0);
  return read_console_line(keyword, prompt, 0);
}

// Differs from prompt_get_line only on the console, where "?" is an ordinary answer and no help is
// shown.
char* prompt_get_line_plain(const char* keyword, const char* prompt) {
  if (command_fd_active()) return command_fd_read_line(keyword, 0, 0);
  return tty_read(prompt);
}

// The native string is freed here, so the caller owns just the converted one.
char* prompt_get_line_utf8(const char* keyword, const char* prompt) {
  char* native = prompt_get_line(keyword, prompt);
  char* utf8 = native_to_utf8(native);
  xfree(native);
  return utf8;
}

// On the descriptor the answer is read into secure memory, and the status line tells the driver
// that it is a hidden one.
char* prompt_get_hidden(const char* keyword, const char* prompt) {
  if (command_fd_active()) return command_fd_read_line(keyword, 1, 0);
  return read_console_line(keyword, prompt, 1);
}

void display_online_help(const char* keyword) {
  tty_erase_prompt();
  if (!keyword) {
    tty_printf("%s", _("No help available"));
  } else {
    const char* text = nullptr;
    for (const help_entry* e = help_table; e->keyword; e++)
      if (!std::strcmp(e->keyword, keyword)) {
        text = e->text;
        break;
      }
    // An unknown keyword and an empty help text end in the same message, which names the keyword
    // so that the gap can be located.
    if (text && *text)
      tty_printf("%s", _(text));
    else
      tty_printf(_("No help available for `%s'"), keyword);
  }
  tty_printf("\n");
}

}  // namespace ovk
