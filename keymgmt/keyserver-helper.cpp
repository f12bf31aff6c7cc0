/*
 * Runs an external helper program for each keyserver request and turns its reply into imported
 * keys or a numbered search listing. keyserver_spawn checks the request, picks the program, writes
 * the request file, runs the helper and hands the reply to keyserver_read_reply, which imports
 * keys or pages through search records. Search lines pass through keyrec_parse_line, which builds
 * one record at a time in the file-wide work_rec and releases it only when the next record starts
 * or a NULL line ends the input. The prompt closes the circle: numbers picked there start new GET
 * requests through keyserver_spawn. Because work_rec and first_shown live outside the calls, one
 * search must be drained before another starts.
 */
#include "keymgmt/keyserver-helper.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/pubkey.h"
#include "frontend/openfile.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/exec.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "keymgmt/services.h"
#include "openpgp/armor.h"
#include "openpgp/kbnode.h"
#include "openpgp/keyid.h"
#include "openpgp/selfsig.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Borrowed pointer, NULL for the program directory; the string must stay alive as long as helpers
// may be started.
const char* helper_dir_override;

// The record being collected by keyrec_parse_line.
keyrec* work_rec;
// The first number of the next "Keys %d-%d of %d" line, for the whole run.
int first_shown = 1;

const char* version_text() { return frontend_usage_text(13); }

// The helper's name part, from a fixed table: no text of a URI becomes
// part of a program path. Schemes without a helper of their own go to the
// curl helper.
const char* helper_name(const keyserver_spec* spec) {
  // Schemes compare without regard to case, so "LDAPS" finds "ldap"; with
  // KEYSERVER_SPEC_DIRECT_URI set that becomes "ldap_uri". A NULL scheme matches no entry and ends
  // at "curl".
  static constexpr struct {
    const char* scheme;
    const char* name;
  } table[] = {
      {"hkp", "hkp"}, {"hkps", "hkp"}, {"ldap", "ldap"}, {"ldaps", "ldap"}, {"mailto", "mailto"},
  };
  for (const auto& e : table)
    if (spec->scheme && !ascii_strcasecmp(spec->scheme, e.scheme)) {
      if (!std::strcmp(e.name, "ldap") && (spec->flags & KEYSERVER_SPEC_DIRECT_URI)) return "ldap_uri";
      return e.name;
    }
  return "curl";
}

// The program path of the helper and its name part (a constant text).
char* helper_path(const keyserver_spec* spec, const char** name) {
  const char* dir = helper_dir_override ? helper_dir_override : program_directory();
  *name = helper_name(spec);
  char* path = xasprintf("%s/ovkkeys_%s", dir, *name);
  // A non-zero result means the program cannot be executed. The request then falls back to the
  // curl helper, and *name changes with the path so that later messages name the program really
  // run. The curl path itself is not tested again; a missing one shows up when it is run.
  if (access_via_path(path, X_OK) && std::strcmp(*name, "curl")) {
    xfree(path);
    *name = "curl";
    path = xasprintf("%s/ovkkeys_%s", dir, *name);
  }
  return path;
}

bool has_control_byte(const char* s) {
  for (; s && *s; s++) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and get ordinary text refused.
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Refuses a value that would break the line structure of the
// communications file (a line feed would add an OPTION or a COMMAND).
bool refuse_control_byte(const char* value) {
  if (!has_control_byte(value)) return false;
  // The value is escaped before logging, so that its control characters do not reach the log or
  // terminal raw.
  xptr<char> shown(escape_string_dup(value, std::strlen(value), 0));
  log_error(_("keyserver request refused: control character in `%s'\n"), shown.get());
  return true;
}

bool refuse_any(const string_list* list) {
  for (; list; list = list->next)
    if (refuse_control_byte(list->text)) return true;
  return false;
}

bool request_refused(int action, const string_list* list, const keyserver_spec* spec) {
  // These are the spec's fields that write_request puts on lines of their own; a new field written
  // there needs its check here. Absent fields are NULL and pass.
  for (const char* field : {spec->scheme, spec->auth, spec->host, spec->port, spec->path, spec->opaque})
    if (refuse_control_byte(field)) return true;
  if (refuse_any(opt.keyserver_other_options) || refuse_any(spec->options)) return true;
  // Only GETNAME and SEARCH copy the list's text into the request. GET writes numbers from the
  // descriptors, and SEND uses the names just to look up keys for export, so their lists need no
  // check.
  return (action == KEYSERVER_GETNAME || action == KEYSERVER_SEARCH) && refuse_any(list);
}

void put_hex(FILE* fp, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) std::fprintf(fp, "%02X", bytes[i]);
}

