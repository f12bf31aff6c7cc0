/*
 * Frees, copies and compares the records that hold parsed packets. free_packet chooses the routine
 * by packet type; for data packets that routine also skips the unread body, leaving the stream at
 * whatever follows the packet. The copy functions start with a plain structure assignment and then
 * replace the owned pointers with duplicates, except the lookup user ID, which is shared through a
 * reference count. The key and signature comparisons share mpis_equal and answer only equal (0) or
 * different (-1).
 */
#include "openpgp/free-packet.h"

#include <cstring>

#include "crypto/pubkey.h"
#include "openpgp/parse-packet.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Frees and clears every filled slot: a record of a known algorithm fills
// at most its count, one of an unknown algorithm slot 0, so this is the
// algorithm's count in both cases.
template <size_t N>
void free_mpi_slots(mpi* (&slots)[N]) {
  for (auto& m : slots) {
    mpi_free(m);
    m = nullptr;
  }
}

// Overwrites dst without freeing it. After a structure assignment the dst slots alias those of
// src, so freeing them here would destroy the source's numbers.
template <size_t N>
void copy_mpi_slots(mpi* (&dst)[N], mpi* const (&src)[N]) {
  for (size_t i = 0; i < N; i++) dst[i] = src[i] ? mpi_copy(src[i]) : nullptr;
}

// Keeps the full capacity, size, but copies only the len bytes in use; the rest of the new area is
// uninitialised.
subpkt_area* copy_area(const subpkt_area* a) {
  if (!a) return nullptr;
  auto* n = static_cast<subpkt_area*>(xmalloc(sizeof(subpkt_area) + a->size));
  n->size = a->size;
  n->len = a->len;
  std::memcpy(n->data, a->data, a->len);
  return n;
}

// The email text lies in the same block as the structure, hence the extra mlen + 1 bytes, while
// uri is a separate allocation. free_signature therefore frees just those two.
pka_info* copy_pka_info(const pka_info* s) {
  if (!s) return nullptr;
  size_t mlen = std::strlen(s->email);
  auto* d = static_cast<pka_info*>(xmalloc(sizeof(pka_info) + mlen + 1));
  d->valid = s->valid;
  d->checked = s->checked;
  d->uri = s->uri ? xstrdup(s->uri) : nullptr;
  std::memcpy(d->fpr, s->fpr, sizeof d->fpr);
  std::memcpy(d->email, s->email, mlen + 1);
  return d;
}

// Reads and drops the unread body of a data packet. A body with partial
// lengths ends where its block filter ends; once a consumer has read it to
// that end the filter is gone and nothing of the body is left.
void drain_body(iobuf* source, uint8_t partial, uint8_t new_format, uint32_t* len) {
  if (!source) return;
  // Here the length field says nothing. Skipping a new-format body after its block_filter has gone
  // would swallow the packets behind it.
  if (partial) {
    // An indeterminate length runs to the end of the data, unless a
    // framing reader ended it (pipe mode).
    if ((!new_format && !indeterminate_body_ended(source)) || source->filter == block_filter)
      iobuf_skip(source, 0, 1);
    return;
  }
  // The length must hold what is still unread, so a consumer that takes part of the body has to
  // lower it. An early end of input clears it.
  while (*len) {
    if (iobuf_get(source) == -1) {
      *len = 0;
      break;
    }
    (*len)--;
  }
}

// A count of zero or less makes the result false, so records of an algorithm without known
// parameters never match, not even one compared with itself.
bool mpis_equal(mpi* const* a, mpi* const* b, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; i++) {
    // An empty slot matches only another empty slot; mpi_cmp is reached with two real numbers.
    if (!a[i] || !b[i]) {
      if (a[i] != b[i]) return false;
      continue;
    }
    if (mpi_cmp(a[i], b[i])) return false;
  }
  return true;
}

