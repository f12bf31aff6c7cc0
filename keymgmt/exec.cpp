/*
 * Turns a command template into an argument vector, passes data to the program through files in a
 * temporary directory and brings back its exit status. exec_write lets build_command cut the
 * template into words with next_word and expand them with expand_word, which makes the directory
 * at the first file placeholder; then it opens the input stream. exec_run has to follow once the
 * caller has written its data, because it closes that stream before the program starts. The flags
 * and pointers in the exec_context record how far a run got, and exec_release goes by them, so it
 * can also clean up after a run that failed halfway.
 */
#include "keymgmt/exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "platform/process.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

bool debug_extprog() { return opt.debug & DBG_EXTPROG_VALUE; }

// The directory temporary directories are made in: the temp-dir option,
// else $TMPDIR, else /tmp, without trailing slashes (a lone "/" stays).
char* temp_base() {
  const char* base = opt.temp_dir;
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  char* copy = xstrdup(base);
  // For "/tmp//" the loop clears the characters at n = 6 and n = 5 and stops at the "p" for n = 4.
  // The test n > 1 is what keeps a lone "/".
  for (size_t n = std::strlen(copy); n > 1 && copy[n - 1] == '/'; n--) copy[n - 1] = 0;
  return copy;
}

int make_tempdir(exec_context* ctx) {
  xptr<char> base(temp_base());
  xptr<char> templ(xasprintf("%s/ovk-XXXXXX", base.get()));
  xptr<char> shown(xstrdup(templ.get()));  // mkdtemp may change the template even when it fails
  if (!make_temp_dir(templ.get())) {
    log_error(_("can't create directory `%s': %s\n"), shown.get(), system_error_text(errno));
    return ERR_GENERAL;
  }
  // The flag is set only once the directory exists: expand_word reads it to make no second one,
  // and exec_release to know that there is something to remove.
  ctx->tempdir = templ.release();
  ctx->flags |= EXEC_MADE_TEMPDIR;
  bool binary = ctx->flags & EXEC_BINARY;
  const char* in = ctx->name ? ctx->name : binary ? "tempin.bin" : "tempin.txt";
  ctx->tempfile_in = xasprintf("%s/%s", ctx->tempdir, in);
  // In a write-only run tempfile_out stays NULL, and both expand_word and remove_file count on
  // that.
  if (!(ctx->flags & EXEC_WRITEONLY))
    ctx->tempfile_out = xasprintf("%s/%s", ctx->tempdir, binary ? "tempout.bin" : "tempout.txt");
  return 0;
}

// The next word of a template: blanks separate words, and double or single
// quotes group blanks into a word and are dropped. NULL at the end.
char* next_word(const char** cursor) {
  // Quotes may open and close inside a word: a"b c"d gives the one word "ab cd". An empty pair of
  // quotes gives an empty word, not the end, and a quote that is never closed runs to the end of
  // the text. There is no escape character.
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  mem_buffer word;
  mem_buffer_init(&word, 32);
  char quote = 0;
  for (; *p; p++) {
    if (quote) {
      if (*p == quote) quote = 0;
      else mem_buffer_append(&word, p, 1);
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == ' ' || *p == '\t') {
      break;
    } else {
      mem_buffer_append(&word, p, 1);
    }
  }
  *cursor = p;
  mem_buffer_append(&word, "", 1);
  return static_cast<char*>(mem_buffer_take(&word, nullptr));
}

