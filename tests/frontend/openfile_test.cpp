/*
 * Checks how output files get their names and are created, refused or removed, how the home
 * directory and the configuration file are found or set up, and how signed data and programs are
 * located. Apart from the home lookup, the tests share a fixture that clears the global options
 * and enters a temporary directory. The larger cases are tables of inputs and expected results run
 * in one loop. Messages are caught by capturing descriptor 2, so a capture has to be open before
 * the call it watches. Answers to console questions are typed into a pseudo-terminal before the
 * call that reads them.
 */
#include "frontend/openfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/filters.h"
#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"
#include "tests/support/pty.h"

namespace ovk {
namespace {

using test::env_guard;
using test::fd_capture;
using test::read_file;
using test::temp_dir;

// Replaces whatever the file held before. The stream is a temporary, so the text is flushed and
// the file closed by the end of the statement, and the code under test can open it on the next
// line.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives 0 when the path cannot be examined, which differs from the 0700 and 0600 the tests expect,
// so a missing file fails the comparison. The mask drops the file type: a directory with st_mode
// 040700 gives 0700.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) ? 0 : st.st_mode & 07777;
}

// Takes over the string: the text is copied before it is freed. A null result becomes "(null)", so
// that a table can expect it like any other string.
std::string owned(char* text) {
  std::string s = text ? text : "(null)";
  xfree(text);
  return s;
}

// Each test starts with the options cleared and runs in a directory of its
// own, so that relative names ("nul", "a.txt") land there.
class OpenfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options are global to the process, so a value left by another test would change the
    // result here. Pointers set by the tests are overwritten, not freed.
    opt = options{};
    // The expected messages begin with "ovk: ", which comes from this name.
    log_set_name("ovk");
    // Has to be read before the change below, or TearDown would have no way back.
    saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the process has left the directory by the
    // time dir goes away.
    std::filesystem::current_path(saved_cwd);
    opt = options{};
    // Both settings are global too: the first is made by CreateHomedirTest::SetUp, the second by
    // the test that cancels output behind a descriptor.
    openfile_test_set_datadir(nullptr);
    iobuf_enable_special_filenames(0);
    (void)log_get_error_count(1);
  }
  temp_dir dir;
  std::filesystem::path saved_cwd;
};

// find_homedir keeps its first answer for the run, so each case runs in a
// fresh process; the child prints the answer on standard error.
void expect_homedir(const char* orvikhome, const char* home, const std::string& pattern) {
  // In this style the child starts the test program anew instead of continuing as a copy of the
  // parent, so it cannot inherit an answer that the parent has already computed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The environment is changed in the child only. The case passes when the child exits with 0 and
  // its standard error matches the pattern.
  EXPECT_EXIT(
      {
        if (orvikhome) setenv("ORVIKHOME", orvikhome, 1); else unsetenv("ORVIKHOME");
        setenv("HOME", home, 1);
        std::fprintf(stderr, "[%s]", find_homedir());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), pattern);
}

TEST(FindHomedirTest, OrvikhomeThenHomeDotOrvik) {
  // ORVIKHOME wins although HOME is set as well. The printed brackets and the anchors make the
  // match exact, so an added slash would fail.
  expect_homedir("/srv/keys", "/home/u", "^\\[/srv/keys\\]$");
  // Empty means unset: the (absent) registry, then the fallback.
  expect_homedir("", "/home/u", "^\\[/home/u/\\.orvik\\]$");
  expect_homedir(nullptr, "/home/v", "^\\[/home/v/\\.orvik\\]$");
}

