// File names and temporary directories.
//
// This is the one place where the file-name conventions are fixed: the
// separator is "/", a name is absolute when it begins with "/", there are no
// drive letters, names compare byte for byte, and two names denote the same
// file when they reach the same device and inode. Code that builds or takes
// apart file names uses DIRSEP_C / DIRSEP_S and the functions below rather
// than spelling the separator itself.
//
// The dup_ and build_ functions return new strings (free with xfree).
#pragma once

namespace ovk {

inline constexpr char DIRSEP_C = '/';
inline constexpr const char* DIRSEP_S = "/";

// "[stdin]" / "[stdout]" for NULL or "-", else the name itself.
const char* input_display_name(const char* name);
const char* output_display_name(const char* name);

// The parts joined with "/", up to the NULL that ends the list. A first part
// that is "~" or begins with "~/" has the "~" replaced by $HOME when HOME is
// set.
char* build_filename(const char* first_part, ...) __attribute__((sentinel));
// The text after the last "/", or the whole path.
char* dup_basename(const char* path);
// The text before the last "/" ("/" for a name directly below the root), or
// "." when there is no "/".
char* dup_dirname(const char* path);

// 0 when the names are equal byte for byte, else the difference of the first
// differing bytes (as unsigned).
int filename_cmp(const char* a, const char* b);
// 1 when the names are equal (nothing is looked at on disk) or both exist
// and are the same device and inode; else 0.
int is_same_file(const char* a, const char* b);

// 1 when the file starts with a bzip2, gzip (deflate) or zip signature.
// Open and read failures are put into *code (ERR_FILE_OPEN, ERR_FILE_READ);
// a short file sets *code to 0. A special file name or a NULL code gives 0
// and leaves *code alone.
int file_looks_compressed(const char* name, int* code);

// Creates a new directory with mode 0700 whose name is `templ` (changed in
// place) with its last six "X" replaced by the system (mkdtemp), so that the
// name is unpredictable and never one that already exists. Returns `templ`,
// or NULL with errno set: EINVAL when the template does not end in six "X",
// else the reason mkdtemp gives.
char* make_temp_dir(char* templ);

}  // namespace ovk
