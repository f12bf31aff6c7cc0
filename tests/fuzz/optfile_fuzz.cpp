// The option-file parser over arbitrary file contents, with a table of every
// argument type; errors are collected, never reported (which would end the
// run).
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/argparse.h"
#include "runtime/memory.h"

using namespace ovk;

namespace {

const argparse_option table[] = {
    {'a', "armor", 0, nullptr},
    {'c', "count", OPTF_TYPE_INT, nullptr},
    {'o', "output", OPTF_TYPE_STRING, nullptr},
    {'x', "extra", OPTF_TYPE_STRING | OPTF_OPTIONAL_ARG, nullptr},
    {300, "armor-foo", 0, nullptr},
    {301, "level", OPTF_TYPE_LONG | OPTF_C_PREFIX, nullptr},
    {302, "size", OPTF_TYPE_ULONG, nullptr},
    {303, "opt-int", OPTF_TYPE_INT | OPTF_OPTIONAL_ARG | OPTF_C_PREFIX, nullptr},
    {0, nullptr, 0, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* fp = fmemopen(text.data(), text.size(), "r");
  if (!fp) return 0;
  argparse_state st{};
  unsigned line = 0;
  // Every call takes at least one line or ends; the bound only guards a
  // parser that stops advancing.
  for (size_t calls = 0; calls <= size + 1; calls++) {
    int rc = argparse_file_next(fp, "fuzz.conf", &line, &st, table);
    if (st.arg_type == OPTF_TYPE_STRING) xfree(st.value.as_str);
    if (rc == OPT_END || rc == OPT_ERR_READ) break;
  }
  std::fclose(fp);
  return 0;
}
