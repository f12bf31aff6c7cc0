// Test set-up only: a version 4 DSA key (1024-bit p, 160-bit q) of the
// first key of the RFC 6979 vectors, as a key packet body and an
// unprotected secret key record, for the tests of signing with DSA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "openpgp/free-packet.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_values.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/vectors.h"

namespace ovk::test {

struct dsa_key {
  std::string body;  // the public key packet body
  secret_key_ptr sk;
};

inline dsa_key rfc6979_dsa_key(uint32_t created) {
  // The file gives P, Q, G and X as the first four entries.
  auto cases = read_vec_file(data_path("pubkey/dsa_rfc6979.vec"));
  mpi_ptr p = mpi_from_vec(cases.at(0), "P"), q = mpi_from_vec(cases.at(1), "Q"),
          g = mpi_from_vec(cases.at(2), "G"), x = mpi_from_vec(cases.at(3), "X");
  mpi_ptr y(mpi_alloc(0));
  EXPECT_EQ(mpi_pow_mod(y.get(), g.get(), x.get(), p.get()), 0);
  dsa_key f;
  f.body = bytes({4}) + be32_bytes(created) + bytes({PUBKEY_ALGO_DSA});
  for (const mpi* m : {p.get(), q.get(), g.get(), y.get()}) {
    unsigned n = 0;
    xptr<unsigned char> mag(mpi_to_bytes(m, &n, nullptr));
    f.body += wire_mpi(std::string(reinterpret_cast<const char*>(mag.get()), n));
  }
  auto* sk = static_cast<secret_key*>(xmalloc_zeroed(sizeof(secret_key)));
  sk->version = 4;
  sk->created = created;
  sk->pubkey_algo = PUBKEY_ALGO_DSA;
  sk->skey[0] = p.release();
  sk->skey[1] = q.release();
  sk->skey[2] = g.release();
  sk->skey[3] = y.release();
  sk->skey[4] = x.release();
  sk->checksum = mpi_checksum(sk->skey[4]);  // of an unprotected key's secret part
  f.sk.reset(sk);
  return f;
}

}  // namespace ovk::test
