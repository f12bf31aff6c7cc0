// The card glue's services for the card layers.
#include "card/cardglue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crypto/md.h"
#include "crypto/mpi/mpiutil.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

void hand_to(const card_status_handler* handler, const char* line) {
  if (handler && handler->cb) (void)handler->cb(handler->opaque, line);  // always 0
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '+' || c == '%'; }

}  // namespace

void card_send_status_info(const card_status_handler* handler, const char* keyword,
                           std::initializer_list<card_status_value> values) {
  // Each counted character may take three in the line.
  char line[CARD_STATUS_LINE_MAX * 3 + 1];
  char* p = line;
  size_t count = 0;
  for (const char* k = keyword; *k && count < CARD_STATUS_LINE_MAX; k++, count++) *p++ = *k;
  for (const card_status_value& v : values) {
    if (!v.length || !v.bytes) continue;
    if (count >= CARD_STATUS_LINE_MAX) break;
    if (count) {
      *p++ = ' ';
      count++;
    }
    const unsigned char* s = static_cast<const unsigned char*>(v.bytes);
    for (size_t i = 0; i < v.length && count < CARD_STATUS_LINE_MAX; i++, count++) {
      if (s[i] == ' ') {
        *p++ = '+';
      } else if (needs_escape(s[i])) {
        std::snprintf(p, 4, "%%%02X", s[i]);
        p += 3;
      } else {
        *p++ = static_cast<char>(s[i]);
      }
    }
  }
  *p = '\0';
  hand_to(handler, line);
}

void card_send_status_direct(const card_status_handler* handler, const char* keyword,
                             const char* text) {
  if (text && std::strchr(text, '\n')) {
    log_error(_("error: LF detected in status line - not sending\n"));
    return;
  }
  char line[CARD_STATUS_DIRECT_MAX];
  std::snprintf(line, sizeof line, "%s%s%s", keyword, text ? " " : "", text ? text : "");
  hand_to(handler, line);
}

int card_app_serial_hex(const card_app* app, char** serial, uint32_t* stamp) {
  if (!app || !serial || !stamp) return ERR_INVALID_ARGUMENT;
  *stamp = 0;
  char* hex = static_cast<char*>(xmalloc(app->serialnolen * 2 + 1));
  for (size_t i = 0; i < app->serialnolen; i++)
    std::snprintf(hex + 2 * i, 3, "%02X", app->serialno[i]);
  hex[app->serialnolen * 2] = '\0';
  *serial = hex;
  return 0;
}

void card_log_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(log_get_stream(), fmt, ap);
  va_end(ap);
}

void card_log_printhex(const char* text, const void* bytes, size_t length) {
  if (text && *text) log_debug("%s ", text);
  FILE* fp = log_get_stream();
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; i++) std::fprintf(fp, i ? " %02X" : "%02X", p[i]);
  if (text) std::fputc('\n', fp);
}

const char* card_digest_name(int algo) {
  const char* name = md_algo_name(algo);
  return name ? name : "?";
}

void plox_md_hash_buffer(int algo, unsigned char* digest, const void* data, size_t length) {
  if (md_check_algo(algo)) log_bug_here();
  md_ptr h(md_open(algo, 0));
  if (!h) log_bug_here();
  md_write(h.get(), data, length);
  md_final(h.get());
  std::memcpy(digest, md_read(h.get(), algo), static_cast<size_t>(md_algo_digest_len(algo)));
}

void card_mpi_release(mpi* a) { mpi_free(a); }

mpi* card_mpi_set_opaque(mpi* a, void* data, unsigned length) {
  return mpi_set_opaque(a, data, length);
}

}  // namespace ovk
