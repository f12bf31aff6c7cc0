// The colon layout of the key listings: one record per line, the record
// type in the first field, ':' between fields, every record but "spk" and
// "tru" ending in ':'. Programs parse these lines by field number, so an
// empty field is still written as nothing between two colons.
#include <cstring>

#include "crypto/pubkey.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "frontend/services.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "openpgp/keylist-private.h"
#include "openpgp/keylist.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck.h"
#include "openpgp/trustdb.h"
#include "openpgp/free-packet.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Writes two upper-case digits per byte with no separator, so 20 bytes become 40 characters; with
// n of 0 the field stays empty.
void print_hex(FILE* out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) std::fprintf(out, "%02X", p[i]);
}

// A nonzero expired_at means the key has expired. Keys that fail this test add nothing to the
// upper-case letters of the block.
bool usable_for_block(int valid, int revoked, uint32_t expired_at) {
  return valid && !revoked && !expired_at;
}

// The letters of one key's usage: lower case for the key itself, upper
// case for the block.
struct capability_bits {
  // add() only ever sets these flags, so one object can collect the usage of several keys and
  // still print each letter at most once.
  bool enc = false, sign = false, cert = false, auth = false;
  void add(unsigned use, bool primary) {
    enc |= (use & PUBKEY_USAGE_ENCRYPT) != 0;
    sign |= (use & PUBKEY_USAGE_SIGN) != 0;
    // A primary key that may sign also counts as certifying: with only the sign bit set, a primary
    // key gives "sc" but a subkey just "s".
    cert |= ((use & PUBKEY_USAGE_SIGN) && primary) || (use & PUBKEY_USAGE_CERT);
    auth |= (use & PUBKEY_USAGE_AUTH) != 0;
  }
  void print(FILE* out, bool upper) const {
    if (enc) std::fputc(upper ? 'E' : 'e', out);
    if (sign) std::fputc(upper ? 'S' : 's', out);
    if (cert) std::fputc(upper ? 'C' : 'c', out);
    if (auth) std::fputc(upper ? 'A' : 'a', out);
  }
};

// Field 15 of "sec" and "ssb": "#" for a key without secret parts, the
// card's serial number for a key on a card.
void print_token(FILE* out, const secret_key* sk) {
  if (sk->protect.s2k.mode == S2K_MODE_DUMMY) {
    std::fputc('#', out);
  } else if (sk->protect.s2k.mode == S2K_MODE_DIVERT_TO_CARD) {
    // For a key on a card, iv holds the serial number and ivlen its length. The length is cut to
    // the size of the array so that a larger value cannot read past it.
    size_t n = sk->protect.ivlen;
    if (n > sizeof sk->protect.iv) n = sizeof sk->protect.iv;
    print_hex(out, sk->protect.iv, n);
  }
}

// The end of a "sec" or "ssb" line in fixed-list mode: fields 13 to 15.
void print_fixed_tail(FILE* out, const secret_key* sk) {
  // Outside fixed-list mode the line ends after field 12. Otherwise the colon after field 12 is
  // already written, so the two colons here close the empty fields 13 and 14, and the token
  // becomes field 15.
  if (!opt.fixed_list_mode) return;
  std::fputs("::", out);
  print_token(out, sk);
  std::fputc(':', out);
}

// The fingerprint is computed inside the argument list. That works in either evaluation order,
// because fpr is passed as a pointer and is filled before keylist_colon_fingerprint starts to read
// it.
void print_fpr_record(public_key* pk, secret_key* sk) {
  uint8_t fpr[MAX_FINGERPRINT_LEN];
  keylist_colon_fingerprint(fpr, keylist_key_fingerprint(pk, sk, fpr));
}

// The first matching state wins, so a revoked key that has also expired shows 'r'. A result of 0
// tells the caller that field 2 is free for a trust letter.
char validity_flag(int valid, int revoked, uint32_t expired_at) {
  if (!valid) return 'i';
  if (revoked) return 'r';
  if (expired_at) return 'e';
  return 0;
}

