// The key listing commands, the human layout of a key block and the
// printers other commands reuse. The colon layout is in keylist-colon.cpp.
#include "openpgp/keylist.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist-private.h"
#include "openpgp/free-packet.h"
#include "openpgp/selfsig.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// The attribute stream and the descriptor it was opened for.
FILE* attrib_fp = nullptr;
// Stays -1 while no stream is set. keylist_open_attribute_fd is what changes the pair, and
// dump_attribs writes to the stream.
int attrib_fd = -1;

// The serial number of an OpenPGP card: 16 bytes that begin with the card
// application's identifier.
constexpr uint8_t OPENPGP_CARD_AID[6] = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01};

bool keyid_equal(const uint32_t* a, const uint32_t* b) { return a[0] == b[0] && a[1] == b[1]; }

bool is_user_id(const key_node* n) { return n->pkt->pkttype == PKT_USER_ID; }
bool is_subkey(const key_node* n) {
  return n->pkt->pkttype == PKT_PUBLIC_SUBKEY || n->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// '#' for a key without secret parts, '>' for a key on a card.
char stub_marker(const secret_key* sk) {
  // The marker takes the column right after "sec" or "ssb". An ordinary key gets a blank so that
  // the columns after it stay aligned.
  if (sk->protect.s2k.mode == S2K_MODE_DUMMY) return '#';
  if (sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) return '>';
  return ' ';
}

// The card serial number as shown: for an OpenPGP card the manufacturer
// (bytes 8 and 9) and the serial (bytes 10 to 13), else every byte.
void format_card_number(const secret_key* sk, char* out, size_t size) {
  const uint8_t* s = sk->protect.iv;
  size_t n = sk->protect.ivlen;
  if (n > sizeof sk->protect.iv) n = sizeof sk->protect.iv;
  // The short form needs both the full 16 bytes and the identifier in front. Bytes 8 to 13 of 00
  // 05 00 00 12 34 are shown as "0005 00001234".
  if (n == 16 && !std::memcmp(s, OPENPGP_CARD_AID, sizeof OPENPGP_CARD_AID)) {
    std::snprintf(out, size, "%02X%02X %02X%02X%02X%02X", s[8], s[9], s[10], s[11], s[12], s[13]);
    return;
  }
  size_t at = 0;
  out[0] = 0;
  // Each step needs room for two digits and the terminating zero. With the callers' 40-byte buffer
  // at most 19 bytes fit: the last pair starts at offset 36 and its zero lands at 38. The zero
  // stored beforehand covers an empty serial number.
  for (size_t i = 0; i < n && at + 3 <= size; i++, at += 2) std::snprintf(out + at, 3, "%02X", s[i]);
}

void print_card_serial(FILE* out, const secret_key* sk) {
  if (sk->protect.s2k.mode != S2K_MODE_DIVERT_TO_CARD) return;
  char number[40];
  format_card_number(sk, number, sizeof number);
  std::fprintf(out, "%s %s\n", _("      Card serial no. ="), number);
}

// " [<label with its date>]" after a key line.
void print_key_bracket(FILE* out, const char* fmt, ...) OVK_PRINTF(2, 3);
// The format is a translated text with one place for a date; the brackets stay outside it so that
// translations need not repeat them.
void print_key_bracket(FILE* out, const char* fmt, ...) {
  std::fputs(" [", out);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fputc(']', out);
}

// The bracket after a public key line: revoked, else expired, else its
// expiry date when it has one.
void print_key_state(FILE* out, const public_key* pk) {
  // Only the first state that applies is shown, so a revoked key does not also show its expiry
  // date. A key without any of them gets no bracket.
  if (pk->revocation_state)
    print_key_bracket(out, _("revoked: %s"), revoke_string_from_public_key(pk));
  else if (pk->expired_at)
    print_key_bracket(out, _("expired: %s"), expire_string_from_public_key(pk));
  else if (pk->expires)
    print_key_bracket(out, _("expires: %s"), expire_string_from_public_key(pk));
}

void print_dashes(FILE* out, size_t n) {
  for (size_t i = 0; i < n; i++) std::fputc('-', out);
  std::fputc('\n', out);
}

// The label width that the validity labels of user IDs share.
int uid_label_width() { return std::atoi(uid_trust_string_fixed(nullptr, nullptr)); }

void print_uid_line(FILE* out, user_id* uid, public_key* pk) {
  // The label is printed for a revoked or expired user ID whatever the options say; for others it
  // needs both a public key and the validity option.
  if (uid->revoked || uid->expired || (pk && (opt.list_options & LIST_SHOW_UID_VALIDITY))) {
    const char* label = uid_trust_string_fixed(pk, uid);
    // Both branches put the name in the same column. With 8-character key IDs and labels 10 wide,
    // the indent is 7 and the name follows 3 + 7 + 10 + 1 = 21 characters; the plain branch gives
    // 3 + 18 = 21. The date of the key line starts there as well.
    int indent = static_cast<int>(keystrlen()) + 9 - uid_label_width();
    // printf takes a negative width as left alignment with the positive width, so a label that is
    // too wide must not pass its negative result on.
    if (indent < 0 || indent > 40) indent = 0;
    std::fprintf(out, "uid%*s%s ", indent, "", label);
  } else {
    std::fprintf(out, "uid%*s", static_cast<int>(keystrlen()) + 10, "");
  }
  print_utf8(out, uid->name, static_cast<size_t>(uid->len));
  std::fputc('\n', out);
  if ((opt.list_options & LIST_SHOW_PHOTOS) && uid->attribute_data)
    photo_ids_show(uid->attributes, uid->attribute_count, pk, nullptr, uid);
}

// The verification mark of a signature in a listing with statistics;
// 0 when the signature is not shown (its key is missing).
int checked_mark(key_node* keyblock, key_node* node, keylist_stats* stats, int* rc) {
  // Listing lines still in the buffer go out first, so that messages from the check do not
  // overtake them.
  std::fflush(stdout);
  *rc = sigcheck_key_signature(keyblock, node, nullptr);
  int mark = keylist_check_mark(*rc);
  if (mark == '-') stats->inv_sigs++;
  // Counted but not listed: the 0 makes print_sig_line return at once, and only the statistics at
  // the end mention the signature.
  if (mark == '?') {
    stats->no_key++;
    return 0;
  }
  if (mark == '%') stats->oth_err++;
  return mark;
}

void print_sig_line(FILE* out, key_node* keyblock, key_node* node, keylist_stats* stats) {
  signature* sig = node->pkt->pkt.signature;
  int rc = 0;
  int mark = ' ';
  // Without stats nothing is verified and the mark stays blank. The check comes before the class
  // test, so a signature of an unexpected class is still counted.
  if (stats) {
    mark = checked_mark(keyblock, node, stats, &rc);
    if (!mark) return;
  }
  const char* type = keylist_sig_record_type(sig->sig_class);
  if (!type) {
    std::fputs("sig                             [", out);
    std::fprintf(out, _("unexpected signature class 0x%02x"), sig->sig_class);
    std::fputs("]\n", out);
    return;
  }
  // Only classes 0x11 to 0x13 give a digit, '1' to '3'. Class 0x10 gives level 0 and a revocation
  // of class 0x30 gives 32, and both print a blank.
  int level = sig->sig_class - 0x10;
  // One column is reserved for the depth: 1 to 9 print as a digit, anything larger as 'T', and 0
  // as a blank.
  int depth = sig->trust_depth;
  std::fprintf(out, "%s%c%c %c%c%c%c%c%c %s %s", type, mark,
               level >= 1 && level <= 3 ? '0' + level : ' ',
               (sig->sig_flags & SIG_FLAG_EXPORTABLE) ? ' ' : 'L',
               (sig->sig_flags & SIG_FLAG_REVOCABLE) ? ' ' : 'R',
               (sig->sig_flags & SIG_FLAG_POLICY_URL) ? 'P' : ' ',
               (sig->sig_flags & SIG_FLAG_NOTATION) ? 'N' : ' ',
               (sig->sig_flags & SIG_FLAG_EXPIRED) ? 'X' : ' ',
               depth > 9 ? 'T' : depth > 0 ? '0' + depth : ' ', keystr(sig->keyid),
               date_string_from_sig(sig));
  if (opt.list_options & LIST_SHOW_SIG_EXPIRE) std::fprintf(out, " %s", expire_string_from_sig(sig));
  std::fputs("  ", out);
  // The error text takes the place of the signer's name, also in fast-list mode, where names are
  // left out.
  if (mark == '%') {
    std::fprintf(out, "[%s] ", error_code_text(rc));
  } else if (!opt.fast_list_mode) {
    size_t n = 0;
    xptr<char> name(getkey_uid_bytes_for_keyid(sig->keyid, &n));
    print_utf8(out, name.get(), n);
  }
  std::fputc('\n', out);
  // The flags noted on the signature are tested first, so the subpackets are searched only when
  // there is something to show. Mode 0 sends the text to standard output, indented by 3.
  if ((sig->sig_flags & SIG_FLAG_POLICY_URL) && (opt.list_options & LIST_SHOW_POLICY_URLS))
    keylist_show_policy_urls(sig, 3, 0);
  if ((sig->sig_flags & SIG_FLAG_NOTATION) && (opt.list_options & LIST_SHOW_NOTATIONS)) {
    int kinds = ((opt.list_options & LIST_SHOW_STD_NOTATIONS) ? NOTATION_KIND_STANDARD : 0) |
                ((opt.list_options & LIST_SHOW_USER_NOTATIONS) ? NOTATION_KIND_USER : 0);
    keylist_show_notations(sig, 3, 0, kinds);
  }
  if ((sig->sig_flags & SIG_FLAG_PREF_KEYSERVER) && (opt.list_options & LIST_SHOW_KEYSERVER_URLS))
    keylist_show_pref_keyserver(sig, 3, 0);
}

// One kind of the URL subpackets (policy URL, preferred keyserver).
void show_url_subpackets(const signature* sig, int indent, int mode, int type, const char* label,
                         const char* critical_label) {
  int seq = 0, critical = 0;
  size_t len = 0;
  const uint8_t* p;
  // Reads the hashed area only, the part that the signature itself covers. seq carries the
  // position from one call to the next.
  while ((p = enumerate_sig_subpkts(sig->hashed, type, &len, &seq, &critical))) {
    // Mode 0 prints to standard output, mode 1 writes to the log and emits status lines, and mode
    // 2 emits status lines only.
    if (mode != 2) {
      const char* text = critical ? critical_label : label;
      FILE* fp = mode ? log_get_stream() : stdout;
      // Log lines carry their own prefix; only standard output is indented.
      if (mode)
        log_info("%s", text);
      else
        std::fprintf(stdout, "%*s%s", indent, "", text);
      print_utf8(fp, p, len);
      std::fputc('\n', fp);
    }
    if (!mode) continue;
    if (type == SIGSUBPKT_POLICY) {
      emit_status_escaped(STATUS_POLICY_URL, p, len, 0);
    } else if (len <= 256) {
      char prefix[40];
      std::snprintf(prefix, sizeof prefix, "%d %u %u ", SIGSUBPKT_PREF_KS, critical ? 3u : 1u,
                    static_cast<unsigned>(len));
      emit_status_escaped_with_prefix(STATUS_SIG_SUBPACKET, prefix, p, len, 0);
    }
  }
}

void list_all_keys(int secret) {
  keylist_stats stats{};
  keydb_handle_ptr hd(keydb_handle_new(secret));
  int rc = hd ? keydb_search_first(hd.get()) : ERR_GENERAL;
  if (rc) {
    // -1 is the plain "nothing found" result, so an empty key ring lists nothing and logs no
    // error.
    if (rc != -1) log_error("keydb_search_first failed: %s\n", error_code_text(rc));
    return;
  }
  const char* last_resource = nullptr;
  do {
    key_node* kb = nullptr;
    rc = keydb_get_keyblock(hd.get(), &kb);
    if (rc) {
      log_error("keydb_get_keyblock failed: %s\n", error_code_text(rc));
      return;
    }
    // Owns the block for this round. The reordering in keylist_show_keyblock never moves the first
    // node, so the pointer held here still heads the whole block when it is released.
    kbnode_ptr holder(kb);
    if (!opt.with_colons) {
      const char* resource = keydb_found_resource_name(hd.get());
      // The heading is printed when the resource name differs from that of the previous block, so
      // a run of keys from one ring shares a single heading.
      if (resource && (!last_resource || std::strcmp(last_resource, resource))) {
        std::fprintf(stdout, "%s\n", resource);
        print_dashes(stdout, std::strlen(resource));
      }
      last_resource = resource;
    }
    // The block comes straight from the key database. The merge has to precede the listing, which
    // reads validity, expiry and usage from the key records.
    getkey_merge_keyblock_selfsigs(kb);
    keylist_show_keyblock(kb, secret, opt.fingerprint,
                          opt.check_sigs && !secret ? &stats : nullptr);
  } while (!(rc = keydb_search_next(hd.get())));
  // Leaving the loop with -1 means the rings were read to the end; any other code ended the
  // listing early and is reported.
  if (rc != -1) log_error("keydb_search_next failed: %s\n", error_code_text(rc));
  if (opt.check_sigs && !opt.with_colons) keylist_signature_stats(&stats);
}

void list_named_keys(string_list* names, int secret) {
  keylist_stats stats{};
  lookup_ctx* ctx = nullptr;
  key_node* kb = nullptr;
  int rc = secret ? getkey_seckey_search_start(&ctx, nullptr, names, &kb)
                  : getkey_pubkey_search_start(&ctx, nullptr, names, &kb);
  if (rc) {
    log_error(_("error reading key: %s\n"), error_code_text(rc));
    key_node_release(kb);
    getkey_pubkey_search_end(ctx);
    return;
  }
  do {
    // Takes over the block for this round and releases it at the end of the loop body, before the
    // loop condition fetches the next one.
    kbnode_ptr holder(kb);
    if ((opt.list_options & LIST_SHOW_KEYRING) && !opt.with_colons) {
      const char* resource = keydb_found_resource_name(getkey_ctx_keydb_handle(ctx));
      if (!resource) resource = "";
      const char* word = _("Keyring");
      std::fprintf(stdout, "%s: %s\n", word, resource);
      // The 2 counts the ": " between the words: "Keyring: a.gpg" has 7 + 5 + 2 = 14 characters
      // and gets 14 dashes.
      print_dashes(stdout, std::strlen(word) + std::strlen(resource) + 2);
    }
    keylist_show_keyblock(kb, secret, opt.fingerprint,
                          opt.check_sigs && !secret ? &stats : nullptr);
    // The holder releases the block, so the pointer is cleared; if the next search fails without
    // setting it, the release after the loop would otherwise free the same block twice.
    kb = nullptr;
  } while (!(secret ? getkey_seckey_search_next(ctx, nullptr, &kb)
                    : getkey_pubkey_search_next(ctx, nullptr, &kb)));
  key_node_release(kb);
  if (secret)
    getkey_seckey_search_end(ctx);
  else
    getkey_pubkey_search_end(ctx);
  if (opt.check_sigs && !opt.with_colons) keylist_signature_stats(&stats);
}

// One pass of the reordering: the first primary user ID of one kind, with
// its signatures, goes in front of the block's first user ID.
void move_primary_uid_first(key_node** keyblock, bool attribute) {
  key_node* first = nullptr;
  key_node* primary = nullptr;
  // first is the first user ID of either kind, while primary must match the wanted kind. The
  // search ends at the first match, so further user IDs marked primary stay where they are.
  for (key_node* n = *keyblock; n && !primary; n = n->next) {
    if (!is_user_id(n)) continue;
    if (!first) first = n;
    const user_id* uid = n->pkt->pkt.user_id;
    if ((uid->attribute_data != nullptr) == attribute && uid->primary) primary = n;
  }
  // A block that starts with a user ID has no key to list; leave it.
  if (!primary || primary == first || first == *keyblock) return;
  // Since first is not the head of the block, there is a node in front of it to insert after, and
  // the head stays in place.
  key_node* where = key_node_find_prev(*keyblock, first, 0);
  // Moves the user ID and everything up to the next user ID or subkey. Key, A, sig a, B, sig b
  // with B primary becomes key, B, sig b, A, sig a. Without its signatures B would leave them to
  // be read as belonging to A.
  for (key_node* n = primary; n && (n == primary || (!is_user_id(n) && !is_subkey(n)));) {
    // Read before the move, which relinks n; where then advances to n so that the signatures keep
    // their order.
    key_node* next = n->next;
    key_node_move(keyblock, n, where);
    where = n;
    n = next;
  }
}

}  // namespace