// One word with its placeholders expanded; the first file placeholder
// makes the directory. NULL when that fails.
char* expand_word(exec_context* ctx, const char* word) {
  // With the directory /tmp/ovk-Ab12Cd, the word "--file=%i" becomes
  // "--file=/tmp/ovk-Ab12Cd/tempin.txt" in a text run without a name of its own.
  mem_buffer out;
  mem_buffer_init(&out, 100);
  for (const char* p = word; *p; p++) {
    if (*p != '%') {
      mem_buffer_append(&out, p, 1);
      continue;
    }
    char c = *++p;
    if (!c) break;  // a "%" at the very end is dropped
    const char* file = nullptr;
    switch (c) {
      case '%': mem_buffer_append(&out, "%", 1); break;
      case 'I': ctx->flags |= EXEC_KEEP_TEMPFILES; [[fallthrough]];
      case 'i': file = "in"; break;
      case 'O': ctx->flags |= EXEC_KEEP_TEMPFILES; [[fallthrough]];
      case 'o': file = "out"; break;
      default: break;  // an unknown placeholder gives nothing
    }
    if (!file) continue;
    if (!(ctx->flags & EXEC_MADE_TEMPDIR) && make_tempdir(ctx)) {
      xfree(mem_buffer_take(&out, nullptr));
      return nullptr;
    }
    ctx->flags |= EXEC_USE_TEMPFILES;
    // The names may be read only after make_tempdir has set them; the first letter of "in" or
    // "out" picks the one that is wanted.
    const char* name = *file == 'i' ? ctx->tempfile_in : ctx->tempfile_out;
    // A write-only run has no output file: its placeholder gives nothing.
    if (name) mem_buffer_append(&out, name, std::strlen(name));
  }
  mem_buffer_append(&out, "", 1);
  return static_cast<char*>(mem_buffer_take(&out, nullptr));
}

void argv_free(char** argv) {
  if (!argv) return;
  for (char** a = argv; *a; a++) xfree(*a);
  xfree(argv);
}

// Fills ctx->argv and ctx->command from the program and the template.
int build_command(exec_context* ctx, const char* program, const char* args_template) {
  size_t room = 8, count = 0;
  auto** argv = static_cast<char**>(xcalloc(room, sizeof(char*)));
  ctx->argv = argv;
  auto add = [&](char* word) {
    // One slot is kept for the closing NULL: seven words fit into the first 8 slots, and the
    // eighth doubles them to 16. ctx->argv follows each move of the array and the NULL is written
    // after each word, so exec_release can free the list even when a later word fails.
    if (count + 1 == room) {
      room *= 2;
      argv = static_cast<char**>(xrealloc(argv, room * sizeof(char*)));
      ctx->argv = argv;
    }
    argv[count++] = word;
    argv[count] = nullptr;
  };
  // The program path is added whole: it is neither split at blanks nor searched for placeholders.
  if (program) add(xstrdup(program));
  if (args_template) {
    if (debug_extprog()) log_debug("expanding string \"%s\"\n", args_template);
    const char* cursor = args_template;
    while (char* word = next_word(&cursor)) {
      char* expanded = expand_word(ctx, word);
      xfree(word);
      if (!expanded) return ERR_GENERAL;
      add(expanded);
    }
  }
  mem_buffer line;
  mem_buffer_init(&line, 100);
  // This line does not show where a word with blanks begins or ends; process_run gets argv
  // instead, where the borders are kept.
  for (size_t i = 0; i < count; i++) {
    if (i) mem_buffer_append(&line, " ", 1);
    mem_buffer_append(&line, argv[i], std::strlen(argv[i]));
  }
  mem_buffer_append(&line, "", 1);
  ctx->command = static_cast<char*>(mem_buffer_take(&line, nullptr));
  if (debug_extprog())
    log_debug("args expanded to \"%s\", use %u, keep %u\n", ctx->command,
              (ctx->flags & EXEC_USE_TEMPFILES) ? 1u : 0u, (ctx->flags & EXEC_KEEP_TEMPFILES) ? 1u : 0u);
  return 0;
}

void remove_file(const char* which, const char* name) {
  if (name && unlink(name))
    log_info(_("WARNING: unable to remove tempfile (%s) `%s': %s\n"), which, name,
             system_error_text(errno));
}

}  // namespace