// Governs field 2 of the key and subkey lines and the owner trust in field 9. User ID records test
// only no_expensive_trust_checks, as they are not written in fast-list mode.
bool trust_letters_wanted() { return !opt.fast_list_mode && !opt.no_expensive_trust_checks; }

// The state of one block's listing, handed to the record printers. Exactly one of pk and sk is
// set, and the printers choose the public or secret form by it. line_open goes from true to false
// once, in finish_key_line; until then no other record may be written, or it would land in the
// middle of the key line.
struct colon_key {
  key_node* keyblock;
  public_key* pk;   // the primary key of a public listing
  secret_key* sk;   // of a secret listing
  int fpr_level;
  bool line_open;   // the key line waits for its field 10
  int trustletter;  // the primary key's validity letter; 0 when none was computed
};

// Fields 11 and 12 and the line end of the key line, with the records that
// belong to the primary key right after it. `field10` has been written.
void finish_key_line(FILE* out, colon_key& k) {
  std::fputc(':', out);
  keylist_capabilities(k.pk, k.sk, k.keyblock);
  if (k.sk) print_fixed_tail(out, k.sk);
  std::fputc('\n', out);
  k.line_open = false;
  // In fixed-list mode keylist_colon_listing writes these records itself, after the revocation
  // keys; testing the mode here keeps them from appearing twice.
  if (!opt.fixed_list_mode && k.fpr_level > 0) print_fpr_record(k.pk, k.sk);
  // The key data belongs to the primary key however the line was ended:
  // a block without user IDs still gets its "pkd" records.
  if (!opt.fixed_list_mode && opt.with_key_data) keylist_key_data(k.pk);
}

void print_uid_record(FILE* out, colon_key& k, user_id* uid) {
  const uint8_t* namehash = user_id_namehash(uid);
  const char* kind = uid->attribute_data ? "uat" : "uid";
  // Each variant leaves the line at the start of field 6 and differs only in field 2. Revoked goes
  // before expired, and both before a computed letter. A primary key with the letter 'u' passes it
  // on to its user IDs without a further lookup.
  if (k.sk)
    std::fprintf(out, "%s:::::", kind);
  else if (uid->revoked)
    std::fprintf(out, "%s:r::::", kind);
  else if (uid->expired)
    std::fprintf(out, "%s:e::::", kind);
  else if (opt.no_expensive_trust_checks)
    std::fprintf(out, "%s:::::", kind);
  else
    std::fprintf(out, "%s:%c::::", kind,
                 k.trustletter == 'u' ? 'u' : trustdb_validity_letter(k.pk, uid));
  // colon_time_string reuses one static buffer, so the two times need separate print calls; in a
  // single call both would show the same text.
  std::fprintf(out, "%s:", colon_time_string(uid->created));
  std::fprintf(out, "%s:", colon_time_string(uid->expires));
  print_hex(out, namehash, 20);
  std::fputs("::", out);
  keylist_colon_uid_text(out, uid);
  std::fputs(":\n", out);
}

void print_subkey_record(FILE* out, colon_key& k, key_node* node) {
  if (node->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
    public_key* pk2 = node->pkt->pkt.public_key;
    uint32_t kid[2];
    keyid_from_public_key(pk2, kid);
    std::fputs("sub:", out);
    // The subkey's own state goes first, then the letter computed for the primary key. If the
    // primary key is itself invalid, revoked or expired, no letter was computed and field 2 stays
    // empty for a subkey without such a state.
    if (char c = validity_flag(pk2->valid, pk2->revocation_state, pk2->expired_at))
      std::fputc(c, out);
    else if (trust_letters_wanted() && k.trustletter)
      std::fputc(k.trustletter, out);
    // The five colons at the end close field 7 and the empty fields 8 to 11, so that the
    // capabilities land in field 12.
    std::fprintf(out, ":%u:%d:%08lX%08lX:%s:%s:::::", public_key_nbits(pk2), pk2->pubkey_algo,
                 static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                 colon_date_from_public_key(pk2), colon_time_string(pk2->expires));
    keylist_capabilities(pk2, nullptr, nullptr);
    std::fputc('\n', out);
    // Level 1 asks for the primary key's fingerprint only; subkeys get theirs from level 2 on.
    if (k.fpr_level > 1) print_fpr_record(pk2, nullptr);
    if (opt.with_key_data) keylist_key_data(pk2);
  } else {
    secret_key* sk2 = node->pkt->pkt.secret_key;
    uint32_t kid[2];
    keyid_from_secret_key(sk2, kid);
    std::fprintf(out, "ssb::%u:%d:%08lX%08lX:%s:%s:::::", secret_key_nbits(sk2), sk2->pubkey_algo,
                 static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                 colon_date_from_secret_key(sk2), colon_time_string(sk2->expires));
    keylist_capabilities(nullptr, sk2, nullptr);
    print_fixed_tail(out, sk2);
    std::fputc('\n', out);
    if (k.fpr_level > 1) print_fpr_record(nullptr, sk2);
  }
}

