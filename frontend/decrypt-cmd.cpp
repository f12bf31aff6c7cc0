#include "frontend/decrypt-cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/mainproc.h"
#include "frontend/misc.h"
#include "frontend/openfile.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "openpgp/armor.h"
#include "openpgp/filters.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The filters of one input: zeroed per input, owned by the command.
struct input_filters {
  armor_context* afx = nullptr;  // counted; NULL when no armor filter was pushed
  progress_filter_context pfx{};
  ~input_filters() { armor_context_release(afx); }
};

// Opens `name` (NULL or "-": standard input) and pushes the progress and,
// when the input is not a packet stream, the armor filter. NULL when the
// file cannot be opened (logged).
iobuf* open_input(const char* name, bool no_cache, input_filters* f) {
  iobuf* a = iobuf_open(name);
  if (a && is_protected_fd(iobuf_get_fd(a))) {
    (void)iobuf_close(a);  // input: nothing to flush
    a = nullptr;
    errno = EPERM;
  }
  if (!a) {
    log_error(_("can't open `%s'\n"), input_display_name(name));
    return nullptr;
  }
  if (no_cache) iobuf_set_no_cache(a);
  if (push_progress_filter(&f->pfx, a, name))
    log_error(_("can't open `%s'\n"), input_display_name(name));
  if (!opt.no_armor && input_looks_armored(a)) {
    f->afx = armor_context_new();
    if (push_armor_filter(f->afx, a)) log_error(_("can't open `%s'\n"), input_display_name(name));
  }
  return a;
}

void end_of_file_step() {
  (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, nullptr);  // always done
  reset_literal_count();
}

}  // namespace

int verify_command(int count, char** names) {
  const char* sigfile = count ? names[0] : nullptr;
  input_filters f;
  iobuf_ptr in(open_input(sigfile, false, &f));
  if (!in) return ERR_FILE_OPEN;
  string_list_ptr data;
  {
    string_list* list = nullptr;
    for (int i = 1; i < count; i++) string_list_append(&list, names[i]);
    data.reset(list);
  }
  int rc = process_signatures_only(nullptr, in.get(), data.get(), sigfile);
  data.reset();
  in.reset();
  if ((rc == -1 && f.afx && f.afx->no_data_found) || rc == ERR_NO_DATA) {
    log_error(_("the signature could not be verified.\n"
                "Please remember that the signature file (.sig or .asc)\n"
                "should be the first file given on the command line.\n"));
    rc = 0;
  }
  return rc;
}

int verify_one_input(const char* name) {
  emit_file_status(STATUS_FILE_START, name, FILE_OP_VERIFY);
  input_filters f;
  iobuf_ptr in(open_input(name, true, &f));
  int rc;
  if (!in) {
    emit_file_status(STATUS_FILE_ERROR, name, FILE_OP_VERIFY);
    rc = ERR_FILE_OPEN;
  } else {
    rc = process_signatures_only(nullptr, in.get(), nullptr, name);
    in.reset();
  }
  // A file that could not be opened is done too: the caller's count of
  // FILE_START and FILE_DONE lines stays paired.
  emit_status(STATUS_FILE_DONE);
  reset_literal_count();
  return rc;
}

int verify_many_files(int count, char** names) {
  bool ok = for_each_file_name(count, names, true, [](const char* name) {
    (void)verify_one_input(name);  // each file reports its own result
    (void)iobuf_ioctl(nullptr, IOBUF_IOCTL_INVALIDATE_CACHE, 0, nullptr);  // always done
  });
  return ok ? 0 : 1;
}

int decrypt_command(const char* name) {
  input_filters f;
  iobuf_ptr in(open_input(name, false, &f));
  if (!in) return ERR_FILE_OPEN;
  char to_stdout[] = "-";
  bool set_output = !opt.outfile;
  if (set_output) opt.outfile = to_stdout;
  int rc = process_encryption_only(nullptr, in.get());
  if (set_output) opt.outfile = nullptr;
  return rc;
}

void decrypt_many_files(int count, char** names) {
  if (opt.outfile) {
    log_error(_("--output doesn't work for this command\n"));
    return;
  }
  (void)for_each_file_name(count, names, false, [](const char* name) {
    emit_file_status(STATUS_FILE_START, name, FILE_OP_DECRYPT);
    // Only a name with a known suffix is decrypted; the literal data
    // names the output file itself.
    xptr<char> output(strip_output_suffix(name));
    if (output) {
      input_filters f;
      iobuf_ptr in(open_input(name, true, &f));
      // A file that cannot be opened is skipped: there is no message.
      if (in) {
        int errors = log_get_error_count(0);
        int rc = process_packets(nullptr, in.get());
        in.reset();
        if (rc)
          log_error(_("%s: decryption failed: %s\n"), input_display_name(name), error_code_text(rc));
        // One passphrase for a series of files: it is offered to the next
        // file only when it opened this one (a failed decryption is logged
        // as an error inside the loop, not returned).
        xptr<char> last(take_last_passphrase());
        if (!rc && errors == log_get_error_count(0) && last) store_next_passphrase(last.get());
      }
    }
    emit_status(STATUS_FILE_DONE);
    end_of_file_step();
  });
  store_next_passphrase(nullptr);
}

}  // namespace ovk
