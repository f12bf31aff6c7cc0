/*
 * Checks one signature node of a processing tree and turns the outcome into log lines, status
 * lines and a return code. check_and_report_signature drives it: it tests the shape of the tree,
 * checks the signature, tries to fetch a missing signer key, then names the signer and reports
 * what a good signature carries. Errors other than a bad signature leave that path early with an
 * ERRSIG line. The digests in the packet context are shared by the signatures of a message, so
 * checks work on copies. PKA data is looked up at most once and stays attached to the signature.
 */
#include "frontend/verify.h"

#include <cstdio>
#include <cstring>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/mainproc.h"
#include "frontend/misc.h"
#include "frontend/pkclist.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/photoid.h"
#include "keymgmt/keyserver.h"
#include "keymgmt/services.h"
#include "openpgp/armor.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/dnslookup.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Bits of opt.verify_options read here.
constexpr uint32_t VERIFY_SHOW_POLICY_URLS = 0x02;
constexpr uint32_t VERIFY_SHOW_STD_NOTATIONS = 0x04;
constexpr uint32_t VERIFY_SHOW_USER_NOTATIONS = 0x08;
constexpr uint32_t VERIFY_SHOW_KEYSERVER_URLS = 0x10;
// Adds a bracketed validity after each user ID that is logged by name, except the fallback user ID
// of report_signer, which has its own mark.
constexpr uint32_t VERIFY_SHOW_UID_VALIDITY = 0x20;
// Without this bit, revoked and expired user IDs get no "aka" line.
constexpr uint32_t VERIFY_SHOW_UNUSABLE_UIDS = 0x40;
constexpr uint32_t VERIFY_PKA_LOOKUPS = 0x80;
constexpr uint32_t VERIFY_SHOW_PRIMARY_UID_ONLY = 0x200;

// The schemes keyserver helpers exist for. A URL from a signature names
// the helper program that is run, so nothing else may pass.
constexpr const char* KNOWN_KEYSERVER_SCHEMES[] = {"hkp",  "hkps",  "http",   "https", "ftp",
                                                   "ftps", "ldap",  "ldaps", "finger", "mailto"};

bool is_control(const packet* p, int code) {
  return p->pkttype == PKT_CONTROL && p->pkt.control->control == code;
}

// Whether the tree holds one of the shapes whose signatures can be told
// apart: signatures only (a plaintext mark may end them); one-pass
// signatures, the mark, and as many signatures; or the clear-text start,
// the mark and signatures.
bool tree_shape_ok(const key_node* list) {
  // The order of the cases matters only for the first packet, which picks the shape. For example,
  // two one-pass packets, the mark and two signatures give onepass 2 and sigs 2 and pass; with
  // only one signature after the mark the counts differ and the tree is refused. An empty list is
  // refused as well.
  const key_node* n = list;
  if (!n) return false;
  if (n->pkt->pkttype == PKT_SIGNATURE) {
    while (n && n->pkt->pkttype == PKT_SIGNATURE) n = n->next;
    // The mark must be the last node here: data behind it, or a further signature, would leave
    // open what the leading signatures cover.
    return !n || (is_control(n->pkt, CTRLPKT_PLAINTEXT_MARK) && !n->next);
  }
  if (n->pkt->pkttype == PKT_ONEPASS_SIG) {
    unsigned onepass = 0, sigs = 0;
    while (n && n->pkt->pkttype == PKT_ONEPASS_SIG) {
      onepass++;
      n = n->next;
    }
    if (!n || !is_control(n->pkt, CTRLPKT_PLAINTEXT_MARK)) return false;
    for (n = n->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) sigs++;
    if (!sigs) return false;
    if (onepass != sigs) {
      log_info("number of one-pass packets does not match number of signature packets\n");
      return false;
    }
    return true;
  }
  if (is_control(n->pkt, CTRLPKT_CLEARSIGN_START)) {
    n = n->next;
    // At least one node has to follow the mark, and the loop below then insists that each of them
    // is a signature.
    if (!n || !is_control(n->pkt, CTRLPKT_PLAINTEXT_MARK) || !n->next) return false;
    for (n = n->next; n; n = n->next)
      if (n->pkt->pkttype != PKT_SIGNATURE) return false;
    return true;
  }
  return false;
}