// The user ID as the helper reads it: UTF-8 (Latin-1 when it is not),
// through the native set and back, "%", ":", control bytes and everything
// above 0x7E written as "%XX".
void put_escaped_uid(FILE* fp, const user_id* uid) {
  // The name is counted by len, while the conversion takes C text; the string copy supplies the
  // terminating NUL.
  std::string name(uid->name, static_cast<size_t>(uid->len));
  xptr<char> utf8(maybe_latin1_to_utf8(name.c_str()));
  xptr<char> native(utf8_to_native(utf8.get(), std::strlen(utf8.get()), -1));
  xptr<char> back(native_to_utf8(native.get()));
  for (const unsigned char* p = reinterpret_cast<unsigned char*>(back.get()); *p; p++) {
    // The colon separates fields and "%" starts an escape, so neither may appear bare: "Jo: 50%"
    // is written as "Jo%3A 50%25". Bytes of a multi-byte character are escaped one by one, "é"
    // becoming "%C3%A9".
    if (*p == '%' || *p == ':' || *p < 0x20 || *p >= 0x7F)
      std::fprintf(fp, "%%%02X", *p);
    else
      std::fputc(*p, fp);
  }
}

// Writes one line for each primary key, subkey, text user ID and certification, in the order of
// the block. An unexpired RSA primary key could read "pub:0123456789ABCDEF:1:2048:1700000000:0:",
// with "r" and "e" added at the end for revoked and expired. Attribute user IDs are left out, as
// they have no text to send.
void put_info_lines(FILE* fp, key_node* block) {
  for (key_node* n = block; n; n = n->next) {
    packet* pkt = n->pkt;
    if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_PUBLIC_SUBKEY) {
      public_key* pk = pkt->pkt.public_key;
      uint32_t kid[2];
      keyid_from_public_key(pk, kid);
      std::fprintf(fp, "%sb:%08lX%08lX:%u:%u:%u:%u:", pkt->pkttype == PKT_PUBLIC_KEY ? "pu" : "su",
                   static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                   unsigned{pk->pubkey_algo}, public_key_nbits(pk), pk->created, pk->expires);
      if (pk->revocation_state) std::fputc('r', fp);
      if (pk->expired_at) std::fputc('e', fp);
      std::fputc('\n', fp);
    } else if (pkt->pkttype == PKT_USER_ID && !pkt->pkt.user_id->attribute_data) {
      user_id* uid = pkt->pkt.user_id;
      std::fputs("uid:", fp);
      put_escaped_uid(fp, uid);
      std::fprintf(fp, ":%u:%u:", uid->created, uid->expires);
      if (uid->revoked) std::fputc('r', fp);
      if (uid->expired) std::fputc('e', fp);
      std::fputc('\n', fp);
    } else if (pkt->pkttype == PKT_SIGNATURE) {
      signature* sig = pkt->pkt.signature;
      // Classes 0x10 to 0x13 are the OpenPGP certifications of a user ID. Subkey bindings,
      // revocations and other signatures get no line.
      if (sig->sig_class < 0x10 || sig->sig_class > 0x13) continue;
      std::fprintf(fp, "sig:%08lX%08lX:%X:%u:%u\n", static_cast<unsigned long>(sig->keyid[0]),
                   static_cast<unsigned long>(sig->keyid[1]), unsigned{sig->sig_class}, sig->created,
                   sig->expires);
    }
  }
}

// How messages name a keyserver without a host: its URI (a spec made in
// code may have none).
const char* spec_name(const keyserver_spec* spec) { return spec->uri ? spec->uri : spec->scheme; }

// Takes two whole format strings instead of composing one, so that each can be translated as a
// sentence. Their arguments must be in the order key, scheme, host, or key, server name.
void log_per_key(const char* with_host, const char* without_host, const char* key,
                 const keyserver_spec* spec) {
  if (spec->host)
    log_info(with_host, key, spec->scheme, spec->host);
  else
    log_info(without_host, key, spec_name(spec));
}

// One key of a SEND block: its INFO lines and its armored export. A name
// the export finds nothing for is left out.
int put_send_key(FILE* fp, const char* name, const keyserver_spec* spec) {
  // Each key gets its own buffer and armor filter, so every KEY section holds one complete armored
  // block and a skipped key leaves nothing behind in the file.
  iobuf_ptr buffer(iobuf_temp());
  armor_context* afx = armor_context_new();
  afx->what = ARMOR_PUBLIC_KEY;
  std::strcpy(afx->line_end, "\n");
  int rc = push_armor_filter(afx, buffer.get());
  armor_context_release(afx);
  if (rc) return rc;
  string_list* one = nullptr;
  string_list_append(&one, name);
  string_list_ptr names(one);
  key_node* block = nullptr;
  // Writes the export through the armor filter into the buffer and also hands back the parsed
  // block, from which the INFO lines are made. The block belongs to this function, hence the owner
  // set up before the result is looked at.
  rc = export_to_memory(buffer.get(), names.get(), &block, opt.keyserver_export_options);
  kbnode_ptr owned(block);
  // Returning 0 lets write_request go on with the remaining names; only a failure of the armor
  // filter stops the whole request.
  if (rc) return 0;
  // Closing the armor writes its checksum and END line.
  if ((rc = pop_filter(buffer.get(), armor_filter))) return rc;
  merge_selfsigs(block);
  uint32_t kid[2];
  keyid_from_public_key(block->pkt->pkt.public_key, kid);
  unsigned long hi = kid[0], lo = kid[1];
  std::fprintf(fp, "INFO %08lX%08lX BEGIN\n", hi, lo);
  put_info_lines(fp, block);
  std::fprintf(fp, "INFO %08lX%08lX END\n", hi, lo);
  std::fprintf(fp, "KEY %08lX%08lX BEGIN\n", hi, lo);
  // The armored text is taken straight from the buffer's memory, which is complete only once the
  // filter has been popped above.
  std::fwrite(buffer->d.data, 1, buffer->d.len, fp);
  std::fprintf(fp, "KEY %08lX%08lX END\n", hi, lo);
  log_per_key(_("sending key %s to %s server %s\n"), _("sending key %s to %s\n"), keystr(kid), spec);
  return 0;
}

