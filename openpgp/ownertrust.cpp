// The owner-trust text (the one part of the trust database that cannot be
// recomputed, saved and restored as "FINGERPRINT:VALUE:" lines) and the
// listing of every record.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Records the file holds; an unreadable record at or past this number is
// the end of the file, not a gap to step over.
uint32_t file_record_count() {
  struct stat sb;
  if (stat(tdbio_database_name(), &sb)) return 0;
  return uint32_t((uint64_t(sb.st_size) + TDB_RECORD_SIZE - 1) / TDB_RECORD_SIZE);
}

void line_error(const char* name, const char* what) {
  log_error(_("error in `%s': %s\n"), name, what);
}

// One line of the text, newline included. True when a record was written.
bool import_line(const char* line, const char* name) {
  const char* p = line + strspn(line, "0123456789abcdefABCDEF");
  if (*p != ':') {
    line_error(name, _("colon missing"));
    return false;
  }
  size_t digits = size_t(p - line);
  if (digits != 40 && digits != 32) {
    line_error(name, _("invalid fingerprint"));
    return false;
  }
  // The value is read as a C "%u" conversion: blanks and a sign are
  // allowed, and only its low 8 bits are kept.
  char* end;
  errno = 0;
  unsigned long value = strtoul(p + 1, &end, 10);
  if (end == p + 1) {
    line_error(name, _("ownertrust value missing"));
    return false;
  }
  if (!value) return false;
  unsigned byte = unsigned(value & 0xff);

  unsigned char fpr[20] = {};
  for (size_t i = 0; i < digits / 2; i++)
    fpr[i] = static_cast<unsigned char>(hex_pair_to_byte(line + 2 * i));
  tdb_record rec;
  int rc = tdbio_find_trust_by_fpr(fpr, &rec);
  if (rc == -1) {
    log_info(_("inserting ownertrust of %u\n"), byte);
    memset(&rec, 0, sizeof rec);
    rec.rectype = TDB_REC_TRUST;
    rec.recnum = tdbio_alloc_recnum();
    memcpy(rec.r.trust.fingerprint, fpr, 20);
  } else if (rc) {
    log_error(_("error finding trust record in `%s': %s\n"), name, error_code_text(rc));
    return false;
  } else if (rec.r.trust.ownertrust == byte) {
    return false;
  } else if (rec.r.trust.ownertrust) {
    log_info(_("changing ownertrust from %u to %u\n"), rec.r.trust.ownertrust, byte);
  } else {
    log_info(_("setting ownertrust to %u\n"), byte);
  }
  rec.r.trust.ownertrust = static_cast<unsigned char>(byte);
  trustdb_write_record_or_die(&rec);
  return true;
}

}  // namespace

void ownertrust_export_text() { ownertrust_export_stream(stdout); }

void ownertrust_export_stream(FILE* fp) {
  init_trustdb();
  fprintf(fp, _("# List of assigned trustvalues, created %s\n"
           "# (Use \"ovk --import-ownertrust\" to restore them)\n"),
         local_time_string(current_time()));
  uint32_t records = file_record_count();
  tdb_record rec;
  for (uint32_t n = 0;; n++) {
    int rc = tdbio_fetch_record(n, &rec, 0);
    if (rc == -1) break;
    if (rc) {
      // This export is how a damaged database is rescued: a record that
      // cannot be read costs only that record.
      log_error(_("trust record %lu: skipped: %s\n"), (unsigned long)n, error_code_text(rc));
      if (n + 1 >= records) break;
      continue;
    }
    if (rec.rectype != TDB_REC_TRUST || !rec.r.trust.ownertrust) continue;
    for (unsigned char b : rec.r.trust.fingerprint) fprintf(fp, "%02X", b);
    fprintf(fp, ":%u:\n", rec.r.trust.ownertrust);
  }
  fflush(fp);
}

bool ownertrust_import_stream(FILE* fp, const char* name) {
  char line[OWNERTRUST_LINE_BUFFER];
  bool written = false;
  while (fgets(line, sizeof line, fp)) {
    if (line[0] == '#') continue;
    size_t n = strlen(line);
    if (!n || line[n - 1] != '\n') {
      line_error(name, _("line too long"));
      break;
    }
    if (import_line(line, name)) written = true;
  }
  if (ferror(fp)) log_error(_("read error in `%s': %s\n"), name, system_error_text(errno));
  return written;
}

void ownertrust_import_text(const char* name) {
  init_trustdb();
  FILE* fp;
  const char* shown;
  if (!name || iobuf_is_special_filename(name)) {
    fp = stdin;
    shown = "[stdin]";
  } else {
    shown = name;
    fp = fopen(name, "r");
    if (!fp) {
      log_error(_("can't open `%s': %s\n"), name, system_error_text(errno));
      return;
    }
    if (is_protected_fd(fileno(fp))) {
      fclose(fp);
      log_error(_("can't open `%s': %s\n"), name, system_error_text(EPERM));
      return;
    }
  }
  bool written = ownertrust_import_stream(fp, shown);
  if (fp != stdin) fclose(fp);
  if (!written) return;
  trustdb_mark_for_revalidation();
  if (int rc = tdbio_flush_cache()) log_error(_("trustdb: sync failed: %s\n"), error_code_text(rc));
}

void trustdb_dump_all_records() {
  init_trustdb();
  tdbio_dump_records(stdout);
  fflush(stdout);
}

}  // namespace ovk