// Checks against a copy of `md` (an empty handle without one).
int check_against_copy(signature* sig, md_handle* md, int* key_expired, int* key_revoked) {
  // The check gets its own digest state, so the caller's stays as it was and can serve the next
  // signature or a second attempt. md_ptr releases the copy on return.
  md_ptr copy(md ? md_copy(md) : md_open(0, 0));
  return sigcheck_verify_signature_full(sig, copy.get(), nullptr, key_expired, key_revoked,
                                        nullptr);
}

void emit_errsig(const signature* sig, int rc) {
  char buf[80];
  // The algorithms are decimal, the class is two hex digits, and the checking code comes last.
  std::snprintf(buf, sizeof buf, "%08lX%08lX %d %d %02x %lu %d", (unsigned long)sig->keyid[0],
                (unsigned long)sig->keyid[1], sig->pubkey_algo, sig->digest_algo, sig->sig_class,
                (unsigned long)sig->created, rc);
  emit_status_text(STATUS_ERRSIG, buf);
}

void emit_no_pubkey(const signature* sig) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08lX%08lX", (unsigned long)sig->keyid[0],
                (unsigned long)sig->keyid[1]);
  emit_status_text(STATUS_NO_PUBKEY, buf);
}

// Fetches the signer's key from `spec` and checks again when the fetch
// worked; `rc` stays otherwise.
int fetch_and_recheck(packet_context* c, key_node* node, keyserver_spec* spec, int rc,
                      int* key_expired, int* key_revoked) {
  signature* sig = node->pkt->pkt.signature;
  // The counter is raised just for the duration of the fetch; counting instead of setting a flag
  // lets nested fetches unwind correctly.
  in_auto_key_retrieve++;
  int fetched = keyserver_fetch_keyid(sig->keyid, spec);
  in_auto_key_retrieve--;
  if (fetched) return rc;
  // The second check clears both key outputs before it starts, so nothing from the first attempt
  // remains in them.
  return check_signature_node(c, node, nullptr, key_expired, key_revoked);
}

// The automatic retrieval of a missing signer key: from the signature's
// preferred keyservers, its PKA record, then the default keyserver, each
// only while the key is still missing.
int retrieve_missing_key(packet_context* c, key_node* node, int* key_expired, int* key_revoked) {
  signature* sig = node->pkt->pkt.signature;
  // The caller comes here only with this code, so it is the starting value, and it is also what is
  // returned when no source delivers the key. Any other result, even a bad signature, stops the
  // search because the key was then found.
  int rc = ERR_PUBLIC_KEY_NOT_FOUND;
  bool auto_retrieve = opt.keyserver_options & KEYSERVER_AUTO_KEY_RETRIEVE;
  if (sig->sig_flags & SIG_FLAG_PREF_KEYSERVER) {
    int seq = 0;
    size_t n;
    const uint8_t* p;
    // The result is tested before the next subpacket is taken, so a successful fetch ends the
    // walk; seq keeps the position between calls.
    while (rc == ERR_PUBLIC_KEY_NOT_FOUND &&
           (p = enumerate_sig_subpkts2(sig->hashed, SIGSUBPKT_PREF_KS, &n, &seq))) {
      // The location is logged even when automatic retrieval is off, so the user can fetch the key
      // by hand. Fetching needs both keyserver options tested below.
      FILE* fp = log_get_stream();
      log_info(_("Key available at: "));
      print_utf8(fp, p, n);
      std::fputc('\n', fp);
      if (auto_retrieve && (opt.keyserver_options & KEYSERVER_HONOR_KEYSERVER_URL)) {
        // The URL fetched from is the one that was checked, parsed with
        // the keyserver parser; a NUL inside is a control byte too.
        xptr<char> url(static_cast<char*>(xmalloc(n + 1)));
        std::memcpy(url.get(), p, n);
        url.get()[n] = 0;
        for (size_t i = 0; i < n; i++)
          if (!url.get()[i]) url.get()[i] = '\x01';
        // A refused URL does not end the search; the next preferred keyserver gets its turn.
        if (!keyserver_url_acceptable(url.get())) continue;
        keyserver_spec* spec = keyserver_spec_parse(url.get(), 1, nullptr, 0);
        if (spec) {
          rc = fetch_and_recheck(c, node, spec, rc, key_expired, key_revoked);
          keyserver_spec_free(spec);
        }
      }
    }
  }
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND && auto_retrieve &&
      (opt.keyserver_options & KEYSERVER_HONOR_PKA_RECORD)) {
    // The string belongs to sig->pka and must not be freed here, unlike the spec parsed from it.
    const char* uri = signature_pka_uri(sig);
    if (uri && keyserver_url_acceptable(uri)) {
      keyserver_spec* spec = keyserver_spec_parse(uri, 1, nullptr, 0);
      if (spec) {
        rc = fetch_and_recheck(c, node, spec, rc, key_expired, key_revoked);
        keyserver_spec_free(spec);
      }
    }
  }
  // This spec belongs to the options, so it is used as it is and not freed.
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND && auto_retrieve && opt.keyserver)
    rc = fetch_and_recheck(c, node, opt.keyserver, rc, key_expired, key_revoked);
  return rc;
}