// ---- the commands ----

void keylist_public_keys_command(string_list* names) {
  // Written ahead of the trust check that follows, so the line describes the trust database before
  // that check had a chance to update it.
  if (opt.with_colons) keylist_tru_record();
  // A pending trust update runs before the key rings are opened for listing.
  trustdb_check_if_stale();
  if (!names)
    list_all_keys(0);
  else
    list_named_keys(names, 0);
}

void keylist_secret_keys_command(string_list* names) {
  trustdb_check_if_stale();
  if (!names)
    list_all_keys(1);
  else
    list_named_keys(names, 1);
}

// ---- one key block ----

void keylist_reorder_primary_uid(key_node** keyblock) {
  if (!keyblock || !*keyblock) return;
  // The attribute pass goes first so that the name pass, which also inserts before the first user
  // ID, leaves a primary name ahead of a primary photo.
  move_primary_uid_first(keyblock, true);
  move_primary_uid_first(keyblock, false);
}

// The block is changed in place, so the caller sees the new order too. stats matters to the human
// layout only; the colon layout does its own checking without counting.
void keylist_show_keyblock(key_node* keyblock, int secret, int fpr_level, keylist_stats* stats) {
  keylist_reorder_primary_uid(&keyblock);
  if (opt.with_colons)
    keylist_colon_listing(keyblock, secret, fpr_level);
  else
    keylist_human_listing(keyblock, secret, fpr_level, stats);
}

