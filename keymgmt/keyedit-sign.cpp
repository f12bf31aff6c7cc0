// Certifying user IDs (keymgmt/keyedit-sign.h).
#include "keymgmt/keyedit-sign.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "frontend/skclist.h"
#include "frontend/startup-later.h"
#include "frontend/status.h"
#include "keymgmt/keygen-sig.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keygen-dialog.h"
#include "keymgmt/revoke.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/answers.h"
#include "runtime/convert.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// The deepest trust signature one byte holds; 0 would be no trust
// signature at all.
constexpr int MAX_TRUST_DEPTH = 255;

// The four certification classes have no gap between them. Revocations, class 0x30, fall outside,
// so examine_own_cert is not called for them.
bool is_cert_class(int cls) { return cls >= 0x10 && cls <= 0x13; }

// A key ID is two 32-bit halves, and both must agree; unrelated keys can share one half.
bool same_keyid(const uint32_t* a, const uint32_t* b) { return a[0] == b[0] && a[1] == b[1]; }

// The name is passed with its length, and the converted copy belongs to the caller.
xptr<char> native_name(const user_id* uid) {
  return xptr<char>(utf8_to_native(uid->name, size_t(uid->len), 0));
}

// A trimmed answer; NULL when the console has nothing more to say, so
// that a question asked until it is answered does not ask for ever.
xptr<char> ask_line(const char* keyword, const char* prompt) {
  // A null reply becomes an empty string first, so that the trimming has a buffer to work on.
  xptr<char> answer(prompt_get_line(keyword, prompt));
  if (!answer) answer.reset(xstrdup(""));
  trim_whitespace(answer.get());
  prompt_erase(keyword);
  // An empty reply normally comes back as an empty string. It turns into null only when no command
  // descriptor is in use and the console input has ended.
  if (!*answer.get() && !command_fd_active() && tty_input_ended()) answer.reset();
  return answer;
}

// Decimal 1 to 255 and nothing else.
int parse_trust_depth(const char* text) {
  // Three digits at most keep `v` at 999 or below, so it cannot overflow before the range test.
  // The result 0 makes the caller ask again: 255 gives 255 and 007 gives 7, but 0, 256 and 1000
  // give 0.
  if (!*text || std::strlen(text) > 3) return 0;
  int v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
  }
  return v <= MAX_TRUST_DEPTH ? v : 0;
}

// The pattern of user IDs whose mail address lies in `domain` or below.
char* domain_regexp(const char* domain) {
  std::string re = "<[^>]+[@.]";
  for (const char* p = domain; *p; p++) {
    // Everything but letters and digits is escaped, so a dot matches only a dot and an operator in
    // the answer stays literal. The cast keeps bytes above 127 from becoming negative.
    int c = static_cast<unsigned char>(*p);
    if (!ascii_is_upper(c) && !ascii_is_lower(c) && !(c >= '0' && c <= '9')) re += '\\';
    re += *p;
  }
  re += ">$";
  // The heap copy outlives the local string; trustsig_prompt puts it in the caller's xptr.
  return xstrdup(re.c_str());
}