void log_signature_made(const signature* sig) {
  const char* algo = pubkey_algo_name(sig->pubkey_algo);
  // Key IDs longer than eight characters go on a line of their own to keep the log lines short.
  if (keystrlen() > 8) {
    log_info(_("Signature made %s\n"), local_time_string(sig->created));
    log_info(_("               using %s key %s\n"), algo ? algo : "?", keystr(sig->keyid));
  } else {
    log_info(_("Signature made %s using %s key ID %s\n"), local_time_string(sig->created),
             algo ? algo : "?", keystr(sig->keyid));
  }
}

// The user ID for the log, control bytes escaped.
void log_uid_line(int rc, const signature* sig, const char* name, size_t len) {
  // The line is left open without a newline, so that the caller can append a validity or an
  // uncertainty mark before ending it.
  xptr<char> text(utf8_to_native(name, len, 0));
  if (rc)
    log_info(_("BAD signature from \"%s\""), text.get());
  else if (sig->sig_flags & SIG_FLAG_EXPIRED)
    log_info(_("Expired signature from \"%s\""), text.get());
  else
    log_info(_("Good signature from \"%s\""), text.get());
}

// report_signer names the user IDs that pass this test and log_other_uids skips them, so both must
// use the same test or a user ID would be listed twice or not at all.
bool uid_is_primary_candidate(const user_id* uid) {
  return uid->created && !uid->revoked && !uid->expired && uid->primary && !uid->attribute_data;
}

// The "aka" lines of the key's other user IDs.
void log_other_uids(key_node* keyblock, public_key* pk) {
  FILE* fp = log_get_stream();
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    if ((uid->revoked || uid->expired) && !(opt.verify_options & VERIFY_SHOW_UNUSABLE_UIDS))
      continue;
    if (uid_is_primary_candidate(uid)) continue;
    // An attribute user ID is dumped, and its photo shown if asked for, but it still gets its
    // "aka" line afterwards.
    if (uid->attribute_data) {
      dump_attribs(uid, pk, nullptr);
      if (opt.verify_options & VERIFY_SHOW_PHOTOS)
        photo_ids_show(uid->attributes, uid->attribute_count, pk, nullptr, uid);
    }
    xptr<char> text(utf8_to_native(uid->name, static_cast<size_t>(uid->len), 0));
    log_info(_("                aka \"%s\""), text.get());
    if (opt.verify_options & VERIFY_SHOW_UID_VALIDITY) {
      // Revoked takes precedence over expired, and the trust database is asked only when neither
      // applies.
      const char* valid = uid->revoked   ? _("revoked")
                          : uid->expired ? _("expired")
                                         : trust_value_name(static_cast<int>(trustdb_key_validity(pk, uid)));
      std::fprintf(fp, " [%s]\n", valid);
    } else {
      std::fputc('\n', fp);
    }
  }
}