void keylist_human_listing(key_node* keyblock, int secret, int fpr_level, keylist_stats* stats) {
  key_node* node = keylist_find_key(keyblock, secret);
  if (!node) return;
  FILE* out = stdout;
  public_key* pk = nullptr;
  secret_key* sk = nullptr;
  if (secret) {
    sk = node->pkt->pkt.secret_key;
    std::fprintf(out, "sec%c  %4u%c/%s %s", stub_marker(sk), secret_key_nbits(sk),
                 pubkey_algo_letter(sk->pubkey_algo), keystr_from_secret_key(sk),
                 date_string_from_secret_key(sk));
    // A secret key gets no revocation note here, only its expired or expiry date.
    if (sk->expired_at)
      print_key_bracket(out, _("expired: %s"), expire_string_from_secret_key(sk));
    else if (sk->expires)
      print_key_bracket(out, _("expires: %s"), expire_string_from_secret_key(sk));
  } else {
    pk = node->pkt->pkt.public_key;
    trustdb_check_if_stale();
    std::fprintf(out, "pub   %4u%c/%s %s", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
                 keystr_from_public_key(pk), date_string_from_public_key(pk));
    print_key_state(out, pk);
  }
  std::fputc('\n', out);
  if (fpr_level > 0) keylist_show_fingerprint(pk, sk, 0);
  // The primary key's card number is shown at any fingerprint level, unlike that of a subkey,
  // which needs level 2.
  if (sk) print_card_serial(out, sk);
  if (opt.with_key_data) keylist_key_data(pk);
  // Check statistics need a public block: signatures are checked over it.
  if (!pk) stats = nullptr;
  if (pk && opt.list_sigs) cache_user_id(keyblock);  // self-signatures name their key

  // Holds the decision made at the last user ID or subkey for the signatures that follow it, so
  // the signatures of a hidden entry are hidden with it.
  bool skip_sigs = false;
  key_node* ctx = nullptr;
  while ((node = key_node_walk(keyblock, &ctx, 0))) {
    int t = node->pkt->pkttype;
    if (t == PKT_USER_ID && !opt.fast_list_mode) {
      user_id* uid = node->pkt->pkt.user_id;
      // Revoked and expired user IDs are hidden in public listings unless the option asks for
      // them; in secret listings pk is NULL and they are always shown. In fast-list mode this
      // branch is not reached, so signatures are listed even though their user IDs are not.
      skip_sigs = pk && (uid->revoked || uid->expired) &&
                  !(opt.list_options & LIST_SHOW_UNUSABLE_UIDS);
      if (skip_sigs) continue;
      if (uid->attribute_data && attrib_fp) dump_attribs(uid, pk, sk);
      print_uid_line(out, uid, pk);
    } else if (t == PKT_PUBLIC_SUBKEY) {
      public_key* pk2 = node->pkt->pkt.public_key;
      // Assigned for every public subkey, so a usable one also ends the skipping started by a
      // hidden user ID or subkey before it.
      skip_sigs = (pk2->revocation_state || pk2->expired_at) &&
                  !(opt.list_options & LIST_SHOW_UNUSABLE_SUBKEYS);
      if (skip_sigs) continue;
      std::fprintf(out, "sub   %4u%c/%s %s", public_key_nbits(pk2),
                   pubkey_algo_letter(pk2->pubkey_algo), keystr_from_public_key(pk2),
                   date_string_from_public_key(pk2));
      print_key_state(out, pk2);
      std::fputc('\n', out);
      if (fpr_level > 1) keylist_show_fingerprint(pk2, nullptr, 0);
      if (opt.with_key_data) keylist_key_data(pk2);
    } else if (t == PKT_SECRET_SUBKEY) {
      secret_key* sk2 = node->pkt->pkt.secret_key;
      std::fprintf(out, "ssb%c  %4u%c/%s %s", stub_marker(sk2), secret_key_nbits(sk2),
                   pubkey_algo_letter(sk2->pubkey_algo), keystr_from_secret_key(sk2),
                   date_string_from_secret_key(sk2));
      if (sk2->expires) print_key_bracket(out, _("expires: %s"), expire_string_from_secret_key(sk2));
      std::fputc('\n', out);
      if (fpr_level > 1) {
        keylist_show_fingerprint(nullptr, sk2, 0);
        print_card_serial(out, sk2);
      }
    } else if (t == PKT_SIGNATURE && opt.list_sigs && !skip_sigs) {
      print_sig_line(out, keyblock, node, stats);
    }
  }
  std::fputc('\n', out);
}

