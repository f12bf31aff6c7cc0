// Signature checking: the trailer completes the digest, the public-key
// algorithm verifies it, and the rules around it (time conflicts, expired
// and revoked signers, unknown critical subpackets, cross-certification,
// designated revokers) decide the result. Key signature results are cached
// in the signature's flags.
#include "openpgp/sigcheck.h"

#include <cstring>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/seskey.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/sigcheck-stats.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Where a user learns why signing subkeys carry a back signature.
constexpr const char CROSS_CERT_HELP[] = "https://orvik.org/faq.html#subkey-cross-certify";

// The SHA-224 object identifier inside the length fields of the SHA-256
// prefix, as some signers wrote it.
constexpr unsigned char SHA224_COMPAT_PREFIX[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                    0x04, 0x05, 0x00, 0x04, 0x20};

// Set while a designated revoker's signature is checked: fetching the
// revoker's key merges its block, which may ask again.
bool revocation_check_busy = false;

// Counts raw verification attempts: a result answered from the signature's flags adds nothing,
// while a SHA-224 signature that needs its second try adds two.
uint64_t verifications = 0;

// The file's one call to pubkey_verify. New checks should go through here too, or the counter no
// longer reflects the work done.
int verify_value(public_key* pk, mpi* value, signature* sig) {
  verifications++;
  return pubkey_verify(pk->pubkey_algo, value, sig->sig_mpis, pk->public_mpis);
}

// Compares only the 64-bit key ID, which a signature merely claims. A match selects which key to
// try; it proves nothing until the signature verifies.
bool issued_by(const signature* sig, const uint32_t* keyid) {
  return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1];
}

// Most significant byte first, as the digests require: 0x0000011A becomes 00 00 01 1A.
void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Keeps three states. Success sets both flags, and a bad signature leaves CHECKED without VALID.
// Other errors, such as a missing public key, clear both, so the signature is verified again next
// time instead of being held against its issuer.
void sigcheck_cache_result(signature* sig, int rc) {
  if (!rc) {
    sig->sig_flags |= SIG_FLAG_CHECKED | SIG_FLAG_VALID;
  } else if (rc == ERR_BAD_SIGNATURE) {
    sig->sig_flags |= SIG_FLAG_CHECKED;
    sig->sig_flags &= static_cast<uint16_t>(~SIG_FLAG_VALID);
  } else {
    sig->sig_flags &= static_cast<uint16_t>(~(SIG_FLAG_CHECKED | SIG_FLAG_VALID));
  }
}

// Only time conflicts make this fail. Expiry and revocation are reported through the out
// parameters with a return of 0, so a caller that passes null for them cannot tell that the key
// was expired or revoked.
int sigcheck_key_sanity(public_key* pk, const signature* sig, int* r_expired, int* r_revoked) {
  if (r_expired) *r_expired = 0;
  if (r_revoked) *r_revoked = 0;
  uint32_t now = current_time();
  if (pk->created > sig->created) {
    unsigned long d = pk->created - sig->created;
    log_info(d == 1 ? _("public key %s is %lu second newer than the signature\n")
                    : _("public key %s is %lu seconds newer than the signature\n"),
             keystr_from_public_key(pk), d);
    // With ignore_time_conflict the conflict is only logged, and the remaining tests still run.
    if (!opt.ignore_time_conflict) return ERR_TIMESTAMP_CONFLICT;
  }
  if (pk->created > now) {
    unsigned long d = pk->created - now;
    log_info(d == 1
                 ? _("key %s was created %lu second in the future (time warp or clock problem)\n")
                 : _("key %s was created %lu seconds in the future (time warp or clock problem)\n"),
             keystr_from_public_key(pk), d);
    if (!opt.ignore_time_conflict) return ERR_TIMESTAMP_CONFLICT;
  }
  // A nonzero expired_at counts as expired without a look at the clock. Otherwise expires must be
  // nonzero and strictly in the past: with expires 1000 the key is still good at 1000 and expired
  // at 1001.
  if (pk->expired_at || (pk->expires && pk->expires < now)) {
    uint32_t when = pk->expired_at ? pk->expired_at : pk->expires;
    if (opt.verbose)
      log_info(_("NOTE: signature key %s expired %s\n"), keystr_from_public_key(pk),
               local_time_string(when));
    char buf[24];
    snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(when));
    emit_status_text(STATUS_KEYEXPIRED, buf);
    emit_status(STATUS_SIGEXPIRED);  // its keyword carries "deprecated-use-keyexpired-instead"
    if (r_expired) *r_expired = 1;
  }
  if (pk->revocation_state && r_revoked) *r_revoked = 1;
  return 0;
}

