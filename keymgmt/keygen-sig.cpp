/*
 * Builds the signatures that hold a new OpenPGP key together and fills in their subpackets. The
 * writers take the primary key from the public block, put it in the public key cache and go
 * through make_key_signature, which hands a subpacket callback and its opaque argument to the
 * packet maker. The callbacks edit the signature through small helpers that set a subpacket, or
 * delete it when there is nothing to say. A finished signature is appended to a block, which then
 * owns it. The primary key, and the user ID or subkey to be signed, must be in the public block
 * before a writer runs.
 */
#include "keymgmt/keygen-sig.h"

#include <cstring>

#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "frontend/sign-keysig.h"
#include "keymgmt/prefs.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Big-endian, as OpenPGP stores numbers: 0x00015180 becomes 00 01 51 80.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A subkey binding (class 0x18) does not get the certify bit 0x01; other classes do, whatever
// `use` says. A signing primary key thus gets 0x01 | 0x02 = 0x03, and an encryption subkey 0x04 |
// 0x08 = 0x0C, for communications and storage together.
void add_key_flags(signature* sig, unsigned use) {
  uint8_t flags = 0;
  if (sig->sig_class != 0x18) flags |= 0x01;
  if (use & PUBKEY_USAGE_SIGN) flags |= 0x02;
  if (use & PUBKEY_USAGE_ENCRYPT) flags |= 0x04 | 0x08;
  if (use & PUBKEY_USAGE_AUTH) flags |= 0x20;
  if (flags) build_sig_subpkt(sig, SIGSUBPKT_KEY_FLAGS, &flags, 1);
}

void add_key_expire(signature* sig, const public_key* pk) {
  if (!pk->expires) {
    (void)delete_subpkt(sig->hashed, SIGSUBPKT_KEY_EXPIRE);  // absent is as good
    return;
  }
  uint8_t buf[4];
  // The subpacket holds seconds after creation, not a date: created 1000 and expires 5000 give
  // 4000. An expiry at or before creation is written as 1, because 0 would mean that the key does
  // not expire.
  put_be32(buf, pk->expires > pk->created ? pk->expires - pk->created : 1);
  build_sig_subpkt(sig, SIGSUBPKT_KEY_EXPIRE, buf, sizeof buf);
}

void set_pref_keyserver(signature* sig, const char* url) {
  if (url)
    build_sig_subpkt(sig, SIGSUBPKT_PREF_KS, reinterpret_cast<const uint8_t*>(url),
                     std::strlen(url));
  else
    (void)delete_subpkt(sig->hashed, SIGSUBPKT_PREF_KS);  // absent is as good
}

// An empty list removes the subpacket from both areas, so that an older preference cannot survive
// an update.
void set_pref_list(signature* sig, int type, const uint8_t* ids, int n) {
  if (n) {
    build_sig_subpkt(sig, type, ids, static_cast<size_t>(n));
    return;
  }
  (void)delete_subpkt(sig->hashed, type);  // absent is as good
  (void)delete_subpkt(sig->unhashed, type);
}

// Features (30) and keyserver preferences (23): leaves a subpacket whose
// bit already says `on`, else writes it with the bit set or cleared and
// drops a subpacket that ends up all zero.
void set_flag_subpkt(signature* sig, int type, uint8_t bit, bool on) {
  size_t n = 0;
  const uint8_t* old = find_sig_subpkt(sig->hashed, type, &n);
  // Returning here keeps the existing subpacket byte for byte when the bit already has the wanted
  // value.
  if (old && n && ((old[0] & bit) != 0) == on) return;
  if (!old || !n) n = 1;
  xptr<uint8_t> buf(static_cast<uint8_t*>(xmalloc_zeroed(n)));
  if (old) std::memcpy(buf.get(), old, n);
  if (on)
    buf.get()[0] |= bit;
  else
    buf.get()[0] &= static_cast<uint8_t>(~bit);
  build_sig_subpkt(sig, type, buf.get(), n);
  // One nonzero byte is enough to keep the subpacket. With no old subpacket and `on` false, a
  // single zero byte is built above and deleted again below.
  for (size_t i = 0; i < n; i++)
    if (buf.get()[i]) return;
  (void)delete_subpkt(sig->hashed, type);  // an all-zero subpacket says nothing
}

