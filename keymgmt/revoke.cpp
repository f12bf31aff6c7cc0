// Revocation certificates: the reason dialogue and subpacket, the
// certificate made with the key's own secret key and the one made with a
// designated revoker's, and the minimal key that carries them.
#include "keymgmt/revoke.h"

#include <cctype>
#include <cstring>

#include "crypto/pubkey.h"
#include "frontend/openfile.h"
#include "frontend/seckey-cert.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/skclist.h"
#include "frontend/status.h"
#include "openpgp/armor.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keydesc.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// A code without a case of its own reads as "No reason specified".
const char* reason_text(int code) {
  switch (code) {
    case REVOKE_REASON_COMPROMISED: return _("Key has been compromised");
    case REVOKE_REASON_SUPERSEDED: return _("Key is superseded");
    case REVOKE_REASON_RETIRED: return _("Key is no longer used");
    case REVOKE_REASON_UID_INVALID: return _("User ID is no longer valid");
    default: return _("No reason specified");
  }
}

// Menu numbers 0 to 4 and their codes.
constexpr int menu_codes[] = {REVOKE_REASON_NONE, REVOKE_REASON_COMPROMISED,
                              REVOKE_REASON_SUPERSEDED, REVOKE_REASON_RETIRED,
                              REVOKE_REASON_UID_INVALID};

// The menu number of an answer, -1 for none that the flags allow, -2 to
// cancel.
int menu_choice(const char* answer, int key_rev, int uid_rev, int suggest) {
  // Only the first character counts for cancelling, so "quit" works as well as "q".
  if (*answer == 'q' || *answer == 'Q') return -2;
  int n;
  if (!*answer && suggest)
    n = suggest;
  else if (isdigit(static_cast<unsigned char>(*answer)))
    n = atoi(answer);
  else
    return -1;
  // The suggestion passes the same test as a typed number. What gets through is 0 to 4, which the
  // caller relies on when it indexes menu_codes. With key_rev set and uid_rev clear, "4" gives -1,
  // while an empty answer with a suggestion of 1 gives 1.
  if (n == 0 || (key_rev && n >= 1 && n <= 3) || (uid_rev && n == 4)) return n;
  return -1;
}

// The description lines, each escaped, joined by line feeds; NULL for none.
char* ask_description() {
  tty_printf(_("Enter an optional description; end it with an empty line:\n"));
  char* description = nullptr;
  for (;;) {
    xptr<char> line(prompt_get_line("ask_revocation_reason.text", "> "));
    // Trailing blanks are dropped before the test, so a line of spaces ends the input just as an
    // empty one does.
    size_t n = trimmed_length_chars(line.get(), strlen(line.get()), " \t\r\n");
    if (!n) break;
    xptr<char> escaped(escape_string_dup(line.get(), n, 0));
    size_t old = description ? strlen(description) : 0;
    size_t add = strlen(escaped.get());
    // The two extra bytes are for the line feed and the end mark. Adding "cde" to "ab" asks for 2
    // + 3 + 2 = 7 bytes, which "ab", a line feed, "cde" and the end mark fill exactly. The first
    // line has no line feed and leaves one byte spare.
    description = static_cast<char*>(xrealloc(description, old + add + 2));
    // Overwrites the old end mark and moves old past the line feed, so the copy below starts in
    // the right place and brings its own end mark.
    if (old) description[old++] = '\n';
    memcpy(description + old, escaped.get(), add + 1);
  }
  return description;
}

// Classes 0x10 to 0x13 are the four OpenPGP certification levels for a user ID. The issuer is
// matched by both halves of the key ID; the signature itself is not verified here.
bool is_self_certification(const signature* sig, const uint32_t* keyid) {
  return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1] && sig->sig_class >= 0x10 &&
         sig->sig_class <= 0x13;
}

// The packet on the stack merely points to the signature and is never freed here, so the caller
// stays the owner. Failures are logged here, and callers need not log them again.
int write_signature(iobuf* out, signature* sig) {
  packet pkt;
  init_packet(&pkt);
  pkt.pkttype = PKT_SIGNATURE;
  pkt.pkt.signature = sig;
  int rc = build_packet(out, &pkt);
  if (rc) log_error(_("build_packet failed: %s\n"), error_code_text(rc));
  return rc;
}