// The digest must already cover the signed data, and its context must run the signature's
// algorithm. This adds the trailer and finalizes it, so a context serves one check only. ret_pk is
// written only on success.
int sigcheck_with_digest(public_key* pk, signature* sig, md_handle* digest, int* r_expired,
                         int* r_revoked, public_key* ret_pk) {
  // Comes before any hashing, so a time conflict costs no public-key operation and leaves the
  // digest unfinalized.
  int rc = sigcheck_key_sanity(pk, sig, r_expired, r_revoked);
  if (rc) return rc;
  md_enable(digest, sig->digest_algo);
  hash_signature_trailer(digest, sig);
  md_final(digest);

  mpi* value = nullptr;
  if (encode_digest_for_signature(pk, nullptr, digest, sig->digest_algo, &value) || !value)
    return ERR_GENERAL;
  // Takes ownership, so the encoded value is freed on each return below.
  mpi_ptr result(value);
  rc = verify_value(pk, result.get(), sig);
  // Second chance for RSA signatures over SHA-224: the same 28-byte digest is framed again with
  // the compatibility prefix and verified once more. If that framing fails, rc keeps the
  // bad-signature result of the first try.
  if (rc == ERR_BAD_SIGNATURE && pk->pubkey_algo >= PUBKEY_ALGO_RSA &&
      pk->pubkey_algo <= PUBKEY_ALGO_RSA_S && sig->digest_algo == DIGEST_ALGO_SHA224) {
    mpi* compat = nullptr;
    if (!encode_digest_pkcs1_frame(digest, sig->digest_algo, 28, public_key_nbits(pk),
                                   SHA224_COMPAT_PREFIX, sizeof SHA224_COMPAT_PREFIX, &compat) &&
        compat) {
      mpi_ptr c(compat);
      rc = verify_value(pk, c.get(), sig);
    }
  }
  if (sig->digest_algo == DIGEST_ALGO_MD5) warn_deprecated_digest(0);
  if (rc) return rc;
  // Tested after the verification, so other errors are reported as themselves. A signature that
  // verified is still refused here, and callers that cache the result store it as checked and bad.
  if (sig->sig_flags & SIG_FLAG_UNKNOWN_CRITICAL) {
    log_info(_("assuming bad signature from key %s due to an unknown critical bit\n"),
             keystr(sig->keyid));
    return ERR_BAD_SIGNATURE;
  }
  if (ret_pk) {
    // Old contents are released before the copy, so ret_pk must point to an initialized key,
    // zeroed or filled earlier.
    release_public_key_fields(ret_pk);
    copy_public_key(ret_pk, pk);
  }
  return 0;
}

// The ID is the radix-64 form of a SHA-1 over both algorithm numbers, the creation time and the
// signature's numbers. The same signature therefore gives the same ID wherever it is checked.
void emit_sig_id(const signature* sig) {
  md_ptr md(md_open(DIGEST_ALGO_SHA1, 0));
  if (!md) return;
  unsigned char head[6] = {sig->pubkey_algo, sig->digest_algo};
  put_be32(head + 2, sig->created);
  md_write(md.get(), head, sizeof head);
  int nsig = pubkey_sig_mpi_count(sig->pubkey_algo);
  // The second bound keeps the index inside sig_mpis whatever count the algorithm reports.
  for (int i = 0; i < nsig && i < PUBKEY_MAX_NSIG; i++) {
    if (!sig->sig_mpis[i]) continue;
    unsigned nbits = mpi_bit_length(sig->sig_mpis[i]);
    // Each number is preceded by its length in bits, not bytes: 2047 bits are written as 07 FF.
    unsigned char len[2] = {static_cast<unsigned char>(nbits >> 8),
                            static_cast<unsigned char>(nbits)};
    md_write(md.get(), len, 2);
    unsigned n = 0;
    xptr<unsigned char> bytes(mpi_to_bytes(sig->sig_mpis[i], &n, nullptr));
    if (n) md_write(md.get(), bytes.get(), n);
  }
  md_final(md.get());
  xptr<char> b64(radix64_encode_buffer(md_read(md.get(), DIGEST_ALGO_SHA1), 20));
  char line[96];
  snprintf(line, sizeof line, "%s %s %lu", b64.get(), utc_date_string(sig->created),
           static_cast<unsigned long>(sig->created));
  emit_status_text(STATUS_SIG_ID, line);
}