// ---- printers ----

void keylist_show_fingerprint(public_key* pk, secret_key* sk, int mode) {
  if (!pk && !sk) log_bug_here("pk || sk");
  // Bit 0x80 travels in the mode argument and marks the inner call made for the primary key: 0x82
  // means mode 2 with the key expected to be primary. Without the bit, mode 0 prints to standard
  // output, 1 to the log, 2 to the terminal, and 3 to the terminal with the plain label.
  bool known_primary = mode & 0x80;
  mode &= 0x7f;
  uint32_t kid[2];
  bool primary;
  uint8_t fpr[MAX_FINGERPRINT_LEN];
  const uint32_t* primary_keyid;
  // The packet type marks a primary key as well: a secret key read from
  // its ring has no primary key ID recorded.
  if (pk) {
    keyid_from_public_key(pk, kid);
    // Either sign is enough: the primary mark, or a recorded primary key ID equal to the key's
    // own.
    primary = pk->primary || keyid_equal(pk->primary_keyid, kid);
    primary_keyid = pk->primary_keyid;
  } else {
    keyid_from_secret_key(sk, kid);
    primary = sk->primary || keyid_equal(sk->primary_keyid, kid);
    primary_keyid = sk->primary_keyid;
  }
  // This also bounds the recursion. An inner call whose key turns out not to be primary stops here
  // and does not look up yet another primary key.
  if (known_primary && !primary) {
    log_error(_("primary key is not really primary!\n"));
    return;
  }
  // For a subkey in modes 1 and 2 the primary key's fingerprint is printed first. If that key is
  // not found, the subkey's line is printed alone.
  if ((mode == 1 || mode == 2) && !primary) {
    // The primary's fingerprint comes from its public key: the same
    // fingerprint, and no secret key is unlocked to print it.
    public_key main_pk{};
    if (!getkey_find_pubkey(&main_pk, primary_keyid)) keylist_show_fingerprint(&main_pk, nullptr, mode | 0x80);
    // Runs whether or not the lookup succeeded, which is why main_pk starts out zeroed.
    release_public_key_fields(&main_pk);
  }
  size_t n = keylist_key_fingerprint(pk, sk, fpr);
  // Only mode 0 turns into a colon record; the other modes go to the log or the terminal and keep
  // the readable form.
  if (mode == 0 && opt.with_colons) {
    keylist_colon_fingerprint(fpr, n);
    return;
  }
  const char* label;
  if (mode == 1)
    label = primary ? _("Primary key fingerprint:") : _("     Subkey fingerprint:");
  else if (mode == 2)
    label = primary ? _(" Primary key fingerprint:") : _("      Subkey fingerprint:");
  else
    label = _("      Key fingerprint =");
  // The groups: pairs of bytes for 20 bytes, single bytes for 16, an extra
  // space in the middle.
  char groups[MAX_FINGERPRINT_LEN * 3 + 4];
  size_t at = 0;
  // Every group begins with a blank, and the middle one gets a second. For 20 bytes this makes 10
  // groups of 5 characters plus 1, or 51; for 16 bytes 16 groups of 3 plus 1, or 49. Both fit the
  // 64-byte buffer with the terminating zero.
  for (size_t i = 0; i < n; i++) {
    if (n == 20) {
      // The even step has already printed this byte as the second half of its pair.
      if (i % 2) continue;
      at += static_cast<size_t>(std::snprintf(groups + at, sizeof groups - at, "%s %02X%02X",
                                              i == 10 ? " " : "", fpr[i], fpr[i + 1]));
    } else {
      at += static_cast<size_t>(
          std::snprintf(groups + at, sizeof groups - at, "%s %02X", i == 8 ? " " : "", fpr[i]));
    }
  }
  groups[at] = 0;
  if (mode == 2 || mode == 3)
    tty_printf("%s%s\n", label, groups);
  else
    std::fprintf(mode == 1 ? log_get_stream() : stdout, "%s%s\n", label, groups);
}