TEST_F(OpenfileTest, ConfigFileByVersionThenOldName) {
  opt.homedir = const_cast<char*>(dir.path().c_str());
  std::string v = frontend_usage_text(13);  // three numbers
  // Cuts one number at a time from the end: a version 1.2.3 would give 1.2 here and 1 on the next
  // line.
  std::string v2 = v.substr(0, v.rfind('.'));
  std::string v1 = v2.substr(0, v2.rfind('.'));
  struct row {
    std::vector<std::string> present;
    std::string chosen;
    bool note;  // the old "options" file is named as ignored
  };
  // The candidates rank from the full version through two numbers and one number to plain
  // ovk.conf, with "options" last. With no file present the result is still the path of ovk.conf,
  // not null. In the fourth row both the one-number and the full version exist, and the more exact
  // one wins.
  const row rows[] = {
      {{}, "ovk.conf", false},
      {{"ovk.conf"}, "ovk.conf", false},
      {{"ovk.conf", "ovk.conf-" + v2}, "ovk.conf-" + v2, false},
      {{"ovk.conf", "ovk.conf-" + v1, "ovk.conf-" + v}, "ovk.conf-" + v, false},
      {{"ovk.conf-" + v1}, "ovk.conf-" + v1, false},
      {{"options"}, "options", false},
      {{"options", "ovk.conf"}, "ovk.conf", true},
  };
  for (const row& r : rows) {
    // Files of the row before would still be candidates, so each row starts with an empty
    // directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      std::filesystem::remove(e.path());
    for (const std::string& f : r.present) write_file(dir.file(f), "");
    fd_capture err(2);
    std::string chosen = owned(choose_config_file());
    std::string log = err.release();
    EXPECT_EQ(chosen, dir.file(r.chosen)) << r.chosen;
    EXPECT_EQ(log, r.note ? "ovk: NOTE: old default options file `" + dir.file("options") +
                                "' ignored\n"
                          : "")
        << r.chosen;
  }
  // An unreadable candidate is passed over (root reads everything).
  if (geteuid() != 0) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      std::filesystem::remove(e.path());
    write_file(dir.file("ovk.conf-" + v), "");
    // This name ranks first, so falling back to plain ovk.conf shows that a candidate has to be
    // readable, not merely present.
    chmod(dir.file("ovk.conf-" + v).c_str(), 0);
    write_file(dir.file("ovk.conf"), "");
    EXPECT_EQ(owned(choose_config_file()), dir.file("ovk.conf"));
  }
}

// create_homedir acts only on $HOME/.orvik; HOME is fixed for this
// program (the fallback is computed once), each case removes the home.
class CreateHomedirTest : public OpenfileTest {
 protected:
  // The directory lasts for the whole suite. With one directory per test, the remembered fallback
  // would go on naming the first one and create_homedir would refuse the later ones.
  static void SetUpTestSuite() {
    home = new temp_dir;
    setenv("HOME", home->path().c_str(), 1);
  }
  static void TearDownTestSuite() { delete home; }
  void SetUp() override {
    // The base goes first because it clears the options. Removing a target that does not exist is
    // no error.
    OpenfileTest::SetUp();
    target = home->file(".orvik");
    std::filesystem::remove_all(target);
    // The data directory holds no skeleton until a test calls skeleton(), which is how the case
    // without one comes about.
    openfile_test_set_datadir(data.path().c_str());
  }
  void skeleton(const std::string& text) { write_file(data.file("options.skl"), text); }
  static temp_dir* home;
  temp_dir data;
  std::string target;
};
temp_dir* CreateHomedirTest::home;

TEST_F(CreateHomedirTest, CopiesTheSkeletonWithoutItsHeader) {
  // The first three lines are the header and are dropped. The rest has to arrive byte for byte,
  // with its leading blanks and its last blank line.
  skeleton("header 1\nheader 2\nheader 3\n# comment\n  \t# indented\n\n");
  fd_capture err(2);
  create_homedir(target.c_str());
  EXPECT_EQ(err.release(), "ovk: directory `" + target + "' created\n" +
                               "ovk: new configuration file `" + target + "/ovk.conf' created\n");
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target + "/ovk.conf"), 0600u);
  EXPECT_EQ(read_file(target + "/ovk.conf"), "# comment\n  \t# indented\n\n");
  // Both messages are notes and must not count as errors.
  EXPECT_EQ(log_get_error_count(0), 0);
}

TEST_F(CreateHomedirTest, ActiveOptionsFromTheSecondCopiedLineOnAreNoted) {
  struct row {
    const char* body;
    bool warning;
  };
  // The first copied line is not examined, so "armor" there gives no warning. In the second row
  // the option stands on the second line, and its leading tab does not hide it. Comment lines and
  // blank lines are not active options.
  const row rows[] = {
      {"armor\n# only the first line\n", false},
      {"# comment\n\tarmor\n", true},
      {"# comment\n#armor\n\n", false},
  };
  for (const row& r : rows) {
    // The row before left a home behind; without this there would be nothing to create and no
    // message to compare.
    std::filesystem::remove_all(target);
    // Three lines stand in for the header, so the row's body begins at the first copied line.
    skeleton(std::string("1\n2\n3\n") + r.body);
    opt.quiet = 1;  // leaves out the directory note, not the file notes
    fd_capture err(2);
    create_homedir(target.c_str());
    std::string expected = "ovk: new configuration file `" + target + "/ovk.conf' created\n";
    if (r.warning)
      expected += "ovk: WARNING: options in `" + target + "/ovk.conf' are not yet active during this run\n";
    EXPECT_EQ(err.release(), expected) << r.body;
    EXPECT_EQ(read_file(target + "/ovk.conf"), r.body);
  }
}