void print_sig_record(FILE* out, colon_key& k, key_node* node) {
  signature* sig = node->pkt->pkt.signature;
  int cls = sig->sig_class;
  char exportable = (sig->sig_flags & SIG_FLAG_EXPORTABLE) ? 'x' : 'l';
  const char* type = keylist_sig_record_type(cls);
  // A class without a record type still gives a line, with only field 11 filled. Such a signature
  // is neither checked nor followed by subpacket records.
  if (!type) {
    std::fprintf(out, "sig::::::::::%02x%c:\n", cls, exportable);
    return;
  }
  int mark = 0;
  int rc = 0;
  // Starts zeroed because its fields are released below even if no check ran, and because a
  // pubkey_algo of 0 shows that no signer key was filled in.
  public_key signer{};
  // Secret blocks are listed without checks: signature checking works on
  // public key blocks only.
  if (opt.check_sigs && !k.sk) {
    // Pushes out the lines listed so far, so that messages logged during the check appear after
    // them.
    std::fflush(out);
    rc = sigcheck_key_signature_full(k.keyblock, node, nullptr, opt.no_sig_cache ? &signer : nullptr,
                                     nullptr, nullptr, nullptr);
    mark = keylist_check_mark(rc);
  }
  std::fprintf(out, "%s:", type);
  if (mark) std::fputc(mark, out);
  std::fprintf(out, "::%d:%08lX%08lX:%s:%s:", sig->pubkey_algo,
               static_cast<unsigned long>(sig->keyid[0]), static_cast<unsigned long>(sig->keyid[1]),
               colon_date_from_sig(sig), colon_expire_from_sig(sig));
  // Depth and value share field 8, separated by a blank: depth 1 with value 120 gives "1 120". The
  // field is empty when both are 0.
  if (sig->trust_depth || sig->trust_value)
    std::fprintf(out, "%d %d", sig->trust_depth, sig->trust_value);
  std::fputc(':', out);
  if (sig->trust_regexp) print_escaped(out, sig->trust_regexp, std::strlen(sig->trust_regexp), ':');
  std::fputc(':', out);
  // Field 10 holds the error text after a failed check, nothing when the signer's key is missing
  // or unusable, and otherwise the signer's user ID. An unchecked signature has mark 0 and so
  // takes the user ID branch.
  if (mark == '%') {
    std::fprintf(out, "[%s] ", error_code_text(rc));
  } else if (mark != '?' && !opt.fast_list_mode) {
    size_t n = 0;
    xptr<char> name(getkey_uid_bytes_for_keyid(sig->keyid, &n));
    print_escaped(out, name.get(), n, ':');
  }
  std::fprintf(out, ":%02x%c:", cls, exportable);
  // Adds the signer's fingerprint as field 13, behind an empty field 12, and only for a good
  // signature whose check returned the key.
  if (mark == '!' && opt.no_sig_cache && signer.pubkey_algo) {
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_from_public_key(&signer, fpr, &n);
    std::fputc(':', out);
    print_hex(out, fpr, n);
    std::fputc(':', out);
  }
  release_public_key_fields(&signer);
  std::fputc('\n', out);
  if (opt.show_subpackets) keylist_spk_records(sig);
}

}  // namespace

