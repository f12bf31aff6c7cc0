// The listing of keys that message processing meets in its input: the
// human form or, with opt.with_colons, the colon form, on standard output.
#include <cstdio>
#include <cstring>

#include "crypto/md.h"
#include "frontend/mainproc.h"
#include "frontend/services.h"
#include "frontend/verify.h"
#include "openpgp/getkey-name.h"
#include "openpgp/keyid.h"
#include "openpgp/trustdb.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The fingerprint line of a listing: the "fpr" record in colon form, else
// "Key fingerprint =" and the bytes in groups.
void print_fingerprint_line(const unsigned char* fpr, size_t n) {
  if (opt.with_colons) {
    std::fputs("fpr:::::::::", stdout);
    for (size_t i = 0; i < n; i++) std::printf("%02X", fpr[i]);
    std::fputs(":\n", stdout);
    return;
  }
  std::fputs(_("      Key fingerprint ="), stdout);
  // Twenty bytes print as ten groups of four hex digits with a wider gap after the fifth. Other
  // lengths print byte by byte, so 16 bytes give two halves of eight.
  if (n == 20) {
    for (size_t i = 0; i < 20; i += 2) {
      if (i == 10) std::putchar(' ');
      std::printf(" %02X%02X", fpr[i], fpr[i + 1]);
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      if (i == 8) std::putchar(' ');
      std::printf(" %02X", fpr[i]);
    }
  }
  std::putchar('\n');
}

// A node that is not a public key or subkey is read as a secret key from the packet union, so
// callers must pass key nodes only.
void print_fingerprint(key_node* node) {
  unsigned char fpr[MAX_FINGERPRINT_LEN];
  size_t n = 0;
  packet* p = node->pkt;
  if (p->pkttype == PKT_PUBLIC_KEY || p->pkttype == PKT_PUBLIC_SUBKEY)
    fingerprint_from_public_key(p->pkt.public_key, fpr, &n);
  else
    fingerprint_from_secret_key(p->pkt.secret_key, fpr, &n);
  print_fingerprint_line(fpr, n);
}

// Looks at the directly following node only; a trust packet further on does not belong to this
// one.
bool next_is_trust(const key_node* node) {
  return node->next && node->next->pkt->pkttype == PKT_TRUST;
}

// Reads the trust member of the union, so the caller must first have checked the node with
// next_is_trust. A missing trust record counts as 0.
unsigned trust_value(const key_node* node) {
  const trust_packet* t = node->pkt->pkt.trust;
  return t ? static_cast<unsigned>(t->trust_flag) : 0;
}

void print_user_id(const user_id* uid) {
  if (opt.with_colons) {
    // Attribute data is shown as its count and length instead of its bytes. A name is escaped with
    // ':' as the delimiter, so that a colon in it cannot start a new field.
    if (uid->attribute_data)
      std::printf("%u %lu", static_cast<unsigned>(uid->attribute_count),
                  static_cast<unsigned long>(uid->attribute_len));
    else
      print_escaped(stdout, uid->name, static_cast<size_t>(uid->len), ':');
    std::putchar(':');
  } else {
    print_utf8(stdout, uid->name, static_cast<size_t>(uid->len));
  }
  std::putchar('\n');
}

// What follows a primary key: its signatures, user IDs and subkeys.
void list_children(packet_context* c, key_node* key, bool ended, bool secret) {
  int subkey_type = secret ? PKT_SECRET_SUBKEY : PKT_PUBLIC_SUBKEY;
  // ended tells whether the key's own line already has its line feed. Subkeys go back through
  // print_node_listing, which returns for them before reaching this function, so the recursion is
  // one level deep.
  for (key_node* n = key->next; n; n = n->next) {
    int type = n->pkt->pkttype;
    if (type == PKT_SIGNATURE) {
      // Only a signature met while the key's line is open closes it; class 0x20 is a key
      // revocation and adds the tag.
      if (!ended) {
        std::fputs(n->pkt->pkt.signature->sig_class == 0x20 ? "[revoked]\n" : "\n", stdout);
        ended = true;
      }
      print_node_listing(c, n);
    } else if (type == PKT_USER_ID) {
      const user_id* uid = n->pkt->pkt.user_id;
      // The first user ID completes the key's open line; later ones start their own. The 28 blanks
      // after "uid" align them: "pub  1024D/", an eight-character key ID, a blank, a ten-character
      // date and a blank make 31 columns, as do 3 + 28.
      bool first = !ended;
      if (!first) {
        if (opt.with_colons)
          std::printf("%s:::::::::", uid->attribute_data ? "uat" : "uid");
        else
          std::printf("uid%*s", 28, "");
      }
      print_user_id(uid);
      ended = true;
      // The fingerprint has to wait until the user ID has ended the key's line. If a trust record
      // ended it earlier, list_public_key has already printed the fingerprint.
      if (first && opt.fingerprint) print_fingerprint(key);
      if (!secret && opt.with_colons && next_is_trust(n))
        std::printf("rtv:2:%u:\n", trust_value(n->next));
    } else if (type == subkey_type) {
      if (!ended) {
        std::putchar('\n');
        ended = true;
      }
      print_node_listing(c, n);
    }
  }
  // A key with no signature, user ID or subkey after it still needs its line feed.
  if (!ended) std::putchar('\n');
}