int exec_write(exec_context** ret, const char* program, const char* args_template,
               const char* name, int writeonly, int binary) {
  if (!program && !args_template) log_bug_here("program or template");
  auto* ctx = static_cast<exec_context*>(xcalloc(1, sizeof(exec_context)));
  *ret = ctx;
  // The name and the flags must be in place before build_command, because make_tempdir forms the
  // file names from them. The zeroed context is already in *ret, so the caller can release it
  // after any failure below.
  if (name) ctx->name = xstrdup(name);
  if (binary) ctx->flags |= EXEC_BINARY;
  if (writeonly) ctx->flags |= EXEC_WRITEONLY;
  if (int rc = build_command(ctx, program, args_template)) return rc;
  // Only a file placeholder sets this flag, so a call with a program and no template ends here
  // too.
  if (!(ctx->flags & EXEC_USE_TEMPFILES)) {
    log_error(_("this platform requires temporary files when calling external programs\n"));
    return ERR_GENERAL;
  }
  if (debug_extprog()) log_debug("using temp file `%s'\n", ctx->tempfile_in);
  // Created exclusively: nothing may stand in the new directory yet.
  int fd = open(ctx->tempfile_in, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ctx->tochild = fdopen(fd, binary ? "wb" : "w");
    if (!ctx->tochild) {
      // close may change errno, and the message below is to give the reason why fdopen failed.
      int err = errno;
      close(fd);
      errno = err;
    }
  }
  if (!ctx->tochild) {
    log_error(_("can't create `%s': %s\n"), ctx->tempfile_in, system_error_text(errno));
    return ERR_FILE_WRITE;
  }
  return 0;
}

int exec_run(exec_context* ctx) {
  if (ctx->tochild) {
    // A write that failed on the way leaves the stream's error flag.
    int failed = std::ferror(ctx->tochild);
    // fclose writes out what is still buffered, so it can be the first to see a full disk; it must
    // run before the program reads the file. The pointer is then cleared, or exec_release would
    // close the stream a second time.
    failed |= std::fclose(ctx->tochild);
    ctx->tochild = nullptr;
    if (failed) {
      log_error(_("error writing `%s': %s\n"), ctx->tempfile_in, system_error_text(errno));
      return ERR_FILE_WRITE;
    }
  }
  if (!(ctx->flags & EXEC_USE_TEMPFILES)) return 0;
  if (debug_extprog()) log_debug("system() command is %s\n", ctx->command);
  int error;
  // A program that ran and ended with a nonzero status is no error here: the caller finds that in
  // ctx->status or in the result of exec_release.
  ctx->status = process_run(ctx->argv, &error);
  if (error) {
    ctx->status = PROCESS_NOT_STARTED;
    log_error(_("system error while calling external program: %s\n"), system_error_text(error));
    return ERR_GENERAL;
  }
  if (ctx->flags & EXEC_WRITEONLY) return 0;
  ctx->fromchild = iobuf_open(ctx->tempfile_out);
  if (!ctx->fromchild) {
    log_error(_("unable to read external program response: %s\n"), system_error_text(errno));
    return ERR_FILE_READ;
  }
  // The file goes away with the directory; no later open may find it cached.
  iobuf_set_no_cache(ctx->fromchild);
  return 0;
}

int exec_release(exec_context* ctx) {
  if (!ctx) return 0;
  // The status is copied because the context is freed before the return.
  int status = ctx->status;
  if (ctx->fromchild) (void)iobuf_close(ctx->fromchild);  // read only: nothing to lose
  if (ctx->tochild) std::fclose(ctx->tochild);
  if ((ctx->flags & EXEC_MADE_TEMPDIR) && !(ctx->flags & EXEC_KEEP_TEMPFILES)) {
    // The files go first, since rmdir removes only an empty directory. If the program left further
    // files there, the directory stays and a warning is logged.
    remove_file("in", ctx->tempfile_in);
    remove_file("out", ctx->tempfile_out);
    if (rmdir(ctx->tempdir))
      log_info(_("WARNING: unable to remove temp directory `%s': %s\n"), ctx->tempdir,
               system_error_text(errno));
  }
  argv_free(ctx->argv);
  xfree(ctx->command);
  xfree(ctx->name);
  xfree(ctx->tempdir);
  xfree(ctx->tempfile_in);
  xfree(ctx->tempfile_out);
  xfree(ctx);
  return status;
}

int set_exec_path(const char* path) {
  if (debug_extprog()) log_debug("set_exec_path: %s\n", path);
  return setenv("PATH", path, 1) != 0;
}

}  // namespace ovk