int compare_public_params(uint32_t a_created, uint32_t b_created, int version, uint32_t a_expires,
                          uint32_t b_expires, int a_algo, int b_algo, mpi* const* a_mpis,
                          mpi* const* b_mpis) {
  if (a_created != b_created) return -1;
  // The expiry date takes part only for versions below 4; from version 4 on, two keys differing
  // just in expiry compare equal.
  if (version < 4 && a_expires != b_expires) return -1;
  if (a_algo != b_algo) return -1;
  if (!mpis_equal(a_mpis, b_mpis, pubkey_public_mpi_count(a_algo))) return -1;
  return 0;
}

}  // namespace

// For packets on the heap: frees the contents and then the packet itself. packet_payload_guard
// frees only the contents and leaves the packet's storage to its owner.
void packet_deleter::operator()(packet* p) const {
  free_packet(p);
  xfree(p);
}

packet_payload_guard::~packet_payload_guard() { free_packet(p_); }

void free_pubkey_enc_packet(pubkey_enc* enc) {
  if (!enc) return;
  free_mpi_slots(enc->enc_mpis);
  xfree(enc);
}

// The two subpacket areas are single blocks, data included, so one xfree each is enough.
void free_signature(signature* sig) {
  if (!sig) return;
  free_mpi_slots(sig->sig_mpis);
  xfree(sig->revokers);
  xfree(sig->hashed);
  xfree(sig->unhashed);
  xfree(sig->trust_regexp);
  if (sig->pka) {
    xfree(sig->pka->uri);
    xfree(sig->pka);
  }
  xfree(sig);
}

// Empties the number slots but keeps the structure, which lets copy_secret_key refill it.
void release_secret_key_mpis(secret_key* sk) { free_mpi_slots(sk->skey); }

void free_secret_key(secret_key* sk) {
  if (!sk) return;
  release_secret_key_mpis(sk);
  xfree(sk);
}

// Leaves the structure itself in place with its pointers cleared, so a second release finds
// nothing to free. lookup_uid may be shared, so only this key's reference is given up.
void release_public_key_fields(public_key* pk) {
  free_mpi_slots(pk->public_mpis);
  xfree(pk->preferences);
  pk->preferences = nullptr;
  if (pk->lookup_uid) {
    release_user_id(pk->lookup_uid);
    pk->lookup_uid = nullptr;
  }
  xfree(pk->revokers);
  pk->revokers = nullptr;
  pk->revoker_count = 0;
}

void free_public_key(public_key* pk) {
  if (!pk) return;
  release_public_key_fields(pk);
  xfree(pk);
}

// The body has to be drained first, since the source and length are read from the record being
// freed.
void free_plaintext_packet(plaintext* pt) {
  if (!pt) return;
  drain_body(pt->source, pt->partial, pt->new_format, &pt->len);
  xfree(pt);
}

// After decrypt_data has taken the body, source is null and only the record is freed. If it
// stopped after the prefix, the count still works: a type-18 len of 100 less 18 prefix bytes is
// 82, and less the version byte 81, which is what remains of 99.
void free_encrypted_packet(encrypted* ed) {
  if (!ed) return;
  // The length of a type-18 body counts its version byte, which the parser
  // has read already.
  if (ed->mdc_method && ed->len) ed->len--;
  drain_body(ed->source, ed->partial, ed->new_format, &ed->len);
  xfree(ed);
}

// A len of 100 skips 99 bytes; a len of 0 skips to the end of the stream. A null source means
// there is nothing to skip.
void free_compressed_packet(compressed* zd) {
  if (!zd) return;
  // A compressed packet of unknown length is the last of its stream; the
  // length of a known one counts the algorithm byte, read already.
  if (zd->source) iobuf_skip(zd->source, zd->len ? zd->len - 1 : 0, !zd->len);
  xfree(zd);
}

void user_id_free_attributes(user_id* uid) {
  xfree(uid->attributes);
  xfree(uid->attribute_data);
  uid->attributes = nullptr;
  uid->attribute_count = 0;
  uid->attribute_data = nullptr;
  uid->attribute_len = 0;
}

// Each reference taken here needs its own release_user_id. A null uid passes through, so callers
// need no test.
user_id* user_id_add_ref(user_id* uid) {
  if (uid) uid->ref++;
  return uid;
}

