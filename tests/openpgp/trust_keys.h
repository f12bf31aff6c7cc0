// Test set-up of the trust database's tests and fuzzing harness: RSA key
// records whose fingerprints follow from a seed (no key ring needed; the
// database knows keys by fingerprint only) and bare user IDs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/mpi/mpiutil.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "runtime/memory.h"

namespace ovk::test {

// Version 4 keys have 20-byte fingerprints, version 3 keys 16-byte ones.
struct seeded_key {
  public_key pk{};
  explicit seeded_key(uint32_t seed, int version = 4) {
    pk.version = static_cast<uint8_t>(version);
    pk.pubkey_algo = 1;
    pk.created = 1000000 + seed;
    pk.public_mpis[0] = mpi_alloc_set_ui(0xF00D0000u + seed);
    pk.public_mpis[1] = mpi_alloc_set_ui(65537);
    keyid_from_public_key(&pk, pk.primary_keyid);
  }
  ~seeded_key() { release_public_key_fields(&pk); }
  seeded_key(const seeded_key&) = delete;
  seeded_key& operator=(const seeded_key&) = delete;
  // The fingerprint as a trust record holds it, zero-padded to 20 bytes.
  std::string fpr20() {
    unsigned char f[MAX_FINGERPRINT_LEN] = {};
    size_t n = 0;
    fingerprint_from_public_key(&pk, f, &n);
    return std::string(reinterpret_cast<char*>(f), n) + std::string(20 - n, '\0');
  }
};

// A user ID packet record of that name; release with release_user_id.
inline user_id* make_uid(const std::string& name) {
  user_id* uid = static_cast<user_id*>(xmalloc_zeroed(sizeof(user_id) + name.size() + 1));
  uid->ref = 1;
  uid->len = int(name.size());
  memcpy(uid->name, name.data(), name.size());
  return uid;
}

}  // namespace ovk::test