// The trust-signature questions: value, depth and domain. False when the
// console ended before they were answered.
bool trustsig_prompt(uint8_t* trust_value, uint8_t* trust_depth, xptr<char>* regexp) {
  tty_printf(_("Please decide how far you trust this user to correctly verify"
               " other users' keys\n(by looking at passports, checking"
               " fingerprints from different sources, etc.)\n"));
  tty_printf("\n");
  tty_printf(_("  %d = I trust marginally\n"), 1);
  tty_printf(_("  %d = I trust fully\n"), 2);
  tty_printf("\n");
  for (;;) {
    xptr<char> answer = ask_line("trustsig_prompt.trust_value", _("Your selection? "));
    if (!answer) return false;
    // The menu number is not what is stored: 1 becomes 60 and 2 becomes 120. Any other reply
    // repeats the question until ask_line reports the end of input.
    if (!std::strcmp(answer.get(), "1")) {
      *trust_value = 60;
      break;
    }
    if (!std::strcmp(answer.get(), "2")) {
      *trust_value = 120;
      break;
    }
  }
  tty_printf("\n");
  tty_printf(_("Please enter the depth of this trust signature.\n"
               "A depth greater than 1 allows the key you are signing to make\n"
               "trust signatures on your behalf.\n"));
  tty_printf("\n");
  // Only 1 to 255: a wrapped answer would delegate trust deeper than asked.
  int depth = 0;
  while (!depth) {
    xptr<char> answer = ask_line("trustsig_prompt.trust_depth", _("Your selection? "));
    if (!answer) return false;
    depth = parse_trust_depth(answer.get());
  }
  *trust_depth = static_cast<uint8_t>(depth);
  tty_printf("\n");
  tty_printf(_("Please enter a domain to restrict this signature, or enter for none.\n"));
  tty_printf("\n");
  // The domain is optional, so the end of input counts as no domain here and not as a failure.
  // `regexp` then keeps the null it came with.
  xptr<char> answer = ask_line("trustsig_prompt.trust_regexp", _("Your selection? "));
  if (answer && *answer.get()) regexp->reset(domain_regexp(answer.get()));
  tty_printf("\n");
  return true;
}

// The certification level: 0x10 to 0x13.
int ask_cert_class() {
  // The level is the low digit of the class, so level 2 gives 0x12. Batch mode takes the default
  // level without asking.
  if (opt.batch || !opt.ask_cert_level) return 0x10 + opt.def_cert_level;
  tty_printf(_("How carefully have you verified the key you are about to sign actually belongs\n"
               "to the person named above?  If you don't know what to answer, enter \"0\".\n"));
  tty_printf("\n");
  // N_ only marks the texts for translation; the lookup happens in the loop. Each text, translated
  // or not, must keep its %s for the default marker.
  const char* lines[] = {N_("   (0) I will not answer.%s\n"),
                         N_("   (1) I have not checked at all.%s\n"),
                         N_("   (2) I have done casual checking.%s\n"),
                         N_("   (3) I have done very careful checking.%s\n")};
  for (int i = 0; i < 4; i++)
    tty_printf(_(lines[i]), opt.def_cert_level == i ? _(" (default)") : "");
  tty_printf("\n");
  for (;;) {
    xptr<char> answer(prompt_get_line("sign_uid.class",
                                      _("Your selection? (enter `?' for more information): ")));
    const char* a = answer ? answer.get() : "";
    // Both an empty reply and a null one take the default, so the loop also ends when there is no
    // more input.
    if (!*a) return 0x10 + opt.def_cert_level;
    // The test of the second character turns away longer replies such as 12, while 3 gives 0x13.
    if (a[0] >= '0' && a[0] <= '3' && !a[1]) return 0x10 + (a[0] - '0');
    tty_printf(_("Invalid selection.\n"));
  }
}

// The state of one signer's pass, built anew for each signer; it owns neither the block nor the
// key. `selfsig` starts at 0 and is set by examine_block. `force_v4` starts from the command's
// options and is changed by the later steps, so the steps of certify_with depend on their order.
struct uid_walk {
  key_node* keyblock;
  secret_key* sk;
  uint32_t sk_keyid[2];
  uint32_t now;
  int local;
  int selfsig;
  int force_v4;
  int interactive;
};

// A user ID that cannot be signed as it is: kept only when the expert
// confirms it.
void refuse_uid(key_node* uidnode, const char* keyword) {
  // Clearing MARK_TEMP is what takes a user ID out of the signing. Outside expert mode that
  // happens without a question; in expert mode a yes leaves the mark as it is.
  if (opt.expert) {
    tty_printf("\n");
    if (!prompt_yes_no(keyword, _("Are you sure you still want to sign it? (y/N) ")))
      uidnode->user_flag &= ~MARK_TEMP;
  } else {
    uidnode->user_flag &= ~MARK_TEMP;
    tty_printf(_("  Unable to sign.\n"));
  }
}

