// The configuration file through the program's option table and option
// switch: every value a file can hand to the switch (sub-option lists,
// groups, notations, URLs, preference texts, expiry texts, keyserver
// URIs) meets the code that checks and stores it. Options that open
// files or descriptors, load code or change the search path are left out:
// they act on the machine, not on the bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "frontend/options.h"
#include "frontend/services.h"
#include "frontend/startup-later.h"
#include "keymgmt/services.h"
#include "openpgp/getkey-name.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/argparse.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

bool acts_on_the_machine(int code) {
  switch (code) {
    case oStatusFile: case oAttributeFile: case oLoggerFile: case oCommandFile:
    case oPassphraseFile: case oStatusFD: case oAttributeFD: case oLoggerFD: case oCommandFD:
    case oPassphraseFD: case oExecPath: case oLoadExtension: case oOptions: case oHomedir:
    case oLockNever: case oNoTTY:
      return true;
    default: return false;
  }
}

// "help" in a sub-option list prints the list and ends the run.
bool asks_for_help(int code, const char* value) {
  switch (code) {
    case oListOptions: case oVerifyOptions: case oImportOptions: case oExportOptions:
    case oKeyServerOptions:
      return value && std::strstr(value, "help");
    default: return false;
  }
}

// Gives back what one run made the switch allocate; the file's own value
// texts (`values`) are the caller's.
void release(startup_state* st, const std::set<const void*>& values) {
  for (const char* p : {opt.def_sig_expire, opt.def_cert_expire})
    if (p != DEFAULT_EXPIRE_TEXT) xfree(const_cast<char*>(p));
  xfree(opt.set_filename);
  xfree(opt.def_recipient);
  xfree(st->compress_algo);
  xfree(opt.override_session_key);  // the run's passphrase goes with the pool of the next run
  string_list_free(opt.comments);
  group_free_all();
  notation_list_free(opt.sig_notations);
  notation_list_free(opt.cert_notations);
  string_list_free(opt.sig_policy_url);
  string_list_free(opt.cert_policy_url);
  string_list_free(opt.sig_keyserver_url);
  string_list_free(opt.keyserver_other_options);
  while (keyserver_spec* k = opt.keyserver) {
    opt.keyserver = k->next;
    keyserver_spec_free(k);
  }
  xfree(opt.show_subpackets);
  getkey_auto_locate_free();
  string_list_free(st->remusr);
  string_list_free(st->locusr);
  string_list_free(st->pubrings);
  string_list_free(st->secrings);
  for (const void* p : values) xfree(const_cast<void*>(p));
  opt = options{};
  trustdb_test_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* fp = fmemopen(text.data(), text.size(), "r");
  if (!fp) return 0;
  startup_state st;
  std::set<const void*> values;
  argparse_state pargs{};
  unsigned line = 0;
  for (size_t calls = 0; calls <= size + 1; calls++) {
    int code = argparse_file_next(fp, "fuzz.conf", &line, &pargs, ovk_options);
    if (code == OPT_END || code == OPT_ERR_READ) break;
    bool is_text = pargs.arg_type == OPTF_TYPE_STRING && pargs.value.as_str;
    bool switch_frees = code == oPassphrase || code == oOverrideSessionKey;
    if (acts_on_the_machine(code) || asks_for_help(code, is_text ? pargs.value.as_str : nullptr)) {
      if (is_text) xfree(pargs.value.as_str);
      continue;
    }
    if (is_text && !switch_frees) values.insert(pargs.value.as_str);
    if (code < 0) {
      pargs.error_mode = 0;  // a report would only say what the parser found
      continue;
    }
    handle_option(&st, &pargs, "fuzz.conf", line);
  }
  std::fclose(fp);
  release(&st, values);
  (void)log_get_error_count(1);
  return 0;
}
