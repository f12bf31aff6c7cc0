// A test-only program for the interop tests: armors standard input to
// standard output with the armor filter (`ovk-armor-tool [KIND]`), or
// decodes armor (`ovk-armor-tool --dearmor`). Exit 0, or 2 on a failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "openpgp/armor.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"

using namespace ovk;

int main(int argc, char** argv) {
  log_set_name("ovk-armor-tool");
  bool dearmor = argc > 1 && !std::strcmp(argv[1], "--dearmor");
  iobuf* in = iobuf_fdopen(0, "rb");
  iobuf* out = iobuf_fdopen(1, "wb");
  if (!in || !out) return 2;
  armor_context ctx{};
  int rc = 0;
  unsigned char buf[8192];
  if (dearmor) {
    if (push_armor_filter(&ctx, in)) return 2;
    for (int got; (got = iobuf_read(in, buf, sizeof buf)) >= 0;)
      if (iobuf_write(out, buf, static_cast<unsigned>(got))) rc = 2;
    if (in->error) rc = 2;
  } else {
    opt.no_version = 1;
    ctx.what = argc > 1 ? std::atoi(argv[1]) : ARMOR_MESSAGE;
    if (push_armor_filter(&ctx, out)) return 2;
    for (int got; (got = iobuf_read(in, buf, sizeof buf)) >= 0;)
      if (iobuf_write(out, buf, static_cast<unsigned>(got))) rc = 2;
  }
  if (iobuf_close(out)) rc = 2;
  (void)iobuf_close(in);
  if (log_get_error_count(0)) rc = 2;
  return rc;
}