// A digest context of the signature's digest id over the key packet.
md_handle* open_key_digest(const signature* sig, public_key* pk) {
  // The caller owns the context, which is null when it could not be opened. The key packet must
  // come first in the digest; callers append the subkey or user ID afterwards.
  md_handle* md = md_open(sig->digest_algo, 0);
  if (md) hash_public_key_packet(md, pk);
  return md;
}

}  // namespace

// Must be the last data hashed before the digest is finalized. Version 4 covers the header fields,
// the hashed area and a closing length; older versions add just the class and creation time, 5
// bytes.
void hash_signature_trailer(md_handle* digest, const signature* sig) {
  if (sig->version >= 4) {
    unsigned char head[6] = {
        sig->version, sig->sig_class, sig->pubkey_algo, sig->digest_algo, 0, 0};
    uint32_t n = 0;
    if (sig->hashed) {
      // The length field has two bytes, so it can represent areas up to 65535 bytes.
      n = sig->hashed->len;
      head[4] = static_cast<unsigned char>(n >> 8);
      head[5] = static_cast<unsigned char>(n);
    }
    md_write(digest, head, sizeof head);
    if (n) md_write(digest, sig->hashed->data, n);
    // The closing length counts the 6 header bytes and the hashed area but not the tail itself. A
    // 20-byte area gives 00 14 in the header and 00 00 00 1A (26) in the tail.
    n += 6;
    unsigned char tail[6] = {sig->version, 0xFF};
    put_be32(tail + 2, n);
    md_write(digest, tail, sizeof tail);
  } else {
    unsigned char buf[5] = {sig->sig_class};
    put_be32(buf + 1, sig->created);
    md_write(digest, buf, sizeof buf);
  }
}

// Version 4 puts a marker byte and a four-byte length before the data, so user IDs and attributes
// cannot be confused: an 11-byte name starts with B4 00 00 00 0B. Older versions hash the bare
// bytes. An empty name still adds the version 4 prefix.
void hash_user_id(md_handle* md, const user_id* uid, const signature* sig) {
  const uint8_t* data =
      uid->attribute_data ? uid->attribute_data : reinterpret_cast<const uint8_t*>(uid->name);
  uint32_t len = uid->attribute_data ? uid->attribute_len : static_cast<uint32_t>(uid->len);
  if (sig->version >= 4) {
    unsigned char head[5] = {static_cast<unsigned char>(uid->attribute_data ? 0xD1 : 0xB4)};
    put_be32(head + 1, len);
    md_write(md, head, sizeof head);
  }
  if (len) md_write(md, data, len);
}

uint64_t sigcheck_pubkey_verifications() { return verifications; }