void release_user_id(user_id* uid) {
  if (!uid) return;
  // A count already at zero means more releases than references, which is treated as a program
  // bug.
  if (uid->ref <= 0) log_bug_here();
  if (--uid->ref) return;
  user_id_free_attributes(uid);
  xfree(uid->preferences);
  xfree(uid->namehash);
  xfree(uid);
}

// The payload pointers share storage, so testing and clearing generic covers every type.
void free_packet(packet* pkt) {
  if (!pkt || !pkt->pkt.generic) return;
  if (mpi_debug_flag) log_debug("free_packet() type=%d\n", pkt->pkttype);
  switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC:
      free_pubkey_enc_packet(pkt->pkt.pubkey_enc);
      break;
    case PKT_SIGNATURE:
      free_signature(pkt->pkt.signature);
      break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
      free_secret_key(pkt->pkt.secret_key);
      break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
      free_public_key(pkt->pkt.public_key);
      break;
    case PKT_COMPRESSED:
      free_compressed_packet(pkt->pkt.compressed);
      break;
    case PKT_ENCRYPTED:
    case PKT_ENCRYPTED_MDC:
      free_encrypted_packet(pkt->pkt.encrypted);
      break;
    case PKT_PLAINTEXT:
      free_plaintext_packet(pkt->pkt.plaintext);
      break;
    case PKT_USER_ID:
      release_user_id(pkt->pkt.user_id);
      break;
    default:
      xfree(pkt->pkt.generic);
      break;
  }
  // Makes a second call harmless, for instance when a guard runs after an explicit free.
  pkt->pkt.generic = nullptr;
}

// The list ends with an entry of type 0, which is copied too: two preferences give n = 2 and three
// copied entries.
pref_item* copy_pref_list(const pref_item* list) {
  if (!list) return nullptr;
  size_t n = 0;
  while (list[n].type) n++;
  auto* copy = xcalloc_array<pref_item>(n + 1);
  std::memcpy(copy, list, (n + 1) * sizeof(pref_item));
  return copy;
}

// A given dst is overwritten without being released, so it must not own anything at this point. A
// null dst gets a new structure, which the caller frees with free_public_key.
public_key* copy_public_key(public_key* dst, const public_key* src) {
  if (!dst) dst = static_cast<public_key*>(xmalloc(sizeof(public_key)));
  *dst = *src;
  // Until these lines have run, dst holds the source's own pointers; any pointer field added to
  // the structure needs its own duplicate here, or both keys would free the same memory.
  dst->lookup_uid = user_id_add_ref(src->lookup_uid);
  dst->preferences = copy_pref_list(src->preferences);
  copy_mpi_slots(dst->public_mpis, src->public_mpis);
  if (src->revokers && src->revoker_count) {
    size_t n = static_cast<size_t>(src->revoker_count) * sizeof(revocation_key);
    dst->revokers = static_cast<revocation_key*>(xmalloc(n));
    std::memcpy(dst->revokers, src->revokers, n);
  } else {
    if (src->revoker_count) log_bug_here();
    dst->revokers = nullptr;
  }
  return dst;
}

// Unlike copy_public_key, this releases the numbers of a given dst, so its slots must be valid or
// null. dst must not be src, whose numbers would be freed before being copied. A new structure
// comes from secure memory.
secret_key* copy_secret_key(secret_key* dst, const secret_key* src) {
  if (dst)
    release_secret_key_mpis(dst);
  else
    dst = static_cast<secret_key*>(xmalloc_secure(sizeof(secret_key)));
  *dst = *src;
  copy_mpi_slots(dst->skey, src->skey);
  return dst;
}

// Relies on the public parameters filling the first slots of skey. Only those are copied; the
// zeroed allocation leaves the other fields empty.
public_key* public_key_from_secret_key(const secret_key* sk) {
  auto* pk = static_cast<public_key*>(xcalloc(1, sizeof(public_key)));
  pk->created = sk->created;
  pk->expires = sk->expires;
  pk->version = sk->version;
  pk->pubkey_algo = sk->pubkey_algo;
  int npkey = pubkey_public_mpi_count(sk->pubkey_algo);
  for (int i = 0; i < npkey && i < PUBKEY_MAX_NPKEY; i++) pk->public_mpis[i] = mpi_copy(sk->skey[i]);
  return pk;
}