void keylist_pubkey_oneline(FILE* fp, public_key* pk) {
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  // A user ID attached to the key record as lookup_uid is preferred; only without one is the name
  // searched by key ID. Either way the text is owned here and freed on return.
  xptr<char> name(pk->lookup_uid ? utf8_to_native(pk->lookup_uid->name,
                                                  static_cast<size_t>(pk->lookup_uid->len), 0)
                                 : getkey_uid_native_for_keyid(kid));
  // Without a stream the line goes to the terminal and starts with an empty line.
  if (fp)
    std::fprintf(fp, "pub  %4u%c/%s %s %s\n", public_key_nbits(pk),
                 pubkey_algo_letter(pk->pubkey_algo), keystr(kid), date_string_from_public_key(pk),
                 name.get());
  else
    tty_printf("\npub  %4u%c/%s %s %s\n", public_key_nbits(pk), pubkey_algo_letter(pk->pubkey_algo),
               keystr(kid), date_string_from_public_key(pk), name.get());
}

void keylist_seckey_oneline(secret_key* sk) {
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  xptr<char> name(getkey_uid_native_for_keyid(kid));
  tty_printf("\nsec  %4u%c/%s %s %s\n", secret_key_nbits(sk), pubkey_algo_letter(sk->pubkey_algo),
             keystr(kid), date_string_from_secret_key(sk), name.get());
}