void examine_uid(uid_walk& w, key_node* uidnode) {
  user_id* uid = uidnode->pkt->pkt.user_id;
  xptr<char> name = native_name(uid);
  const char* keyword = nullptr;
  if (uid->revoked) {
    tty_printf(_("User ID \"%s\" is revoked."), name.get());
    keyword = "sign_uid.revoke_okay";
  } else if (uid->expired) {
    tty_printf(_("User ID \"%s\" is expired."), name.get());
    keyword = "sign_uid.expire_okay";
  }
  // On the signer's own key a revoked or expired user ID needs no confirmation: the notice stands
  // alone, and only the interactive question may follow.
  if (keyword && w.selfsig) {
    tty_printf("\n");
  } else if (keyword) {
    refuse_uid(uidnode, keyword);
    // The confirmation stands in for the interactive question as well; going on would ask twice
    // about the same user ID.
    return;
  } else if (!uid->created && !w.selfsig) {
    // A `created` of 0 is how a user ID without a self-signature shows. The signer's own key is
    // exempt, since the signature about to be made is a self-signature.
    tty_printf(_("User ID \"%s\" is not self-signed."), name.get());
    refuse_uid(uidnode, "sign_uid.nosig_okay");
    return;
  }
  if (w.interactive) {
    tty_printf(_("User ID \"%s\" is signable.  "), name.get());
    if (!prompt_yes_no("sign_uid.sign_okay", _("Sign it? (y/N) ")))
      uidnode->user_flag &= ~MARK_TEMP;
  }
}

// An existing certification of the user ID by this signer: replaced,
// kept beside a new one, or the user ID is left out.
void examine_own_cert(uid_walk& w, key_node* uidnode, key_node* signode) {
  // Returning with the user ID's MARK_TEMP still set means that a new signature will be made.
  // MARK_DELETE_LATER on the old one turns that into a replacement; without it both stay. Only the
  // last line takes the user ID out.
  signature* sig = signode->pkt->pkt.signature;
  xptr<char> name = native_name(uidnode->pkt->pkt.user_id);
  if (w.selfsig && sig->version < 4) {
    tty_printf(_("The self-signature on \"%s\"\nis a PGP 2.x-style signature.\n"), name.get());
    if (opt.expert &&
        prompt_yes_no("sign_uid.v4_promote_okay",
                      _("Do you want to promote it to an OpenPGP self-signature? (y/N) "))) {
      // The promotion needs version 4, and examine_block has reset `force_v4` for a
      // self-signature, so it is set again here. A refusal falls through to the tests below.
      signode->user_flag |= MARK_DELETE_LATER;
      w.force_v4 = 1;
      return;
    }
  }
  // An expiry of 0 means none. One that equals `now` already counts as past.
  if (sig->expires && sig->expires <= w.now) {
    tty_printf(_("Your current signature on \"%s\"\nhas expired.\n"), name.get());
    if (prompt_yes_no("sign_uid.replace_expired_okay",
                      _("Do you want to issue a new signature to replace "
                        "the expired one? (y/N) "))) {
      signode->user_flag |= MARK_DELETE_LATER;
      return;
    }
  }
  bool exportable = sig->sig_flags & SIG_FLAG_EXPORTABLE;
  // The offer covers only the step from local to exportable. A local signature asked for where an
  // exportable one exists is handled as a duplicate below.
  if (!w.local && !exportable) {
    tty_printf(_("Your current signature on \"%s\"\nis a local signature.\n"), name.get());
    if (prompt_yes_no("sign_uid.local_promote_okay",
                      _("Do you want to promote it to a full exportable signature? (y/N) "))) {
      signode->user_flag |= MARK_DELETE_LATER;
      return;
    }
  }
  if (w.local && !exportable)
    tty_printf(_("\"%s\" was already locally signed by key %s\n"), name.get(),
               keystr_from_secret_key(w.sk));
  else
    tty_printf(_("\"%s\" was already signed by key %s\n"), name.get(),
               keystr_from_secret_key(w.sk));
  // An expert's yes adds a second signature beside the old one, which gets no deletion mark.
  if (opt.expert &&
      prompt_yes_no("sign_uid.dupe_okay", _("Do you want to sign it again anyway? (y/N) ")))
    return;
  // Two halves of 8 hex digits and the final null take 17 of the 20 bytes.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(w.sk_keyid[0]),
                static_cast<unsigned long>(w.sk_keyid[1]));
  emit_status_text(STATUS_ALREADY_SIGNED, buf);
  // With the mark gone, examine_block skips the remaining signatures of this user ID, so the
  // notice is not repeated for each.
  uidnode->user_flag &= ~MARK_TEMP;
}