// A missing skeleton does not end the run: the directory is kept, the failed open is reported and
// the call returns.
TEST_F(CreateHomedirTest, WithoutSkeletonOnlyTheDirectory) {
  fd_capture err(2);
  create_homedir(target.c_str());
  EXPECT_EQ(err.release(), "ovk: directory `" + target + "' created\n" + "ovk: can't open `" +
                               data.file("options.skl") + "': No such file or directory\n");
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_FALSE(exists(target + "/ovk.conf"));
}

TEST_F(CreateHomedirTest, OtherDirectoriesDryRunAndNoOptionsCreateNothing) {
  // The skeleton is there, so its absence cannot be the reason why nothing is created below.
  skeleton("1\n2\n3\n");
  create_homedir(dir.file("elsewhere").c_str());
  EXPECT_FALSE(exists(dir.file("elsewhere")));
  opt.dry_run = 1;
  create_homedir(target.c_str());
  // Switched off again so that the next call tests no_options alone.
  opt.dry_run = 0;
  opt.no_options = 1;
  create_homedir(target.c_str());
  EXPECT_FALSE(exists(target));
}

TEST_F(CreateHomedirTest, FailureEndsTheRun) {
  // The home's parent is a file: the directory cannot be made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string file = home->file("plain");
  write_file(file, "");
  // HOME is set in the child before its first lookup, since the first answer is kept. The child
  // runs the fixture again with a home directory of its own, so the pattern leaves the leading
  // path open.
  EXPECT_EXIT(
      {
        setenv("HOME", file.c_str(), 1);
        create_homedir((file + "/.orvik").c_str());
      },
      ::testing::ExitedWithCode(2), "can't create directory `.*/plain/\\.orvik': Not a directory");
}

// ---- output files ----

// Opens the output for `input` and closes it; the name written, or the
// error code.
std::string output_name_for(const char* input, int mode) {
  iobuf* out = nullptr;
  int rc = open_output_file(input, mode, &out);
  if (rc) return std::string("error ") + error_code_text(rc);
  // A stream without a file name, such as standard output, gives "(stream)". The name is copied
  // before the close because the pointer comes from the stream.
  std::string name = iobuf_get_real_filename(out) ? iobuf_get_real_filename(out) : "(stream)";
  EXPECT_EQ(iobuf_close(out), 0);
  return name;
}

TEST_F(OpenfileTest, OutputNamesBySuffixAndMangling) {
  struct row {
    const char* input;
    int mode;
    int mangle;
    const char* output;
  };
  // Modes 0, 1 and 2 give .ovk, .asc and .sig, and 7 falls back to .ovk. Mangling replaces the
  // last extension, so "x.tar.gz" becomes "x.tar.asc". It appends instead when the only dot leads
  // the name, as in ".profile", or belongs to a directory, as in "d.dir/f".
  const row rows[] = {
      {"a.txt", 0, 0, "a.txt.ovk"},
      {"a.txt", 1, 0, "a.txt.asc"},
      {"a.txt", 2, 0, "a.txt.sig"},
      {"a.txt", 7, 0, "a.txt.ovk"},
      {"a.txt", 0, 1, "a.ovk"},
      {"a.", 0, 1, "a.ovk"},
      {".profile", 0, 1, ".profile.ovk"},
      {"x.tar.gz", 1, 1, "x.tar.asc"},
      {"x.asc", 1, 1, "x.asc.asc"},    // already the suffix: appended
      {"x.ASC", 1, 1, "x.ASC.asc"},    // compared without case
      {"x.text", 1, 1, "x.text.asc"},  // more than three characters
      {"d.dir/f", 2, 1, "d.dir/f.sig"},
      {"noext", 2, 1, "noext.sig"},
  };
  // The output goes beside its input, so this directory has to exist. The inputs themselves do
  // not: only their names are used.
  std::filesystem::create_directory(dir.file("d.dir"));
  opt.answer_yes = 1;  // "a.txt.ovk" comes twice
  for (const row& r : rows) {
    opt.mangle_dos_filenames = r.mangle;
    EXPECT_EQ(output_name_for(r.input, r.mode), r.output) << r.input;
    EXPECT_TRUE(exists(r.output)) << r.output;
  }
}

