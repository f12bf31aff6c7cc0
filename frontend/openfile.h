// Where the program's files are: the home directory, the configuration
// file, and the output files of the commands.
#pragma once

#include <cstddef>

namespace ovk {

struct iobuf;
struct progress_filter_context;

// The default home directory: $ORVIKHOME when set and not empty, else
// "$HOME/.orvik". Constant text, never freed.
const char* find_homedir();

// The path of the configuration file to read in the home directory
// (opt.homedir, else find_homedir()): the first readable of
// "ovk.conf-X.Y.Z", "ovk.conf-X.Y", "ovk.conf-X" and "ovk.conf", else the
// old "options" when readable, else the "ovk.conf" path. Taking a current
// name while "options" is readable logs a note. xmalloc'd; caller frees.
char* choose_config_file();

// create_homedir is declared in frontend/services.h (the key and trust
// databases call it): it makes "$HOME/.orvik" (mode 0700) and copies the
// skeleton "options.skl" of the data directory into its "ovk.conf" (0600).

// Opens the output stream of a command for `input_name` (none, "-" or a
// "-&N" name: standard input). Standard input without --output writes to
// standard output; otherwise the name is "nul" (/dev/null) with --dry-run,
// else --output, else the input name with the suffix of `mode` (1 ".asc",
// 2 ".sig", else ".ovk"; --mangle-dos-filenames replaces a short
// extension). An existing file is written only when overwrite_okay allows
// it, else a new name is asked for. 0 and the stream in *out, or
// ERR_FILE_EXISTS (batch mode or no new name) or ERR_FILE_CREATE, logged.
[[nodiscard]] int open_output_file(const char* input_name, int mode, iobuf** out);
// Ends an output: with `rc` 0 its filters write out and it is flushed and
// closed; on `rc` or any failure of those steps it is cancelled instead (a
// file this run created is removed). The first failure is returned.
[[nodiscard]] int close_output_file(iobuf* out, int rc);

// 1 when `name` may be written: standard output, a missing file, "nul",
// --yes; 0 with --no or in batch mode; otherwise the console (or the
// command descriptor) is asked "openfile.overwrite.okay".
int overwrite_okay(const char* name);

// Asks "openfile.askoutname" for an output file name, offering the
// `length` bytes of `default_name` (shown escaped) when given. The answer
// trimmed of white space (new text), the default for an empty answer, or
// nullptr (batch mode, or an empty answer without default).
char* ask_output_name(const char* default_name, size_t length);

// The output name for decrypting or verifying `name`: "-" for standard
// input, else the name without ".ovk", ".pgp", ".sig", ".asc" or ".sign"
// (any case). Any other name logs "unknown suffix" and gives nullptr. New
// text.
char* strip_output_suffix(const char* name);

// The data file of a detached signature "X.sig", "X.sign" or "X.asc" (case
// as written): X opened for reading, with the progress filter pushed when
// `progress` is given; nullptr for other names or when X cannot be opened.
iobuf* open_signed_data_guess(const char* signature_name, progress_filter_context* progress);

// The directory of the running program, computed once (constant text); the
// data directory when it cannot be found.
const char* program_directory();

// The access test (access(2) `mode`) of a program file: a name without "/"
// is searched along PATH. 0 when found, else -1 (0/-1, not an ERR_* code).
int access_via_path(const char* name, int mode);

// Test hook: the data directory that holds "options.skl" (nullptr: the
// build setting).
void openfile_test_set_datadir(const char* dir);

}  // namespace ovk