void put_get_lines(FILE* fp, const key_search_desc* desc, int count, const keyserver_spec* spec) {
  for (int i = 0; i < count; i++) {
    const key_search_desc& d = desc[i];
    switch (d.mode) {
      case DESC_MODE_NONE: continue;
      // An EXACT entry has no key ID to ask for; an all-zero ID keeps its place in the request,
      // and nothing is logged for it.
      case DESC_MODE_EXACT: std::fputs("0x0000000000000000\n", fp); continue;
      case DESC_MODE_FPR_20:
      case DESC_MODE_FPR_16:
        std::fputs("0x", fp);
        put_hex(fp, d.fingerprint, d.mode == DESC_MODE_FPR_20 ? 20 : 16);
        std::fputc('\n', fp);
        break;
      case DESC_MODE_LONG_KEYID:
        // keyid[0] is the high half and keyid[1] the low half. For the key ID 0123456789ABCDEF the
        // long form is "0x0123456789ABCDEF" and the short form below, from keyid[1] alone,
        // "0x89ABCDEF".
        std::fprintf(fp, "0x%08lX%08lX\n", static_cast<unsigned long>(d.keyid[0]),
                     static_cast<unsigned long>(d.keyid[1]));
        break;
      case DESC_MODE_SHORT_KEYID:
        std::fprintf(fp, "0x%08lX\n", static_cast<unsigned long>(d.keyid[1]));
        break;
      // Descriptors of other modes, such as a search by name, cannot be expressed in a GET
      // request; callers must have resolved them before.
      default: log_bug("keyserver request of key search mode %d\n", d.mode);
    }
    log_per_key(_("requesting key %s from %s server %s\n"), _("requesting key %s from %s\n"),
                keystr_from_desc(&d), spec);
  }
}

// Joins the texts with single blanks; the caller frees the result. An empty list gives "", which
// show_search_results uses to choose its message without a search text.
char* join_words(const string_list* list) {
  mem_buffer mb;
  mem_buffer_init(&mb, 64);
  for (const string_list* l = list; l; l = l->next) {
    if (l != list) mem_buffer_append(&mb, " ", 1);
    mem_buffer_append(&mb, l->text, std::strlen(l->text));
  }
  // The buffer counts bytes and adds no terminator, so the NUL is appended as one more byte.
  mem_buffer_append(&mb, "", 1);
  return static_cast<char*>(mem_buffer_take(&mb, nullptr));
}

// Writes the header lines, the options and then the command with its body. A non-zero result,
// possible only for SEND, means the file is incomplete and the helper must not be run.
int write_request(FILE* fp, int action, string_list* list, key_search_desc* desc, int count,
                  const keyserver_spec* spec) {
  std::fprintf(fp, "# This is a Orvik %s keyserver communications file\n", version_text());
  std::fprintf(fp, "VERSION %d\n", KEYSERVER_PROTO_VERSION);
  std::fprintf(fp, "PROGRAM %s\n", version_text());
  std::fprintf(fp, "SCHEME %s\n", spec->scheme);
  // An opaque URI replaces the authority and path lines altogether; the two forms are not mixed in
  // one request.
  if (spec->opaque) {
    std::fprintf(fp, "OPAQUE %s\n", spec->opaque);
  } else {
    if (spec->auth) std::fprintf(fp, "AUTH %s\n", spec->auth);
    if (spec->host) std::fprintf(fp, "HOST %s\n", spec->host);
    if (spec->port) std::fprintf(fp, "PORT %s\n", spec->port);
    if (spec->path) std::fprintf(fp, "PATH %s\n", spec->path);
  }
  // The options given for all keyservers come first, those of this keyserver after them, so a
  // helper that reads in order meets the specific ones last.
  for (string_list* o = opt.keyserver_other_options; o; o = o->next) std::fprintf(fp, "OPTION %s\n", o->text);
  for (string_list* o = spec->options; o; o = o->next) std::fprintf(fp, "OPTION %s\n", o->text);
  switch (action) {
    case KEYSERVER_GET:
      std::fputs("COMMAND GET\n\n", fp);
      put_get_lines(fp, desc, count, spec);
      std::fputc('\n', fp);
      break;
    case KEYSERVER_GETNAME:
      std::fputs("COMMAND GETNAME\n\n", fp);
      for (string_list* l = list; l; l = l->next) std::fprintf(fp, "%s\n", l->text);
      std::fputc('\n', fp);
      if (spec->host)
        log_info(_("searching for names from %s server %s\n"), spec->scheme, spec->host);
      else
        log_info(_("searching for names from %s\n"), spec_name(spec));
      break;
    case KEYSERVER_SEARCH: {
      std::fputs("COMMAND SEARCH\n\n", fp);
      for (string_list* l = list; l; l = l->next) std::fprintf(fp, "%s\n", l->text);
      std::fputc('\n', fp);
      xptr<char> words(join_words(list));
      if (spec->host)
        log_info(_("searching for \"%s\" from %s server %s\n"), words.get(), spec->scheme, spec->host);
      else
        log_info(_("searching for \"%s\" from %s\n"), words.get(), spec_name(spec));
      break;
    }
    case KEYSERVER_SEND:
      std::fputs("COMMAND SEND\n\n\n", fp);
      for (string_list* l = list; l; l = l->next)
        if (int rc = put_send_key(fp, l->text, spec)) return rc;
      break;
    default: log_fatal(_("no keyserver action!\n"));
  }
  return 0;
}