void list_public_key(packet_context* c, key_node* node) {
  public_key* pk = node->pkt->pkt.public_key;
  bool primary = node->pkt->pkttype == PKT_PUBLIC_KEY;
  bool ended = false;
  if (opt.with_colons) {
    uint32_t kid[2];
    keyid_from_public_key(pk, kid);
    // Kept in the context because the subkeys listed after this primary key print the same letter.
    // Zero, as in fast list mode, leaves the field empty.
    if (primary) c->trust_letter = opt.fast_list_mode ? 0 : trustdb_validity_letter(pk, nullptr);
    std::fputs(primary ? "pub:" : "sub:", stdout);
    if (c->trust_letter) std::putchar(c->trust_letter);
    std::printf(":%u:%d:%08lX%08lX:%s:", public_key_nbits(pk), pk->pubkey_algo,
                static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]),
                colon_date_from_public_key(pk));
    std::printf("%s::", colon_time_string(pk->expires));
    if (primary && !opt.fast_list_mode) std::putchar(trustdb_ownertrust_letter(pk));
    std::putchar(':');
    // The trust record needs a line of its own, so the key's line ends here; passing ended on
    // makes the first user ID a separate "uid" record.
    if (next_is_trust(node)) {
      std::putchar('\n');
      if (opt.fingerprint) print_fingerprint(node);
      std::printf("rtv:1:%u:\n", trust_value(node->next));
      ended = true;
    }
  } else {
    std::printf("%s  %4u%c/%s %s%s", primary ? "pub" : "sub", public_key_nbits(pk),
                pubkey_algo_letter(pk->pubkey_algo), keystr_from_public_key(pk),
                date_string_from_public_key(pk), primary ? " " : "");
  }
  if (!primary) {
    // Revocation takes precedence over expiry, so at most one bracket is printed.
    if (pk->revoked.date || pk->revocation_state) {
      std::fputs(" [", stdout);
      std::printf(_("revoked: %s"), revoke_string_from_public_key(pk));
      std::fputs("]", stdout);
    } else if (pk->expires) {
      std::fputs(" [", stdout);
      std::printf(_("expires: %s"), expire_string_from_public_key(pk));
      std::fputs("]", stdout);
    }
    if (!ended) std::putchar('\n');
    // A subkey's fingerprint needs opt.fingerprint of 2 or more, while 1 is enough for a primary
    // key.
    if (opt.fingerprint > 1) print_fingerprint(node);
    return;
  }
  list_children(c, node, ended, false);
}

// Unlike the public listing, this looks for no trust packet: the trust field stays empty, and a
// primary key's line is left open for list_children to finish.
void list_secret_key(packet_context* c, key_node* node) {
  secret_key* sk = node->pkt->pkt.secret_key;
  bool primary = node->pkt->pkttype == PKT_SECRET_KEY;
  uint32_t kid[2];
  keyid_from_secret_key(sk, kid);
  if (opt.with_colons)
    std::printf("%s::%u:%d:%08lX%08lX:%s:%s:::", primary ? "sec" : "ssb", secret_key_nbits(sk),
                sk->pubkey_algo, static_cast<unsigned long>(kid[0]),
                static_cast<unsigned long>(kid[1]), colon_date_from_secret_key(sk),
                colon_time_string(sk->expires));
  else
    std::printf("%s  %4u%c/%s %s ", primary ? "sec" : "ssb", secret_key_nbits(sk),
                pubkey_algo_letter(sk->pubkey_algo), keystr_from_secret_key(sk),
                date_string_from_secret_key(sk));
  if (!primary) {
    std::putchar('\n');
    if (opt.fingerprint > 1) print_fingerprint(node);
    return;
  }
  list_children(c, node, false, true);
}

