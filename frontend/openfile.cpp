// The home directory, the configuration file and the output files.
//
// The Windows places of the design map to Linux here and nowhere else: the
// registry answers nothing, the application-data folder does not exist, so
// the fallback home directory is "$HOME/.orvik" (the user's home from the
// password database when HOME is unset) and the data directory is the
// build setting OVK_DATADIR; the name "nul" is "/dev/null"; a program name
// is searched along the ":"-separated PATH when it holds no "/".
#include "frontend/openfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/filters.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

#ifndef OVK_DATADIR
// Turns the option settings into concrete paths and streams: where the home directory and
// configuration file are, what an output is called, and how it is opened and ended.
// open_output_file derives a name, lets overwrite_okay vet it and creates the stream;
// close_output_file ends that stream according to the command's result code. The directory lookups
// keep their first answer in function-local statics, so a later change of the environment goes
// unnoticed. This definition is the data directory used when the build sets none.
#define OVK_DATADIR "/usr/local/share/orvik"
#endif

namespace ovk {

namespace {

// What "nul" names on Windows: the sink that takes anything.
constexpr const char NUL_DEVICE[] = "/dev/null";

// Empty means no override, so data_directory answers OVK_DATADIR. program_directory may already
// have cached an earlier answer, which a later change here does not reach.
std::string data_directory_override;

const char* data_directory() {
  // With an override the pointer leads into data_directory_override, so it must not be kept across
  // a call of openfile_test_set_datadir.
  return data_directory_override.empty() ? OVK_DATADIR : data_directory_override.c_str();
}

// The home directory made on first use: "$HOME/.orvik".
const std::string& fallback_homedir() {
  static std::string dir;
  // Empty marks "not computed yet". The finished text ends in "/.orvik", so the environment and
  // the password database are asked a single time.
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      // The passwd record is static storage of the C library; its text is copied into `dir` below
      // before another lookup can replace it.
      home = pw && pw->pw_dir ? pw->pw_dir : "";
    }
    dir = std::string(home) + "/.orvik";
  }
  return dir;
}

bool is_stdin_name(const char* name) { return iobuf_is_special_filename(name); }

bool readable(const char* path) { return access(path, R_OK) == 0; }

bool ends_with(const char* name, size_t len, const char* suffix, bool nocase) {
  size_t n = std::strlen(suffix);
  // Without this test `tail` would point before the start of a name shorter than the suffix.
  if (len < n) return false;
  const char* tail = name + len - n;
  return nocase ? !ascii_strcasecmp(tail, suffix) : !std::strcmp(tail, suffix);
}

// The name of an output derived from `name` for `mode` (see the header).
char* derived_output_name(const char* name, int mode) {
  const char* suffix = mode == 1 ? ".asc" : mode == 2 ? ".sig" : ".ovk";
  if (!opt.mangle_dos_filenames) return xstrconcat(name, suffix, nullptr);
  const char* dot = std::strrchr(name, '.');
  // A name that ends in a dot already has its separator, so the suffix goes on without its own:
  // "report." in mode 1 becomes "report.asc".
  if (dot && !dot[1]) return xstrconcat(name, suffix + 1, nullptr);
  size_t ext = dot ? std::strlen(dot + 1) : 0;
  // With mode 1, "a.txt" becomes "a.asc", while "a.text" has four characters after the dot and
  // becomes "a.text.asc". "x.asc" already has the suffix and becomes "x.asc.asc", so the output
  // cannot take the input's name. In "a.b/c" the last dot belongs to a directory, which the search
  // for a slash detects, so the suffix is appended.
  if (dot && dot != name && ext <= 3 && ascii_strcasecmp(dot, suffix) &&
      !std::strpbrk(dot + 1, "/\\"))
    return xstrdup((std::string(name, dot) + suffix).c_str());
  return xstrconcat(name, suffix, nullptr);
}