// A reply line without its trailing line feeds, carriage returns, blanks
// and tabs; 0 at the end of the reply.
unsigned read_reply_line(iobuf* in, unsigned char** line, unsigned* size, bool trim) {
  unsigned max = KEYSERVER_MAX_LINE;
  // The return value is the length as read, before trimming. A blank line therefore gives an empty
  // text with a non-zero result, which is how the header's end is told from the end of the reply.
  unsigned n = iobuf_read_line(in, line, size, &max);
  if (n && trim) {
    char* s = reinterpret_cast<char*>(*line);
    size_t len = std::strlen(s);
    while (len && std::strchr("\n\r \t", s[len - 1])) s[--len] = 0;
  }
  return n;
}

bool starts_nocase(const char* s, const char* prefix) {
  return !ascii_strncasecmp(s, prefix, std::strlen(prefix));
}

// Reads leading decimal digits and limits the value to the range of int, so callers may cast the
// result: "12abc" gives 12, "99999999999" gives INT_MAX. The fallback is used only when there is
// no number at all.
long parse_number(const char* s, long fallback) {
  char* end;
  long long v = std::strtoll(s, &end, 10);
  if (end == s) return fallback;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<long>(v);
}

// The reply header. ERR_FILE_READ when the reply ends inside it; *proceed
// is cleared when the protocol is broken (reported, without an error code).
int read_reply_header(iobuf* in, bool* outofband, bool* proceed) {
  unsigned char* raw = nullptr;
  unsigned size = 0;
  bool got_version = false;
  int rc = 0;
  *proceed = true;
  for (;;) {
    if (!read_reply_line(in, &raw, &size, true)) {
      rc = ERR_FILE_READ;
      break;
    }
    const char* line = reinterpret_cast<char*>(raw);
    // The blank line ends the header. The stream now stands at the first line of the body, which
    // the import or the search reads on from here.
    if (!*line) break;
    if (starts_nocase(line, "VERSION ")) {
      got_version = true;
      long version = parse_number(line + 8, 0);
      if (version != KEYSERVER_PROTO_VERSION) {
        log_error(_("invalid keyserver protocol (us %d!=handler %d)\n"), KEYSERVER_PROTO_VERSION,
                  static_cast<int>(version));
        *proceed = false;
        break;
      }
    } else if (starts_nocase(line, "PROGRAM ")) {
      const char* ours = version_text();
      // Compares only as many characters as our own version text has, so a handler reporting the
      // same text with a suffix gives no warning. A difference is reported but does not stop the
      // request, unlike a wrong protocol version.
      if (std::strncmp(line + 8, ours, std::strlen(ours)))
        log_info(_("WARNING: keyserver handler from a different version of Orvik (%s)\n"), line + 8);
    } else if (!ascii_strcasecmp(line, "OPTION OUTOFBAND")) {
      *outofband = true;
    }
  }
  xfree(raw);
  // VERSION may stand anywhere in the header, so its absence can be judged only after the blank
  // line. The other two outcomes have already been recorded and must not be reported twice.
  if (!rc && *proceed && !got_version) {
    log_error(_("keyserver did not send VERSION\n"));
    *proceed = false;
  }
  return rc;
}

// The search results of a reply, page by page.
struct search_pages {
  // Slots for `room` descriptors, of which the first `numdesc` are filled; numdesc never exceeds
  // room. The prompt picks from this array by number, so entry n-1 must be the record printed as
  // "(n)".
  key_search_desc* desc = nullptr;
  int room = 1;
  // The number of results the helper announced; it means something only while validcount is set.
  int count = 1;
  bool validcount = false;
  int numdesc = 0;
  // Lines printed since the last prompt, compared with the screen height.
  long numlines = 0;
  // Borrowed from show_search_results, which sets it before the first use and keeps it alive
  // longer than this object.
  const char* text;
  ~search_pages() { xfree(desc); }
};