void keylist_show_card_secret_keys(FILE* fp, key_node* keyblock) {
  // Walks the plain node chain and passes over every packet that is not a secret key or subkey, so
  // user IDs and signatures in the block do no harm.
  for (key_node* n = keyblock; n; n = n->next) {
    int t = n->pkt->pkttype;
    if (t != PKT_SECRET_KEY && t != PKT_SECRET_SUBKEY) continue;
    secret_key* sk = n->pkt->pkt.secret_key;
    tty_fprintf(fp, "%s%c  %4u%c/%s  ", t == PKT_SECRET_KEY ? "sec" : "ssb", stub_marker(sk),
                secret_key_nbits(sk), pubkey_algo_letter(sk->pubkey_algo),
                keystr_from_secret_key(sk));
    // Each date comes from a different function with its own static buffer. A key without an
    // expiry time shows the translated "never" text here, not an empty place.
    tty_fprintf(fp, _("created: %s"), date_string_from_secret_key(sk));
    tty_fprintf(fp, "  ");
    tty_fprintf(fp, _("expires: %s"), expire_string_from_secret_key(sk));
    // The number goes on a line of its own, indented to the "created" column that results from
    // 8-character key IDs.
    if (sk->is_protected && sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) {
      char number[40];
      format_card_number(sk, number, sizeof number);
      tty_fprintf(fp, "\n                      ");
      tty_fprintf(fp, _("card-no: "));
      tty_fprintf(fp, "%s", number);
    }
    tty_fprintf(fp, "\n");
  }
}