// ---- shared with the human layout ----

size_t keylist_key_fingerprint(public_key* pk, secret_key* sk, uint8_t* fpr) {
  // pk wins when both are given. At least one must be non-NULL, since sk is used without a test.
  size_t n = 0;
  if (pk)
    fingerprint_from_public_key(pk, fpr, &n);
  else
    fingerprint_from_secret_key(sk, fpr, &n);
  return n;
}

key_node* keylist_find_key(key_node* keyblock, int secret) {
  key_node* node = key_node_find(keyblock, secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
  if (!node) {
    log_error(_("Oops; key lost!\n"));
    key_node_dump(keyblock);
  }
  return node;
}

const char* keylist_sig_record_type(int cls) {
  if (cls == 0x20 || cls == 0x28 || cls == 0x30) return "rev";
  if ((cls >= 0x10 && cls <= 0x13) || cls == 0x18 || cls == 0x1F) return "sig";
  return nullptr;
}

// An unusable signer key is grouped with a missing one: in both cases there is no verdict on the
// signature, so it must not be counted as bad.
int keylist_check_mark(int rc) {
  switch (rc) {
    case 0: return '!';
    case ERR_BAD_SIGNATURE: return '-';
    case ERR_PUBLIC_KEY_NOT_FOUND:
    case ERR_UNUSABLE_PUBLIC_KEY: return '?';
    default: return '%';
  }
}

// The length bounds the name, not a terminating zero. The colon is named as a character to escape
// because a bare one would shift the fields after it.
void keylist_colon_uid_text(FILE* out, const user_id* uid) {
  if (uid->attribute_data)
    std::fprintf(out, "%u %lu", static_cast<unsigned>(uid->attribute_count),
                 static_cast<unsigned long>(uid->attribute_len));
  else
    print_escaped(out, uid->name, static_cast<size_t>(uid->len), ':');
}

void keylist_colon_fingerprint(const uint8_t* fpr, size_t n) {
  std::fputs("fpr:::::::::", stdout);
  print_hex(stdout, fpr, n);
  std::fputs(":\n", stdout);
}

void keylist_tru_record() {
  int model = 0, marginals = 0, completes = 0, depth = 0;
  uint32_t created = 0, next_check = 0;
  trustdb_version_info(&model, &created, &next_check, &marginals, &completes, &depth);
  FILE* out = stdout;
  std::fputs("tru:", out);
  // 'o' marks a check time that has been reached; a next_check of 0 is not treated as overdue.
  if (next_check && next_check <= current_time()) std::fputc('o', out);
  if (model != opt.trust_model) std::fputc('t', out);
  // The thresholds are compared only if the configured model is one of these two, while the
  // numbers at the end of the line depend on the stored model. With a classic model stored and
  // some third model configured, the line shows 't', none of 'm', 'c' and 'd', and still the three
  // numbers.
  if (opt.trust_model == TRUST_MODEL_CLASSIC || opt.trust_model == TRUST_MODEL_PGP) {
    if (marginals != opt.marginals_needed) std::fputc('m', out);
    if (completes != opt.completes_needed) std::fputc('c', out);
    if (depth != opt.max_cert_depth) std::fputc('d', out);
  }
  std::fprintf(out, ":%d:%lu:%lu", model, static_cast<unsigned long>(created),
               static_cast<unsigned long>(next_check));
  if (model == TRUST_MODEL_CLASSIC || model == TRUST_MODEL_PGP)
    std::fprintf(out, ":%d:%d:%d", marginals, completes, depth);
  std::fputc('\n', out);
}

// ---- the record writers ----

void print_revokers(const public_key* pk) {
  if (pk->revoker_count && !pk->revokers) log_bug_here("pk->revokers");
  for (int i = 0; i < pk->revoker_count; i++) {
    const revocation_key& r = pk->revokers[i];
    std::fprintf(stdout, "rvk:::%d::::::", r.algo);
    print_hex(stdout, r.fpr, sizeof r.fpr);
    // Bit 0x40 marks a sensitive revocation key: class 0x80 prints as "80", class 0xC0 as "c0s".
    std::fprintf(stdout, ":%02x%s:\n", r.rclass, (r.rclass & 0x40) ? "s" : "");
  }
}

void keylist_key_data(const public_key* pk) {
  // Secret listings pass NULL here and so get no "pkd" records.
  if (!pk) return;
  int n = pubkey_public_mpi_count(pk->pubkey_algo);
  // The index is printed in field 2, so a missing value leaves a gap and does not renumber the
  // values after it.
  for (int i = 0; i < n && i < PUBKEY_MAX_NPKEY; i++) {
    mpi* a = pk->public_mpis[i];
    if (!a) continue;
    std::fprintf(stdout, "pkd:%d:%u:", i, mpi_bit_length(a));
    mpi_print_hex(stdout, a, 1);
    std::fputs(":\n", stdout);
  }
}

void keylist_spk_records(const signature* sig) {
  if (!opt.show_subpackets) log_bug_here("opt.show_subpackets");
  FILE* out = stdout;
  // show_subpackets is a zero-terminated list of type numbers. Records follow the order of that
  // list, and within one type the hashed area comes before the unhashed one.
  for (const unsigned char* t = opt.show_subpackets; *t; t++) {
    for (int hashed = 1; hashed >= 0; hashed--) {
      const subpkt_area* area = hashed ? sig->hashed : sig->unhashed;
      // Reset for every type and area, because enumerate_sig_subpkts keeps its position in seq
      // between the calls of the loop.
      int seq = 0, critical = 0;
      size_t len = 0;
      const uint8_t* p;
      while ((p = enumerate_sig_subpkts(area, *t, &len, &seq, &critical))) {
        // The flags add 1 for hashed and 2 for critical, so a critical subpacket of the hashed
        // area shows 3. The length counts the raw bytes, before escaping.
        std::fprintf(out, "spk:%d:%u:%u:", *t, (hashed ? 1u : 0u) | (critical ? 2u : 0u),
                     static_cast<unsigned>(len));
        for (size_t i = 0; i < len; i++) {
          // A colon becomes "%3A". The percent sign is escaped too, as "%25", so that a reader can
          // undo the escaping without ambiguity.
          if (p[i] < 0x20 || p[i] > 0x7e || p[i] == ':' || p[i] == '%')
            std::fprintf(out, "%%%02X", p[i]);
          else
            std::fputc(p[i], out);
        }
        std::fputc('\n', out);
      }
    }
  }
}

// Writes field 12 and its closing colon, even when there are no letters. A usable primary key for
// signing and certifying with a usable encryption subkey gives "scESC": the key's own letters,
// then those of the block.
void keylist_capabilities(public_key* pk, secret_key* sk, key_node* keyblock) {
  FILE* out = stdout;
  if (pk || (sk && sk->protect.s2k.mode != S2K_MODE_DUMMY)) {
    capability_bits own;
    if (pk)
      own.add(pk->usage, pk->primary);
    else
      own.add(sk->usage, sk->primary);
    own.print(out, false);
  }
  if (keyblock) {
    capability_bits all;
    bool disabled = false;
    for (key_node* k = keyblock; k; k = k->next) {
      int t = k->pkt->pkttype;
      if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY) {
        public_key* p = k->pkt->pkt.public_key;
        if (usable_for_block(p->valid, p->revocation_state, p->expired_at))
          all.add(p->usage, p->primary);
        // Read outside the usability test, so 'D' also appears for a primary key that is revoked
        // or expired.
        if (t == PKT_PUBLIC_KEY) disabled = trustdb_key_disabled(p);
      } else if (t == PKT_SECRET_KEY || t == PKT_SECRET_SUBKEY) {
        secret_key* s = k->pkt->pkt.secret_key;
        if (usable_for_block(s->valid, s->revocation_state, s->expired_at) &&
            s->protect.s2k.mode != S2K_MODE_DUMMY)
          all.add(s->usage, s->primary);
      }
    }
    all.print(out, true);
    if (disabled) std::fputc('D', out);
  }
  std::fputc(':', out);
}

