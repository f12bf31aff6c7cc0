// External programs: the template's placeholders, the temporary directory
// and its files, starting and waiting, and the failures of each step, run
// against the helper stand-in.
#include "keymgmt/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "frontend/status.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/keymgmt/standin_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/packet_fixture.h"

namespace ovk {
namespace {

using test::standin_dir;

bool exists(const std::string& path) { return !access(path.c_str(), F_OK); }

class ExecTest : public test::packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    opt.temp_dir = xstrdup(base.path().c_str());
    program = helpers.install("viewer");
  }
  void TearDown() override {
    xfree(opt.temp_dir);
    opt.temp_dir = nullptr;
    packet_layer_test::TearDown();
  }
  // Prepares and runs one program, writing `input`; the codes of the two
  // steps, the status, what was logged, and the files' names.
  struct run_result {
    int write_rc = -1;
    int run_rc = -1;
    int status = -1;
    std::string log;
    std::string output;
    std::string dir, in, out;
    bool dir_left = false;
  };
  run_result run(const char* templ, const char* input = "", const char* name = nullptr,
                 int writeonly = 0, int binary = 0, const char* prog = nullptr) {
    run_result r;
    test::fd_capture err(2);
    exec_context* ctx = nullptr;
    r.write_rc = exec_write(&ctx, prog ? prog : program.c_str(), templ, name, writeonly, binary);
    if (ctx->tempdir) r.dir = ctx->tempdir;
    if (ctx->tempfile_in) r.in = ctx->tempfile_in;
    if (ctx->tempfile_out) r.out = ctx->tempfile_out;
    if (!r.write_rc) {
      std::fputs(input, ctx->tochild);
      r.run_rc = exec_run(ctx);
      if (!r.run_rc && ctx->fromchild) {
        int c;
        while ((c = iobuf_get(ctx->fromchild)) != -1) r.output += static_cast<char>(c);
      }
    }
    r.status = exec_release(ctx);
    r.dir_left = !r.dir.empty() && exists(r.dir);
    r.log = err.release();
    return r;
  }

  test::temp_dir base;
  standin_dir helpers;
  std::string program;
};