void keylist_show_policy_urls(const signature* sig, int indent, int mode) {
  show_url_subpackets(sig, indent, mode, SIGSUBPKT_POLICY, _("Signature policy: "),
                      _("Critical signature policy: "));
}

void keylist_show_pref_keyserver(const signature* sig, int indent, int mode) {
  show_url_subpackets(sig, indent, mode, SIGSUBPKT_PREF_KS, _("Preferred keyserver: "),
                      _("Critical preferred keyserver: "));
}

void keylist_show_notations(const signature* sig, int indent, int mode, int kinds) {
  notation* list = notation_list_from_sig(sig);
  // A kinds value of 0 selects both kinds, just as naming both does.
  bool standard = !kinds || (kinds & NOTATION_KIND_STANDARD);
  bool user = !kinds || (kinds & NOTATION_KIND_USER);
  for (notation* n = list; n; n = n->next) {
    bool is_user = std::strchr(n->name, '@') != nullptr;
    // A notation without a value is printed as "name=" and reported with empty data.
    const char* value = n->value ? n->value : "";
    if (mode != 2 && (is_user ? user : standard)) {
      const char* text = (n->notation_flags & NOTATION_CRITICAL) ? _("Critical signature notation: ")
                                                                 : _("Signature notation: ");
      FILE* fp = mode ? log_get_stream() : stdout;
      if (mode)
        log_info("%s", text);
      else
        std::fprintf(stdout, "%*s%s", indent, "", text);
      print_utf8(fp, n->name, std::strlen(n->name));
      std::fputc('=', fp);
      print_utf8(fp, value, std::strlen(value));
      std::fputc('\n', fp);
    }
    // The status lines are emitted for every notation in modes 1 and 2; the selection in kinds
    // limits only the readable text.
    if (mode) {
      emit_status_escaped(STATUS_NOTATION_NAME, n->name, std::strlen(n->name), 0);
      emit_status_escaped(STATUS_NOTATION_DATA, value, std::strlen(value), 50);
    }
  }
  // The list was built for this call and is owned here; the names and values used above go with
  // it.
  notation_list_free(list);
}

