/*
 * Assembles OpenPGP keys and signatures byte by byte around one unprotected RSA secret key.
 * make_key varies the creation time and version to give distinct key IDs, and the signature
 * helpers differ in the bytes they hash before handing over to signature_body, which adds the
 * trailer, digests, frames and signs. Callers must check ok() first, since methods that use root_
 * read through it without a test.
 */
#include "tests/support/key_maker.h"

#include <cstring>

#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/seskey.h"
#include "runtime/memory.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/openpgp_packets.h"

namespace ovk::test {

namespace {

std::string mpi_wire(const mpi* a) {
  unsigned n = 0;
  xptr<unsigned char> b(mpi_to_bytes(a, &n, nullptr));
  return wire_mpi(std::string(reinterpret_cast<const char*>(b.get()), n));
}

secret_key* first_secret(key_node* root) {
  for (key_node* n = root; n; n = n->next)
    if (n->pkt->pkttype == PKT_SECRET_KEY) return n->pkt->pkt.secret_key;
  return nullptr;
}

// A parsed public key of `k`, for hashing and the frame's length.
key_node* parse_public(const key_maker::key& k) {
  return first_keyblock(key_maker::key_packet(k, 6));
}

}  // namespace

key_maker::key_maker(const std::string& key_bytes) {
  root_ = first_keyblock(key_bytes);
  secret_key* sk = first_secret(root_);
  // A key that is not RSA or is still protected cannot sign here, so the block is dropped and ok()
  // turns false.
  if (!sk || sk->pubkey_algo != 1 || sk->is_protected) {
    key_node_release(root_);
    root_ = nullptr;
  }
}

key_maker::~key_maker() { key_node_release(root_); }

key_maker::key key_maker::make_key(uint32_t created, int version) {
  secret_key* sk = first_secret(root_);
  key k{};
  k.created = created;
  k.body = bytes({version}) + be32_bytes(created) + (version < 4 ? be16_bytes(0) : "") +
           bytes({1}) + mpi_wire(sk->skey[0]) + mpi_wire(sk->skey[1]);
  // Parsing needs nothing but k.body, so it can run before keyid and fpr are filled; both are then
  // computed from the parsed record.
  key_node* kb = parse_public(k);
  public_key* pk = kb->pkt->pkt.public_key;
  keyid_from_public_key(pk, k.keyid);
  size_t len = 0;
  fingerprint_from_public_key(pk, k.fpr, &len);
  key_node_release(kb);
  return k;
}

std::string key_maker::key_packet(const key& k, int tag) { return new_packet(tag, k.body); }

// The length is two big-endian bytes: a 269-byte body starts 99 01 0D.
std::string key_maker::key_hash(const key& k) {
  return bytes({0x99}) + be16_bytes(static_cast<unsigned>(k.body.size())) + k.body;
}

// From version 4 on, a type byte and a four-byte length come first: "Bob" is hashed as B4 00 00 00
// 03 42 6F 62, while version 3 hashes the three letters alone.
std::string key_maker::uid_hash(const std::string& uid, bool attribute, int version) {
  if (version < 4) return uid;
  return bytes({attribute ? 0xD1 : 0xB4}) + be32_bytes(static_cast<uint32_t>(uid.size())) + uid;
}

std::string key_maker::signature_body(const key& signer, int cls, uint32_t created,
                                      const std::string& hashed_prefix,
                                      const std::string& hashed_extra,
                                      const std::string& unhashed_extra, const sig_options& o) {
  std::string hashed, unhashed, head, trailer;
  std::string issuer = be32_bytes(signer.keyid[0]) + be32_bytes(signer.keyid[1]);
  if (o.version >= 4) {
    if (o.creation_subpacket) hashed = subpacket(2, be32_bytes(created));
    hashed += hashed_extra;
    // The issuer sits outside head, so the digest does not cover it.
    if (o.issuer_subpacket) unhashed = subpacket(16, issuer);
    unhashed += unhashed_extra;
    head = bytes({4, cls, 1, o.digest}) + be16_bytes(static_cast<unsigned>(hashed.size())) + hashed;
    // The count covers head alone, not these six bytes: with just a creation subpacket head is 6 +
    // 6 = 12 bytes, and the trailer ends 04 FF 00 00 00 0C.
    trailer = head + bytes({4, 0xFF}) + be32_bytes(static_cast<uint32_t>(head.size()));
  } else {
    // Version 3 has no subpackets, so hashed_extra and unhashed_extra go unused.
    trailer = bytes({cls}) + be32_bytes(created);
  }
  md_ptr md(md_open(o.digest, 0));
  md_write(md.get(), hashed_prefix.data(), hashed_prefix.size());
  md_write(md.get(), trailer.data(), trailer.size());
  md_final(md.get());
  const unsigned char* digest = md_read(md.get(), o.digest);
  std::string start(reinterpret_cast<const char*>(digest), 2);

  key_node* kb = parse_public(signer);
  mpi* frame = nullptr;
  std::string mpis;
  static constexpr unsigned char compat_prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                      0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                      0x04, 0x05, 0x00, 0x04, 0x20};
  public_key* pk = kb->pkt->pkt.public_key;
  // The 28 is the SHA-224 digest length, so this branch goes with a digest option of SHA-224; the
  // prefix itself ends in 0x20, announcing 32 bytes.
  int rc = o.sha224_compat_frame
               ? encode_digest_pkcs1_frame(md.get(), o.digest, 28, public_key_nbits(pk),
                                           compat_prefix, sizeof compat_prefix, &frame)
               : encode_digest_for_signature(pk, nullptr, md.get(), o.digest, &frame);
  if (!rc) {
    mpi* result[PUBKEY_MAX_NSIG] = {};
    // All keys share root_'s RSA numbers, so its secret key signs for whichever signer is named.
    // If framing or signing fails, mpis stays empty, made_ does not grow and the body is still
    // returned.
    if (!pubkey_sign(1, result, frame, first_secret(root_)->skey)) {
      made_++;
      mpis = mpi_wire(result[0]);
      // A middle byte is changed so that the length in front stays right and the packet still
      // parses.
      if (o.flip_mpi) mpis[mpis.size() / 2] ^= 0x01;
    }
    mpi_free(result[0]);
    mpi_free(frame);
  }
  key_node_release(kb);
  if (o.version >= 4)
    return head + be16_bytes(static_cast<unsigned>(unhashed.size())) + unhashed + start + mpis;
  // The 5 counts the hashed class byte and the four time bytes.
  return bytes({3, 5, cls}) + be32_bytes(created) + issuer + bytes({1, o.digest}) + start + mpis;
}

