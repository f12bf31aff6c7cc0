// The prompts: every question kind answered through the command descriptor
// (a pipe, with the status lines on another pipe) and on the console (a
// pseudo-terminal).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <functional>
#include <string>

#include "frontend/services.h"
#include "frontend/status.h"
#include "runtime/convert.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/prompt_fixtures.h"
#include "tests/support/pty.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using test::take_text;

// Feeds scripted answers to the prompt functions and compares what they return, what they announce
// and where the text is kept. The descriptor tests put the answers into the pipe first, call the
// prompt, then read the status text it produced. The console tests mostly type ahead in the same
// way, relying on the terminal to hold the lines until the prompt reads them. The hidden question
// is the exception: it runs on a second thread, because its answer may be typed only after the
// prompt has appeared.
class CommandFdTest : public test::command_fd_test {};

TEST_F(CommandFdTest, EveryQuestionKind) {
  using ask = std::function<std::string()>;
  const char* kw = "test.question";
  auto number = [](int v) { return std::to_string(v); };
  // Numeric results go through number() so that yes/no values and texts share one string column in
  // the table below.
  const ask yes_no = [&] { return number(prompt_yes_no(kw, "prompt? ")); };
  const ask yes_no_quit = [&] { return number(prompt_yes_no_quit(kw, "prompt? ")); };
  // The default is 7, which no recognised answer gives, so the row with the empty line passes only
  // if the default itself comes back.
  const ask okay_cancel = [&] { return number(prompt_okay_cancel(kw, "prompt? ", 7)); };
  const ask line = [&] { return take_text(prompt_get_line(kw, "prompt: ")); };
  const ask plain = [&] { return take_text(prompt_get_line_plain(kw, "prompt: ")); };
  const ask utf8 = [&] { return take_text(prompt_get_line_utf8(kw, "prompt: ")); };
  // The file-name questions are line questions under their keywords.
  const ask outname = [&] { return take_text(prompt_get_line("openfile.askoutname", "name: ")); };
  const ask dataname = [&] {
    return take_text(prompt_get_line("detached_signature.filename", "name: "));
  };
  const ask photoname = [&] { return take_text(prompt_get_line("photoid.jpeg.add", "name: ")); };
  const ask hidden = [&] { return take_text(prompt_get_hidden(kw, "secret: ")); };
  struct row {
    const char* what;
    // Points at one of the callables above, which live until the end of the test and so outlast
    // the table.
    const ask* question;
    std::string input;
    std::string result;
    const char* announce;
    const char* keyword = nullptr;  // NULL: kw
  };
  // Descriptor answers are taken literally: " yes" counts as no here, while the console accepts "
  // yes  ". A \x04 anywhere in a line reduces the whole answer to "\x04", and take_text shows that
  // as "" for the file-name keywords. The literal "ab\x04" "cd\n" is split because the hex escape
  // would otherwise swallow the c and d.
  const row rows[] = {
      {"yes", &yes_no, "yes\n", "1", "GET_BOOL"},
      {"Y first", &yes_no, "Yup\n", "1", "GET_BOOL"},
      {"leading blank", &yes_no, " yes\n", "0", "GET_BOOL"},
      {"no", &yes_no, "no\n", "0", "GET_BOOL"},
      {"quit is no here", &yes_no_quit, "quit\n", "0", "GET_BOOL"},
      {"yes of three", &yes_no_quit, "y\n", "1", "GET_BOOL"},
      {"okay", &okay_cancel, "okay\n", "1", "GET_LINE"},
      {"cancel", &okay_cancel, "cancel\n", "0", "GET_LINE"},
      {"empty takes the default", &okay_cancel, "\n", "7", "GET_LINE"},
      {"carriage return kept", &line, "text\r\n", "text\r", "GET_LINE"},
      {"blanks kept", &line, "  a b \n", "  a b ", "GET_LINE"},
      {"no help on the descriptor", &line, "?\n", "?", "GET_LINE"},
      {"end of input inside a line", &line, "ab\x04" "cd\n", "\x04", "GET_LINE"},
      {"plain", &plain, "x\n", "x", "GET_LINE"},
      {"utf8", &utf8, "caf\xe9\n", "caf\xc3\xa9", "GET_LINE"},
      {"file name", &outname, "out.txt\n", "out.txt", "GET_LINE", "openfile.askoutname"},
      {"file name end of input", &outname, "\x04\n", "", "GET_LINE", "openfile.askoutname"},
      {"file name end of input inside", &dataname, "a\x04\n", "", "GET_LINE",
       "detached_signature.filename"},
      {"photo file end of input", &photoname, "\x04\n", "", "GET_LINE", "photoid.jpeg.add"},
      {"hidden", &hidden, "pass phrase\n", "pass phrase", "GET_HIDDEN"},
      {"long answer grows", &line, std::string(1000, 'z') + "\n", std::string(1000, 'z'),
       "GET_LINE"},
  };
  convert_test_reset();
  // The utf8 row depends on this: the Latin-1 byte e9 must come back as the two bytes c3 a9. The
  // reset after the loop keeps the setting from reaching later tests.
  ASSERT_EQ(select_native_charset("iso-8859-1"), 0);
  for (const auto& r : rows) {
    answer(r.input);
    EXPECT_EQ((*r.question)(), r.result) << r.what;
    // The whole status text is compared, so a stray line, a missing GOT_IT or a wrong keyword
    // fails the row.
    EXPECT_EQ(status(), std::string("[ORVIK:] ") + r.announce + " " + (r.keyword ? r.keyword : kw) +
                            "\n[ORVIK:] GOT_IT\n")
        << r.what;
  }
  convert_test_reset();
}