// Stores and shows one finished record; true when the user stopped.
bool take_record(search_pages& sp, keyrec_ptr rec) {
  // Makes room before the copy below, so helpers may deliver more records than they announced.
  if (sp.numdesc == sp.room) {
    sp.room += 10;
    sp.desc = static_cast<key_search_desc*>(xrealloc(sp.desc, sp.room * sizeof(key_search_desc)));
  }
  // More records than announced: the count no longer tells the user anything.
  if (sp.validcount && sp.numdesc >= sp.count) sp.validcount = false;
  sp.desc[sp.numdesc] = rec->desc;
  bool stop = false;
  if (!opt.with_colons) {
    // Asks before the record that would overflow the screen. With 24 screen lines and records of
    // three lines, seven records fill 21; the eighth would make 24, more than 23, so the prompt
    // comes after seven. The prompt is given only the records already printed. If the user stops
    // there, the waiting record is neither shown nor counted.
    if (sp.numlines + static_cast<long>(rec->lines) > static_cast<long>(opt.screen_lines) - 1) {
      if (search_results_prompt(sp.desc, sp.numdesc, sp.validcount ? sp.count : 0, sp.text))
        stop = true;
      else
        sp.numlines = 0;
    }
    if (!stop) print_keyrec(sp.numdesc + 1, rec.get());
  }
  if (!stop) {
    sp.numdesc++;
    sp.numlines += rec->lines;
  }
  return stop;
}

// Reads the body line by line, prints records as they become complete, and asks for a choice at
// the end of the list. Lines of types the parser does not know are passed over.
void show_search_results(iobuf* in, string_list* words) {
  xptr<char> joined(join_words(words));
  xptr<char> text(utf8_to_native(joined.get(), std::strlen(joined.get()), 0));
  search_pages sp;
  sp.text = text.get();
  sp.desc = static_cast<key_search_desc*>(xcalloc(sp.room, sizeof(key_search_desc)));
  unsigned char* raw = nullptr;
  unsigned size = 0;
  bool began = false, records = false, stopped = false, not_found = false;
  while (!stopped) {
    unsigned n = read_reply_line(in, &raw, &size, false);
    if (!n) break;
    const char* line = reinterpret_cast<char*>(raw);
    // With colons the raw lines are copied to standard output, without the first SEARCH BEGIN line
    // and without SEARCH END lines. The lines are still parsed afterwards, because the final
    // prompt needs the descriptors.
    if (opt.with_colons) {
      size_t len = std::strlen(line);
      while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
      std::string bare(line, len);
      bool search_line = starts_nocase(line, "SEARCH ");
      if (search_line && !began && bare.ends_with(" BEGIN")) {
        began = true;
        continue;
      }
      if (search_line && bare.ends_with(" END")) continue;
      std::fwrite(raw, 1, n, stdout);
    }
    // An info line counts only before the first "pub:" line. No descriptor is stored by then, so
    // changing the array's size, even to a smaller one, loses nothing.
    if (!records && starts_nocase(line, "info:")) {
      const char* version = line + 5;
      const char* count = std::strchr(version, ':');
      // An empty version field, as in "info::5", is taken as our own version; the count is then 5.
      // A line with no second colon has count 0 and is treated as nothing found.
      long v = parse_number(version, KEYSERVER_PROTO_VERSION);
      if (v != KEYSERVER_PROTO_VERSION) {
        log_error(_("invalid keyserver protocol (us %d!=handler %d)\n"), KEYSERVER_PROTO_VERSION,
                  static_cast<int>(v));
        stopped = true;
        break;
      }
      long c = count ? parse_number(count + 1, 0) : 0;
      if (c == 0) {
        not_found = true;
        break;
      }
      // A negative count means that the helper does not know the total, so no "of N" is shown.
      if (c < 0) {
        sp.room = 10;
        sp.validcount = false;
      } else {
        // The announced count is shown, but room is made only for what
        // can be believed before records arrive.
        sp.room = static_cast<int>(c < KEYSERVER_MAX_INITIAL_RESULTS ? c : KEYSERVER_MAX_INITIAL_RESULTS);
        sp.count = static_cast<int>(c);
        sp.validcount = true;
      }
      sp.desc = static_cast<key_search_desc*>(xrealloc(sp.desc, sp.room * sizeof(key_search_desc)));
      continue;
    }
    if (starts_nocase(line, "pub:")) records = true;
    // The record returned here is the one before the current line: a "pub" line finishes its
    // predecessor. The last record is therefore still held by the parser when the loop ends.
    if (keyrec_ptr rec{keyrec_parse_line(line)}) stopped = take_record(sp, std::move(rec));
  }
  xfree(raw);
  // Must run on each way out of the loop, also after a stop: it empties work_rec, which would
  // otherwise turn up as the first result of the next search.
  keyrec_ptr last(keyrec_parse_line(nullptr));
  if (stopped) return;
  if (last && take_record(sp, std::move(last))) return;
  if (not_found || !sp.numdesc) {
    if (*sp.text)
      log_info(_("key \"%s\" not found on keyserver\n"), sp.text);
    else
      log_info(_("key not found on keyserver\n"));
    return;
  }
  // The total is shown only if exactly the announced number arrived. An answer without a valid
  // number, such as "n", has no further page to go to here, so the question is repeated without
  // the "Keys" line.
  int count = sp.validcount && sp.count == sp.numdesc ? sp.count : 0;
  while (!search_results_prompt(sp.desc, sp.numdesc, count, sp.text)) count = 0;
}

