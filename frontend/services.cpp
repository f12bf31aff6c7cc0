#include "frontend/services.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/random.h"
#include "openpgp/packet.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "runtime/strgutil.h"

namespace ovk {

options opt;
int bad_signature_seen = 0;

void cleanup_and_exit(int status) {
  random_update_seed_file();
  if (opt.debug & DBG_MEMSTAT_VALUE) {
    m_dump_stats();
    random_print_stats();
  }
  if (opt.debug) secmem_print_usage();
  secmem_shutdown();
  if (!status) {
    if (log_get_error_count(0))
      status = 2;
    else if (bad_signature_seen)
      status = 1;
  }
  std::exit(status);
}

void wrong_args(const char* syntax) {
  std::fputs("usage: ovk [options] ", stderr);
  std::fputs(syntax, stderr);
  std::fputs("\n", stderr);
  cleanup_and_exit(2);
}

const unsigned char* process_session_id(size_t* length) {
  static unsigned char marker[8];
  static bool drawn = false;
  if (!drawn) {
    random_fill_buffer(marker, sizeof marker, RANDOM_LEVEL_WEAK);
    drawn = true;
  }
  if (length) *length = sizeof marker;
  return marker;
}

void warn_deprecated_digest(int force) {
  static bool shown = false;
  if (shown && !force) return;
  shown = true;
  log_info(_("WARNING: digest algorithm %s is deprecated\n"), md_algo_name(DIGEST_ALGO_MD5));
  log_info(_("please see %s for more information\n"), DOC_WEAK_DIGESTS);
}

uint32_t read_be32(const unsigned char* b) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

unsigned pk_algo_default_usage(int algo) {
  switch (algo) {
    case 1: return 15;
    case 2:
    case 16: return 2;
    case 3: return 5;
    case 17: return 13;
    case 20: return opt.compliance == 2 ? 2 : 0;
    default: return 0;
  }
}

int compress_algo_test(int algo) {
  return (algo >= 0 && algo <= 2) ? 0 : ERR_UNKNOWN_COMPRESS_ALGORITHM;
}

const char* compress_algo_name(int algo) {
  switch (algo) {
    case 0: return _("Uncompressed");
    case 1: return "ZIP";
    case 2: return "ZLIB";
    default: return nullptr;
  }
}

bool mailbox_syntax_ok(const char* text) {
  if (!text || !*text) return false;
  const char* at = std::strchr(text, '@');
  if (!at || at == text || std::strchr(at + 1, '@')) return false;
  size_t len = std::strlen(text);
  if (text[len - 1] == '@' || text[len - 1] == '.') return false;
  if (std::strstr(text, "..")) return false;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || c == '@') continue;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || (c == '+' && p < at);
    if (!ok) return false;
  }
  return true;
}

char* next_option_token(char** cursor) {
  char* p = *cursor;
  if (!p) return nullptr;
  while (*p == ' ' || *p == ',') p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  p += std::strcspn(p, " ,=");
  char* q = p;
  bool has_value = false;
  while (*q == ' ' || *q == '=') {
    if (*q == '=') has_value = true;
    q++;
  }
  char* end = p;
  if (has_value) {
    if (*q == '"') {
      char* close = std::strchr(q + 1, '"');
      end = close ? close + 1 : q + std::strlen(q);
    } else {
      end = q + std::strcspn(q, " ,");
    }
  }
  if (*end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return start;
}

void create_homedir(const char* dir) {
  const char* home = std::getenv("HOME");
  if (!home || opt.dry_run) return;
  std::string fallback = std::string(home) + "/.orvik";
  if (fallback != dir) return;
  if (mkdir(dir, 0700)) {
    log_error(_("can't create directory `%s': %s\n"), dir, system_error_text(errno));
    cleanup_and_exit(2);
  }
  if (!opt.quiet) log_info(_("directory `%s' created\n"), dir);
}

int unlock_secret_key(secret_key* sk, int) {
  if (sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) return 0;
  if (sk->protect.s2k.mode == S2K_MODE_DUMMY) {
    log_info(_("secret key parts are not available\n"));
    return ERR_GENERAL;
  }
  return sk->is_protected ? ERR_NOT_SUPPORTED : 0;
}

void protected_file_add(const char*) {}
void protected_file_remove(const char*) {}
int is_protected_filename(const char*) { return 0; }
int is_protected_fd(int) { return 0; }

void warn_experimental_cipher(int algo) {
  static bool warned = false;
  if (warned || algo < 100 || algo > 110) return;
  warned = true;
  const char* name = cipher_algo_name(algo);
  log_info(_("WARNING: using experimental cipher algorithm %s\n"), name ? name : "?");
}

}  // namespace ovk
