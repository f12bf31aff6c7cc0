/*
 * Joins, splits and compares path names as plain strings and, for a few questions, asks the file
 * system. The string functions never check that a path exists; is_same_file goes to the disk only
 * after the names differ, and file_looks_compressed reads no more than four bytes. Nothing is kept
 * between calls, so they can be used in any order.
 */
#include "runtime/fileutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/iobuf.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

const char* input_display_name(const char* name) {
  return !name || !std::strcmp(name, "-") ? "[stdin]" : name;
}

const char* output_display_name(const char* name) {
  return !name || !std::strcmp(name, "-") ? "[stdout]" : name;
}

char* build_filename(const char* first_part, ...) {
  const char* home = nullptr;
  // "~name" fails this test and stays literal, as does "~" itself when HOME is unset.
  if (first_part[0] == '~' && (!first_part[1] || first_part[1] == DIRSEP_C))
    home = std::getenv("HOME");

  mem_buffer mb;
  mem_buffer_init(&mb, 256);
  if (home) {
    mem_buffer_append(&mb, home, std::strlen(home));
    mem_buffer_append(&mb, first_part + 1, std::strlen(first_part + 1));
  } else {
    mem_buffer_append(&mb, first_part, std::strlen(first_part));
  }
  va_list ap;
  va_start(ap, first_part);
  for (const char* part; (part = va_arg(ap, const char*));) {
    mem_buffer_append(&mb, DIRSEP_S, 1);
    mem_buffer_append(&mb, part, std::strlen(part));
  }
  va_end(ap);
  // The parts were added without their NULs, so the string is ended here, before the buffer is
  // handed over.
  mem_buffer_append(&mb, "", 1);
  return static_cast<char*>(mem_buffer_take(&mb, nullptr));
}

char* dup_basename(const char* path) {
  const char* slash = std::strrchr(path, DIRSEP_C);
  return xstrdup(slash ? slash + 1 : path);
}

char* dup_dirname(const char* path) {
  const char* slash = std::strrchr(path, DIRSEP_C);
  if (!slash) return xstrdup(".");
  // For "/etc" the slash is at index 0, and the copy below would give an empty string.
  if (slash == path) return xstrdup(DIRSEP_S);
  size_t n = static_cast<size_t>(slash - path);
  char* dir = static_cast<char*>(xmalloc(n + 1));
  std::memcpy(dir, path, n);
  dir[n] = 0;
  return dir;
}

int filename_cmp(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  for (; *p && *p == *q; p++, q++) {
  }
  return *p - *q;
}

int is_same_file(const char* a, const char* b) {
  if (!filename_cmp(a, b)) return 1;
  struct stat sa, sb;
  if (stat(a, &sa) || stat(b, &sb)) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int file_looks_compressed(const char* name, int* code) {
  if (iobuf_is_special_filename(name) || !code) return 0;
  iobuf_ptr a(iobuf_open(name));
  if (!a) {
    *code = ERR_FILE_OPEN;
    return 0;
  }
  int overflow;
  // Fewer than four bytes cannot hold the longest signature; when overflow is set the length
  // proves nothing and the read decides.
  if (iobuf_get_filelength(a.get(), &overflow) <= 3 && !overflow) {
    *code = 0;
    return 0;
  }
  unsigned char b[4];
  if (iobuf_read(a.get(), b, 4) != 4) {
    *code = ERR_FILE_READ;
    return 0;
  }
  if ((b[0] == 0x42 && b[1] == 0x5A && b[2] == 0x68) ||     // bzip2: "BZh"
      (b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08) ||     // gzip with deflate
      (b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04)) {  // zip
    *code = 0;
    return 1;
  }
  return 0;
}

char* make_temp_dir(char* templ) {
  size_t len = std::strlen(templ);
  size_t n = 0;
  while (n < len && templ[len - 1 - n] == 'X') n++;
  // Counted from the end, so "aXXXXXX" passes and "XXXXXXa" does not.
  if (n < 6) {
    errno = EINVAL;
    return nullptr;
  }
  return mkdtemp(templ);
}

}  // namespace ovk
