// The self-test gate every cipher module goes through.
#include "crypto/cipher-module.h"

#include "runtime/errors.h"
#include "runtime/logger.h"

namespace ovk {

// Runs a module's self-test on the first check and keeps the verdict in the caller's record, so
// later checks just read the stored failure text until a reset clears it.
int cipher_selftest_check(cipher_selftest& test) {
  if (!test.done) {
    test.done = true;
    test.failure = test.run(test.broken);
    burn_stack(test.burn);
    if (test.failure) (test.counts_as_error ? log_error : log_info)("%s\n", test.failure);
  }
  return test.failure ? ERR_SELFTEST_FAILED : 0;
}

void cipher_selftest_reset(cipher_selftest& test, bool broken) {
  test.done = false;
  test.failure = nullptr;
  test.broken = broken;
}

}  // namespace ovk