// ---- one key block ----

void keylist_colon_listing(key_node* keyblock, int secret, int fpr_level) {
  key_node* node = keylist_find_key(keyblock, secret);
  if (!node) return;
  FILE* out = stdout;
  colon_key k{keyblock, nullptr, nullptr, fpr_level, true, 0};
  uint32_t kid[2];
  if (secret) {
    k.sk = node->pkt->pkt.secret_key;
    keyid_from_secret_key(k.sk, kid);
    std::fprintf(out, "sec::%u:%d:%08lX%08lX:%s:%s:::", secret_key_nbits(k.sk),
                 k.sk->pubkey_algo, static_cast<unsigned long>(kid[0]),
                 static_cast<unsigned long>(kid[1]), colon_date_from_secret_key(k.sk),
                 colon_time_string(k.sk->expires));
  } else {
    k.pk = node->pkt->pkt.public_key;
    keyid_from_public_key(k.pk, kid);
    std::fputs("pub:", out);
    if (char c = validity_flag(k.pk->valid, k.pk->revocation_state, k.pk->expired_at)) {
      std::fputc(c, out);
    } else if (trust_letters_wanted()) {
      // Kept in k because the user ID and subkey records written later build on it.
      k.trustletter = trustdb_validity_letter(k.pk, nullptr);
      std::fputc(k.trustletter, out);
    }
    std::fprintf(out, ":%u:%d:%08lX%08lX:%s:%s::", public_key_nbits(k.pk), k.pk->pubkey_algo,
                 static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                 colon_date_from_public_key(k.pk), colon_time_string(k.pk->expires));
    if (trust_letters_wanted()) std::fputc(trustdb_ownertrust_letter(k.pk), out);
    std::fputc(':', out);
  }

  // Fixed-list mode closes the key line at once, and every user ID then gets a record of its own.
  // Otherwise the line stays open until the walk below meets something that can complete it.
  if (opt.fixed_list_mode) {
    std::fputc(':', out);  // field 10 empty
    finish_key_line(out, k);
    if (k.pk) print_revokers(k.pk);
    if (fpr_level > 0) print_fpr_record(k.pk, k.sk);
    if (opt.with_key_data) keylist_key_data(k.pk);
  }
  if (k.pk && opt.list_sigs) cache_user_id(keyblock);  // self-signatures name their key

  key_node* ctx = nullptr;
  while ((node = key_node_walk(keyblock, &ctx, 0))) {
    int t = node->pkt->pkttype;
    if (t == PKT_USER_ID && !opt.fast_list_mode) {
      user_id* uid = node->pkt->pkt.user_id;
      if (uid->attribute_data && keylist_attribute_stream_open()) dump_attribs(uid, k.pk, k.sk);
      // Outside fixed-list mode the first user ID becomes field 10 of the key line; only the later
      // ones get "uid" or "uat" records.
      if (k.line_open) {
        keylist_colon_uid_text(out, uid);
        std::fputc(':', out);
        finish_key_line(out, k);
      } else {
        print_uid_record(out, k, uid);
      }
    } else if (t == PKT_PUBLIC_SUBKEY || t == PKT_SECRET_SUBKEY) {
      if (k.line_open) {
        std::fputc(':', out);
        finish_key_line(out, k);
      }
      print_subkey_record(out, k, node);
    } else if (t == PKT_SIGNATURE && opt.list_sigs) {
      // A signature ahead of the first user ID also has to close the key line; field 10 then names
      // its kind, or stays empty for other classes.
      if (k.line_open) {
        int cls = node->pkt->pkt.signature->sig_class;
        std::fputs(cls == 0x20   ? "[revoked]:"
                   : cls == 0x18 ? "[key binding]:"
                   : cls == 0x28 ? "[subkey revoked]:"
                                 : ":",
                   out);
        finish_key_line(out, k);
      }
      print_sig_record(out, k, node);
    }
  }
  // Nothing in the walk completed the line, as with a bare key or with user IDs passed over in
  // fast-list mode, so it is ended here.
  if (k.line_open) {
    std::fputc(':', out);
    finish_key_line(out, k);
  }
}

}  // namespace ovk
