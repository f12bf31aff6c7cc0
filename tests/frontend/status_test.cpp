/*
 * Checks the status stream byte for byte as a program reading it would see it. StatusTest opens a
 * pipe for the test and gives the write end to set_status_fd, which closes it when the stream is
 * switched off; status_reader then drains the read end after the emit calls. The stream is
 * process-wide, so it must be set before anything is emitted and set to -1 afterwards. Progress
 * from the key generators travels the same way, and the cases that end the process run in child
 * processes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/services.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

using test::fd_capture;

// What has arrived on the read end of the status pipe so far.
struct status_reader {
  int fd;
  std::string release() {
    // read returns -1 once the pipe is empty, which ends the loop. That needs the non-blocking
    // mode from SetUp: the write end is still open, so a blocking read would wait forever. Bytes
    // taken here are gone, and the next call starts after them.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
};

// The status stream is a pipe, as a program driving ovk would give it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    set_status_fd(fds_[1]);
  }
  void TearDown() override {
    set_status_fd(-1);  // closes the write end
    close(fds_[0]);
    // One test turns this process-wide switch on; left at 1 it would suppress lines that later
    // tests expect.
    in_auto_key_retrieve = 0;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(StatusTest, TextLinesEscapeLineEnds) {
  status_reader out{fds_[0]};
  emit_status_text(STATUS_GOODSIG, "abc\ndef\rx");
  emit_status(STATUS_BADARMOR);
  // An empty text still leaves the space after the keyword, while emit_status ends the line right
  // behind it.
  emit_status_text(STATUS_NODATA, "");
  EXPECT_EQ(out.release(),
            "[ORVIK:] GOODSIG abc\\ndef\\rx\n[ORVIK:] BADARMOR\n[ORVIK:] NODATA \n");
}

TEST_F(StatusTest, KeywordTable) {
  struct row {
    int code;
    const char* line;
  };
  // Codes 78, 0 and 86 have no keyword and print a question mark. SIGEXPIRED brings fixed text of
  // its own.
  const row rows[] = {
      {STATUS_ENTER, "[ORVIK:] ENTER\n"},
      {STATUS_SIGEXPIRED, "[ORVIK:] SIGEXPIRED deprecated-use-keyexpired-instead\n"},
      {STATUS_SIG_SUBPACKET, "[ORVIK:] SIG_SUBPACKET\n"},
      {78, "[ORVIK:] ?\n"},
      {0, "[ORVIK:] ?\n"},
      {86, "[ORVIK:] ?\n"},
      {STATUS_ERROR, "[ORVIK:] ERROR\n"},
  };
  for (const auto& r : rows) {
    status_reader out{fds_[0]};
    emit_status(r.code);
    EXPECT_EQ(out.release(), r.line) << r.code;
  }
}

TEST_F(StatusTest, EscapedLinesWrapAndEscape) {
  {
    status_reader out{fds_[0]};
    std::string data(120, 'a');
    // 120 characters at a width of 50 make lines of 50, 50 and 20, and the continuation lines
    // repeat the keyword.
    emit_status_escaped(STATUS_NOTATION_DATA, data.data(), data.size(), 50);
    std::string p = "[ORVIK:] NOTATION_DATA ";
    EXPECT_EQ(out.release(), p + std::string(50, 'a') + "\n" + p + std::string(50, 'a') + "\n" + p +
                                 std::string(20, 'a') + "\n");
  }
  struct row {
    int wrap;
    const char* expected;
  };
  // The two wrap values differ in the space: -1 leaves it as it is and 0 writes %20. The percent
  // sign, the line feed and 0x7f are escaped either way, and the byte 0x80 passes unchanged.
  const row rows[] = {
      {-1, "[ORVIK:] PLAINTEXT %25 x%0A\x80%7F\n"},
      {0, "[ORVIK:] PLAINTEXT %25%20x%0A\x80%7F\n"},
  };
  for (const auto& r : rows) {
    status_reader out{fds_[0]};
    emit_status_escaped(STATUS_PLAINTEXT, "% x\n\x80\x7f", 6, r.wrap);
    EXPECT_EQ(out.release(), r.expected) << r.wrap;
  }
  status_reader out{fds_[0]};
  emit_status_escaped_with_prefix(STATUS_INV_RECP, "0 ", "a b", 3, -1);
  // Empty data still produces a line.
  emit_status_escaped(STATUS_POLICY_URL, "", 0, 0);
  EXPECT_EQ(out.release(), "[ORVIK:] INV_RECP 0 a b\n[ORVIK:] POLICY_URL \n");
}

TEST_F(StatusTest, WrapCountsThePrefixText) {
  status_reader out{fds_[0]};
  // The prefix abc uses 3 of the 5 columns, so de fits behind it and fgh moves to a second line,
  // which does not repeat the prefix.
  emit_status_escaped_with_prefix(STATUS_NOTATION_DATA, "abc", "defgh", 5, 5);
  EXPECT_EQ(out.release(), "[ORVIK:] NOTATION_DATA abcde\n[ORVIK:] NOTATION_DATA fgh\n");
}

TEST_F(StatusTest, AutoRetrievePassesOnlyImportAndPromptLines) {
  in_auto_key_retrieve = 1;
  status_reader out{fds_[0]};
  // NEWSIG and PLAINTEXT are dropped while IMPORT_OK and GET_BOOL pass, so the filter covers the
  // plain, text and escaped calls alike.
  emit_status(STATUS_NEWSIG);
  emit_status_text(STATUS_IMPORT_OK, "1");
  emit_status(STATUS_GET_BOOL);
  emit_status_escaped(STATUS_PLAINTEXT, "x", 1, 0);
  EXPECT_EQ(out.release(), "[ORVIK:] IMPORT_OK 1\n[ORVIK:] GET_BOOL\n");
}

TEST_F(StatusTest, ProgressLines) {
  status_reader out{fds_[0]};
  // The name is cut to its first 20 characters. A line feed as the progress character is reported
  // as X with 100 100, the end of the work.
  char what[] = "primegen-with-a-very-long-name";
  status_progress_cb(what, '+');
  status_progress_cb(what, '\n');
  EXPECT_EQ(out.release(),
            "[ORVIK:] PROGRESS primegen-with-a-very + 0 0\n"
            "[ORVIK:] PROGRESS primegen-with-a-very X 100 100\n");
}

// Count of the lines of `text` that contain `part`.
size_t lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit. The parts passed below are whole lines with
  // their line feed, so hits and lines agree.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(StatusTest, KeyGeneratorsReportProgressWhileAStreamIsOpen) {
  test::fresh_secure_pool();
  {
    status_reader out{fds_[0]};
    mpi_ptr prime(generate_public_prime(64));
    std::string text = out.release();
    // Plus signs arrive as one status line each, and the line feed that closes the run becomes the
    // single X line.
    EXPECT_GE(lines_with(text, "[ORVIK:] PROGRESS primegen + 0 0\n"), 5u) << text;
    EXPECT_EQ(lines_with(text, "[ORVIK:] PROGRESS primegen X 100 100\n"), 1u) << text;
  }
  // DSA and Elgamal report only in debug mode: a tiny DSA key (q = 11 in
  // p = 23) and an Elgamal key over a 200-bit prime are enough.
  crypto_debug_flag = 1;
  {
    // The values are p, q, g, y and x. They fit together: 2^11 = 2048 is 1 modulo 23, so g has
    // order q, and y = 2^3 = 8.
    test::mpi_array dsa({test::mpi_from_text("23").get(), test::mpi_from_text("11").get(),
                         test::mpi_from_text("2").get(), test::mpi_from_text("8").get(),
                         test::mpi_from_text("3").get()});
    mpi_ptr hash(test::mpi_from_text("5"));
    mpi_ptr p(gen_prime(200, 0, RANDOM_LEVEL_WEAK));
    // Encryption needs just the public values p, g and y, here with y = 2^2 = 4.
    test::mpi_array elg({p.get(), test::mpi_from_text("2").get(), test::mpi_from_text("4").get()});
    test::mpi_array sig(2), enc(2);
    status_reader out{fds_[0]};
    // Keeps what the calls print to standard error in debug mode out of the test output.
    fd_capture err(2);
    ASSERT_EQ(dsa_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), dsa.get()), 0);
    ASSERT_EQ(elg_encrypt(PUBKEY_ALGO_ELG_E, enc.get(), hash.get(), elg.get()), 0);
    err.release();
    std::string text = out.release();
    EXPECT_GE(lines_with(text, "[ORVIK:] PROGRESS pk_dsa . 0 0\n"), 1u) << text;
    EXPECT_EQ(lines_with(text, "[ORVIK:] PROGRESS pk_dsa X 100 100\n"), 1u) << text;
    EXPECT_EQ(lines_with(text, "[ORVIK:] PROGRESS pk_elg X 100 100\n"), 1u) << text;
  }
  crypto_debug_flag = 0;
  // Without a stream the characters go to standard error again.
  set_status_fd(-1);
  fd_capture out(1);
  fd_capture err(2);
  mpi_ptr prime(generate_public_prime(64));
  std::string progress = err.release();
  EXPECT_EQ(out.release(), "");
  // The last six characters are the five plus signs and the line feed, here as plain characters.
  EXPECT_EQ(progress.substr(progress.size() - 6), "+++++\n");
  secmem_test_reset();
}

TEST(StatusStreamTest, OffWritesNothingAndStreamsAreKept) {
  set_status_fd(-1);
  EXPECT_FALSE(status_enabled());
  {
    fd_capture out(1);
    emit_status(STATUS_ENTER);
    EXPECT_EQ(out.release(), "");
  }
  set_status_fd(2);
  set_status_fd(2);
  EXPECT_TRUE(status_enabled());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_status_fd(fds[1]);  // leaves standard error open
  emit_status(STATUS_LEAVE);
  set_status_fd(-1);       // closes the pipe's write end
  char buf[64] = {};
  // The write end is closed by now, so this read gets end of file and cannot hang if no line was
  // written.
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "[ORVIK:] LEAVE\n");
  close(fds[0]);
  // F_GETFD fails on a closed descriptor, so this shows that standard error survived the switch to
  // the pipe.
  EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST(StatusStreamDeathTest, UnopenableDescriptorIsFatal) {
  // Descriptor 991 is expected not to be open in the child.
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        set_status_fd(991);
      },
      ::testing::ExitedWithCode(2), "ovk: fatal: can't open fd 991 for status output: ");
}

TEST(StatusStreamDeathTest, FailedWriteEndsTheRunOnlyWhenAsked) {
  struct row {
    int exit_on_error;
    int error_logged;
    int code;  // 5: the run went on
  };
  // With the option off both calls return and _exit(5) is reached. With it on a failed write ends
  // the run, with 0 if no error was counted before and 2 if one was.
  for (auto r : {row{0, 0, 5}, row{1, 0, 0}, row{1, 1, 2}}) {
    // /dev/full refuses every write, so each flush of a status line fails.
    EXPECT_EXIT(
        {
          set_status_fd(open("/dev/full", O_WRONLY));
          opt.exit_on_status_write_error = r.exit_on_error;
          if (r.error_logged) log_inc_error_count();
          emit_status_text(STATUS_GOODSIG, "x");
          emit_status_escaped(STATUS_PLAINTEXT, "x", 1, 0);
          _exit(5);
        },
        ::testing::ExitedWithCode(r.code), "")
        << r.exit_on_error << r.error_logged;
  }
}

}  // namespace
}  // namespace ovk