int sigcheck_verify_signature_full(signature* sig, md_handle* digest, uint32_t* r_expiredate,
                                   int* r_expired, int* r_revoked, public_key* ret_pk) {
  if (r_expiredate) *r_expiredate = 0;
  if (r_expired) *r_expired = 0;
  if (r_revoked) *r_revoked = 0;
  if (int rc = md_check_algo(sig->digest_algo)) return rc;
  if (int rc = pubkey_check_algo(sig->pubkey_algo)) return rc;
  // The message was hashed before this call, so an algorithm that was not running then cannot be
  // supplied now.
  if (!md_is_enabled(digest, sig->digest_algo)) {
    log_info(_("WARNING: signature digest conflict in message\n"));
    return ERR_GENERAL;
  }
  public_key pk{};
  int rc = getkey_find_pubkey(&pk, sig->keyid);
  if (rc) {
    // Every lookup failure is reported as a missing key, whatever the cause.
    rc = ERR_PUBLIC_KEY_NOT_FOUND;
  } else if (!pk.valid && !pk.primary) {
    // Only a subkey is refused for not being valid; a primary key goes on to the check.
    rc = ERR_BAD_PUBLIC_KEY;
  } else {
    // Set before the verification, so the caller gets the expiry time even if the signature turns
    // out bad.
    if (r_expiredate) *r_expiredate = pk.expires;
    rc = sigcheck_with_digest(&pk, sig, digest, r_expired, r_revoked, ret_pk);
    // Runs only for a good signature by a subkey. State 1 always fails it, state 0 fails it only
    // when bit 0 of opt.flags is set, and other states pass. ret_pk is already filled by then, so
    // a filled key does not imply a result of 0.
    if (!rc && !pk.primary) {
      if (pk.back_signature == 1) {
        log_info(_("WARNING: signing subkey %s has an invalid cross-certification\n"),
                 keystr_from_public_key(&pk));
        rc = ERR_GENERAL;
      } else if (pk.back_signature == 0) {
        log_info(_("WARNING: signing subkey %s is not cross-certified\n"),
                 keystr_from_public_key(&pk));
        log_info(_("please see %s for more information\n"), CROSS_CERT_HELP);
        if (opt.flags & 1) rc = ERR_GENERAL;
      }
    }
  }
  release_public_key_fields(&pk);
  // Classes 0 and 1 are signatures over documents; other classes get no ID line.
  if (!rc && sig->sig_class < 2 && status_enabled()) emit_sig_id(sig);
  return rc;
}

int sigcheck_verify_signature(signature* sig, md_handle* digest) {
  return sigcheck_verify_signature_full(sig, digest, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The open walk: the last node checked and the last user ID and subkey
// before it.
struct signature_walk {
  // Null when no walk is open. The node pointers here are borrowed from the key block, so the walk
  // must be ended before those nodes are freed.
  key_node* root = nullptr;
  key_node* at = nullptr;
  key_node* uid = nullptr;
  key_node* subkey = nullptr;
} walk;

// The last node of `pkttype` (PKT_USER_ID or PKT_PUBLIC_SUBKEY) before
// `node`; from the open walk's position when `node` lies after it.
key_node* owner_before(key_node* root, key_node* node, int pkttype) {
  // No walk is open for this block, so the plain search answers and the walk stays untouched.
  if (walk.root != root) return key_node_find_prev(root, node, pkttype);
  key_node* uid = walk.uid;
  key_node* subkey = walk.subkey;
  key_node* n = walk.at ? walk.at : root;
  // Starts at the recorded node itself, since uid and subkey cover only what precedes it. For key,
  // uid A, sig 1, sig 2, the check of sig 2 resumes at sig 1 and takes one step, which keeps a
  // pass over a long block linear.
  for (; n && n != node; n = n->next) {
    if (n->pkt->pkttype == PKT_USER_ID) uid = n;
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) subkey = n;
  }
  if (!n) {  // not after the position: from the start
    uid = subkey = nullptr;
    for (n = root; n && n != node; n = n->next) {
      if (n->pkt->pkttype == PKT_USER_ID) uid = n;
      if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) subkey = n;
    }
    if (!n) return key_node_find_prev(root, node, pkttype);
  }
  // Both owners are stored whichever type was asked for, because the next signature may need the
  // other one.
  walk.at = node;
  walk.uid = uid;
  walk.subkey = subkey;
  return pkttype == PKT_USER_ID ? uid : subkey;
}

}  // namespace

// There is a single walk, so opening another replaces it. Checks give the same owners without one,
// only with more searching.
void sigcheck_walk_begin(key_node* root) { walk = {root, nullptr, nullptr, nullptr}; }
void sigcheck_walk_end() { walk = {}; }