// Copies the skeleton into the new home directory's "ovk.conf".
void copy_skeleton(const char* dir) {
  char* skeleton = build_filename(data_directory(), "options.skl", nullptr);
  xptr<char> skeleton_owner(skeleton);
  // A missing skeleton is no error: the home directory stays in use without a configuration file.
  FILE* in = std::fopen(skeleton, "re");
  if (!in) {
    log_info(_("can't open `%s': %s\n"), skeleton, system_error_text(errno));
    return;
  }
  char* target = build_filename(dir, "ovk.conf", nullptr);
  xptr<char> target_owner(target);
  // Owner only: the file may come to hold secrets (a passphrase option).
  int fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_EXCL makes an existing "ovk.conf" fail here instead of being overwritten, and O_NOFOLLOW
  // refuses a symbolic link. Once fdopen succeeds the stream owns the descriptor, so the explicit
  // close below is for a failed fdopen alone.
  FILE* out = fd == -1 ? nullptr : fdopen(fd, "w");
  if (!out) {
    log_info(_("can't create `%s': %s\n"), target, system_error_text(errno));
    if (fd != -1) ::close(fd);
    std::fclose(in);
    return;
  }
  char* line = nullptr;
  size_t size = 0;
  ssize_t n;
  int lineno = 0;
  bool any_option = false;
  while ((n = getline(&line, &size, in)) != -1) {
    if (++lineno <= 3) continue;  // the skeleton's own header
    if (lineno > 4) {
      // A line whose first character after blanks is neither "#" nor a line end counts as a live
      // option and triggers the warning at the end.
      const char* p = line + std::strspn(line, " \t");
      if (*p && *p != '#' && *p != '\n' && *p != '\r') any_option = true;
    }
    std::fwrite(line, 1, static_cast<size_t>(n), out);
  }
  std::free(line);
  std::fclose(in);
  // fclose writes out what is still buffered, so a full disk can first show here; success is
  // logged after it for that reason.
  if (std::fclose(out)) {
    log_error(_("can't create `%s': %s\n"), target, system_error_text(errno));
    return;
  }
  log_info(_("new configuration file `%s' created\n"), target);
  if (any_option) log_info(_("WARNING: options in `%s' are not yet active during this run\n"), target);
}

}  // namespace

void openfile_test_set_datadir(const char* dir) { data_directory_override = dir ? dir : ""; }

const char* find_homedir() {
  static std::string home;
  if (home.empty()) {
    const char* env = std::getenv("ORVIKHOME");
    if (env && *env) {
      home = env;
    } else {
      // The text is copied into `home` before it is freed. A null or empty answer leads to the
      // fallback directory.
      char* reg = registry_read_string(nullptr, "Software\\ZEV\\Orvik", "HomeDir");
      if (reg && *reg)
        home = reg;
      else
        home = fallback_homedir();
      std::free(reg);
    }
  }
  return home.c_str();
}

char* choose_config_file() {
  const char* home = opt.homedir ? opt.homedir : find_homedir();
  std::string version = OVK_VERSION;
  char* chosen = nullptr;
  // "ovk.conf-1.2.3", "ovk.conf-1.2", "ovk.conf-1", then "ovk.conf".
  for (int i = 0; i < 4 && !chosen; i++) {
    std::string base = i < 3 ? "ovk.conf-" + version : "ovk.conf";
    char* path = build_filename(home, base.c_str(), nullptr);
    // `chosen` takes over the path and ends the loop; an unreadable candidate is freed at once.
    if (readable(path))
      chosen = path;
    else
      xfree(path);
    size_t dot = version.rfind('.');
    // Drops the last component: "1.2.3", then "1.2", then "1". A version without a dot stays as it
    // is, so a shorter version merely tries one name again.
    version = dot == std::string::npos ? version : version.substr(0, dot);
  }
  char* old = build_filename(home, "options", nullptr);
  if (readable(old)) {
    // `old` goes to the caller here and is freed below in the other cases, so exactly one path
    // leaves the function.
    if (!chosen) return old;
    log_info(_("NOTE: old default options file `%s' ignored\n"), old);
  }
  xfree(old);
  return chosen ? chosen : build_filename(home, "ovk.conf", nullptr);
}