// Step 3 of each signer: which user IDs it certifies.
void examine_block(uid_walk& w) {
  // The user ID to which the signatures that follow belong, or null when they are of no interest.
  // The walk relies on the block's order: the primary key first, then each user ID with its
  // signatures behind it.
  key_node* uidnode = nullptr;
  for (key_node* node = w.keyblock; node; node = node->next) {
    switch (node->pkt->pkttype) {
      case PKT_PUBLIC_KEY: {
        uint32_t kid[2];
        keyid_from_public_key(node->pkt->pkt.public_key, kid);
        if (same_keyid(kid, w.sk_keyid)) {
          w.selfsig = 1;
          // A self-signature is not forced to version 4, whatever the options say, so that a
          // version 3 one can be remade as such. Only a promotion agreed to in examine_own_cert
          // sets it again.
          w.force_v4 = 0;
        }
        break;
      }
      case PKT_USER_ID:
        // An unmarked user ID yields null, which makes the walk ignore its signatures too.
        uidnode = (node->user_flag & MARK_TEMP) ? node : nullptr;
        if (uidnode) examine_uid(w, uidnode);
        break;
      case PKT_SIGNATURE:
        // The mark is tested again because examine_uid, or an earlier signature of the same user
        // ID, may have cleared it since `uidnode` was set.
        if (uidnode && (uidnode->user_flag & MARK_TEMP) &&
            is_cert_class(node->pkt->pkt.signature->sig_class) &&
            same_keyid(node->pkt->pkt.signature->keyid, w.sk_keyid))
          examine_own_cert(w, uidnode, node);
        break;
      case PKT_PUBLIC_SUBKEY:
        // Ends the last user ID's run, so signatures on a subkey are not taken for certifications
        // of it.
        uidnode = nullptr;
        break;
      default:
        break;
    }
  }
}

key_node* first_marked_uid(key_node* keyblock) {
  // The head is the primary key, so the search starts behind it. The type test is needed because
  // certify_with may set MARK_TEMP on nodes of every type.
  for (key_node* node = keyblock->next; node; node = node->next)
    if (node->pkt->pkttype == PKT_USER_ID && (node->user_flag & MARK_TEMP)) return node;
  return nullptr;
}

void clear_marks(key_node* keyblock, int marks) {
  for (key_node* node = keyblock; node; node = node->next) node->user_flag &= ~marks;
}

