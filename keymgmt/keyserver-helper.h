// The keyserver helper protocol: every keyserver action is carried out by
// an external helper program "ovkkeys_<name>" in the program's directory,
// chosen by the keyserver's scheme. keyserver_spawn writes the
// communications file (the keyserver, its options, the command and its
// arguments), runs the helper through the external-program layer
// (keymgmt/exec.h) as [helper, "-o", reply, request], and reads the reply:
// a header, then key data to import or search results that the user picks
// from page by page.
//
// The helper's reply is outside input: lines are read at most
// KEYSERVER_MAX_LINE bytes long, and the room for search results is
// bounded by what arrives, not by what the helper announces. No value that
// goes into the communications file may hold a control byte, so nothing
// from a URI, an option or a search word can add a line to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "openpgp/keydesc.h"
#include "runtime/iobuf.h"
#include "runtime/strgutil.h"

namespace ovk {

struct keyserver_spec;

// The actions of a helper run.
inline constexpr int KEYSERVER_GET = 1;
inline constexpr int KEYSERVER_GETNAME = 2;
inline constexpr int KEYSERVER_SEND = 3;
inline constexpr int KEYSERVER_SEARCH = 4;

// The protocol version of the communications and reply files.
inline constexpr int KEYSERVER_PROTO_VERSION = 1;

// Bits of opt.keyserver_options that the helper runs read.
inline constexpr uint32_t KEYSERVER_USE_TEMP_FILES = 0x01;  // set by every run
inline constexpr uint32_t KEYSERVER_KEEP_TEMP_FILES = 0x02;

// Longest reply line looked at; longer lines are cut.
inline constexpr unsigned KEYSERVER_MAX_LINE = 1024;
// Search results room made before any arrives: an announced count above
// this is believed only as records come in.
inline constexpr int KEYSERVER_MAX_INITIAL_RESULTS = 100;

// The helper exit statuses with a meaning of their own.
inline constexpr int KEYSERVER_STATUS_OK = 0;
inline constexpr int KEYSERVER_STATUS_SCHEME_NOT_FOUND = 2;  // action not supported
inline constexpr int KEYSERVER_STATUS_VERSION_ERROR = 3;
inline constexpr int KEYSERVER_STATUS_TIMEOUT = 10;
inline constexpr int KEYSERVER_STATUS_NO_HANDLER = 127;

// Runs one action on `keyserver`: GET fetches the `count` descriptions of
// `desc` (mode 0 entries are skipped), GETNAME the names of `list`, SEND
// exports and sends the keys `list` names, SEARCH shows the results for the
// words of `list`. Keys that GET and GETNAME receive are imported with
// opt.keyserver_import_options, the fingerprint of a single new key going
// to *fpr when asked for. 0, ERR_BAD_URI without a keyserver,
// ERR_INVALID_ARGUMENT for a value with a control byte, ERR_KEYSERVER for a
// failed helper, or the code of the step that failed.
[[nodiscard]] int keyserver_spawn(int action, string_list* list, key_search_desc* desc, int count,
                                  unsigned char** fpr, size_t* fpr_len, keyserver_spec* keyserver);

// The reply of a helper to `action` (the part of keyserver_spawn after the
// helper ran): the header, then for GET and GETNAME the keys to import, for
// SEARCH the result pages for `words`. A broken protocol is reported and
// gives 0; a reply that ends inside its header ERR_FILE_READ.
[[nodiscard]] int keyserver_read_reply(int action, iobuf* reply, string_list* words,
                                       unsigned char** fpr, size_t* fpr_len);

// One search result being collected.
struct keyrec {
  key_search_desc desc;  // mode 0 until a usable key field is read
  uint32_t createtime;
  uint32_t expiretime;
  int size;
  unsigned flags;        // KEYREC_*
  int type;              // public-key algorithm
  char* uidbuf;          // the user IDs, each followed by "\n\t"; owned
  size_t uidbuf_len;
  size_t uidbuf_size;
  unsigned lines;        // screen lines: 1 for the key, 1 per user ID
};

inline constexpr unsigned KEYREC_REVOKED = 1;
inline constexpr unsigned KEYREC_DISABLED = 2;
inline constexpr unsigned KEYREC_EXPIRED = 4;

void keyrec_free(keyrec* rec);
struct keyrec_deleter {
  void operator()(keyrec* rec) const { keyrec_free(rec); }
};
using keyrec_ptr = std::unique_ptr<keyrec, keyrec_deleter>;

// Feeds one reply line of a search; NULL at the end of the reply. Returns a
// finished record (the caller frees it with keyrec_free) or NULL; the record
// being collected is kept between calls, and the call with NULL hands it
// back when it has a key and discards it otherwise.
keyrec* keyrec_parse_line(const char* line);

// Asks for the numbers of the results to fetch; `count` is the announced
// count or 0. Fetches the picked keys from the first configured keyserver.
// 1 to stop, 0 to show more.
int search_results_prompt(key_search_desc* desc, int numdesc, int count, const char* search);

// One result on standard output.
void print_keyrec(int number, const keyrec* rec);

// Test hook: the directory the helpers are run from instead of the
// program's (NULL: the program's).
void keyserver_test_set_helper_dir(const char* dir);
// Test hook: forgets the record being collected and the prompt's first
// number, as at the start of a run.
void keyserver_test_reset();

}  // namespace ovk