// The signature class selects what is hashed after the primary key and which key verifies it.
// check_pk matters only for signatures on user IDs by another key, and r_expiredate is filled only
// when the signer's key is looked up.
int sigcheck_key_signature_full(key_node* root, key_node* node, public_key* check_pk,
                                public_key* ret_pk, int* is_selfsig, uint32_t* r_expiredate,
                                int* r_expired) {
  if (is_selfsig) *is_selfsig = 0;
  if (r_expiredate) *r_expiredate = 0;
  if (r_expired) *r_expired = 0;
  if (node->pkt->pkttype != PKT_SIGNATURE) log_bug_here("node->pkt->pkttype == PKT_SIGNATURE");
  if (root->pkt->pkttype != PKT_PUBLIC_KEY) log_bug_here("root->pkt->pkttype == PKT_PUBLIC_KEY");
  public_key* pk = root->pkt->pkt.public_key;
  signature* sig = node->pkt->pkt.signature;
  uint32_t kid[2];
  keyid_from_public_key(pk, kid);

  if (!opt.no_sig_cache && (sig->sig_flags & SIG_FLAG_CHECKED)) {
    if (is_selfsig && issued_by(sig, kid)) *is_selfsig = 1;
    // The cached flags cover the signature only. Time conflicts and expiry depend on the clock and
    // the options, so they are tested on each call.
    if (int rc = sigcheck_key_sanity(pk, sig, r_expired, nullptr)) return rc;
    return (sig->sig_flags & SIG_FLAG_VALID) ? 0 : ERR_BAD_SIGNATURE;
  }
  if (int rc = pubkey_check_algo(sig->pubkey_algo)) return rc;
  if (int rc = md_check_algo(sig->digest_algo)) return rc;

  int rc;
  int cls = sig->sig_class;
  if (cls == 0x20 && issued_by(sig, kid)) {
    md_ptr md(open_key_digest(sig, pk));
    if (!md) return ERR_GENERAL;
    rc = sigcheck_with_digest(pk, sig, md.get(), r_expired, nullptr, ret_pk);
    sigcheck_cache_result(sig, rc);
  } else if (cls == 0x20) {
    // A revocation by another key counts only if that key is a designated revoker. The callee
    // caches its own result, so nothing is stored here.
    rc = check_revocation_keys(pk, sig);
  } else if (cls == 0x28 || cls == 0x18) {
    // A subkey signature belongs to the nearest subkey before it in the block, so node order
    // decides what is hashed.
    key_node* snode = owner_before(root, node, PKT_PUBLIC_SUBKEY);
    if (!snode) {
      if (opt.verbose)
        log_info(cls == 0x28 ? _("key %s: no subkey for subkey revocation signature\n")
                             : _("key %s: no subkey for subkey binding signature\n"),
                 keystr(kid));
      return ERR_UNKNOWN_SIGNATURE_CLASS;
    }
    md_ptr md(open_key_digest(sig, pk));
    if (!md) return ERR_GENERAL;
    hash_public_key_packet(md.get(), snode->pkt->pkt.public_key);
    // Set before the verification: it says who claims to have issued the binding, not that it is
    // good.
    if (cls == 0x18 && is_selfsig && issued_by(sig, kid)) *is_selfsig = 1;
    rc = sigcheck_with_digest(pk, sig, md.get(), r_expired, nullptr, ret_pk);
    sigcheck_cache_result(sig, rc);
  } else if (cls == 0x1F) {
    md_ptr md(open_key_digest(sig, pk));
    if (!md) return ERR_GENERAL;
    rc = sigcheck_with_digest(pk, sig, md.get(), r_expired, nullptr, ret_pk);
    sigcheck_cache_result(sig, rc);
  } else {
    // Takes the classes not handled above, such as certifications 0x10 to 0x13 and their
    // revocation 0x30, and ties them to the nearest user ID before them.
    key_node* unode = owner_before(root, node, PKT_USER_ID);
    if (!unode) {
      if (!opt.quiet)
        log_info(_("key %s: no user ID for key signature packet of class %02x\n"), keystr(kid),
                 cls);
      return ERR_UNKNOWN_SIGNATURE_CLASS;
    }
    if (unode->pkt->pkttype != PKT_USER_ID) log_bug_here("unode->pkt->pkttype == PKT_USER_ID");
    md_ptr md(open_key_digest(sig, pk));
    if (!md) return ERR_GENERAL;
    hash_user_id(md.get(), unode->pkt->pkt.user_id, sig);
    if (issued_by(sig, kid)) {
      if (is_selfsig) *is_selfsig = 1;
      rc = sigcheck_with_digest(pk, sig, md.get(), r_expired, nullptr, ret_pk);
    } else if (check_pk) {
      // Saves the key lookup. The key ID of check_pk is not compared with the signature's, so
      // choosing the right key is up to the caller.
      rc = sigcheck_with_digest(check_pk, sig, md.get(), r_expired, nullptr, ret_pk);
    } else {
      rc = sigcheck_verify_signature_full(sig, md.get(), r_expiredate, r_expired, nullptr, ret_pk);
    }
    sigcheck_cache_result(sig, rc);
  }
  return rc;
}

