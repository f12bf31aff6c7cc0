// The message catalogue loader over a crafted .mo file: load and check it,
// fetch (and convert) every translation twice, then install it and look up
// every message id through the hash table. Whatever comes back is used as a
// format by its caller, so it must never read other arguments than its
// message id.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/convert.h"
#include "runtime/estream-printf.h"
#include "runtime/i18n.h"

using namespace ovk;

namespace {

// A text used as the format of `msgid` reads only the arguments it does.
void check_format(const char* msgid, const char* text) {
  if (std::strcmp(msgid, text) != 0 && std::strchr(text, '%') &&
      !estream_same_arguments(msgid, text))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads a file: an anonymous one in memory keeps the runs off
  // the disk.
  int fd = memfd_create("catalog", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  // Translations are converted to the native set; UTF-8 and Latin-1 take
  // different paths.
  // Both names are built in: the selection cannot fail.
  (void)select_native_charset(size % 2 ? "utf-8" : "iso-8859-1");
  std::vector<std::string> msgids;
  if (gettext_catalog* c = gettext_load_catalog(path.c_str())) {
    for (int pass = 0; pass < 2; pass++)
      for (uint32_t i = 0; i < c->nstrings; i++) {
        const char* t = gettext_fetch_translation(c, i);
        const char* msgid = reinterpret_cast<char*>(c->image + c->msgids[i].offset);
        if (pass == 0) msgids.emplace_back(msgid);
        check_format(msgid, t);
      }
    gettext_free_catalog(c);
  }
  if (!msgids.empty() && gettext_select_catalog(path.c_str(), "") == 0) {
    for (const auto& m : msgids) check_format(m.c_str(), gettext(m.c_str()));
    (void)gettext(" no such message ");
    (void)gettext_select_catalog(nullptr, "");
  }
  close(fd);
  return 0;
}