// The output of a certificate: the output option or standard output,
// armored as a public key block with `comment` as its header.
int open_certificate_output(const char* comment, iobuf** out) {
  // The option only decides whether the notice appears; the armor filter is pushed either way.
  if (!opt.armor) tty_printf(_("ASCII armored output forced.\n"));
  int rc = open_output_file(nullptr, 0, out);
  if (rc) return rc;
  armor_context* afx = armor_context_new();
  afx->what = ARMOR_PUBLIC_KEY;
  // The pointer is stored, not the text, so the header string must last as long as the filter.
  // Both callers pass string literals.
  afx->extra_headers = comment;
  rc = push_armor_filter(afx, *out);
  armor_context_release(afx);  // the filter keeps its reference
  if (rc) {
    (void)iobuf_cancel(*out);  // nothing was written yet
    *out = nullptr;
  }
  return rc;
}

// Closes a certificate's output: cancelled (a file this run created is
// removed) when `rc` says the certificate failed.
int finish_output(iobuf* out, int rc) {
  // Takes the result so far and returns the final one, so callers can pass success and failure
  // through the same call.
  if (!out) return rc;
  if (rc) {
    (void)iobuf_cancel(out);  // the failure that got here is the one reported
    return rc;
  }
  // Closing can still fail while the last data is written, so the certificate counts as made only
  // when this succeeds.
  rc = iobuf_close(out);
  if (rc) log_error(_("error writing the output: %s\n"), error_code_text(rc));
  return rc;
}

void print_certificate_created() {
  tty_printf(_("Revocation certificate created.\n\n"
               "Please move it to a medium which you can hide away; if Mallory gets\n"
               "access to this certificate he can use it to make your key unusable.\n"
               "It is smart to print this certificate and store it away, just in case\n"
               "your media become unreadable.  But have some caution:  The print system of\n"
               "your machine might store the data and make it available to others!\n"));
}

// True when two revoker entries are the same: class, algorithm and all 20 fingerprint bytes must
// agree. Sensitivity is not tested by itself, but it is part of the class, so 0x80 and 0xC0 with
// the same fingerprint do not match.
bool is_sensitive_or_known(const revocation_key& a, const revocation_key& b) {
  return a.rclass == b.rclass && a.algo == b.algo && !memcmp(a.fpr, b.fpr, 20);
}

// The direct-key signature by the primary key that names `revoker`, among
// the signatures that directly follow the primary key.
signature* find_revoker_signature(key_node* keyblock, const uint32_t* keyid,
                                  const revocation_key& revoker) {
  // The walk ends at the first packet that is not a signature, usually a user ID, so signatures
  // further down the block are not considered.
  for (key_node* n = keyblock->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
    signature* sig = n->pkt->pkt.signature;
    // 0x1F is the class of a direct-key signature. It must come from the primary key itself, since
    // only the owner can name a revoker.
    if (sig->sig_class != 0x1F || sig->keyid[0] != keyid[0] || sig->keyid[1] != keyid[1])
      continue;
    // One signature may name several revokers, and entries of the array may be NULL.
    for (int i = 0; i < sig->revoker_count; i++)
      if (sig->revokers[i] && is_sensitive_or_known(*sig->revokers[i], revoker)) return sig;
  }
  return nullptr;
}