std::string key_maker::signature(const key& signer, int cls, uint32_t created,
                                 const std::string& hashed_prefix, const std::string& hashed_extra,
                                 const std::string& unhashed_extra, const sig_options& o) {
  return new_packet(
      2, signature_body(signer, cls, created, hashed_prefix, hashed_extra, unhashed_extra, o));
}

std::string key_maker::cert(const key& signer, const key& primary, const std::string& uid, int cls,
                            uint32_t created, const std::string& hashed_extra,
                            const sig_options& o) {
  // The user ID form follows the signature's version, not that of the key.
  return signature(signer, cls, created, key_hash(primary) + uid_hash(uid, false, o.version),
                   hashed_extra, "", o);
}

std::string key_maker::key_sig(const key& signer, const key& target, int cls, uint32_t created,
                               const std::string& hashed_extra, const sig_options& o) {
  return signature(signer, cls, created, key_hash(target), hashed_extra, "", o);
}

std::string key_maker::subkey_sig(const key& primary, const key& sub, int cls, uint32_t created,
                                  const std::string& hashed_extra,
                                  const std::string& unhashed_extra, const sig_options& o) {
  return signature(primary, cls, created, key_hash(primary) + key_hash(sub), hashed_extra,
                   unhashed_extra, o);
}

// The subkey signs, but the hash order stays primary then subkey, as in subkey_sig, which can take
// the result as extra subpacket data.
std::string key_maker::back_signature(const key& primary, const key& sub, uint32_t created,
                                      const sig_options& o) {
  return subpacket(
      32, signature_body(sub, 0x19, created, key_hash(primary) + key_hash(sub), "", "", o));
}

std::string key_maker::uid_packet(const std::string& uid) { return new_packet(13, uid); }

secret_key* key_maker::secret_key_of(const key& k) const {
  secret_key* sk = copy_secret_key(nullptr, first_secret(root_));
  sk->created = k.created;
  sk->version = static_cast<uint8_t>(k.body[0]);
  // A key ID copied from root_ could belong to a different creation time.
  sk->keyid[0] = sk->keyid[1] = 0;
  return sk;
}

public_key* key_maker::public_key_of(const key& k, int tag) {
  key_node* kb = parse_packets(key_packet(k, tag));
  public_key* pk = copy_public_key(nullptr, kb->pkt->pkt.public_key);
  key_node_release(kb);
  return pk;
}

std::string key_maker::built_signature_body(ovk::signature* sig) {
  iobuf_ptr out(iobuf_temp());
  packet pkt{PKT_SIGNATURE, {}};
  // The packet borrows sig and is not freed here, so the caller still owns it.
  pkt.pkt.signature = sig;
  if (build_packet(out.get(), &pkt)) return {};
  std::string all(reinterpret_cast<const char*>(out->d.data), out->d.len);
  // The writer uses the old header form for signatures.
  static constexpr size_t header[] = {2, 3, 5};
  // The low two bits of an old-form tag byte select the length size: 0x89 gives 1, so three bytes
  // are cut, the tag and a two-byte length.
  return all.substr(header[static_cast<unsigned char>(all[0]) & 3]);
}

}  // namespace ovk::test