// Steps 7 to 11: the status line and the log lines naming the signer.
void report_signer(int rc, signature* sig, int key_expired, int key_revoked) {
  // The first match wins. The caller lets only 0 or ERR_BAD_SIGNATURE through, so a nonzero rc
  // means a bad signature. An expired signature by a revoked key yields EXPSIG, and a key both
  // expired and revoked yields EXPKEYSIG.
  int code = rc ? STATUS_BADSIG
             : (sig->sig_flags & SIG_FLAG_EXPIRED) ? STATUS_EXPSIG
             : key_expired                          ? STATUS_EXPKEYSIG
             : key_revoked                          ? STATUS_REVKEYSIG
                                                    : STATUS_GOODSIG;
  // The block may be missing, for instance when the lookup fails. Then pk is null, the loops over
  // user IDs do nothing, and the fallback below prints "[?]".
  kbnode_ptr keyblock(getkey_find_pubkeyblock(sig->keyid));
  char prefix[50];
  std::snprintf(prefix, sizeof prefix, "%08lX%08lX ", (unsigned long)sig->keyid[0],
                (unsigned long)sig->keyid[1]);
  char uncertain_prefix[64];
  std::snprintf(uncertain_prefix, sizeof uncertain_prefix, "%s[uncertain] ", prefix);
  public_key* pk = keyblock ? keyblock->pkt->pkt.public_key : nullptr;
  FILE* fp = log_get_stream();

  int primaries = 0;
  for (key_node* n = keyblock.get(); n; n = n->next) {
    if (n->pkt->pkttype != PKT_USER_ID) continue;
    user_id* uid = n->pkt->pkt.user_id;
    if (!uid_is_primary_candidate(uid)) continue;
    // More than one user ID can carry the primary flag; each gets its own status and log line, and
    // the count decides whether the fallback is needed.
    primaries++;
    unsigned validity = trustdb_key_validity(pk, uid);
    emit_status_escaped_with_prefix(code, prefix, uid->name, static_cast<size_t>(uid->len), -1);
    log_uid_line(rc, sig, uid->name, static_cast<size_t>(uid->len));
    if (opt.verify_options & VERIFY_SHOW_UID_VALIDITY)
      std::fprintf(fp, " [%s]\n", trust_value_name(static_cast<int>(validity)));
    else
      std::fputc('\n', fp);
  }

  // Without a usable primary user ID, the first textual one is taken, or failing that the first of
  // any kind. It may be revoked or expired, hence the "[uncertain]" mark, which is dropped under
  // the always trust model and when there is no user ID to doubt.
  if (!primaries) {
    user_id* chosen = nullptr;
    for (key_node* n = keyblock.get(); n && !chosen; n = n->next)
      if (n->pkt->pkttype == PKT_USER_ID && !n->pkt->pkt.user_id->attribute_data)
        chosen = n->pkt->pkt.user_id;
    for (key_node* n = keyblock.get(); n && !chosen; n = n->next)
      if (n->pkt->pkttype == PKT_USER_ID) chosen = n->pkt->pkt.user_id;
    bool always = opt.trust_model == TRUST_MODEL_ALWAYS;
    bool uncertain = chosen != nullptr;
    const char* name = chosen ? chosen->name : "[?]";
    size_t len = chosen ? static_cast<size_t>(chosen->len) : 3;
    emit_status_escaped_with_prefix(code, uncertain && !always ? uncertain_prefix : prefix, name,
                                    len, -1);
    log_uid_line(rc, sig, name, len);
    if (uncertain && !always) std::fputs(" [uncertain]", fp);
    std::fputc('\n', fp);
  }

  // The other names are listed only for a signature that verified, and only when a primary user ID
  // was shown first.
  if (!rc && primaries && !(opt.verify_options & VERIFY_SHOW_PRIMARY_UID_ONLY))
    log_other_uids(keyblock.get(), pk);
}