// The revoker's secret key: a copy of the listed signer with that
// fingerprint, or the one the secret rings hold. NULL when none.
secret_key_ptr find_revoker_key(signer_list* signers, const revocation_key& revoker) {
  // A list of signers is binding: when none of them matches, the result is NULL and the secret
  // rings are not searched.
  if (signers) {
    for (signer_list* s = signers; s; s = s->next) {
      uint8_t fpr[20];
      size_t len = 0;
      fingerprint_from_secret_key(s->sk, fpr, &len);
      // Fingerprints of another length, such as the 16 bytes of a version 3 key, cannot match. The
      // copy gives the result its own key, so the list can be released separately.
      if (len == 20 && !memcmp(fpr, revoker.fpr, 20))
        return secret_key_ptr(copy_secret_key(nullptr, s->sk));
    }
    return nullptr;
  }
  // The record comes from secure memory because it will hold secret key material. When the lookup
  // fails, the smart pointer frees it.
  secret_key_ptr sk(static_cast<secret_key*>(xmalloc_secure_zeroed(sizeof(secret_key))));
  if (getkey_find_seckey_by_fpr(sk.get(), revoker.fpr, 20)) return nullptr;
  return sk;
}

}  // namespace

// Accepts NULL and frees the description along with the record.
void release_revocation_reason(revocation_reason* reason) {
  if (!reason) return;
  xfree(reason->description);
  xfree(reason);
}

// Returns a reason the caller must release, or NULL when the user cancels at the menu. Answering
// no to the final question starts again from the menu, and the description typed before is
// discarded. key_rev and uid_rev choose which entries are offered and accepted; a suggest of 0
// means no suggestion.
revocation_reason* ask_revocation_reason(int key_rev, int uid_rev, int suggest) {
  for (;;) {
    tty_printf(_("Please select the reason for the revocation:\n"));
    tty_printf("  0 = %s\n", reason_text(REVOKE_REASON_NONE));
    if (key_rev) {
      tty_printf("  1 = %s\n", reason_text(REVOKE_REASON_COMPROMISED));
      tty_printf("  2 = %s\n", reason_text(REVOKE_REASON_SUPERSEDED));
      tty_printf("  3 = %s\n", reason_text(REVOKE_REASON_RETIRED));
    }
    if (uid_rev) tty_printf("  4 = %s\n", reason_text(REVOKE_REASON_UID_INVALID));
    tty_printf("  Q = %s\n", _("Cancel"));
    if (suggest) tty_printf(_("(Probably you want to select %d here)\n"), suggest);

    int choice;
    for (;;) {
      xptr<char> answer(prompt_get_line("ask_revocation_reason.code", _("Your decision? ")));
      choice = menu_choice(trim_whitespace(answer.get()), key_rev, uid_rev, suggest);
      if (choice != -1) break;
      tty_printf(_("Invalid selection.\n"));
    }
    if (choice == -2) return nullptr;

    xptr<char> description(ask_description());
    // Safe to index here: -1 never leaves the inner loop and -2 has just returned, so 0 to 4
    // remain.
    int code = menu_codes[choice];
    tty_printf(_("Reason for revocation: %s\n"), reason_text(code));
    if (description)
      tty_printf("%s\n", description.get());
    else
      tty_printf(_("(No description given)\n"));
    if (!prompt_yes_no("ask_revocation_reason.okay", _("Is this okay? (y/N) "))) continue;

    auto* reason = static_cast<revocation_reason*>(xmalloc_zeroed(sizeof(revocation_reason)));
    reason->code = code;
    // Ownership of the text moves to the record; NULL stands for no description.
    reason->description = description.release();
    return reason;
  }
}

// Passed to make_keysig_packet together with the reason, to add the subpacket to the signature
// being made. A NULL reason adds nothing and still succeeds, which gen_revoke needs when it did
// not ask for one.
int revocation_reason_subpkt_cb(signature* sig, void* opaque) {
  auto* reason = static_cast<revocation_reason*>(opaque);
  if (!reason) return 0;
  xptr<char> text(reason->description ? native_to_utf8(reason->description) : nullptr);
  size_t n = text ? strlen(text.get()) : 0;
  // The body is the code byte followed by the text in UTF-8 without an end mark. The description
  // "lost" gives 5 bytes, no description gives 1.
  xptr<uint8_t> body(static_cast<uint8_t*>(xmalloc(n + 1)));
  body.get()[0] = static_cast<uint8_t>(reason->code);
  if (n) memcpy(body.get() + 1, text.get(), n);
  build_sig_subpkt(sig, SIGSUBPKT_REVOC_REASON, body.get(), n + 1);
  return 0;
}