// Steps 6 to 12 for a certification of someone else's key: the key's
// expiry, the signature's duration, the class and trust. False when this
// signer goes no further.
bool ask_cert_details(uid_walk& w, public_key* primary_pk, int* cls, uint32_t* duration,
                      cert_attributes* attrs, xptr<char>* regexp, int trust) {
  if (primary_pk->expires) {
    // An expired key ends this signer's turn unless an expert insists. The duration is then still
    // 0 and is chosen by the general rule below.
    if (w.now >= primary_pk->expires) {
      tty_printf(_("This key has expired!"));
      if (!opt.expert) {
        tty_printf(_("  Unable to sign.\n"));
        return false;
      }
      tty_printf("  ");
      if (!prompt_yes_no("sign_uid.expired_okay",
                         _("Are you sure you still want to sign it? (y/N) ")))
        return false;
    } else {
      tty_printf(_("This key is due to expire on %s.\n"),
                 expire_string_from_public_key(primary_pk));
      if (opt.ask_cert_expire) {
        xptr<char> answer(prompt_get_line(
            "sign_uid.expire", _("Do you want your signature to expire at the same time? (Y/n) ")));
        // An empty or null answer counts as yes. If the key expires at 1000 and now is 400, the
        // duration is 600, and as the signature is dated `w.now`, it ends at 1000 too.
        if (answer_yes_default(answer ? answer.get() : "", 1)) {
          *duration = primary_pk->expires - w.now;
          w.force_v4 = 1;
        }
        prompt_erase("sign_uid.expire");
      }
    }
  }
  // Still 0 here when the key has no expiry or is past it, or when the offer above was not made or
  // was declined. If it is 0 afterwards as well, the signature does not expire.
  if (!*duration)
    *duration = opt.ask_cert_expire ? ask_expire_interval(w.now, 1, opt.def_cert_expire)
                                    : expire_string_to_seconds(w.now, opt.def_cert_expire);
  // A limited lifetime is stored in a subpacket, which a version 3 signature cannot carry.
  if (*duration) w.force_v4 = 1;
  *cls = ask_cert_class();
  if (trust && !trustsig_prompt(&attrs->trust_value, &attrs->trust_depth, regexp)) return false;
  // A borrowed pointer: the string belongs to the caller's `regexp`, which has to live until the
  // last signature is made. It is null when no domain was given.
  attrs->trust_regexp = regexp->get();
  return true;
}

// The PGP 2 guard: an OpenPGP signature would make a version 3 key unusable
// in PGP 2.x. False when this signer goes no further.
bool pgp2_guard_passes(uid_walk& w, public_key* primary_pk, int* all_v3) {
  // One reason is enough to pass: another mode than PGP 2, a version 4 signature already present
  // or agreed to, a signature that will itself be version 3, or a version 4 key.
  if (opt.compliance != COMPLIANCE_PGP2 || !*all_v3 || (!w.force_v4 && w.sk->version <= 3) ||
      primary_pk->version >= 4)
    return true;
  tty_printf(_("You may not make an OpenPGP signature on a PGP 2.x key while in --pgp2 mode.\n"));
  tty_printf(_("This would make the key unusable in PGP 2.x.\n"));
  // An expert's yes is remembered by clearing `*all_v3`, so later signers in the same command are
  // not asked again.
  if (!opt.expert ||
      !prompt_yes_no("sign_uid.v4_on_v3_okay", _("Are you sure you still want to sign it? (y/N) ")))
    return false;
  *all_v3 = 0;
  return true;
}

// A blank line and `text` (translated) when `cond` holds.
void print_note(bool cond, const char* text) {
  if (!cond) return;
  tty_printf("\n");
  // Callers mark the text with N_, and the translation is looked up only here.
  tty_printf("%s", _(text));
}

bool confirm(const uid_walk& w, int cls, int local, int nonrevocable) {
  xptr<char> signer(getkey_uid_native_for_keyid(w.sk_keyid));
  tty_printf(_("Are you sure that you want to sign this key with your\nkey \"%s\" (%s)\n"),
             signer.get(), keystr_from_secret_key(w.sk));
  if (w.selfsig) {
    tty_printf("\n");
    tty_printf(_("This will be a self-signature.\n"));
    // A self-signature never carries these marks.
    print_note(local, N_("WARNING: the signature will not be marked as non-exportable.\n"));
    print_note(nonrevocable, N_("WARNING: the signature will not be marked as non-revocable.\n"));
  } else {
    print_note(local, N_("The signature will be marked as non-exportable.\n"));
    print_note(nonrevocable, N_("The signature will be marked as non-revocable.\n"));
    // Class 0x10 gets no line, as it makes no statement about checking.
    print_note(cls == 0x11, N_("I have not checked this key at all.\n"));
    print_note(cls == 0x12, N_("I have checked this key casually.\n"));
    print_note(cls == 0x13, N_("I have checked this key very carefully.\n"));
  }
  tty_printf("\n");
  // Both options are needed to go without the question; batch mode alone still reaches
  // prompt_yes_no.
  if (opt.batch && opt.answer_yes) return true;
  return prompt_yes_no("sign_uid.okay", _("Really sign? (y/N) "));
}