// VALIDSIG: the signing key's fingerprint, the signature's dates and ids,
// and the primary key's fingerprint.
void emit_validsig(signature* sig) {
  public_key pk{};
  // The fields are released on the failure path too, and no VALIDSIG line is written without the
  // key.
  if (getkey_find_pubkey(&pk, sig->keyid)) {
    release_public_key_fields(&pk);
    return;
  }
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t fpr_len = 0;
  fingerprint_from_public_key(&pk, fpr, &fpr_len);
  // If the primary key of a subkey cannot be found, the zeroed buffer and the length of 20 yield
  // forty zero digits, so the last field is still present.
  unsigned char main_fpr[MAX_FINGERPRINT_LEN] = {};
  size_t main_len = 20;
  if (pk.primary) {
    std::memcpy(main_fpr, fpr, fpr_len);
    main_len = fpr_len;
  } else {
    public_key main{};
    if (!getkey_find_pubkey(&main, pk.primary_keyid)) fingerprint_from_public_key(&main, main_fpr, &main_len);
    release_public_key_fields(&main);
  }
  // Two fingerprints at two hex digits per byte need four times the maximum length; the extra 200
  // bytes hold the fields between them. The offset `at` moves along with each write, so a 20-byte
  // fingerprint puts the date field at offset 40.
  char buf[MAX_FINGERPRINT_LEN * 4 + 200];
  size_t at = 0;
  for (size_t i = 0; i < fpr_len; i++) at += static_cast<size_t>(std::snprintf(buf + at, sizeof buf - at, "%02X", fpr[i]));
  at += static_cast<size_t>(std::snprintf(buf + at, sizeof buf - at, " %s %lu %lu %d 0 %d %d %02X ",
                                          date_string_from_sig(sig), (unsigned long)sig->created,
                                          (unsigned long)sig->expires, sig->version,
                                          sig->pubkey_algo, sig->digest_algo, sig->sig_class));
  for (size_t i = 0; i < main_len; i++)
    at += static_cast<size_t>(std::snprintf(buf + at, sizeof buf - at, "%02X", main_fpr[i]));
  emit_status_text(STATUS_VALIDSIG, buf);
  release_public_key_fields(&pk);
}

// Step 12: what a good signature carries, its VALIDSIG, then the trust
// warnings of its key.
int report_good_signature(signature* sig) {
  uint32_t vo = opt.verify_options;
  // The show calls are made whether or not the display option is set; the option only switches the
  // last argument between 1 and 2.
  keylist_show_policy_urls(sig, 0, (vo & VERIFY_SHOW_POLICY_URLS) ? 1 : 2);
  keylist_show_pref_keyserver(sig, 0, (vo & VERIFY_SHOW_KEYSERVER_URLS) ? 1 : 2);
  if (vo & (VERIFY_SHOW_STD_NOTATIONS | VERIFY_SHOW_USER_NOTATIONS)) {
    int kinds = ((vo & VERIFY_SHOW_STD_NOTATIONS) ? NOTATION_KIND_STANDARD : 0) |
                ((vo & VERIFY_SHOW_USER_NOTATIONS) ? NOTATION_KIND_USER : 0);
    keylist_show_notations(sig, 0, 1, kinds);
  } else {
    keylist_show_notations(sig, 0, 2, 0);
  }
  // The key lookups behind VALIDSIG are spared when nobody receives status lines.
  if (status_enabled()) emit_validsig(sig);
  if (vo & VERIFY_PKA_LOOKUPS) (void)signature_pka_uri(sig);  // attaches the PKA result
  // The trust check has the last word: a signature that is cryptographically good can still make
  // this function return a failure.
  return check_signature_key_trust(sig);
}

}  // namespace