// Writes the primary key, the revocation, the direct-key signature if given, then one user ID,
// with its self-certification where there is one. This is the packet order of an OpenPGP key,
// where signatures on the key itself come before the user IDs. A failure can leave packets already
// written, so the caller must cancel the output, as finish_output does.
int export_minimal_key(iobuf* out, key_node* keyblock, signature* revsig, signature* dksig) {
  key_node* primary = key_node_find(keyblock, PKT_PUBLIC_KEY);
  if (!primary) {
    log_error(_("key incomplete\n"));
    return ERR_GENERAL;
  }
  uint32_t keyid[2];
  keyid_from_public_key(primary->pkt->pkt.public_key, keyid);

  int rc = build_packet(out, primary->pkt);
  // The else branch logs a failure of the primary key packet only, because write_signature logs
  // its own.
  if (!rc && revsig) rc = write_signature(out, revsig);
  else if (rc) log_error(_("build_packet failed: %s\n"), error_code_text(rc));
  if (!rc && dksig) rc = write_signature(out, dksig);
  if (rc) return rc;

  // Remembers a user ID without a self-certification, for use when no other has one. If user ID A
  // has none and B has one, A is passed over and B is written with its signature.
  key_node* last_uid = nullptr;
  for (key_node* n = primary->next; n; n = n->next) {
    // Attribute user IDs, such as photos, are skipped to keep the export small.
    if (n->pkt->pkttype != PKT_USER_ID || n->pkt->pkt.user_id->attribute_data) continue;
    for (key_node* s = n->next; s && s->pkt->pkttype == PKT_SIGNATURE; s = s->next) {
      if (!is_self_certification(s->pkt->pkt.signature, keyid)) continue;
      rc = build_packet(out, n->pkt);
      if (!rc) rc = build_packet(out, s->pkt);
      if (rc) log_error(_("build_packet failed: %s\n"), error_code_text(rc));
      return rc;
    }
    last_uid = n;
  }
  // Reached without a candidate when the block has no text user ID at all. Otherwise the last one
  // seen is written without a signature.
  if (!last_uid) {
    log_error(_("key %s has no user IDs\n"), keystr(keyid));
    return ERR_GENERAL;
  }
  rc = build_packet(out, last_uid->pkt);
  if (rc) log_error(_("build_packet failed: %s\n"), error_code_text(rc));
  return rc;
}