// The result still belongs to the block; callers must not free it.
public_key* primary_of(key_node* pub_root) {
  key_node* node = key_node_find(pub_root, PKT_PUBLIC_KEY);
  if (!node) log_bug_here("no primary key in the public block");
  return node->pkt->pkt.public_key;
}

// The signature is stored by pointer, so the caller gives it up here and needs a copy for a second
// block.
key_node* new_signature_node(signature* sig) {
  auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
  pkt->pkttype = PKT_SIGNATURE;
  pkt->pkt.signature = sig;
  return key_node_new(pkt);
}

// The length of the header in front of a packet body, as the writer
// formed it.
size_t packet_header_length(const uint8_t* p) {
  // In the new format the first length byte tells how many follow. A body of 300 bytes is written
  // as 192, 108 (300 - 192 = 108), which makes a header of 3 bytes with the tag.
  if (p[0] & CTB_NEW_FORMAT) {
    if (p[1] < 192) return 2;
    if (p[1] < 224) return 3;
    if (p[1] == 255) return 6;
    log_bug_here("partial length of a signature packet");
  }
  // The low two bits of an old-format tag select 1, 2 or 4 length bytes; tag 0x89 has the value 1
  // there, so its header takes 3 bytes.
  switch (p[0] & 3) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 5;
    default: log_bug_here("indeterminate length of a signature packet");
  }
}

// A signature of the new key at `timestamp` with the default digest and
// version and no expiry; a failure is logged with `what` and returned.
int make_key_signature(signature** out, public_key* pk, user_id* uid, public_key* subpk,
                       secret_key* sk, int sigclass, uint32_t timestamp, sig_subpacket_fn fn,
                       void* opaque, const char* what) {
  int rc = make_keysig_packet(out, pk, uid, subpk, sk, sigclass, 0, 0, timestamp, 0, fn, opaque);
  if (rc) log_error("%s: %s\n", what, error_code_text(rc));
  return rc;
}

}  // namespace

int keygen_revoker_cb(signature* sig, void* opaque) {
  auto* revkey = static_cast<revocation_key*>(opaque);
  // The structure is written as raw memory, so its layout must be exactly that of the subpacket
  // body, without padding.
  build_sig_subpkt(sig, SIGSUBPKT_REV_KEY, reinterpret_cast<const uint8_t*>(revkey),
                   sizeof *revkey);
  // Designated revocations stay in force: the signature cannot be revoked.
  sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_REVOCABLE);
  uint8_t no = 0;
  build_sig_subpkt(sig, SIGSUBPKT_REVOCABLE, &no, 1);
  collect_revocation_keys(sig);
  return 0;
}

int keygen_prefs_update_cb(signature* sig, void*) {
  const keygen_prefs* p = keygen_default_prefs();
  set_pref_list(sig, SIGSUBPKT_PREF_SYM, p->sym, p->nsym);
  set_pref_list(sig, SIGSUBPKT_PREF_HASH, p->hash, p->nhash);
  set_pref_list(sig, SIGSUBPKT_PREF_COMPR, p->zip, p->nzip);
  set_flag_subpkt(sig, SIGSUBPKT_FEATURES, 0x01, p->mdc);
  // The sense is inverted: the no-modify bit 0x80 is set when the preferences do not allow
  // modification.
  set_flag_subpkt(sig, SIGSUBPKT_KS_FLAGS, 0x80, !p->ks_modify);
  set_pref_keyserver(sig, opt.def_keyserver_url);
  return 0;
}