TEST_F(CommandFdTest, ReadsExactlyOneLinePerQuestion) {
  answer("one\ntwo\nrest");
  EXPECT_EQ(take_text(prompt_get_line("a", "")), "one");
  EXPECT_EQ(take_text(prompt_get_line("b", "")), "two");
  // With the write end closed, the read below sees just what the two questions left behind.
  // Getting all 4 bytes of "rest" shows that neither prompt read past its own newline, which
  // matters to callers that share the descriptor.
  close_answers();
  // Zero-filled and longer than the 4 bytes expected, so the text is terminated for the string
  // comparison.
  char rest[8] = {};
  EXPECT_EQ(read(answers_[0], rest, sizeof rest), 4);
  EXPECT_STREQ(rest, "rest");
}

TEST_F(CommandFdTest, HiddenAnswersLiveInTheSecurePool) {
  answer("secret\n");
  char* pass = prompt_get_hidden("passphrase.enter", "");
  // The pointer has to be examined before xfree, so this test keeps the raw result instead of
  // using take_text. The ordinary line below is the counter-check: it must lie outside the pool.
  EXPECT_TRUE(secmem_contains(pass));
  EXPECT_STREQ(pass, "secret");
  xfree(pass);
  answer("plain\n");
  char* text = prompt_get_line("x", "");
  EXPECT_FALSE(secmem_contains(text));
  xfree(text);
}

TEST_F(CommandFdTest, WorksWithoutStatusStream) {
  // With the status stream off, the question must still read its answer, and nothing may turn up
  // on the status pipe.
  set_status_fd(-1);
  answer("y\n");
  EXPECT_EQ(prompt_yes_no("q", ""), 1);
  EXPECT_EQ(status(), "");
}

TEST_F(CommandFdTest, PartialLastLineIsAnAnswer) {
  answer("last");
  // Closing the pipe ends the input after "last" without a newline; the bytes read so far still
  // count as the answer.
  close_answers();
  EXPECT_EQ(take_text(prompt_get_line("q", "")), "last");
}