// Makes a revocation certificate with the key's own secret key: find the secret key, check its
// public half, ask, unlock, and only then open the output. The result is 0 both for a finished
// certificate and when the user declines or cancels; other values are errors.
int gen_revoke(const char* spec) {
  if (opt.batch) {
    log_error(_("can't do this in batch mode\n"));
    return ERR_GENERAL;
  }

  keydb_handle_ptr hd(keydb_handle_new(1));
  if (!hd) return ERR_GENERAL;
  key_search_desc desc;
  int rc = getkey_spec_to_desc(spec, &desc) ? keydb_search2(hd.get(), &desc, 1, nullptr)
                                            : ERR_MALFORMED_USER_ID;
  if (rc) {
    // The search gives -1 for "nothing found", which is turned into a real error code so that the
    // message has a text.
    if (rc == -1) rc = ERR_SECRET_KEY_NOT_AVAILABLE;
    log_error(_("secret key \"%s\" not found: %s\n"), spec, error_code_text(rc));
    return rc;
  }
  kbnode_ptr sec_block;
  if ((rc = keydb_read_found_keyblock(hd.get(), &sec_block))) return rc;
  key_node* sec_node = key_node_find(sec_block.get(), PKT_SECRET_KEY);
  if (!sec_node) {
    log_error(_("key incomplete\n"));
    return ERR_GENERAL;
  }
  // Borrowed from sec_block, which must stay alive until the signature is made.
  secret_key* sk = sec_node->pkt->pkt.secret_key;
  keylist_seckey_oneline(sk);

  uint8_t fpr[20];
  size_t fprlen = 0;
  fingerprint_from_secret_key(sk, fpr, &fprlen);
  key_node* raw = nullptr;
  rc = getkey_find_pubkeyblock_by_fpr(&raw, fpr, fprlen);
  // Takes over the block before rc is tested, so it is released on each return.
  kbnode_ptr pub_block(raw);
  if (rc) {
    if (rc == -1) rc = ERR_PUBLIC_KEY_NOT_FOUND;
    log_error(_("no corresponding public key: %s\n"), error_code_text(rc));
    return rc;
  }
  public_key* pk = pub_block->pkt->pkt.public_key;
  // The public key was found by fingerprint, but its key material must also agree with the secret
  // key before anything is signed with the pair.
  if (compare_public_with_secret_key(pk, sk)) {
    log_error(_("public key does not match secret key!\n"));
    return ERR_GENERAL;
  }

  tty_printf("\n");
  if (!prompt_yes_no("gen_revoke.okay", _("Create a revocation certificate for this key? (y/N) ")))
    return 0;

  revocation_reason_ptr reason;
  // The reason travels in a subpacket, which version 3 signatures do not have. The question is
  // therefore asked only for a version 4 key or when version 4 certificates are forced; otherwise
  // reason stays NULL.
  if (sk->version >= 4 || opt.force_v4_certs) {
    reason.reset(ask_revocation_reason(1, 0, 1));
    if (!reason) return 0;
  }

  // -1 is an unknown protection method, -3 a key whose secret parts are absent, and 0 an
  // unprotected key that can sign at once. Other values go through unlocking, which must succeed
  // before the output is opened.
  switch (secret_key_protection(sk)) {
    case -1:
      log_error(_("unknown protection algorithm\n"));
      return ERR_UNKNOWN_PUBKEY_ALGORITHM;
    case -3:
      tty_printf(_("Secret parts of primary key are not available.\n"));
      return ERR_SECRET_KEY_NOT_AVAILABLE;
    case 0: tty_printf(_("NOTE: This key is not protected!\n")); break;
    default:
      if ((rc = unlock_secret_key(sk, 0))) return rc;
  }

  iobuf* out = nullptr;
  if ((rc = open_certificate_output("Comment: A revocation certificate should follow\n", &out)))
    return rc;

  signature* raw_sig = nullptr;
  // 0x20 is the signature class for revoking a key. No user ID or subkey goes with it, as it
  // covers the primary key. The version argument is 4 when forced and otherwise 0.
  rc = make_keysig_packet(&raw_sig, pk, nullptr, nullptr, sk, 0x20, 0, opt.force_v4_certs ? 4 : 0,
                          0, 0, revocation_reason_subpkt_cb, reason.get());
  signature_ptr sig(raw_sig);
  if (rc) {
    log_error(_("make_keysig_packet failed: %s\n"), error_code_text(rc));
  } else if (opt.compliance == COMPLIANCE_PGP2 || opt.compliance == COMPLIANCE_PGP6 ||
             opt.compliance == COMPLIANCE_PGP7 || opt.compliance == COMPLIANCE_PGP8) {
    // In these PGP modes the certificate is wrapped in a minimal public key; in the others the
    // bare signature packet is enough.
    rc = export_minimal_key(out, pub_block.get(), sig.get(), nullptr);
  } else {
    rc = write_signature(out, sig.get());
  }
  // Runs after success and failure alike, so out is closed or cancelled on both paths, and the
  // closing notice depends on the final result.
  rc = finish_output(out, rc);
  if (!rc) print_certificate_created();
  return rc;
}