TEST_F(OpenfileTest, OutputOptionDryRunNulAndStandardOutput) {
  opt.answer_yes = 1;  // "chosen" comes twice
  // Keeps anything sent to the standard output stream, so that the last line can show that opening
  // and closing alone write nothing.
  fd_capture out(1);
  EXPECT_EQ(output_name_for(nullptr, 1), "(stream)");
  EXPECT_EQ(output_name_for("-", 1), "(stream)");
  opt.outfile = const_cast<char*>("chosen");
  // The option gives the name even when there is no input name, and on the next line it wins over
  // the name derived from the input.
  EXPECT_EQ(output_name_for(nullptr, 1), "chosen");
  EXPECT_EQ(output_name_for("a.txt", 1), "chosen");
  EXPECT_FALSE(exists("a.txt.asc"));
  // "nul" writes into /dev/null and creates nothing here.
  opt.outfile = const_cast<char*>("nul");
  EXPECT_EQ(output_name_for("a.txt", 1), "/dev/null");
  opt.outfile = nullptr;
  // The output option was cleared just before, so /dev/null now comes from the dry run alone.
  opt.dry_run = 1;
  EXPECT_EQ(output_name_for("a.txt", 1), "/dev/null");
  EXPECT_FALSE(exists("nul"));
  EXPECT_FALSE(exists("a.txt.asc"));
  opt.dry_run = 0;
  opt.verbose = 1;
  // Starts only here because the calls above ran without verbose. Each of the next two calls
  // announces its target once.
  fd_capture err(2);
  EXPECT_EQ(output_name_for(nullptr, 1), "(stream)");
  EXPECT_EQ(output_name_for("v", 1), "v.asc");
  EXPECT_EQ(err.release(), "ovk: writing to stdout\novk: writing to `v.asc'\n");
  EXPECT_EQ(out.release(), "");
}

TEST_F(OpenfileTest, OverwriteOkayWithoutAsking) {
  write_file("there", "x");
  struct row {
    const char* name;
    int yes, no, batch;
    int okay;
  };
  // A null name, "-", a missing file and "nul" are accepted even with answer_no or batch set, as
  // nothing would be lost. For the existing file answer_yes accepts, answer_no refuses, and batch
  // mode without either refuses. No row reaches a question, since this fixture has no terminal to
  // answer it.
  const row rows[] = {
      {nullptr, 0, 0, 1, 1}, {"-", 0, 0, 1, 1},     {"missing", 0, 1, 1, 1},
      {"nul", 0, 1, 1, 1},   {"there", 1, 0, 1, 1}, {"there", 0, 1, 0, 0},
      {"there", 0, 0, 1, 0},
  };
  for (const row& r : rows) {
    opt.answer_yes = r.yes;
    opt.answer_no = r.no;
    opt.batch = r.batch;
    EXPECT_EQ(overwrite_okay(r.name), r.okay) << (r.name ? r.name : "(null)") << r.yes << r.no;
  }
}

TEST_F(OpenfileTest, ExistingOutputInBatchModeIsRefused) {
  write_file("a.txt.ovk", "keep");
  opt.batch = 1;
  // The refusal comes before the file is opened for writing, so its content survives.
  EXPECT_EQ(output_name_for("a.txt", 0), std::string("error ") + error_code_text(ERR_FILE_EXISTS));
  EXPECT_EQ(read_file("a.txt.ovk"), "keep");
  EXPECT_EQ(ask_output_name("x", 1), nullptr);  // batch mode asks nothing
  opt.answer_yes = 1;
  // Batch mode is still on: answer_yes settles the question in advance, and the old content is
  // replaced.
  EXPECT_EQ(output_name_for("a.txt", 0), "a.txt.ovk");
  EXPECT_EQ(read_file("a.txt.ovk"), "");
}

// The questions on the console: a pty plays the user.
class OpenfileConsoleTest : public OpenfileTest {
 protected:
  void SetUp() override {
    OpenfileTest::SetUp();
    tty_test_reset(term.slave_name().c_str());
  }
  // Undoes SetUp in reverse order: the terminal is detached before the base clears the options.
  void TearDown() override {
    tty_test_reset();
    OpenfileTest::TearDown();
  }
  test::pty term;
};