// One signer key: 0 when it is done or skipped, else the signing error.
int certify_with(uid_walk& w, int* ret_modified, int local, int nonrevocable, int trust,
                 bool all_uids, int* all_v3) {
  key_node* keyblock = w.keyblock;
  public_key* primary_pk = keyblock->pkt->pkt.public_key;
  // Replacements are chosen anew by every signer; one left by a signer
  // that did not sign must not cost another's certification.
  clear_marks(keyblock, MARK_DELETE_LATER);
  // The marks are set afresh from the selection for each signer, because the pass before has used
  // them up: refusals and the signing loop both clear MARK_TEMP.
  for (key_node* node = keyblock; node; node = node->next) {
    if (all_uids)
      node->user_flag |= MARK_TEMP;
    else if (node->pkt->pkttype == PKT_USER_ID)
      node->user_flag = (node->user_flag & MARK_SELECTED_UID) ? (node->user_flag | MARK_TEMP)
                                                             : (node->user_flag & ~MARK_TEMP);
  }
  examine_block(w);
  // Nothing left to sign is no error: 0 lets the next signer have its turn.
  if (!first_marked_uid(keyblock)) {
    tty_printf(_("Nothing to sign with key %s\n"), keystr_from_secret_key(w.sk));
    return 0;
  }
  tty_printf("\n");
  show_key_with_all_names(keyblock, 1, 0, 1, 0);
  tty_printf("\n");

  // A self-signature skips the questions, so these starting values are not changed for it.
  int cls = 0x13;
  uint32_t duration = 0;
  cert_attributes attrs{};
  attrs.non_exportable = local;
  attrs.non_revocable = nonrevocable;
  xptr<char> regexp;
  if (!w.selfsig && !ask_cert_details(w, primary_pk, &cls, &duration, &attrs, &regexp, trust))
    return 0;
  // Has to come after the questions, since an expiry chosen there can turn `force_v4` on.
  if (!pgp2_guard_passes(w, primary_pk, all_v3)) return 0;
  if (!confirm(w, cls, local, nonrevocable)) return 0;

  // The mark is cleared before signing, so each round finds the next user ID and the loop ends
  // when none is left.
  while (key_node* uidnode = first_marked_uid(keyblock)) {
    uidnode->user_flag &= ~MARK_TEMP;
    user_id* uid = uidnode->pkt->pkt.user_id;
    signature* sig = nullptr;
    // 4 demands that version, while 0 leaves the choice to make_keysig_packet.
    int sigversion = w.force_v4 ? 4 : 0;
    // A self-signature gets its subpackets from keygen_uid_selfsig_cb, so `attrs` has no effect on
    // it. A certification is dated `w.now`, the same time from which the duration was counted.
    int rc = w.selfsig ? make_keysig_packet(&sig, primary_pk, uid, nullptr, w.sk, 0x13, 0,
                                            sigversion, 0, 0, keygen_uid_selfsig_cb, primary_pk)
                       : make_keysig_packet(&sig, primary_pk, uid, nullptr, w.sk, cls, 0,
                                            sigversion, w.now, duration,
                                            keyedit_cert_subpackets_cb, &attrs);
    // Signatures from earlier rounds stay in the block, and `*ret_modified` already reports them.
    // The deletion below is not reached, so the old signatures that were to be replaced are kept.
    if (rc) {
      log_error(_("signing failed: %s\n"), error_code_text(rc));
      return rc;
    }
    *ret_modified = 1;
    keyedit_update_trust = 1;
    // Held by a smart pointer until release() hands it over to the new node.
    packet_ptr pkt(static_cast<packet*>(xmalloc_zeroed(sizeof(packet))));
    pkt->pkttype = PKT_SIGNATURE;
    pkt->pkt.signature = sig;
    key_node_insert(uidnode, key_node_new(pkt.release()), PKT_SIGNATURE);
  }
  // Old signatures go only once every new one has been made. They are flagged as deleted and not
  // unlinked here.
  for (key_node* node = keyblock; node; node = node->next)
    if (node->user_flag & MARK_DELETE_LATER) key_node_mark_deleted(node);
  return 0;
}

}  // namespace