bool keyserver_url_acceptable(const char* uri) {
  bool known = true;
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values
  // and rejected as control bytes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uri); *p && known; p++)
    known = *p >= 0x20 && *p != 0x7F;  // a URL has no control bytes
  if (known) {
    keyserver_spec* spec = keyserver_spec_parse(uri, 1, nullptr, 0);
    // Acceptance has to be earned again after parsing: a URI that does not parse, or has a scheme
    // such as "file" that is not in the list, leaves this false.
    known = false;
    if (spec)
      for (const char* s : KNOWN_KEYSERVER_SCHEMES)
        if (!std::strcmp(spec->scheme, s)) known = true;
    keyserver_spec_free(spec);
  }
  if (!known) {
    FILE* fp = log_get_stream();
    log_info(_("keyserver URL ignored: "));
    print_utf8(fp, uri, std::strlen(uri));
    std::fputc('\n', fp);
  }
  return known;
}

int check_signature_node(packet_context* c, key_node* node, int* is_selfsig, int* key_expired,
                         int* key_revoked) {
  if (node->pkt->pkttype != PKT_SIGNATURE) log_bug_here("node->pkt->pkttype == PKT_SIGNATURE");
  // The outputs are cleared before the first return, so callers can read them after a failure as
  // well.
  if (is_selfsig) *is_selfsig = 0;
  if (key_expired) *key_expired = 0;
  if (key_revoked) *key_revoked = 0;
  signature* sig = node->pkt->pkt.signature;
  // An unusable digest algorithm is reported as such here, before the signature could be judged
  // bad for want of a matching digest.
  if (int rc = md_check_algo(sig->digest_algo)) return rc;
  switch (sig->sig_class) {
    case 0x00: return check_against_copy(sig, c->digests.md, key_expired, key_revoked);
    case 0x01: {
      if (!c->digests.md) log_debug("Do we really need this here?\n");
      int rc = check_against_copy(sig, c->digests.md, key_expired, key_revoked);
      // Text signatures may have been hashed in a second way, kept in md2. It is tried only after
      // a plain mismatch; a missing key or another error would not change with different data.
      if (rc == ERR_BAD_SIGNATURE && c->digests.md2)
        rc = check_against_copy(sig, c->digests.md2, key_expired, key_revoked);
      return rc;
    }
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x18: case 0x1F: case 0x20: case 0x28:
    case 0x30:
      // Signatures on keys and user IDs need the key block they belong to, so the tree has to
      // start with a public key. The key expiry and revocation outputs stay 0 on this path.
      if (c->list && c->list->pkt->pkttype == PKT_PUBLIC_KEY)
        return sigcheck_key_signature(c->list, node, is_selfsig);
      if (sig->sig_class == 0x20) {
        // The message is logged here, and ERR_NOT_PROCESSED tells check_and_report_signature not
        // to log a second one.
        log_error(_("standalone revocation - use \"ovk --import\" to apply\n"));
        return ERR_NOT_PROCESSED;
      }
      log_error("invalid root packet for sigclass %02x\n", sig->sig_class);
      return ERR_UNKNOWN_SIGNATURE_CLASS;
    default: return ERR_UNKNOWN_SIGNATURE_CLASS;
  }
}