TEST_F(OpenfileConsoleTest, OverwriteQuestionAndNewName) {
  write_file("a.txt.asc", "old");
  // The test has a single thread, so the answer has to wait in the terminal before the call; typed
  // afterwards, it would leave the question without a reply.
  term.type("y\n");
  EXPECT_EQ(output_name_for("a.txt", 1), "a.txt.asc");
  EXPECT_NE(term.drain().find("File `a.txt.asc' exists. Overwrite? (y/N) "), std::string::npos);
  EXPECT_EQ(read_file("a.txt.asc"), "");

  // No, then a new name (trimmed); no again and a blank name gives up.
  write_file("a.txt.asc", "old");
  // The refused file keeps its text and the output goes to "other", with the blanks on both sides
  // removed.
  term.type("n\n");
  term.type("  other  \n");
  EXPECT_EQ(output_name_for("a.txt", 1), "other");
  EXPECT_NE(term.drain().find("Enter new filename: "), std::string::npos);
  EXPECT_EQ(read_file("a.txt.asc"), "old");
  // An empty reply counts as No, the default shown in capitals. The blank name then ends the
  // dialogue with the error for an existing file.
  term.type("\n");
  term.type("   \n");
  EXPECT_EQ(output_name_for("a.txt", 1), std::string("error ") + error_code_text(ERR_FILE_EXISTS));
  EXPECT_EQ(read_file("a.txt.asc"), "old");

  // A name from elsewhere is shown with its control bytes escaped.
  write_file("e\x1b[2J.asc", "");
  // Answers No and then gives no new name, so the file with the odd name is not opened.
  term.type("n\n\n");
  EXPECT_NE(output_name_for("e\x1b[2J", 1), "e\x1b[2J.asc");
  std::string shown = term.drain();
  EXPECT_NE(shown.find("File `e\\x1b[2J.asc' exists."), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

TEST_F(OpenfileConsoleTest, AskOutputNameOffersTheDefault) {
  term.type("\n");
  // The length counts the newline: three letters, the newline and "x" make 5. An empty reply takes
  // the default in its escaped form, the same text that the prompt showed.
  EXPECT_EQ(owned(ask_output_name("def\nx", 5)), "def\\nx");
  EXPECT_NE(term.drain().find("Enter new filename [def\\nx]: "), std::string::npos);
  term.type("  my name \n");
  // A typed name replaces the default. Only the outer blanks go; the one inside stays.
  EXPECT_EQ(owned(ask_output_name("def", 3)), "my name");
  term.type("\n");
  // With no default and an empty reply there is no name at all, and the prompt has no brackets.
  EXPECT_EQ(owned(ask_output_name(nullptr, 0)), "(null)");
  EXPECT_NE(term.drain().find("Enter new filename: "), std::string::npos);
}

TEST_F(OpenfileTest, UncreatableOutputIsReported) {
  fd_capture err(2);
  EXPECT_EQ(output_name_for("no/such/dir", 1),
            std::string("error ") + error_code_text(ERR_FILE_CREATE));
  // The suffix is added before the file is created, so the message names the output, not the
  // input.
  EXPECT_EQ(err.release(), "ovk: can't create `no/such/dir.asc': No such file or directory\n");
}

// Cancelling removes only a regular file that this run created.
TEST_F(OpenfileTest, CancelRemovesOnlyAFileThisRunCreated) {
  // An ASSERT that fails in here leaves only this lambda; the test itself goes on.
  auto cancel_after_writing = [](const char* input) {
    iobuf* out = nullptr;
    ASSERT_EQ(open_output_file(input, 1, &out), 0);
    ASSERT_EQ(iobuf_writestr(out, "partial"), 0);
    EXPECT_EQ(iobuf_cancel(out), 0);
  };
  cancel_after_writing("new");
  EXPECT_FALSE(exists("new.asc"));

  write_file("old.asc", "before");
  opt.answer_yes = 1;
  // The file was there before, so cancelling must leave it. Only its presence is checked, because
  // opening it for output has already replaced the text.
  cancel_after_writing("old");
  EXPECT_TRUE(exists("old.asc"));
  opt.answer_yes = 0;

  // A FIFO with a reader, and a file behind a "-&N" descriptor.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  // With O_NONBLOCK a FIFO opens for reading without waiting for a writer. Holding this end open
  // also lets the later open for writing return; without a reader it would block.
  int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  opt.outfile = const_cast<char*>("fifo");
  opt.answer_yes = 1;
  cancel_after_writing("x");
  EXPECT_TRUE(exists("fifo"));
  ::close(reader);

  int fd = ::open("behind", O_WRONLY | O_CREAT, 0600);
  ASSERT_NE(fd, -1);
  iobuf_enable_special_filenames(1);
  // A name of this form stands for an open descriptor: descriptor 7 would give "-&7". The string
  // has to outlive the call that reads the option.
  std::string special = "-&" + std::to_string(fd);
  opt.outfile = const_cast<char*>(special.c_str());
  cancel_after_writing("x");
  EXPECT_TRUE(exists("behind"));
}

TEST_F(OpenfileTest, StripOutputSuffix) {
  struct row {
    const char* input;
    const char* output;
  };
  // Case is ignored, so "letter.PGP" loses four characters and gives "letter". A name that is
  // nothing but a suffix gives null, since no name would be left. Standard input, as "-" or null,
  // stays "-".
  const row rows[] = {
      {"letter.PGP", "letter"}, {"a.ovk", "a"},     {"a.sig", "a"},         {"a.Asc", "a"},
      {"ab.sign", "ab"},        {"x.sign", "x"},    {".sig", "(null)"},     {"a.txt", "(null)"},
      {"letter.txt", "(null)"}, {"-", "-"},         {nullptr, "-"},         {".sign", "(null)"},
  };
  for (const row& r : rows) {
    fd_capture err(2);
    EXPECT_EQ(owned(strip_output_suffix(r.input)), r.output) << (r.input ? r.input : "(null)");
    // Each row that expects null has an input name, so r.input can be joined to the text here.
    std::string note = std::string(r.output) == "(null)"
                           ? std::string("ovk: ") + r.input + ": unknown suffix\n"
                           : "";
    EXPECT_EQ(err.release(), note);
  }
}

TEST_F(OpenfileTest, SignedDataGuess) {
  write_file("file", "data");
  write_file("ab", "data");
  struct row {
    const char* signature;
    bool opened;
  };
  // Here the case of the suffix matters, unlike in strip_output_suffix: "file.SIG" opens nothing
  // although "file" exists. Nor does .ovk count, and a name without its data file gives null.
  const row rows[] = {
      {"file.sig", true},   {"file.asc", true},  {"ab.sign", true}, {"file.SIG", false},
      {"file.ovk", false},  {"nope.sig", false}, {"-", false},      {nullptr, false},
  };
  for (const row& r : rows) {
    iobuf* a = open_signed_data_guess(r.signature, nullptr);
    EXPECT_EQ(a != nullptr, r.opened) << (r.signature ? r.signature : "(null)");
    // Also reached with null for the rows that open nothing; closing null must give 0.
    EXPECT_EQ(iobuf_close(a), 0);
  }
  opt.verbose = 1;
  fd_capture err(2);
  iobuf* a = open_signed_data_guess("file.sig", nullptr);
  EXPECT_EQ(err.release(), "ovk: assuming signed data in `file'\n");
  ASSERT_NE(a, nullptr);
  unsigned char buf[8];
  // The buffer holds 8 bytes but the file only 4, so the count shows where the data ends.
  EXPECT_EQ(iobuf_read(a, buf, sizeof buf), 4);
  EXPECT_EQ(iobuf_close(a), 0);
}

TEST_F(OpenfileTest, ProgramDirectoryAndPathSearch) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(program_directory(), self);
  EXPECT_EQ(program_directory(), program_directory());

  std::filesystem::create_directory(dir.file("bin"));
  write_file(dir.file("bin/tool"), "");
  chmod(dir.file("bin/tool").c_str(), 0700);
  env_guard env({"PATH"});
  // The first entry does not exist, so the search has to carry on to the second.
  setenv("PATH", ("/nonexistent:" + dir.file("bin")).c_str(), 1);
  EXPECT_EQ(access_via_path("tool", X_OK), 0);
  EXPECT_EQ(access_via_path("missing", X_OK), -1);
  // A name with a slash is tested as it stands.
  EXPECT_EQ(access_via_path("bin/tool", X_OK), 0);
  // The slash keeps PATH out of it, and the current directory holds bin/tool but no tool.
  EXPECT_EQ(access_via_path("./tool", F_OK), -1);
  unsetenv("PATH");
  // Without PATH there is nowhere to search, while the name with a slash on the next line is still
  // found.
  EXPECT_EQ(access_via_path("tool", F_OK), -1);
  EXPECT_EQ(access_via_path("bin/tool", F_OK), 0);
}

}  // namespace
}  // namespace ovk