// Reads the usage and expiry from the key itself, so both must be set before signing starts;
// write_selfsigs stores the usage for this purpose.
int keygen_uid_selfsig_cb(signature* sig, void* opaque) {
  auto* pk = static_cast<public_key*>(opaque);
  add_key_flags(sig, pk->usage);
  add_key_expire(sig, pk);
  return keygen_prefs_update_cb(sig, nullptr);  // it sets the preferred keyserver too
}

int keygen_flags_expiry_cb(signature* sig, void* opaque) {
  auto* args = static_cast<key_flags_expire_args*>(opaque);
  add_key_flags(sig, args->usage);
  add_key_expire(sig, args->pk);
  return 0;
}

// Touches the expiration alone, leaving flags and preferences as they are; a key without expiry
// loses the subpacket.
int keygen_expiry_cb(signature* sig, void* opaque) {
  add_key_expire(sig, static_cast<public_key*>(opaque));
  return 0;
}

int keygen_keyserver_url_cb(signature* sig, void* opaque) {
  auto* url = static_cast<const char*>(opaque);
  set_pref_keyserver(sig, url ? url : opt.def_keyserver_url);
  return 0;
}

// An empty list just clears the notations, since the old ones are deleted before the loop.
int sig_set_notations(signature* sig, void* opaque) {
  (void)delete_subpkt(sig->hashed, SIGSUBPKT_NOTATION);  // none may be left over
  (void)delete_subpkt(sig->unhashed, SIGSUBPKT_NOTATION);
  sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_NOTATION);
  for (auto* nd = static_cast<notation*>(opaque); nd; nd = nd->next) {
    if (nd->notation_flags & NOTATION_IGNORE) continue;
    const uint8_t* value;
    size_t vlen;
    if (nd->alt_value) {
      value = reinterpret_cast<const uint8_t*>(nd->alt_value);
      vlen = std::strlen(nd->alt_value);
    } else if (nd->binary_data) {
      value = nd->binary_data;
      vlen = static_cast<size_t>(nd->binary_len);
    } else {
      value = reinterpret_cast<const uint8_t*>(nd->value ? nd->value : "");
      vlen = std::strlen(reinterpret_cast<const char*>(value));
    }
    size_t nlen = std::strlen(nd->name);
    // Layout: four flag bytes, two-byte name length, two-byte value length, name, value. A 3-byte
    // name with a 3-byte value takes 8 + 3 + 3 = 14 bytes, with b[5] and b[7] both 3. Zeroed
    // memory supplies the flag bytes that are not set below.
    xptr<uint8_t> buf(static_cast<uint8_t*>(xmalloc_zeroed(8 + nlen + vlen)));
    uint8_t* b = buf.get();
    if (!nd->binary_data) b[0] = 0x80;  // human-readable
    b[4] = static_cast<uint8_t>(nlen >> 8);
    b[5] = static_cast<uint8_t>(nlen);
    b[6] = static_cast<uint8_t>(vlen >> 8);
    b[7] = static_cast<uint8_t>(vlen);
    std::memcpy(b + 8, nd->name, nlen);
    if (vlen) std::memcpy(b + 8 + nlen, value, vlen);
    int type = SIGSUBPKT_NOTATION;
    if (nd->notation_flags & NOTATION_CRITICAL) type |= SIGSUBPKT_FLAG_CRITICAL;
    build_sig_subpkt(sig, type, b, 8 + nlen + vlen);
  }
  return 0;
}

int write_direct_sig(key_node* root, key_node* pub_root, secret_key* sk, revocation_key* revkey,
                     uint32_t timestamp) {
  if (opt.verbose) log_info(_("writing direct signature\n"));
  public_key* pk = primary_of(pub_root);
  cache_public_key(pk);
  signature* sig = nullptr;
  if (int rc = make_key_signature(&sig, pk, nullptr, nullptr, sk, 0x1F, timestamp,
                                  keygen_revoker_cb, revkey, "make_keysig_packet failed"))
    return rc;
  key_node_append(root, new_signature_node(sig));
  return 0;
}

