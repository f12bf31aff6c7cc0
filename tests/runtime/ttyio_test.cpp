#include "runtime/ttyio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "runtime/convert.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/pty.h"

namespace ovk {
namespace {

using namespace std::chrono_literals;

std::string take(char* s) {
  std::string r = s;
  xfree(s);
  return r;
}

// Every test talks to a fresh pty standing in for the user's terminal.
class TtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secmem_test_reset();
    secmem_init(16384);
    log_test_reset();
    convert_test_reset();
    tty_test_reset(term.slave_name().c_str());
    // A reading fault must fail the run, not hang it.
    alarm(20);
  }
  void TearDown() override {
    alarm(0);
    tty_test_reset();
    convert_test_reset();
    secmem_test_reset();
  }

  // Switches off the terminal's CR-to-NL mapping, so that a typed carriage
  // return reaches the reader as it is.
  void keep_carriage_returns() {
    termios t{};
    ASSERT_EQ(tcgetattr(term.slave_fd(), &t), 0);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ASSERT_EQ(tcsetattr(term.slave_fd(), TCSANOW, &t), 0);
  }

  test::pty term;
};

TEST_F(TtyTest, PromptAndAnswerUseTheTerminalNotStdio) {
  int null = open("/dev/null", O_RDONLY);
  int saved_in = dup(0);
  dup2(null, 0);
  close(null);
  test::fd_capture out(1), err(2);

  term.type("hello\n");
  std::string line = take(tty_read("Your name: "));

  dup2(saved_in, 0);
  close(saved_in);
  EXPECT_EQ(line, "hello");
  EXPECT_EQ(out.release(), "");
  EXPECT_EQ(err.release(), "");
  EXPECT_TRUE(term.shows("Your name: "));
}

TEST_F(TtyTest, ReadLineEditing) {
  keep_carriage_returns();
  struct row {
    std::string typed;
    std::string line;
  };
  const row rows[] = {
      {"plain\n", "plain"},
      {"a\tb\n", "a b"},                  // a tab is a blank
      {"crlf\r\n", "crlf"},               // carriage returns are dropped
      {"a\x01\x1b[Ab\n", "a[Ab"},          // so are other control characters
      {"gr\xc3\xbc\xc3\x9f\n", "gr\xc3\xbc\xc3\x9f"},  // UTF-8 bytes are kept whole
      {"\n", ""},
  };
  for (const auto& r : rows) {
    term.type(r.typed);
    EXPECT_EQ(take(tty_read("> ")), r.line);
  }
}

TEST_F(TtyTest, LongLineGrows) {
  std::string typed(120, 'x');
  typed[49] = 'a';
  typed[99] = 'b';
  term.type(typed + "\n");
  EXPECT_EQ(take(tty_read("")), typed);
}

TEST_F(TtyTest, EraseBlanksPromptAndEcho) {
  term.type("abc\n");
  xfree(tty_read("Your answer?"));  // 12 characters
  term.drain();
  tty_erase_prompt();
  const std::string cleared = "\r" + std::string(15, ' ') + "\r";
  EXPECT_EQ(term.read_until(cleared), cleared);
  tty_erase_prompt();  // nothing left to erase
  tty_printf("%d", 42);
  tty_erase_prompt();
  EXPECT_EQ(term.read_until("42\r  \r"), "42\r  \r");
}

TEST_F(TtyTest, HiddenInputIsNotEchoedAndEchoComesBack) {
  ASSERT_TRUE(term.echo());
  std::string secret(120, 's');
  auto reader = std::async(std::launch::async, [] { return tty_read_hidden("Passphrase: "); });
  std::string shown = term.read_until("Passphrase: ");
  ASSERT_NE(shown.find("Passphrase: "), std::string::npos);
  EXPECT_FALSE(term.echo());
  term.type(secret + "\n");
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  char* line = reader.get();
  EXPECT_EQ(std::string(line), secret);
  EXPECT_TRUE(secmem_contains(line));
  xfree(line);
  EXPECT_TRUE(term.echo());
  EXPECT_EQ(term.drain().find('s'), std::string::npos);
}

// End of file from the terminal ends the read with what was typed so far;
// after a hidden read the echo is back.
TEST_F(TtyTest, EndOfFileEndsTheRead) {
  term.type("\x04");
  EXPECT_EQ(take(tty_read("a: ")), "");
  term.type("abc\x04\x04");
  EXPECT_EQ(take(tty_read("b: ")), "abc");
  term.type("\x04");
  EXPECT_EQ(take(tty_read_hidden("c: ")), "");
  EXPECT_TRUE(term.echo());
}