// A count of 0 prints nothing, so a listing without problems ends without statistics. The singular
// has its own text because translations cannot derive it from the plural.
void keylist_signature_stats(const keylist_stats* stats) {
  if (stats->inv_sigs == 1)
    tty_printf(_("1 bad signature\n"));
  else if (stats->inv_sigs)
    tty_printf(_("%d bad signatures\n"), stats->inv_sigs);
  if (stats->no_key == 1)
    tty_printf(_("1 signature not checked due to a missing key\n"));
  else if (stats->no_key)
    tty_printf(_("%d signatures not checked due to missing keys\n"), stats->no_key);
  if (stats->oth_err == 1)
    tty_printf(_("1 signature not checked due to an error\n"));
  else if (stats->oth_err)
    tty_printf(_("%d signatures not checked due to errors\n"), stats->oth_err);
}

// ---- photo-ID data ----

void keylist_open_attribute_fd(int fd) {
  // Asking for the descriptor already in use keeps the open stream; closing it first would also
  // close the descriptor that is about to be reopened.
  if (fd != -1 && fd == attrib_fd) return;
  // Standard output and standard error are borrowed, not opened here, so they must survive a
  // change of descriptor.
  if (attrib_fp && attrib_fp != stdout && attrib_fp != stderr) std::fclose(attrib_fp);
  attrib_fp = nullptr;
  attrib_fd = fd;
  // -1 only closes: the old stream is gone by now and dump_attribs writes nothing from here on.
  if (fd == -1) return;
  if (fd == 1) {
    attrib_fp = stdout;
  } else if (fd == 2) {
    attrib_fp = stderr;
  } else {
    attrib_fp = fdopen(fd, "wb");
    if (!attrib_fp)
      log_fatal(_("can't open fd %d for attribute output: %s\n"), fd, system_error_text(errno));
  }
}

// Lets the colon layout ask for the stream, which is private to this module.
bool keylist_attribute_stream_open() { return attrib_fp != nullptr; }

void dump_attribs(const user_id* uid, public_key* pk, secret_key* sk) {
  if (!attrib_fp) return;
  if (!pk && !sk) log_bug_here("pk || sk");
  for (int i = 0; i < uid->attribute_count; i++) {
    const user_attribute* a = &uid->attributes[i];
    // The status line goes out before the data it describes, and its length field tells a reader
    // how many bytes to take from the stream for this attribute.
    if (status_enabled()) {
      uint8_t fpr[MAX_FINGERPRINT_LEN];
      size_t n = keylist_key_fingerprint(pk, sk, fpr);
      char text[MAX_FINGERPRINT_LEN * 2 + 100];
      size_t at = 0;
      // Leaves at at the end of the hex digits, 40 for a 20-byte fingerprint, where the numbers
      // are appended; the other 100 bytes of the buffer are for them.
      for (size_t j = 0; j < n; j++, at += 2) std::snprintf(text + at, 3, "%02X", fpr[j]);
      // The states add up: a primary user ID that has expired gives 1 + 4 = 5.
      unsigned flags = (uid->primary ? 1u : 0u) | (uid->revoked ? 2u : 0u) | (uid->expired ? 4u : 0u);
      std::snprintf(text + at, sizeof text - at, " %lu %u %u %u %lu %lu %u",
                    static_cast<unsigned long>(a->len), a->type, static_cast<unsigned>(i + 1),
                    static_cast<unsigned>(uid->attribute_count),
                    static_cast<unsigned long>(uid->created), static_cast<unsigned long>(uid->expires),
                    flags);
      emit_status_text(STATUS_ATTRIBUTE, text);
    }
    std::fwrite(a->data, 1, a->len, attrib_fp);
    // Whoever reads the stream matches the data with the status lines.
    std::fflush(attrib_fp);
  }
}

// Closes the stream and restores the initial state, so that one test's descriptor does not carry
// over into the next.
void keylist_test_reset() { keylist_open_attribute_fd(-1); }

}  // namespace ovk