int write_selfsigs(key_node* sec_root, key_node* pub_root, secret_key* sk, unsigned use,
                   uint32_t timestamp) {
  if (opt.verbose) log_info(_("writing self signature\n"));
  key_node* uid_node = key_node_find(pub_root, PKT_USER_ID);
  if (!uid_node) log_bug_here("no user ID in the public block");
  public_key* pk = primary_of(pub_root);
  // Must come before signing, because keygen_uid_selfsig_cb derives the key flags from this field.
  pk->usage = static_cast<uint8_t>(use);
  cache_public_key(pk);
  signature* sig = nullptr;
  if (int rc = make_key_signature(&sig, pk, uid_node->pkt->pkt.user_id, nullptr, sk, 0x13,
                                  timestamp, keygen_uid_selfsig_cb, pk,
                                  "make_keysig_packet failed"))
    return rc;
  key_node_append(sec_root, new_signature_node(sig));
  // The secret block took the original, so the public block needs its own copy; otherwise both
  // would free the same signature.
  key_node_append(pub_root, new_signature_node(copy_signature(nullptr, sig)));
  return 0;
}

int make_backsig(signature* sig, public_key* pk, public_key* sub_pk, secret_key* sub_sk,
                 uint32_t timestamp) {
  cache_public_key(sub_pk);
  signature* backsig = nullptr;
  int rc = make_key_signature(&backsig, pk, nullptr, sub_pk, sub_sk, 0x19, timestamp, nullptr,
                              nullptr, "make_keysig_packet failed for backsig");
  if (rc) return rc;
  iobuf_ptr out(iobuf_temp());
  packet pkt;
  pkt.pkttype = PKT_SIGNATURE;
  pkt.pkt.signature = backsig;
  rc = build_packet(out.get(), &pkt);
  // Frees the back signature as well, whether or not it could be serialized; from here on only the
  // bytes in `out` are used.
  free_packet(&pkt);
  if (rc) {
    log_error("build_packet failed for backsig: %s\n", error_code_text(rc));
    return rc;
  }
  const uint8_t* data = out->d.data;
  // An embedded signature subpacket holds the packet body alone, so the tag and length bytes are
  // skipped.
  size_t hlen = packet_header_length(data);
  build_sig_subpkt(sig, SIGSUBPKT_SIGNATURE, data + hlen, out->d.len - hlen);
  return 0;
}

int write_keybinding(key_node* root, key_node* pub_root, secret_key* pri_sk, secret_key* sub_sk,
                     unsigned use, uint32_t timestamp) {
  if (opt.verbose) log_info(_("writing key binding signature\n"));
  public_key* pri_pk = primary_of(pub_root);
  cache_public_key(pri_pk);
  public_key* sub_pk = nullptr;
  // No break on a match: the last subkey wins, which is the one just appended when several are
  // made in turn.
  for (key_node* n = pub_root; n; n = n->next)
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) sub_pk = n->pkt->pkt.public_key;
  if (!sub_pk) log_bug_here("no subkey in the public block");

  // A local is enough here, as the callback has finished with it when make_key_signature returns.
  key_flags_expire_args args{use, sub_pk};
  signature* sig = nullptr;
  if (int rc = make_key_signature(&sig, pri_pk, nullptr, sub_pk, pri_sk, 0x18, timestamp,
                                  keygen_flags_expiry_cb, &args, "make_keysig_packet failed"))
    return rc;
  // The back signature proves that the signing subkey accepts this primary key. It is added after
  // the binding itself has been made.
  if (use & PUBKEY_USAGE_SIGN) {
    if (int rc = make_backsig(sig, pri_pk, sub_pk, sub_sk, timestamp)) {
      // The binding is not in any block yet, so it has to be freed here.
      free_signature(sig);
      return rc;
    }
  }
  key_node_append(root, new_signature_node(sig));
  return 0;
}

}  // namespace ovk