TEST_F(TtyTest, AskYes) {
  term.type("yes\n");
  EXPECT_TRUE(tty_ask_yes("Sure? "));
  EXPECT_TRUE(term.shows("\r" + std::string(9, ' ') + "\r"));
  term.type("n\n");
  EXPECT_FALSE(tty_ask_yes("Sure? "));
}

TEST_F(TtyTest, PrintEscapedAndUtf8) {
  tty_print_escaped("A\n\x01\0\x7f" "b", 6);
  EXPECT_EQ(term.read_until("A\\n\\x01\\0\\x7fb"), "A\\n\\x01\\0\\x7fb");
  tty_print_utf8("ab\ncd", 5);  // all ASCII: escaped
  EXPECT_EQ(term.read_until("ab\\ncd"), "ab\\ncd");
  tty_print_utf8_limited("hello\n", 6, 3);
  EXPECT_EQ(term.read_until("hel"), "hel");
  // Converted to the native set, control characters escaped, cut at
  // characters rather than bytes.
  tty_print_utf8("h\xc3\xa9\x1b[2J", 7);
  std::string shown = term.drain();
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("h\xe9", 0), 0u) << shown;  // Latin-1
  ASSERT_EQ(select_native_charset("utf-8"), 0);
  tty_print_utf8_limited("h\xc3\xa9llo", 6, 2);
  EXPECT_EQ(term.read_until("h\xc3\xa9"), "h\xc3\xa9");
  tty_print_utf8_limited("h\xc3\xa9llo", 6, 0);
  EXPECT_EQ(term.read_until("h\xc3\xa9llo"), "h\xc3\xa9llo");
}

TEST_F(TtyTest, FprintfToStreamOrTerminal) {
  test::fd_capture out(1);
  tty_fprintf(stdout, "to %s", "stdout");
  tty_fprintf(nullptr, "to %s", "tty");
  EXPECT_EQ(out.release(), "to stdout");
  EXPECT_EQ(term.read_until("to tty"), "to tty");
}

TEST_F(TtyTest, ModeSwitches) {
  EXPECT_EQ(tty_set_batch_mode(-1), 0);
  EXPECT_EQ(tty_set_batch_mode(1), 0);
  EXPECT_EQ(tty_set_batch_mode(-1), 1);
  EXPECT_EQ(tty_set_batch_mode(0), 1);
  EXPECT_EQ(tty_set_no_terminal(5), 0);
  EXPECT_EQ(tty_set_no_terminal(0), 1);
  EXPECT_STREQ(tty_device_name(), term.slave_name().c_str());
  tty_test_reset();
  EXPECT_STREQ(tty_device_name(), "/dev/tty");
}

TEST_F(TtyTest, BatchModeWritesButRefusesToRead) {
  tty_set_batch_mode(1);
  tty_printf("Prompt: ");
  tty_erase_prompt();  // only forgets the width
  EXPECT_EQ(term.read_until("Prompt: "), "Prompt: ");
  EXPECT_EXIT(tty_read("x"), testing::ExitedWithCode(2),
              "Sorry, we are in batchmode - can't get input");
  EXPECT_EXIT(tty_read_hidden("x"), testing::ExitedWithCode(2), "batchmode");
}

TEST_F(TtyTest, NoTerminalWritesNothingAndRefusesToRead) {
  tty_test_reset("/nonexistent/tty");  // never opened
  tty_set_no_terminal(1);
  tty_printf("invisible");
  tty_print_utf8("x", 1);
  tty_erase_prompt();
  EXPECT_EXIT(tty_read("x"), testing::ExitedWithCode(2),
              "Sorry, no terminal at all requested - can't get input");
  // The width did not grow while nothing was written.
  tty_test_reset(term.slave_name().c_str());
  tty_set_no_terminal(1);
  tty_printf("invisible");
  tty_set_no_terminal(0);
  tty_erase_prompt();
  EXPECT_EQ(term.drain(), "");
}

// Without a terminal the first use of the console ends the run.
TEST_F(TtyTest, MissingTerminalIsFatal) {
  tty_test_reset("/nonexistent/tty");
  EXPECT_EXIT(tty_printf("x"), testing::ExitedWithCode(2),
              "fatal: open\\(/nonexistent/tty\\) failed: No such file or directory");
  // A process without a controlling terminal, as in CI.
  tty_test_reset();
  EXPECT_EXIT(
      {
        setsid();
        tty_read("x");
      },
      testing::ExitedWithCode(2), "open\\(/dev/tty\\) failed");
}

}  // namespace
}  // namespace ovk