TEST_F(ExecTest, PlaceholdersExpandInsideTheirWords) {
  helpers.table(R"({"*": {"copy": true}})");
  struct {
    const char* templ;
    std::vector<std::string> args;  // "IN" and "OUT" stand for the file names
    bool keep;
  } cases[] = {
      {" -o \"%o\" \"%i\"", {"-o", "OUT", "IN"}, false},
      {"-o %O %i", {"-o", "OUT", "IN"}, true},
      {"-o %o %I", {"-o", "OUT", "IN"}, true},
      {"100%% -x%q in=%i% -o %o %i", {"100%", "-x", "in=IN", "-o", "OUT", "IN"}, false},
      {"'a b' \"c'd\" -o %o %i", {"a b", "c'd", "-o", "OUT", "IN"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    int before = helpers.calls();
    run_result r = run(c.templ, "request bytes\n");
    ASSERT_EQ(r.write_rc, 0) << r.log;
    ASSERT_EQ(r.run_rc, 0) << r.log;
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> want = {program};
    for (const std::string& a : c.args) {
      std::string w = a;
      for (auto [mark, name] : {std::pair{"IN", r.in}, std::pair{"OUT", r.out}})
        if (size_t at = w.find(mark); at != std::string::npos) w.replace(at, 2 + (mark[0] == 'O'), name);
      want.push_back(w);
    }
    EXPECT_EQ(helpers.argv(before), want);
    EXPECT_EQ(r.output, "request bytes\n");
    EXPECT_EQ(r.dir.rfind(base.path() + "/ovk-", 0), 0u) << r.dir;
    EXPECT_EQ(r.in, r.dir + "/tempin.txt");
    EXPECT_EQ(r.out, r.dir + "/tempout.txt");
    EXPECT_EQ(r.dir_left, c.keep);
    EXPECT_EQ(exists(r.in), c.keep);
    EXPECT_EQ(exists(r.out), c.keep);
  }
}

TEST_F(ExecTest, FileNamesAndModes) {
  // Only the output named: the input file is made all the same.
  helpers.table(R"({"*": {"reply": "shown"}})");
  run_result r = run("-o %O");
  EXPECT_EQ(r.run_rc, 0) << r.log;
  EXPECT_TRUE(exists(r.in));
  EXPECT_EQ(r.output, "shown");

  r = run("-o %o %i", "", nullptr, 0, 1);
  EXPECT_EQ(r.in, r.dir + "/tempin.bin");
  EXPECT_EQ(r.out, r.dir + "/tempout.bin");

  // A write-only run with the caller's file name: no output file.
  r = run("%i", "jpeg", "photo.jpg", 1);
  EXPECT_EQ(r.run_rc, 0) << r.log;
  EXPECT_EQ(r.in, r.dir + "/photo.jpg");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(helpers.request(helpers.calls() - 1), "jpeg");
  EXPECT_FALSE(r.dir_left);
}

TEST_F(ExecTest, TempDirectoryWithShellCharactersStaysOneArgument) {
  std::string odd = base.file("a b'\";$(touch pwned)`x`");
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  xfree(opt.temp_dir);
  opt.temp_dir = xstrdup((odd + "//").c_str());  // trailing slashes are dropped
  helpers.table(R"({"*": {"reply": "ok"}})");
  run_result r = run(" -o \"%o\" \"%i\"");
  ASSERT_EQ(r.run_rc, 0) << r.log;
  EXPECT_EQ(r.dir.rfind(odd + "/ovk-", 0), 0u) << r.dir;
  EXPECT_EQ(helpers.argv(0), (std::vector<std::string>{program, "-o", r.out, r.in}));
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists(base.file("pwned")));
  EXPECT_FALSE(r.dir_left);
}

TEST_F(ExecTest, TempDirectoryBaseFallsBackToTmpdir) {
  xfree(opt.temp_dir);
  opt.temp_dir = nullptr;
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", base.path().c_str(), 1);
  helpers.table(R"({"*": {"reply": ""}})");
  run_result r = run("-o %o %i");
  if (saved.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(r.dir.rfind(base.path() + "/ovk-", 0), 0u) << r.dir;
}

TEST_F(ExecTest, StatusDescriptorDoesNotReachTheChild) {
  int fd = open(base.file("status").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 37), 37);
  close(fd);
  set_status_fd(37);
  helpers.table(R"({"*": {"reply": ""}})");
  run_result r = run("-o %o %i");
  set_status_fd(-1);
  ASSERT_EQ(r.run_rc, 0) << r.log;
  std::string fds = " " + helpers.fds(0) + " ";
  EXPECT_NE(fds.find(" 0 1 2 "), std::string::npos) << fds;
  EXPECT_EQ(fds.find(" 37 "), std::string::npos) << fds;
}

TEST_F(ExecTest, FailuresOfEachStep) {
  // No file placeholder: nothing can be passed, nothing is run.
  run_result r = run("--fork %k");
  EXPECT_EQ(r.write_rc, ERR_GENERAL);
  EXPECT_EQ(r.log, "?: this platform requires temporary files when calling external programs\n");
  exec_context* ctx = nullptr;
  {
    test::fd_capture err(2);
    EXPECT_EQ(exec_write(&ctx, program.c_str(), nullptr, nullptr, 0, 0), ERR_GENERAL);
  }
  EXPECT_EQ(exec_release(ctx), 0);

  // A program that is not there, and one that writes no output file: the
  // output file's removal fails too.
  helpers.table(R"({"*": {"status": 0}})");
  std::string missing = base.file("no-such-viewer");
  struct {
    const char* program;
    int run_rc;
    int status;
    const char* message;
  } failed[] = {
      {missing.c_str(), ERR_GENERAL, 127, "system error while calling external program"},
      {nullptr, ERR_FILE_READ, 0, "unable to read external program response"},
  };
  for (const auto& c : failed) {
    r = run("-o %o %i", "", nullptr, 0, 0, c.program);
    EXPECT_EQ(r.run_rc, c.run_rc);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.log, std::string("?: ") + c.message + ": No such file or directory\n" +
                         "?: WARNING: unable to remove tempfile (out) `" + r.out +
                         "': No such file or directory\n");
    EXPECT_FALSE(r.dir_left);
  }

  // The exit status and a signal that ends the program.
  helpers.table(R"({"*": {"reply": "", "status": 5}})");
  EXPECT_EQ(run("-o %o %i").status, 5);
  helpers.table(R"({"*": {"reply": "", "signal": 9}})");
  EXPECT_EQ(run("-o %o %i").status, 128 + 9);

  // A base directory that does not exist: nothing is made and nothing runs.
  int calls = helpers.calls();
  xfree(opt.temp_dir);
  opt.temp_dir = xstrdup(base.file("gone").c_str());
  r = run("-o %o %i");
  EXPECT_EQ(r.write_rc, ERR_GENERAL);
  EXPECT_EQ(r.log, "?: can't create directory `" + base.file("gone") +
                       "/ovk-XXXXXX': No such file or directory\n");
  EXPECT_EQ(r.dir, "");
  EXPECT_EQ(helpers.calls(), calls);
}

}  // namespace
}  // namespace ovk