// Compares the signature's key ID with that of the key at the head of the list; nothing is
// verified. An empty list, or one that starts with another packet type, gives false.
bool is_self_signature(packet_context* c, const signature* sig) {
  if (!c->list) return false;
  uint32_t kid[2];
  packet* root = c->list->pkt;
  if (root->pkttype == PKT_PUBLIC_KEY)
    keyid_from_public_key(root->pkt.public_key, kid);
  else if (root->pkttype == PKT_SECRET_KEY)
    keyid_from_secret_key(root->pkt.secret_key, kid);
  else
    return false;
  return kid[0] == sig->keyid[0] && kid[1] == sig->keyid[1];
}

void list_signature(packet_context* c, key_node* node) {
  // Leaving without output is harmless to the layout, since list_children has already ended the
  // key's line.
  if (!opt.verbose) return;
  signature* sig = node->pkt->pkt.signature;
  std::fputs(sig->sig_class == 0x20 || sig->sig_class == 0x30 ? "rev" : "sig", stdout);
  char mark = ' ';
  int selfsig = 0;
  int rc = 0;
  if (opt.check_sigs) {
    // Pushes out the listing so far, so that anything the check logs cannot appear ahead of it.
    std::fflush(stdout);
    rc = check_signature_node(c, node, &selfsig, nullptr, nullptr);
    // The mark also steers the end of the line: '%' adds the error text, '?' adds no name, and '!'
    // or '-' go on to the self-signature tag or the signer's user ID.
    mark = !rc                             ? '!'
           : rc == ERR_BAD_SIGNATURE       ? '-'
           : rc == ERR_PUBLIC_KEY_NOT_FOUND || rc == ERR_UNUSABLE_PUBLIC_KEY ? '?'
                                           : '%';
  } else {
    selfsig = is_self_signature(c, sig);
  }
  if (opt.with_colons) {
    std::putchar(':');
    // A blank means unchecked; the colon form leaves the field empty for it.
    if (mark != ' ') std::putchar(mark);
    std::printf("::%d:%08lX%08lX:%s:%s:", sig->pubkey_algo, static_cast<unsigned long>(sig->keyid[0]),
                static_cast<unsigned long>(sig->keyid[1]), colon_date_from_sig(sig),
                colon_expire_from_sig(sig));
    if (sig->trust_depth || sig->trust_value) std::printf("%d %d", sig->trust_depth, sig->trust_value);
    std::putchar(':');
    if (sig->trust_regexp) print_escaped(stdout, sig->trust_regexp, std::strlen(sig->trust_regexp), ':');
    std::putchar(':');
  } else {
    std::printf("%c       %s %s   ", mark, keystr(sig->keyid), date_string_from_sig(sig));
  }
  if (mark == '%') {
    std::printf("[%s] ", error_code_text(rc));
  } else if (mark == '?') {
  } else if (selfsig) {
    std::fputs(sig->sig_class == 0x18 ? "[keybind]" : "[selfsig]", stdout);
  } else if (!opt.fast_list_mode) {
    size_t n = 0;
    // The look-up returns a length with the bytes, which both print calls use; the pointer frees
    // the result. Fast list mode skips this look-up.
    xptr<char> uid(getkey_uid_bytes_for_keyid(sig->keyid, &n));
    if (opt.with_colons)
      print_escaped(stdout, uid.get(), n, ':');
    else
      print_utf8(stdout, uid.get(), n);
  }
  // Class in two hex digits, then x for exportable or l for local: an exportable signature of
  // class 0x13 ends in ":13x:".
  if (opt.with_colons)
    std::printf(":%02x%c:", sig->sig_class, sig->sig_flags & SIG_FLAG_EXPORTABLE ? 'x' : 'l');
  std::putchar('\n');
}

}  // namespace

// Entry point that picks the printer by packet type and is called again by list_children for
// signatures and subkeys. A null node is ignored; another packet type is logged and prints
// nothing.
void print_node_listing(packet_context* c, key_node* node) {
  if (!node) return;
  switch (node->pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: list_public_key(c, node); break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: list_secret_key(c, node); break;
    case PKT_SIGNATURE: list_signature(c, node); break;
    default: log_error("invalid node with packet of type %d\n", node->pkt->pkttype);
  }
}

}  // namespace ovk