const char* action_name(int action) {
  switch (action) {
    case KEYSERVER_GET: return "get";
    case KEYSERVER_SEND: return "send";
    case KEYSERVER_SEARCH: return "search";
    default: return "unknown";
  }
}

}  // namespace

int keyserver_read_reply(int action, iobuf* reply, string_list* words, unsigned char** fpr,
                         size_t* fpr_len) {
  bool outofband = false, proceed = true;
  int rc = read_reply_header(reply, &outofband, &proceed);
  // An out-of-band reply has no body to read here, so it ends successfully after the header. A
  // broken protocol also returns 0, having been logged already. SEND needs nothing beyond the
  // header either.
  if (rc || !proceed || outofband) return rc;
  if (action == KEYSERVER_GET || action == KEYSERVER_GETNAME) {
    import_stats* stats = import_stats_new();
    rc = import_key_stream(reply, stats, fpr, fpr_len, opt.keyserver_import_options);
    import_stats_print(stats);
    import_stats_free(stats);
  } else if (action == KEYSERVER_SEARCH) {
    show_search_results(reply, words);
  }
  return rc;
}

int keyserver_spawn(int action, string_list* list, key_search_desc* desc, int count,
                    unsigned char** fpr, size_t* fpr_len, keyserver_spec* keyserver) {
  if (!keyserver) {
    log_error(_("no keyserver known (use option --keyserver)\n"));
    return ERR_BAD_URI;
  }
  // The range test relies on KEYSERVER_GET being the lowest and KEYSERVER_SEARCH the highest
  // action value.
  if (action < KEYSERVER_GET || action > KEYSERVER_SEARCH) log_fatal(_("no keyserver action!\n"));
  // Refuses the request before any program or file is set up. write_request prints the scheme
  // without a test, so a NULL one must end here.
  if (!keyserver->scheme || request_refused(action, list, keyserver)) return ERR_INVALID_ARGUMENT;
  opt.keyserver_options |= KEYSERVER_USE_TEMP_FILES;

  const char* name;
  xptr<char> program(helper_path(keyserver, &name));
  // The choice between the placeholder pairs follows KEYSERVER_KEEP_TEMP_FILES; exec_write fills
  // them in with the file names. The quotes keep a name with blanks as one argument.
  const char* args = (opt.keyserver_options & KEYSERVER_KEEP_TEMP_FILES) ? " -o \"%O\" \"%I\""
                                                                          : " -o \"%o\" \"%i\"";
  exec_context* raw_ctx = nullptr;
  int rc = exec_write(&raw_ctx, program.get(), args, nullptr, 0, 0);
  // Ownership is taken before the result is tested, so the early return also releases whatever
  // context was made.
  exec_context_ptr ctx(raw_ctx);
  if (rc) {
    log_error(_("keyserver communications error: %s\n"), error_code_text(rc));
    return rc;
  }
  // Each step runs only if the one before it succeeded; an incomplete request is never given to
  // the helper.
  rc = write_request(ctx->tochild, action, list, desc, count, keyserver);
  if (!rc) rc = exec_run(ctx.get());
  if (!rc) rc = keyserver_read_reply(action, ctx->fromchild, list, fpr, fpr_len);

  // Releasing the context yields the helper's exit status, so it happens after errors too and only
  // once the reply has been read. ctx.release() gives up ownership, which keeps the destructor
  // from releasing it again. A status other than OK decides the message and returns ERR_KEYSERVER,
  // whatever rc holds.
  int status = exec_release(ctx.release());
  switch (status) {
    case KEYSERVER_STATUS_OK:
      if (rc) log_error(_("keyserver communications error: %s\n"), error_code_text(rc));
      return rc;
    case KEYSERVER_STATUS_SCHEME_NOT_FOUND:
      log_error(_("action `%s' not supported with keyserver scheme `%s'\n"), action_name(action),
                keyserver->scheme);
      break;
    case KEYSERVER_STATUS_VERSION_ERROR:
      log_error(_("ovkkeys_%s does not support handler version %d\n"), name, KEYSERVER_PROTO_VERSION);
      break;
    case KEYSERVER_STATUS_TIMEOUT: log_error(_("keyserver timed out\n")); break;
    case KEYSERVER_STATUS_NO_HANDLER:
      log_error(_("no handler for keyserver scheme `%s'\n"), keyserver->scheme);
      break;
    default: log_error(_("keyserver internal error\n")); break;
  }
  return ERR_KEYSERVER;
}

void keyrec_free(keyrec* rec) {
  if (!rec) return;
  xfree(rec->uidbuf);
  xfree(rec);
}

