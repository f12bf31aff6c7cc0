// Owners of OpenSSL's big numbers for the tests. No ovk headers, so that
// the test card, which stands alone, shares it.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace ovk::test {

struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

}  // namespace ovk::test