// As with copy_public_key, a given dst is overwritten without being released.
signature* copy_signature(signature* dst, const signature* src) {
  if (!dst) dst = static_cast<signature*>(xmalloc(sizeof(signature)));
  *dst = *src;
  copy_mpi_slots(dst->sig_mpis, src->sig_mpis);
  dst->pka = copy_pka_info(src->pka);
  dst->hashed = copy_area(src->hashed);
  dst->unhashed = copy_area(src->unhashed);
  // Pointers and texts derived from an area are derived anew from the
  // copy's own area, so that the copy outlives its source.
  dst->trust_regexp = src->trust_regexp ? sig_regexp_from_area(dst->hashed) : nullptr;
  // Cleared first because the assignment left the source's array here; collect_revocation_keys
  // then rebuilds the list from the copied areas, which must already be in place.
  dst->revokers = nullptr;
  dst->revoker_count = 0;
  if (src->revokers) collect_revocation_keys(dst);
  return dst;
}

// sk keeps its own creation date, version and numbers; only the attributes listed here are taken
// over.
void fill_secret_key_from_public(const public_key* pk, secret_key* sk) {
  sk->expires = pk->expires;
  sk->pubkey_algo = pk->pubkey_algo;
  sk->usage = pk->usage;
  sk->wanted_usage = pk->wanted_usage;
  sk->wanted_algo = pk->wanted_algo;
  sk->expired_at = pk->expired_at;
  sk->revocation_state = pk->revocation_state;
  sk->valid = pk->valid;
  sk->primary_keyid[0] = pk->primary_keyid[0];
  sk->primary_keyid[1] = pk->primary_keyid[1];
  sk->keyid[0] = pk->keyid[0];
  sk->keyid[1] = pk->keyid[1];
}

// Lengths are compared before contents, so a 3-byte name sorts before a 5-byte one whatever the
// letters. An attribute ID against a name gives 1 in either order, so the result tells equality
// but cannot serve as a sort order.
int compare_user_ids(const user_id* a, const user_id* b) {
  if (a == b) return 0;
  if (a->attribute_data && b->attribute_data) {
    if (a->attribute_len != b->attribute_len)
      return static_cast<int>(a->attribute_len) - static_cast<int>(b->attribute_len);
    return std::memcmp(a->attribute_data, b->attribute_data, a->attribute_len);
  }
  if (!a->attribute_data && !b->attribute_data) {
    if (a->len != b->len) return a->len - b->len;
    return std::memcmp(a->name, b->name, static_cast<size_t>(a->len));
  }
  return 1;
}

int compare_public_keys(const public_key* a, const public_key* b) {
  return compare_public_params(a->created, b->created, a->version, a->expires, b->expires,
                               a->pubkey_algo, b->pubkey_algo, a->public_mpis, b->public_mpis);
}

int compare_secret_keys(const secret_key* a, const secret_key* b) {
  return compare_public_params(a->created, b->created, a->version, a->expires, b->expires,
                               a->pubkey_algo, b->pubkey_algo, a->skey, b->skey);
}

// Works across the two key kinds because only the public count of numbers is compared, and these
// lead the secret key's slots.
int compare_public_with_secret_key(const public_key* pk, const secret_key* sk) {
  return compare_public_params(pk->created, sk->created, pk->version, pk->expires, sk->expires,
                               pk->pubkey_algo, sk->pubkey_algo, pk->public_mpis, sk->skey);
}

// Compares the issuer key ID, algorithm and signature numbers only; the subpacket areas and other
// fields do not count.
int compare_signatures(const signature* a, const signature* b) {
  if (a->keyid[0] != b->keyid[0] || a->keyid[1] != b->keyid[1]) return -1;
  if (a->pubkey_algo != b->pubkey_algo) return -1;
  if (!mpis_equal(a->sig_mpis, b->sig_mpis, pubkey_sig_mpi_count(a->pubkey_algo))) return -1;
  return 0;
}

}  // namespace ovk