namespace {

// Appends n bytes and keeps the buffer NUL-terminated, the NUL not being part of uidbuf_len. It
// grows to the larger of the need and double the size: 20 bytes into an empty buffer allocate 21,
// and two more bytes need 23 and allocate 42.
void uidbuf_append(keyrec* rec, const char* s, size_t n) {
  if (rec->uidbuf_len + n + 1 > rec->uidbuf_size) {
    size_t want = rec->uidbuf_len + n + 1;
    rec->uidbuf_size = want > 2 * rec->uidbuf_size ? want : 2 * rec->uidbuf_size;
    rec->uidbuf = static_cast<char*>(xrealloc(rec->uidbuf, rec->uidbuf_size));
  }
  std::memcpy(rec->uidbuf + rec->uidbuf_len, s, n);
  rec->uidbuf_len += n;
  rec->uidbuf[rec->uidbuf_len] = 0;
}

keyrec* keyrec_new() { return static_cast<keyrec*>(xcalloc(1, sizeof(keyrec))); }

// Seconds since the epoch, limited to 32 bits. Missing, negative or unreadable numbers become 0,
// which print_keyrec takes as no date.
uint32_t parse_time(const char* s) {
  long long v = std::strtoll(s, nullptr, 10);
  if (v < 1) return 0;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

void parse_uid_field(keyrec* rec, const char* field) {
  mem_buffer bytes;
  mem_buffer_init(&bytes, std::strlen(field) + 1);
  for (const char* p = field; *p; p++) {
    if (*p != '%') {
      mem_buffer_append(&bytes, p, 1);
      continue;
    }
    // "%" and the two characters after it: their byte, or "?" when they
    // are not hex digits.
    bool two = p[1] && p[2];
    int byte = two ? hex_pair_to_byte(p + 1) : -1;
    char c = byte < 0 ? '?' : static_cast<char>(byte);
    mem_buffer_append(&bytes, &c, 1);
    if (two) p += 2;
  }
  size_t n;
  xptr<char> decoded(static_cast<char*>(mem_buffer_take(&bytes, &n)));
  xptr<char> native(utf8_to_native(decoded.get(), n, 0));
  size_t len = std::strlen(native.get());
  // Ten columns are kept for the indent: a screen of 80 allows 70 bytes of user ID. The limit
  // counts bytes, so text in multi-byte characters is cut earlier than its width requires. A width
  // of 10 or less turns the limit off.
  long max = static_cast<long>(opt.screen_columns) - 10;
  if (max > 0 && len > static_cast<size_t>(max)) {
    len = static_cast<size_t>(max);
    // A UTF-8 character is cut whole.
    if (!ascii_strcasecmp(native_charset_name(), "utf-8"))
      while (len && (static_cast<unsigned char>(native.get()[len]) & 0xC0) == 0x80) len--;
  }
  uidbuf_append(rec, native.get(), len);
  // Each user ID ends with a new indented line, so the next one, or the key details that
  // print_keyrec adds, continues below it.
  uidbuf_append(rec, "\n\t", 2);
  rec->lines++;
}

}  // namespace

// Takes one line and returns the record it completes, owned by the caller, or NULL. Only "pub" and
// NULL complete a record: for pub, uid, uid, pub the first three calls return NULL and the fourth
// the first key. A record without a usable key ID has desc.mode 0 and is freed instead of
// returned.
keyrec* keyrec_parse_line(const char* line) {
  if (!line) {
    keyrec* rec = work_rec;
    work_rec = nullptr;
    if (rec && rec->desc.mode) return rec;
    keyrec_free(rec);
    return nullptr;
  }
  if (!work_rec) work_rec = keyrec_new();
  // The line is cut into fields in place, so a copy is used; show_search_results still needs its
  // own text.
  xptr<char> copy(xstrdup(line));
  char* s = copy.get();
  size_t len = std::strlen(s);
  while (len && std::strchr("\n\r \t", s[len - 1])) s[--len] = 0;
  // Up to the type and seven fields; a field missing is NULL.
  char* field[8] = {};
  int nfields = 0;
  for (char* p = s; p && nfields < 8; nfields++) {
    field[nfields] = p;
    p = std::strchr(p, ':');
    if (p) *p++ = 0;
  }
  keyrec* done = nullptr;
  if (!ascii_strcasecmp(field[0], "pub")) {
    if (work_rec->desc.mode) done = work_rec;
    else keyrec_free(work_rec);
    // The new record is started before the fields are read, since every return below hands out
    // `done`, the previous one. A short line leaves the remaining values zero.
    work_rec = keyrec_new();
    keyrec* rec = work_rec;
    if (!field[1]) return done;
    int mode = getkey_spec_to_desc(field[1], &rec->desc);
    if (mode != DESC_MODE_SHORT_KEYID && mode != DESC_MODE_LONG_KEYID && mode != DESC_MODE_FPR_16 &&
        mode != DESC_MODE_FPR_20) {
      // Clearing the descriptor resets its mode, so the following uid lines are ignored and the
      // record is dropped when the next one starts.
      std::memset(&rec->desc, 0, sizeof rec->desc);
      return done;
    }
    rec->lines++;
    if (!field[2]) return done;
    rec->type = static_cast<int>(parse_number(field[2], 0));
    if (!field[3]) return done;
    rec->size = static_cast<int>(parse_number(field[3], 0));
    if (!field[4]) return done;
    rec->createtime = parse_time(field[4]);
    if (!field[5]) return done;
    rec->expiretime = parse_time(field[5]);
    // A key past its expiry date counts as expired even if the helper did not send the "e" flag.
    if (rec->expiretime && rec->expiretime <= current_time()) rec->flags |= KEYREC_EXPIRED;
    for (const char* f = field[6]; f && *f; f++) {
      switch (ascii_tolower(*f)) {
        case 'r': rec->flags |= KEYREC_REVOKED; break;
        case 'd': rec->flags |= KEYREC_DISABLED; break;
        case 'e': rec->flags |= KEYREC_EXPIRED; break;
        default: break;
      }
    }
    return done;
  }
  if (!ascii_strcasecmp(field[0], "uid")) {
    // User IDs are collected only for a key that was accepted; an empty one adds no line.
    if (work_rec->desc.mode && field[1] && *field[1]) parse_uid_field(work_rec, field[1]);
  }
  return nullptr;
}

void print_keyrec(int number, const keyrec* rec) {
  // The collected user IDs come first and end in a newline and tab, so the key details stand on an
  // indented line of their own. rec->lines, one for the key and one for each user ID, matches this
  // layout.
  std::printf("(%d)\t%s  ", number, rec->uidbuf ? rec->uidbuf : "");
  if (rec->size > 0) std::printf("%d bit ", rec->size);
  if (rec->type) {
    const char* name = pubkey_algo_name(rec->type);
    if (name)
      std::printf("%s ", name);
    else
      std::printf("%s ", _("unknown"));
  }
  const key_search_desc& d = rec->desc;
  switch (d.mode) {
    case DESC_MODE_SHORT_KEYID:
      std::printf("key %s%08lX",
                  (opt.keyid_format == KEYID_FORMAT_0XSHORT || opt.keyid_format == KEYID_FORMAT_0XLONG) ? "0x" : "",
                  static_cast<unsigned long>(d.keyid[1]));
      break;
    case DESC_MODE_LONG_KEYID: std::printf("key %s", keystr(d.keyid)); break;
    case DESC_MODE_FPR_16:
    case DESC_MODE_FPR_20:
      std::printf("key ");
      put_hex(stdout, d.fingerprint, d.mode == DESC_MODE_FPR_20 ? 20 : 16);
      break;
    default: break;
  }
  if (rec->createtime) {
    std::printf(", ");
    std::printf(_("created: %s"), utc_date_string(rec->createtime));
  }
  if (rec->expiretime) {
    std::printf(", ");
    std::printf(_("expires: %s"), utc_date_string(rec->expiretime));
  }
  if (rec->flags & KEYREC_REVOKED) std::printf(" (%s)", _("revoked"));
  if (rec->flags & KEYREC_DISABLED) std::printf(" (%s)", _("disabled"));
  if (rec->flags & KEYREC_EXPIRED) std::printf(" (%s)", _("expired"));
  std::printf("\n");
}

// Returns 1 when the search is finished, by quitting, by the end of input or after fetching the
// picks, and 0 when the caller should go on or ask again. A count of 0 leaves out the "Keys" line.
int search_results_prompt(key_search_desc* desc, int numdesc, int count, const char* search) {
  if (count && opt.command_fd == -1) {
    tty_printf(_("Keys %d-%d of %d for \"%s\".  "), first_shown, numdesc, count, search);
    // After "Keys 1-7 of 20" the next page starts at 8.
    first_shown = numdesc + 1;
  }
  xptr<char> answer(prompt_get_line_plain("keysearch.prompt", _("Enter number(s), N)ext, or Q)uit > ")));
  if (!answer) return 1;
  char* a = answer.get();
  // End of input: 0x04 from the command descriptor; on the terminal an end
  // of file, which would otherwise be an empty answer asked again for ever.
  if (*a == 0x04 || (!*a && !command_fd_active() && tty_input_ended())) {
    tty_printf("Q\n");
    *a = 'q';
  }
  if (*a == 'q' || *a == 'Q') return 1;
  // Only the first number decides whether the answer is a selection. "n", an empty answer or a
  // number outside the list gives 0 and fetches nothing.
  long first = parse_number(a, 0);
  if (first < 1 || first > numdesc) return 0;
  char* cursor = a;
  // strsep cuts at each single separator, so "1, 3" yields "1", an empty piece and "3"; the empty
  // one parses as 0 and is skipped. Numbers outside the list are skipped in the same way, without
  // ending the selection.
  while (char* piece = strsep(&cursor, " ,")) {
    long n = parse_number(piece, 0);
    if (n < 1 || n > numdesc) continue;
    // Each fetch reports its own failure; the other picks are still fetched.
    (void)keyserver_spawn(KEYSERVER_GET, nullptr, &desc[n - 1], 1, nullptr, nullptr, opt.keyserver);
  }
  return 1;
}

void keyserver_test_set_helper_dir(const char* dir) { helper_dir_override = dir; }

// Drops a half-built record and restarts the page numbering; a helper directory set above stays in
// force.
void keyserver_test_reset() {
  keyrec_free(work_rec);
  work_rec = nullptr;
  first_shown = 1;
}

}  // namespace ovk
