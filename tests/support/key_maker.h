// Test set-up only: version 4 RSA keys, user IDs and signatures made by
// hand, so that the tests of signature checking and self-signature merging
// can build the key blocks the peers do not make (several self-signatures
// of chosen times, revocations, designated revokers, back signatures).
//
// Every key reuses the RSA numbers of one secret key from the fixtures (a
// key packet's creation time is part of its fingerprint, so each creation
// time gives a different key). Signatures are SHA-256 unless asked otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "openpgp/kbnode.h"
#include "openpgp/packet.h"

namespace ovk::test {

struct sig_options {
  int version = 4;
  bool creation_subpacket = true;  // v4: hashed creation time
  bool issuer_subpacket = true;    // v4: unhashed issuer
  bool flip_mpi = false;           // a bad signature
  int digest = 8;                  // SHA-256
  // SHA-224 only: the frame some signers wrote, with the SHA-224 object
  // identifier inside the SHA-256 prefix's length fields.
  bool sha224_compat_frame = false;
};

class key_maker {
 public:
  // The RSA numbers of the first secret key in `key_bytes` (unprotected).
  explicit key_maker(const std::string& key_bytes);
  ~key_maker();
  key_maker(const key_maker&) = delete;
  key_maker& operator=(const key_maker&) = delete;
  bool ok() const { return root_ != nullptr; }

  struct key {
    uint32_t created;
    std::string body;  // the key packet body
    uint32_t keyid[2];
    uint8_t fpr[20];
  };
  // Version 4, or 3 (which has no expiry days here).
  key make_key(uint32_t created, int version = 4);
  // The packet of a key: tag 6 (primary) or 14 (subkey).
  static std::string key_packet(const key& k, int tag);
  // What a signature over a key hashes before its trailer: 0x99, the
  // 2-byte length, the body.
  static std::string key_hash(const key& k);
  // A user ID (or attribute) as a certification hashes it.
  static std::string uid_hash(const std::string& uid, bool attribute, int version);

  using sig_options = test::sig_options;
  // A signature packet (tag 2) of class `cls` made by `signer` at `created`
  // over `hashed_prefix` plus the trailer, with extra hashed and unhashed
  // subpackets (already encoded).
  std::string signature(const key& signer, int cls, uint32_t created,
                        const std::string& hashed_prefix, const std::string& hashed_extra = "",
                        const std::string& unhashed_extra = "") {
    return signature(signer, cls, created, hashed_prefix, hashed_extra, unhashed_extra,
                     sig_options());
  }
  std::string signature(const key& signer, int cls, uint32_t created,
                        const std::string& hashed_prefix, const std::string& hashed_extra,
                        const std::string& unhashed_extra, const sig_options& o);
  // The body of a signature packet (for embedding a back signature).
  std::string signature_body(const key& signer, int cls, uint32_t created,
                             const std::string& hashed_prefix, const std::string& hashed_extra,
                             const std::string& unhashed_extra, const sig_options& o);

  // Shorthands over signature(), default options unless given.
  // A certification of class `cls` (0x10 to 0x13, 0x30) of `uid` on `primary`.
  std::string cert(const key& signer, const key& primary, const std::string& uid, int cls,
                   uint32_t created, const std::string& hashed_extra = "",
                   const sig_options& o = sig_options());
  // A signature over the key alone: direct-key 0x1F or revocation 0x20.
  std::string key_sig(const key& signer, const key& target, int cls, uint32_t created,
                      const std::string& hashed_extra = "", const sig_options& o = sig_options());
  // A subkey binding (0x18) or subkey revocation (0x28) by `primary`.
  std::string subkey_sig(const key& primary, const key& sub, int cls, uint32_t created,
                         const std::string& hashed_extra = "",
                         const std::string& unhashed_extra = "",
                         const sig_options& o = sig_options());
  // An embedded-signature subpacket holding the back signature (0x19) of
  // `sub` over `primary`.
  std::string back_signature(const key& primary, const key& sub, uint32_t created,
                             const sig_options& o = sig_options());
  static std::string uid_packet(const std::string& uid);

  // Records of `k` for the code that makes signatures: its unprotected
  // secret key (a new record for free_secret_key) and its public key of
  // packet type `tag` (a new record for free_public_key).
  secret_key* secret_key_of(const key& k) const;
  static public_key* public_key_of(const key& k, int tag = 6);
  // The body of a signature packet the writer makes of `sig`.
  static std::string built_signature_body(ovk::signature* sig);

  // Public-key operations made since construction.
  int signatures_made() const { return made_; }

 private:
  key_node* root_ = nullptr;  // the parsed secret key
  int made_ = 0;
};

}  // namespace ovk::test