TEST_F(CommandFdTest, EndOfFileAnswersThreeTimesThenInterrupts) {
  close_answers();
  // Runs in a child process, so the signal does not end the test program. The three tolerated
  // answers differ by kind: 0 for yes/no, "\x04" for a line and "" for a file name. Exit code 3
  // means one of them was wrong and 4 means the fourth question returned; neither satisfies the
  // check for SIGINT.
  EXPECT_EXIT(
      {
        // No earlier test of this program meets an end of file.
        bool ok = prompt_yes_no("q1", "") == 0;
        ok &= take_text(prompt_get_line("q2", "")) == "\x04";
        ok &= take_text(prompt_get_line("openfile.askoutname", "")) == "";
        if (!ok) _exit(3);
        (void)prompt_get_line("q4", "");
        _exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// The console side, with a pseudo-terminal as the user's terminal.
class ConsolePromptTest : public test::console_test {};

TEST_F(ConsolePromptTest, QuestionMarkShowsTheHelpAndAsksAgain) {
  // Both lines are typed ahead: the question mark is used up by the help, and the repeated
  // question takes the y.
  term.type("?\ny\n");
  EXPECT_EQ(prompt_yes_no("openfile.overwrite.okay", "Overwrite? "), 1);
  std::string shown = term.read_until("Answer \"yes\" to overwrite the file.");
  EXPECT_NE(shown.find("Answer \"yes\" to overwrite the file."), std::string::npos) << shown;

  term.type("?\nn\n");
  EXPECT_EQ(prompt_yes_no("no.such.keyword", "Really? "), 0);
  shown = term.read_until("No help available for `no.such.keyword'");
  EXPECT_NE(shown.find("No help available for `no.such.keyword'"), std::string::npos) << shown;

  term.type("?\nanswer\n");
  EXPECT_EQ(take_text(prompt_get_line(nullptr, "Text: ")), "answer");
  // The line end is part of the match: with a keyword the message goes on with " for", so only the
  // form without one fits.
  shown = term.read_until("No help available\r\n");
  EXPECT_NE(shown.find("No help available\r\n"), std::string::npos) << shown;

  // An empty keyword turns the help off, unlike a null one, and the plain variant has no help even
  // under a real keyword. In both cases the question mark is the answer.
  term.type("?\n");
  EXPECT_EQ(take_text(prompt_get_line("", "Text: ")), "?");
  term.type("?\n");
  EXPECT_EQ(take_text(prompt_get_line_plain("keygen.name", "Name: ")), "?");
}

TEST_F(ConsolePromptTest, AnswersOfEachKind) {
  term.type("  yes  \n");
  EXPECT_EQ(prompt_yes_no("q", "? "), 1);
  term.type("quit\n");
  // On the console quit is a third result, -1; through the descriptor the same answer gives 0.
  EXPECT_EQ(prompt_yes_no_quit("q", "? "), -1);
  term.type("no\n");
  EXPECT_EQ(prompt_yes_no_quit("q", "? "), 0);
  term.type("\n");
  EXPECT_EQ(prompt_okay_cancel("q", "? ", 1), 1);
  term.type("c\n");
  EXPECT_EQ(prompt_okay_cancel("q", "? ", 1), 0);
  term.type("  a b  \n");
  EXPECT_EQ(take_text(prompt_get_line("q", "> ")), "  a b  ");
  term.type("out.txt\n");
  EXPECT_EQ(take_text(prompt_get_line("openfile.askoutname", "Name: ")), "out.txt");
  // Discards the output of the earlier questions, so that the text collected from here on belongs
  // to the hidden question alone.
  term.drain();
  // Typed only once the echo is off, as a person would after the prompt.
  auto reader = std::async(std::launch::async,
                           [] { return prompt_get_hidden("passphrase.enter", "Passphrase: "); });
  std::string shown = term.read_until("Passphrase: ");
  term.type("?\n");
  // The question mark brings the help and a second prompt. Waiting for that prompt keeps the
  // secret from being typed while the terminal might still echo.
  shown += term.read_until("Passphrase: ");
  term.type("hidden words\n");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  char* pass = reader.get();
  EXPECT_TRUE(secmem_contains(pass));
  EXPECT_STREQ(pass, "hidden words");
  xfree(pass);
  shown += term.drain();
  // shown holds everything from the first prompt to the end, so an echo at any point would be
  // found.
  EXPECT_EQ(shown.find("hidden words"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Enter the passphrase"), std::string::npos) << shown;
}

}  // namespace
}  // namespace ovk