// Makes a certificate for someone else's key with the secret key of a revoker that key names. The
// revokers are tried in turn, and the first one that is held, confirmed and unlocked decides the
// outcome, so one call makes at most one certificate.
int gen_desig_revoke(const char* spec, string_list* locusr) {
  if (opt.batch) {
    log_error(_("can't do this in batch mode\n"));
    return ERR_GENERAL;
  }

  keydb_handle_ptr hd(keydb_handle_new(0));
  if (!hd) return ERR_GENERAL;
  key_search_desc desc;
  int rc = getkey_spec_to_desc(spec, &desc) ? keydb_search2(hd.get(), &desc, 1, nullptr)
                                            : ERR_MALFORMED_USER_ID;
  if (rc) {
    if (rc == -1) rc = ERR_PUBLIC_KEY_NOT_FOUND;
    log_error(_("key \"%s\" not found: %s\n"), spec, error_code_text(rc));
    return rc;
  }
  kbnode_ptr keyblock;
  if ((rc = keydb_read_found_keyblock(hd.get(), &keyblock))) return rc;
  // The revokers are named in the key's own signatures, so these are merged into the public key
  // before its revoker list is read.
  getkey_merge_keyblock_selfsigs(keyblock.get());
  public_key* pk = keyblock->pkt->pkt.public_key;
  uint32_t keyid[2];
  keyid_from_public_key(pk, keyid);

  signer_list_ptr signers;
  // Given names limit the search to those signers, which must be able to certify. Without names
  // the list stays empty and find_revoker_key looks in the secret rings.
  if (locusr) {
    signer_list* list = nullptr;
    if ((rc = build_signer_list(locusr, &list, 0, PUBKEY_USAGE_CERT))) return rc;
    signers.reset(list);
  }

  if (!pk->revoker_count) {
    log_error(_("no revocation keys found for \"%s\"\n"), spec);
    return rc;
  }

  bool any = false;
  for (int i = 0; i < pk->revoker_count; i++) {
    const revocation_key& revoker = pk->revokers[i];
    secret_key_ptr sk = find_revoker_key(signers.get(), revoker);
    if (!sk) continue;
    // Set as soon as a secret key is found, so the message after the loop appears only when none
    // was held, not when the user declined.
    any = true;

    // The certificate carries the direct-key signature that names the
    // revoker; one standing elsewhere in the block cannot go with it.
    signature* dksig = find_revoker_signature(keyblock.get(), keyid, revoker);
    if (!dksig) {
      log_error(_("key %s: no direct-key signature naming this revoker follows the primary key\n"),
                keystr(keyid));
      continue;
    }

    keylist_pubkey_oneline(nullptr, pk);
    tty_printf("\n");
    tty_printf(_("To be revoked by:\n"));
    keylist_seckey_oneline(sk.get());
    // Bit 0x40 of the class marks a sensitive revoker: 0xC0 has it, 0x80 does not.
    if (revoker.rclass & 0x40) tty_printf(_("(This is a sensitive revocation key)\n"));
    tty_printf("\n");

    if (!prompt_yes_no("gen_desig_revoke.okay",
                       _("Create a designated revocation certificate for this key? (y/N) ")))
      continue;
    revocation_reason_ptr reason(ask_revocation_reason(1, 0, 1));
    // Cancelling the reason or failing to unlock moves on to the next revoker. No output is open
    // yet, so nothing has to be undone.
    if (!reason || unlock_secret_key(sk.get(), 0)) continue;

    iobuf* out = nullptr;
    if ((rc = open_certificate_output(
             "Comment: A designated revocation certificate should follow\n", &out)))
      return rc;
    signature* raw_sig = nullptr;
    // The key being revoked and the signing key differ here: pk is the target, sk belongs to the
    // revoker.
    rc = make_keysig_packet(&raw_sig, pk, nullptr, nullptr, sk.get(), 0x20, 0, 0, 0, 0,
                            revocation_reason_subpkt_cb, reason.get());
    signature_ptr sig(raw_sig);
    if (rc)
      log_error(_("make_keysig_packet failed: %s\n"), error_code_text(rc));
    else
      rc = export_minimal_key(out, keyblock.get(), sig.get(), dksig);
    rc = finish_output(out, rc);
    if (!rc) tty_printf(_("Revocation certificate created.\n"));
    // From the opening of the output on, each path returns, so no second certificate can follow
    // the first.
    return rc;
  }
  if (!any) log_error(_("no revocation keys found for \"%s\"\n"), spec);
  return 0;
}

}  // namespace ovk
