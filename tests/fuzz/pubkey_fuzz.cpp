// Public-key operations on malformed values: an algorithm id (known or not)
// and an operation are picked from the input, then the key and the values
// are built from the bytes that follow. Every operation must fail cleanly or
// succeed; none may crash, hang or leak secure memory. Key values are kept
// to 2048 bits so that one run stays quick; the values an attacker sends
// (hashes, signatures, ciphertexts) may go past the wire limit.
#include <cstdint>
#include <cstdlib>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/rsa.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

constexpr size_t KEY_BYTES = 2048 / 8;
constexpr size_t VALUE_BYTES = (MPI_MAX_WIRE_BITS + 64) / 8;
constexpr int SLOTS = 6;  // the most MPIs of any key or value array

const int algos[] = {PUBKEY_ALGO_RSA, PUBKEY_ALGO_RSA_E, PUBKEY_ALGO_RSA_S, PUBKEY_ALGO_ELG_E,
                     PUBKEY_ALGO_DSA, PUBKEY_ALGO_ELG,   99};

// An array of MPIs owned here, each taken off the input as a two-byte
// length and that many bytes (at most `cap`).
struct mpis {
  mpi* v[SLOTS] = {};
  mpis(fuzz::input& in, int count, size_t cap, bool secure) {
    for (int i = 0; i < count && i < SLOTS; i++) {
      std::string bytes = in.take(in.u16() % (cap + 1));
      unsigned n = static_cast<unsigned>(bytes.size());
      v[i] = secure ? mpi_alloc_secure(mpi_bytes_to_nlimbs(n)) : mpi_alloc(mpi_bytes_to_nlimbs(n));
      mpi_set_from_bytes(v[i], bytes.data(), n, 0);
    }
  }
  ~mpis() {
    for (mpi* m : v) mpi_free(m);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  fuzz::input in{data, size};
  int algo = algos[in.byte() % std::size(algos)];
  int op = in.byte() % 5;
  int npkey = pubkey_public_mpi_count(algo);
  int nskey = pubkey_secret_mpi_count(algo);
  int nenc = pubkey_enc_mpi_count(algo);
  int nsig = pubkey_sig_mpi_count(algo);
  // Unknown ids have no counts; their operations must still refuse.
  if (npkey <= 0) npkey = nskey = nenc = nsig = 2;

  switch (op) {
    case 0: {
      mpis pkey(in, npkey, KEY_BYTES, false);
      mpis hash(in, 1, VALUE_BYTES, false);
      mpis sig(in, nsig, VALUE_BYTES, false);
      (void)pubkey_verify(algo, hash.v[0], sig.v, pkey.v);
      (void)pubkey_nbits(algo, pkey.v);
      break;
    }
    case 1: {
      mpis skey(in, nskey, KEY_BYTES, true);
      mpis enc(in, nenc, VALUE_BYTES, false);
      mpi* result = nullptr;
      (void)pubkey_decrypt(algo, &result, enc.v, skey.v);
      mpi_free(result);
      break;
    }
    case 2: {
      mpis pkey(in, npkey, KEY_BYTES, false);
      mpis value(in, 1, VALUE_BYTES, true);
      mpi* result[SLOTS] = {};
      (void)pubkey_encrypt(algo, result, value.v[0], pkey.v);
      for (mpi* m : result) mpi_free(m);
      break;
    }
    case 3: {
      mpis skey(in, nskey, KEY_BYTES, true);
      mpis hash(in, 1, VALUE_BYTES, false);
      mpi* result[SLOTS] = {};
      (void)pubkey_sign(algo, result, hash.v[0], skey.v);
      for (mpi* m : result) mpi_free(m);
      break;
    }
    default: {
      mpis skey(in, nskey, KEY_BYTES, true);
      (void)pubkey_check_secret_key(algo, skey.v);
      break;
    }
  }
  rsa_test_release_spare();
  fuzz::secure_pool_released();
  return 0;
}