int check_and_report_signature(packet_context* c, key_node* node) {
  if (opt.skip_verify) {
    // Suppressed verification returns 0, the same value as a good signature, but emits no status
    // line.
    log_info(_("signature verification suppressed\n"));
    return 0;
  }
  // The whole tree is judged, not just this node, since the neighbours decide which data a
  // signature covers.
  if (!tree_shape_ok(c->list)) {
    // Which data which signature covers is unclear: nothing is reported
    // good, and the caller gets a failure, not a silent zero.
    log_error(_("can't handle this ambiguous signature data\n"));
    return ERR_UNEXPECTED_DATA;
  }
  signature* sig = node->pkt->pkt.signature;
  log_signature_made(sig);

  int key_expired = 0, key_revoked = 0;
  int rc = check_signature_node(c, node, nullptr, &key_expired, &key_revoked);
  if (rc == ERR_PUBLIC_KEY_NOT_FOUND) rc = retrieve_missing_key(c, node, &key_expired, &key_revoked);
  // The signature could not be checked at all, which is neither good nor bad: ERRSIG carries the
  // code and none of the signer lines are written.
  if (rc && rc != ERR_BAD_SIGNATURE) {
    emit_errsig(sig, rc);
    if (rc == ERR_PUBLIC_KEY_NOT_FOUND) emit_no_pubkey(sig);
    if (rc != ERR_NOT_PROCESSED) log_error(_("Can't check signature: %s\n"), error_code_text(rc));
    return rc;
  }

  report_signer(rc, sig, key_expired, key_revoked);
  // From here on rc may hold a trust failure, in which case the expiry and algorithm lines below
  // are skipped.
  if (!rc) rc = report_good_signature(sig);

  if (!rc || rc == ERR_BAD_SIGNATURE) {
    if (sig->sig_flags & SIG_FLAG_EXPIRED) {
      log_info(_("Signature expired %s\n"), local_time_string(sig->expires));
      // An expired signature counts as a failure even if it verified, so a result of 0 turns into
      // ERR_GENERAL here.
      rc = ERR_GENERAL;
    } else if (sig->expires) {
      log_info(_("Signature expires %s\n"), local_time_string(sig->expires));
    }
    if (opt.verbose)
      log_info(_("%s signature, digest algorithm %s\n"),
               sig->sig_class == 0x00   ? _("binary")
               : sig->sig_class == 0x01 ? _("textmode")
                                        : _("unknown"),
               md_algo_name(sig->digest_algo) ? md_algo_name(sig->digest_algo) : "?");
  }
  // This covers bad and expired signatures and failed trust checks alike. In batch mode the call
  // ends the process, so the caller does not see the result.
  if (rc) {
    bad_signature_seen = 1;
    if (opt.batch) cleanup_and_exit(1);
  }
  return rc;
}

const char* signature_pka_uri(signature* sig) {
  // The flag also records fruitless attempts: without an address sig->pka stays null, and later
  // calls return null without searching the notations again.
  if (sig->sig_flags & SIG_FLAG_PKA_TRIED) return sig->pka ? sig->pka->uri : nullptr;
  if (sig->pka) log_bug_here("!sig->pka");
  sig->sig_flags |= SIG_FLAG_PKA_TRIED;
  notation* list = notation_list_from_sig(sig);
  const char* address = nullptr;
  // The first notation with the right name and a well-formed mail address wins; malformed ones are
  // passed over.
  for (notation* n = list; n && !address; n = n->next)
    if (!std::strcmp(n->name, NOTATION_PKA_ADDRESS) && n->value && mailbox_syntax_ok(n->value))
      address = n->value;
  if (!address) {
    notation_list_free(list);
    return nullptr;
  }
  size_t len = std::strlen(address);
  // The address is stored in the same allocation, behind the structure, with room for its
  // terminator. It has to be copied before the list is freed because `address` points into it. The
  // zeroed memory leaves the URI null and the valid flag 0 until the lookup succeeds.
  auto* pka = static_cast<pka_info*>(xcalloc(1, sizeof(pka_info) + len + 1));
  std::memcpy(pka->email, address, len + 1);
  notation_list_free(list);
  sig->pka = pka;
  // A record can exist without naming a URI: the empty string still sets the valid flag, but it is
  // freed and the URI stays null. A non-empty string is handed over to the structure.
  if (char* uri = pka_lookup(pka->email, pka->fpr)) {
    pka->valid = 1;
    if (*uri)
      pka->uri = uri;
    else
      xfree(uri);
  }
  return pka->uri;
}

}  // namespace ovk