void create_homedir(const char* dir) {
  // filename_cmp is nonzero for different names, so a directory other than the fallback one is
  // left for the user to create.
  if (opt.dry_run || opt.no_options || filename_cmp(dir, fallback_homedir().c_str())) return;
  // mkdir makes the last component alone, so the parent must exist. A failure, an already existing
  // directory included, ends the program with status 2.
  if (mkdir(dir, 0700)) {
    log_error(_("can't create directory `%s': %s\n"), dir, system_error_text(errno));
    cleanup_and_exit(2);
  }
  if (!opt.quiet) log_info(_("directory `%s' created\n"), dir);
  copy_skeleton(dir);
}

int overwrite_okay(const char* name) {
  // A failing access test counts as "no such file", whatever its cause; creating the file then
  // reports the real error. --yes is tested before --no and batch mode, so it wins when they are
  // combined.
  if (is_stdin_name(name) || access(name, F_OK) || !std::strcmp(name, "nul") || opt.answer_yes)
    return 1;
  if (opt.answer_no || opt.batch) return 0;
  // The name may come from a received message: show control bytes escaped.
  xptr<char> shown(escape_string_dup(name, std::strlen(name), 0));
  tty_printf(_("File `%s' exists. "), shown.get());
  if (command_fd_active()) tty_printf("\n");
  return prompt_yes_no("openfile.overwrite.okay", _("Overwrite? (y/N) "));
}

char* ask_output_name(const char* default_name, size_t length) {
  if (opt.batch) return nullptr;
  xptr<char> shown(default_name ? escape_string_dup(default_name, length, 0) : nullptr);
  xptr<char> prompt(shown ? xasprintf("%s [%s]: ", _("Enter new filename"), shown.get())
                          : xasprintf("%s: ", _("Enter new filename")));
  char* answer = prompt_get_line("openfile.askoutname", prompt.get());
  prompt_erase("openfile.askoutname");
  if (!answer || !*answer) {
    xfree(answer);
    if (!shown) return nullptr;
    // The default comes back in the escaped spelling that the prompt showed, as text the caller
    // owns.
    answer = shown.release();
  }
  trim_whitespace(answer);
  return answer;
}

int open_output_file(const char* input_name, int mode, iobuf** out) {
  *out = nullptr;
  iobuf* a = nullptr;
  // This test comes before --dry-run, so standard input without --output goes to standard output
  // even in a dry run.
  if (is_stdin_name(input_name) && !opt.outfile) {
    a = iobuf_create(nullptr);
    if (!a) {
      log_error(_("can't open `%s': %s\n"), "[stdout]", system_error_text(errno));
      return ERR_FILE_CREATE;
    }
    if (opt.verbose) log_info(_("writing to stdout\n"));
  } else {
    xptr<char> name(opt.dry_run  ? xstrdup("nul")
                    : opt.outfile ? xstrdup(opt.outfile)
                                  : derived_output_name(input_name, mode));
    // Each new name goes through overwrite_okay again, so an answer that names another existing
    // file is questioned too. With --no outside batch mode the overwrite question is skipped and a
    // new name is asked for directly.
    while (!overwrite_okay(name.get())) {
      if (opt.batch) return ERR_FILE_EXISTS;
      xptr<char> prompt(xasprintf("%s: ", _("Enter new filename")));
      xptr<char> answer(prompt_get_line("openfile.askoutname", prompt.get()));
      prompt_erase("openfile.askoutname");
      if (!answer || !*trim_whitespace(answer.get())) return ERR_FILE_EXISTS;
      name.reset(answer.release());
    }
    // The name "nul" is translated just for the open; messages keep the name the user knows.
    const char* path = std::strcmp(name.get(), "nul") ? name.get() : NUL_DEVICE;
    a = iobuf_create(path);
    if (!a) {
      log_error(_("can't create `%s': %s\n"), name.get(), system_error_text(errno));
      return ERR_FILE_CREATE;
    }
    if (opt.verbose) log_info(_("writing to `%s'\n"), name.get());
  }
  // The output is written once and never read back through the cache.
  (void)iobuf_ioctl(a, IOBUF_IOCTL_NO_CACHE, 1, nullptr);
  *out = a;
  return 0;
}

