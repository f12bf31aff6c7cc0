// Running external programs (keyserver helpers, the photo viewer). A
// program gets its input and gives its output only through files in a
// fresh temporary directory: exec_write makes the directory and opens the
// input file for the caller, exec_run starts the program and waits for it,
// then opens its output file, and exec_release closes everything and
// removes the files unless they are to be kept.
//
// The command template is split into words before its placeholders are
// expanded, so a file name (or a temporary directory with blanks, quotes or
// shell characters in it) always stays one argument; no shell runs.
//
// Ownership: the caller owns the context from exec_write on and hands it
// to exec_release exactly once (exec_context_ptr does that), also after a
// failed exec_write or exec_run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "runtime/iobuf.h"

namespace ovk {

// Bit of opt.debug: log the expansion and the command of every program.
inline constexpr uint32_t DBG_EXTPROG_VALUE = 0x400;

// exec_context::flags.
inline constexpr unsigned EXEC_BINARY = 0x01;      // files ".bin", opened in binary mode
inline constexpr unsigned EXEC_WRITEONLY = 0x02;   // the program writes no output file
inline constexpr unsigned EXEC_MADE_TEMPDIR = 0x04;
inline constexpr unsigned EXEC_USE_TEMPFILES = 0x08;
inline constexpr unsigned EXEC_KEEP_TEMPFILES = 0x10;

struct exec_context {
  int status;        // the program's status (see exec_run), 0 until it ran
  unsigned flags;    // EXEC_*
  FILE* tochild;     // the input file, open between exec_write and exec_run
  iobuf* fromchild;  // the output file, open after exec_run
  char* command;     // the expanded words joined by blanks, for messages
  char** argv;       // the expanded words, NULL-terminated
  char* name;        // the input file's name the caller asked for, or NULL
  char* tempdir;
  char* tempfile_in;
  char* tempfile_out;  // NULL for a write-only run
};

// Prepares a run. `program` (a path, one word) or `args_template` (split at
// blanks; double or single quotes group a word and are removed) or both;
// the template's "%i" and "%o" give the input and output file names, "%I"
// and "%O" the same and keep the files after the run, "%%" a percent sign,
// and "%" with any other character nothing. A template must name a file:
// this platform passes data to programs only through files. The input
// file is "name", else "tempin.bin" or "tempin.txt"; the output file
// "tempout.bin" or "tempout.txt". On success the input file is open in
// (*ctx)->tochild. ERR_GENERAL when the directory cannot be made or no
// file is named, ERR_FILE_WRITE when the input file cannot be created;
// *ctx is set whenever the call returns (release it either way).
[[nodiscard]] int exec_write(exec_context** ctx, const char* program, const char* args_template,
                             const char* name, int writeonly, int binary);
// Closes the input file, runs the program and waits for it, then opens its
// output unless write-only. ERR_GENERAL when it could not be started
// (status 127), ERR_FILE_READ when it left no output file.
[[nodiscard]] int exec_run(exec_context* ctx);
// Closes the files, removes them and the directory unless kept (failures
// are warnings), frees the context and returns the program's status: its
// exit status, 128 plus the signal that ended it, or 127 when it could not
// be started. NULL gives 0.
int exec_release(exec_context* ctx);

struct exec_context_releaser {
  void operator()(exec_context* ctx) const { (void)exec_release(ctx); }
};
using exec_context_ptr = std::unique_ptr<exec_context, exec_context_releaser>;

// Sets the process's PATH, where programs named without a directory are
// searched. Nonzero when the environment refused it.
int set_exec_path(const char* path);

}  // namespace ovk
