// The OpenPGP card application over the real path: ovk's PC/SC driver,
// pcscd, vpcd and the test card of tests/support/card-rig. Run by the rig
// with a copy of openpgp-v2-keys.img in the reader ($CARD_RIG_CARD).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "card/app-openpgp.h"
#include "card/reader.h"
#include "crypto/md.h"
#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/card/card_test.h"
#include "tests/card/openpgp_rsa.h"

namespace ovk {
namespace {

using test::bytes;

// Tells the PINs apart by the second character of the prompt: "|A|..." asks for the Admin PIN,
// "||..." for the user PIN. The buffer is allocated for the caller, and nothing here keeps a
// pointer to it.
int pin_cb(void*, const char* info, char** pin) {
  const char* value = info[1] == 'A' ? "12345678" : "123456";
  *pin = static_cast<char*>(xmalloc_secure(std::strlen(value) + 1));
  std::memcpy(*pin, value, std::strlen(value) + 1);
  return 0;
}

// The opaque pointer must be a vector of strings. Each line is copied into it, so the caller's
// buffer need not outlive the call.
int collect(void* opaque, const char* line) {
  static_cast<std::vector<std::string>*>(opaque)->push_back(line);
  return 0;
}

class OpenpgpRig : public test::card_test {
 protected:
  void SetUp() override {
    card_test::SetUp();
    const char* image = std::getenv("CARD_RIG_CARD");
    ASSERT_NE(image, nullptr) << "run through tests/support/card-rig";
    std::string why;
    ASSERT_TRUE(keys.load(image, &why)) << why;
    int slot = apdu_open_reader(nullptr);
    ASSERT_GE(slot, 0);
    // Set only once a reader is open, so TearDown can take a null app to mean that there is
    // nothing to close.
    app = xcalloc_array<card_app>(1);
    app->slot = slot;
    ASSERT_EQ(openpgp_app_select(app), 0);
  }
  // The order matters: the application state goes first, while the slot is still open, and app is
  // freed last because its slot and serial number are read before that.
  void TearDown() override {
    if (app) {
      openpgp_deinit(app);
      (void)apdu_close_reader(app->slot);  // the test's checks are done
      xfree(app->serialno);
      xfree(app);
    }
    card_test::TearDown();
  }
  test::test_card keys;  // the image's keys, read from the file
  card_app* app = nullptr;
};

TEST_F(OpenpgpRig, SignAndDecipher) {
  EXPECT_EQ(app->card_version, 0x0200u);
  bytes digest(32, 0x42);
  unsigned char* sig = nullptr;
  size_t siglen = 0;
  ASSERT_EQ(openpgp_sign(app, "OPENPGP.1", DIGEST_ALGO_SHA256, pin_cb, nullptr, digest.data(),
                         digest.size(), &sig, &siglen),
            0);
  int plen = 0;
  // The card signs the algorithm prefix followed by the digest, so the same block is built here
  // and compared with what the public key recovers.
  const unsigned char* prefix = md_asn_prefix(DIGEST_ALGO_SHA256, &plen, nullptr);
  bytes info(prefix, prefix + plen);
  info.insert(info.end(), digest.begin(), digest.end());
  EXPECT_EQ(test::ovk_verify(*keys.key(0), info, bytes(sig, sig + siglen)), 0);
  EXPECT_EQ(test::openssl_recover(*keys.key(0), bytes(sig, sig + siglen)), info);
  xfree(sig);

  bytes message(24, 0x17);
  // Key indexes count from 0, so key(1) is the card's OPENPGP.2.
  bytes crypt = test::ovk_encrypt(*keys.key(1), message);
  unsigned char* plain = nullptr;
  size_t plainlen = 0;
  ASSERT_EQ(openpgp_decipher(app, "OPENPGP.2", pin_cb, nullptr, crypt.data(), crypt.size(), &plain,
                             &plainlen),
            0);
  EXPECT_EQ(bytes(plain, plain + plainlen), message);
  xfree(plain);
}

TEST_F(OpenpgpRig, GenerateKeyFromThePool) {
  std::vector<std::string> lines;
  card_status_handler handler{collect, &lines};
  ASSERT_EQ(openpgp_genkey(app, &handler, "3", 0, 1700000000, pin_cb, nullptr), 0);
  ASSERT_EQ(lines.size(), 4u);
  // The card wrote its image back: the new key is the pool's.
  std::string why;
  // The keys read in SetUp are from before the generation, so the image has to be loaded again to
  // see the new one.
  ASSERT_TRUE(keys.load(std::getenv("CARD_RIG_CARD"), &why)) << why;
  const test::test_card::rsa_key* k = keys.key(2);
  ASSERT_NE(k, nullptr);
  // The fingerprint covers the creation time too, so it matches only with the same 1700000000 that
  // was passed to the generation.
  EXPECT_EQ(*keys.data_object(0x00C9),
            test::packet_fingerprint(test::modulus(*k), k->e, 1700000000));
}

}  // namespace
}  // namespace ovk
