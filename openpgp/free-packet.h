// Freeing, copying and comparing the payload records of openpgp/packet.h.
//
// Freeing never fails. Freeing a literal, compressed or encrypted packet
// drains the body still unread from its source, so that the stream stays
// positioned after the packet. Copies are deep except where a field is a
// counted reference (a public key's lookup_uid).
#pragma once

#include <memory>

#include "openpgp/packet.h"

namespace ovk {

// Frees the payload by type and sets pkt to NULL (pkttype stays). NULL
// packet or NULL payload: nothing.
void free_packet(packet* pkt);

void free_pubkey_enc_packet(pubkey_enc* enc);
void free_signature(signature* sig);
void free_secret_key(secret_key* sk);
void free_public_key(public_key* pk);

// Owners of the records the three functions above free.
struct signature_deleter {
  void operator()(signature* sig) const { free_signature(sig); }
};
using signature_ptr = std::unique_ptr<signature, signature_deleter>;
struct secret_key_deleter {
  void operator()(secret_key* sk) const { free_secret_key(sk); }
};
using secret_key_ptr = std::unique_ptr<secret_key, secret_key_deleter>;
struct public_key_deleter {
  void operator()(public_key* pk) const { free_public_key(pk); }
};
using public_key_ptr = std::unique_ptr<public_key, public_key_deleter>;
void free_plaintext_packet(plaintext* pt);
void free_encrypted_packet(encrypted* ed);
void free_compressed_packet(compressed* zd);

// Frees the MPIs, preferences, lookup_uid reference and revokers of a
// public key and clears them; the record can be filled again.
void release_public_key_fields(public_key* pk);
// Frees and clears the skey slots; the record stays.
void release_secret_key_mpis(secret_key* sk);

// NULL allowed; returns uid.
user_id* user_id_add_ref(user_id* uid);
// Drops one reference; at zero frees the record and what it owns. An
// unbalanced release is an internal error.
void release_user_id(user_id* uid);
void user_id_free_attributes(user_id* uid);

// NULL gives NULL; the copy includes the {0, 0} item.
pref_item* copy_pref_list(const pref_item* list);

// dst NULL: a new record. Each returns dst.
public_key* copy_public_key(public_key* dst, const public_key* src);
// A new record lives in the secure pool; a given dst's skey MPIs are freed first.
secret_key* copy_secret_key(secret_key* dst, const secret_key* src);
// A new public key of the public part of `sk`: creation, expiry, version,
// algorithm and copies of its public integers.
public_key* public_key_from_secret_key(const secret_key* sk);
// The copy's revokers and trust_regexp are derived from its own hashed area.
signature* copy_signature(signature* dst, const signature* src);
// expires, algorithm, usage, state fields and key IDs (not created,
// max_expires or MPIs).
void fill_secret_key_from_public(const public_key* pk, secret_key* sk);

// 0 when the two are the same.
int compare_user_ids(const user_id* a, const user_id* b);
int compare_public_keys(const public_key* a, const public_key* b);
int compare_secret_keys(const secret_key* a, const secret_key* b);
int compare_public_with_secret_key(const public_key* pk, const secret_key* sk);
int compare_signatures(const signature* a, const signature* b);

}  // namespace ovk
