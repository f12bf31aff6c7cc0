// Where the program's files are: the home directory, the configuration
// file, and the output files of the commands.
#pragma once

#include <cstddef>

namespace ovk {

struct iobuf;
struct progress_filter_context;

// The default home directory ($ORVIKHOME, else the per-user data folder).
// Constant text, never freed.
const char* find_homedir();

// The path of the configuration file to read (xmalloc'd; caller frees).
char* choose_config_file();

// Opens the output stream of a command for `input_name` (none or "-":
// standard input); `mode` chooses the suffix of the derived name.
// 0 and the stream in *out, or an error code.
[[nodiscard]] int open_output_file(const char* input_name, int mode, iobuf** out);

// 1 when `name` may be written (asks when it exists).
int overwrite_okay(const char* name);

// Asks for an output file name; a new text or nullptr.
char* ask_output_name(const char* default_name, size_t length);

// The output name for decrypting or verifying `name`; new text or nullptr.
char* strip_output_suffix(const char* name);

// The data file of a detached signature, opened for reading, or nullptr.
iobuf* open_signed_data_guess(const char* signature_name, progress_filter_context* progress);

// The directory of the running program (constant text).
const char* program_directory();

// The access test of a program file, searching PATH for a bare name.
int access_via_path(const char* name, int mode);

}  // namespace ovk
