// Clear-signed text: the header, the dash-escaped text and the armored
// signature block over its canonical form.
#include <cstring>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/openfile.h"
#include "frontend/services.h"
#include "frontend/sign.h"
#include "openpgp/armor.h"
#include "openpgp/filters.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

bool is_pgp2_style_key(const secret_key* sk) {
  return sk->pubkey_algo == PUBKEY_ALGO_RSA && sk->version <= 3;
}

// The "Hash:" header names each signer's digest once, in list order.
int write_hash_header(iobuf* out, signer_list* signers) {
  bool seen[256] = {};
  bool any = false;
  int rc = iobuf_writestr(out, "Hash: ");
  for (signer_list* sl = signers; sl && !rc; sl = sl->next) {
    int algo = digest_algo_for_key(sl->sk);
    const char* name = md_algo_name(algo);
    // The range test has to come before seen[algo] is read, because it keeps the index inside the
    // array. Duplicates and digests without a name are skipped, so signers with SHA1, SHA1 and MD5
    // produce "Hash: SHA1,MD5".
    if (algo < 0 || algo > 255 || seen[algo] || !name) continue;
    seen[algo] = true;
    if (any) rc = iobuf_writestr(out, ",");
    if (!rc) rc = iobuf_writestr(out, name);
    any = true;
  }
  // An empty header is treated as a program error, but only if writing succeeded, since a failed
  // write can also leave any false.
  if (!rc && !any) log_bug_here("any");
  if (!rc) rc = iobuf_writestr(out, "\r\n");
  return rc;
}

// Keeps the filter contexts alive as long as the streams whose filters point at them. The
// destructor closes both streams before the contexts go away, and an output still held here is
// cancelled as unfinished.
struct clearsign_streams {
  progress_filter_context pfx{};
  armor_context afx{};
  iobuf* inp = nullptr;
  iobuf* out = nullptr;

  clearsign_streams() = default;
  clearsign_streams(const clearsign_streams&) = delete;
  clearsign_streams& operator=(const clearsign_streams&) = delete;
  ~clearsign_streams() {
    if (out) (void)iobuf_cancel(out);  // the failure is reported by the caller
    if (inp) (void)iobuf_close(inp);   // input: nothing to flush
  }
};

int clearsign_into(clearsign_streams* s, const char* fname, signer_list* signers,
                   bool old_style, bool md5_only, uint32_t created, uint32_t duration) {
  if (int rc = open_signing_input(fname, &s->inp)) return rc;
  if (int rc = push_progress_filter(&s->pfx, s->inp, fname)) return rc;
  if (int rc = open_output_file(fname, 1, &s->out)) return rc;

  int rc = iobuf_writestr(s->out, "-----BEGIN PGP SIGNED MESSAGE-----\r\n");
  // The header is dropped only when the old style applies and every signer uses MD5.
  if (!rc && !(old_style && md5_only)) rc = write_hash_header(s->out, signers);
  if (!rc && opt.not_dash_escaped)
    rc = iobuf_writestr(s->out, "NotDashEscaped: You need Orvik to verify this message\r\n");
  // The blank line separates the headers from the signed text.
  if (!rc) rc = iobuf_writestr(s->out, "\r\n");
  if (rc) return rc;

  md_ptr md(md_open(0, 0));
  // One digest context serves all signers, so the text is read and hashed in a single pass.
  for (signer_list* sl = signers; sl; sl = sl->next) md_enable(md.get(), digest_algo_for_key(sl->sk));
  if (opt.debug & DBG_HASHING_VALUE) md_debug_start(md.get(), "clearsign");
  if (int rc2 = clearsign_copy_text(s->out, s->inp, md.get(), !opt.not_dash_escaped,
                                    opt.escape_from, old_style && md5_only))
    return rc2;

  // The armor filter goes on only now, because the headers and text above must reach the output
  // unencoded.
  s->afx.what = ARMOR_SIGNATURE;
  if (int rc2 = push_armor_filter(&s->afx, s->out)) return rc2;
  if (int rc2 = emit_signature_packets(signers, s->out, md.get(), 0x01, created, duration,
                                       SIG_CREATED_CLEARTEXT))
    return rc2;
  iobuf* out = s->out;
  // Ownership passes to close_output_file; clearing the member first stops the destructor from
  // cancelling the same stream again.
  s->out = nullptr;
  return close_output_file(out, 0);
}

}  // namespace

int make_cleartext_signature(const char* fname, string_list* locusr) {
  uint32_t created = current_time();
  uint32_t duration = signature_duration(created);
  signer_list_ptr signers;
  if (int rc = signing_keys(locusr, &signers)) return rc;

  // Both flags start true and a single signer that does not match clears them, so each describes
  // the whole list.
  bool pgp2_keys = true, md5_only = true;
  for (signer_list* s = signers.get(); s; s = s->next) {
    if (!is_pgp2_style_key(s->sk)) pgp2_keys = false;
    if (digest_algo_for_key(s->sk) != DIGEST_ALGO_MD5) md5_only = false;
  }
  bool pgp2_mode =
      opt.compliance == COMPLIANCE_RFC1991 || opt.compliance == COMPLIANCE_PGP2;
  // Outside the PGP 2 modes, the old style needs a signature without expiry and only old RSA keys.
  bool old_style = pgp2_mode || (!duration && pgp2_keys);
  if (opt.compliance == COMPLIANCE_PGP2 && !pgp2_keys) {
    log_info(_("you can only clearsign with PGP 2.x style keys while in --pgp2 mode\n"));
    compliance_fallback();
  }

  // Declared after signers, so the streams are closed or cancelled before the signer list is
  // released, on every return path.
  clearsign_streams s;
  return clearsign_into(&s, fname, signers.get(), old_style, md5_only, created, duration);
}

}  // namespace ovk