int keyedit_certify_user_ids(key_node* keyblock, string_list* locusr, int* ret_modified,
                             int local, int nonrevocable, int trust, int interactive) {
  if (!keyblock || keyblock->pkt->pkttype != PKT_PUBLIC_KEY || !ret_modified)
    return ERR_INVALID_ARGUMENT;
  // Without a selection every user ID is a candidate. Interactive mode ignores the selection,
  // because it asks about each one anyway.
  bool all_uids = !keyedit_count_selected_uids(keyblock) || interactive;
  // Read once, so all signers compare expiries with, and date their certifications by, the same
  // moment.
  uint32_t now = current_time();
  int all_v3 = 1;
  // Only the PGP 2 guard uses the answer, and in other modes it passes before looking at it, so
  // the block is searched in this mode alone. One version 4 signature is enough to clear the flag.
  if (opt.compliance == COMPLIANCE_PGP2)
    for (key_node* node = keyblock; node; node = node->next)
      if (node->pkt->pkttype == PKT_SIGNATURE && node->pkt->pkt.signature->version > 3)
        all_v3 = 0;

  signer_list* raw = nullptr;
  int rc = build_signer_list(locusr, &raw, 0, PUBKEY_USAGE_CERT);
  if (rc) return rc;
  signer_list_ptr signers(raw);
  // A signer that was skipped returns 0 and the next one follows; the first signing error ends the
  // loop and becomes the result.
  for (signer_list* s = signers.get(); s && !rc; s = s->next) {
    // Each round works on its own copy of the secret key. `w.sk` only borrows it, and it is freed
    // when the round ends.
    secret_key_ptr sk(copy_secret_key(nullptr, s->sk));
    uid_walk w{keyblock, sk.get(), {0, 0}, now, local, 0, 0, interactive};
    // Each of these wishes is expressed by a subpacket, for which a version 3 signature has no
    // place.
    w.force_v4 = local || nonrevocable || trust || opt.cert_policy_url || opt.cert_notations;
    keyid_from_secret_key(sk.get(), w.sk_keyid);
    rc = certify_with(w, ret_modified, local, nonrevocable, trust, all_uids, &all_v3);
  }
  // The work marks mean nothing to the next command.
  clear_marks(keyblock, MARK_TEMP | MARK_DELETE_LATER);
  return rc;
}

int keyedit_cert_subpackets_cb(signature* sig, void* opaque) {
  auto* attrs = static_cast<cert_attributes*>(opaque);
  const uint8_t zero = 0;
  // The value 0 denies the property. A signature without these subpackets counts as exportable and
  // revocable, so the ordinary case writes neither.
  if (attrs->non_exportable) build_sig_subpkt(sig, SIGSUBPKT_EXPORTABLE, &zero, 1);
  if (attrs->non_revocable) build_sig_subpkt(sig, SIGSUBPKT_REVOCABLE, &zero, 1);
  if (attrs->reason) (void)revocation_reason_subpkt_cb(sig, attrs->reason);  // always 0
  // Depth 0 means no trust signature, and the value and the pattern are then ignored. The depth
  // comes first: depth 1 with full trust gives the bytes 1 and 120.
  if (attrs->trust_depth) {
    const uint8_t trust[2] = {attrs->trust_depth, attrs->trust_value};
    build_sig_subpkt(sig, SIGSUBPKT_TRUST, trust, 2);
    // The pattern is stored with its final null, hence the + 1. The critical flag makes a program
    // that does not know this subpacket reject the signature, where it would otherwise grant the
    // trust without the domain limit.
    if (attrs->trust_regexp)
      build_sig_subpkt(sig, SIGSUBPKT_REGEXP | SIGSUBPKT_FLAG_CRITICAL,
                       reinterpret_cast<const uint8_t*>(attrs->trust_regexp),
                       std::strlen(attrs->trust_regexp) + 1);
  }
  return 0;
}

}  // namespace ovk