char* strip_output_suffix(const char* name) {
  if (is_stdin_name(name)) return xstrdup("-");
  size_t len = std::strlen(name);
  size_t cut = 0;
  // The name must be longer than its suffix, so ".sig" alone is unknown instead of giving an empty
  // output name. "a.sign" has six characters and passes the stricter test for ".sign".
  if (len > 4) {
    if (ends_with(name, len, ".ovk", true) || ends_with(name, len, ".pgp", true) ||
        ends_with(name, len, ".sig", true) || ends_with(name, len, ".asc", true))
      cut = 4;
    else if (len > 5 && ends_with(name, len, ".sign", true))
      cut = 5;
  }
  if (!cut) {
    log_info(_("%s: unknown suffix\n"), name);
    return nullptr;
  }
  return xstrdup(std::string(name, len - cut).c_str());
}

iobuf* open_signed_data_guess(const char* signature_name, progress_filter_context* progress) {
  if (is_stdin_name(signature_name)) return nullptr;
  size_t len = std::strlen(signature_name);
  if (len <= 4) return nullptr;
  size_t cut = ends_with(signature_name, len, ".sig", false)    ? 4
               : ends_with(signature_name, len, ".sign", false) ? 5
               : ends_with(signature_name, len, ".asc", false)  ? 4
                                                                : 0;
  if (!cut) return nullptr;
  std::string data(signature_name, len - cut);
  iobuf* a = iobuf_open(data.c_str());
  if (!a) return nullptr;
  if (opt.verbose) log_info(_("assuming signed data in `%s'\n"), data.c_str());
  if (progress && push_progress_filter(progress, a, data.c_str())) {
    (void)iobuf_close(a);  // an input: nothing to lose
    return nullptr;
  }
  return a;
}

const char* program_directory() {
  static std::string dir;
  if (dir.empty()) {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
      log_error("GetModuleFileName failed: %s\n", system_error_text(errno));
      dir = data_directory();
    } else {
      path[n] = 0;
      const char* slash = std::strrchr(path, '/');
      if (!slash) {
        log_error("bad filename `%s' returned for this process\n", path);
        dir = data_directory();
      } else {
        // "/usr/bin/x" gives "/usr/bin". For a program directly in the root the slash itself is
        // kept, as "/x" would otherwise give an empty text, which also means "not computed yet".
        dir.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
      }
    }
  }
  return dir.c_str();
}

int access_via_path(const char* name, int mode) {
  const char* path = std::getenv("PATH");
  // A name with a slash is a path already and is tested as it stands, as is a plain name when PATH
  // is unset.
  if (!path || std::strchr(name, '/')) return access(name, mode) ? -1 : 0;
  for (const char* p = path;; p++) {
    const char* end = std::strchr(p, ':');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // An empty entry is the current directory, as for the shell.
    std::string candidate = n ? std::string(p, n) + "/" + name : std::string(name);
    if (!access(candidate.c_str(), mode)) return 0;
    if (!end) return -1;
    // Stops on the colon, and the loop's p++ steps past it. For "/bin:" the last round sees an
    // empty entry, so the current directory is tried too.
    p = end;
  }
}

int close_output_file(iobuf* out, int rc) {
  // Filters first, then the flush: popping a filter can still push its final bytes into the buffer
  // that the flush writes out.
  if (!rc) rc = iobuf_pop_all_filters(out);
  if (!rc) rc = iobuf_flush(out);
  if (rc) {
    (void)iobuf_cancel(out);  // the first failure is the one reported
    return rc;
  }
  return iobuf_close(out);
}

}  // namespace ovk