int sigcheck_key_signature(key_node* root, key_node* node, int* is_selfsig) {
  return sigcheck_key_signature_full(root, node, nullptr, nullptr, is_selfsig, nullptr, nullptr);
}

// Made by the subkey over the primary key and then itself, so it is verified with sub_pk though
// both packets are hashed. Swapping the two hash calls would make good back signatures fail.
int sigcheck_back_signature(public_key* main_pk, public_key* sub_pk, signature* backsig) {
  if (!opt.no_sig_cache && (backsig->sig_flags & SIG_FLAG_CHECKED)) {
    if (int rc = md_check_algo(backsig->digest_algo)) return rc;
    return (backsig->sig_flags & SIG_FLAG_VALID) ? 0 : ERR_BAD_SIGNATURE;
  }
  if (int rc = md_check_algo(backsig->digest_algo)) return rc;
  md_ptr md(md_open(backsig->digest_algo, 0));
  if (!md) return ERR_GENERAL;
  hash_public_key_packet(md.get(), main_pk);
  hash_public_key_packet(md.get(), sub_pk);
  int rc = sigcheck_with_digest(sub_pk, backsig, md.get(), nullptr, nullptr, nullptr);
  sigcheck_cache_result(backsig, rc);
  return rc;
}

// A designated revoker is the key with the designated fingerprint: a key
// that only shares its key ID (a version 3 key can be made to) does not
// revoke. The revoker's key is therefore looked up by that fingerprint.
int check_revocation_keys(public_key* pk, signature* sig) {
  if (sig->sig_class != 0x20) log_bug_here("IS_KEY_REV(sig)");
  // A nested call cannot decide anything, so it answers with an error, leaves the signature's
  // flags alone and marks the key no_cache.
  if (revocation_check_busy) {
    pk->no_cache = 1;
    return ERR_GENERAL;
  }
  if (pk->revoker_count && !pk->revokers) log_bug_here("pk->revokers");
  revocation_check_busy = true;
  // Remains the answer when no revoker matches, including an empty list; the signature's flags are
  // then left as they were.
  int rc = ERR_GENERAL;
  for (int i = 0; i < pk->revoker_count; i++) {
    const revocation_key& rk = pk->revokers[i];
    uint32_t kid[2];
    keyid_from_fingerprint(rk.fpr, sizeof rk.fpr, kid);
    // A cheap filter by the key ID derived from the fingerprint, which avoids fetching the keys of
    // revokers that did not issue this signature.
    if (!issued_by(sig, kid)) continue;
    public_key rpk{};
    if (getkey_find_pubkey_by_fpr(&rpk, rk.fpr, sizeof rk.fpr)) {
      rc = ERR_PUBLIC_KEY_NOT_FOUND;
    } else if (!rpk.valid && !rpk.primary) {
      rc = ERR_BAD_PUBLIC_KEY;
    } else {
      md_ptr md(open_key_digest(sig, pk));
      // The digest covers pk, the key being revoked, while the revoker's key verifies it.
      rc = md ? sigcheck_with_digest(&rpk, sig, md.get(), nullptr, nullptr, nullptr) : ERR_GENERAL;
    }
    release_public_key_fields(&rpk);
    sigcheck_cache_result(sig, rc);
    // The first revoker with a matching key ID decides; later entries are not tried.
    break;
  }
  // The loop leaves by break, not return, so that this line is reached. A flag left set would make
  // each later revocation check fail.
  revocation_check_busy = false;
  return rc;
}

}  // namespace ovk
