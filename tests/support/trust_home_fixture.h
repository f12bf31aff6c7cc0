// A fixture for the tests that need key rings and a trust database: the
// packet-layer fixture with a scratch home directory, the classic trust
// model, and the key lookup, key database and trust database state reset
// before and after each test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey-name.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"
#include "tests/support/packet_fixture.h"

namespace ovk::test {

class trust_home_test : public packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    opt.homedir = xstrdup(home.path().c_str());
    opt.trust_model = TRUST_MODEL_CLASSIC;
    reset_state();
  }
  void TearDown() override {
    reset_state();
    keydb_test_reset();
    xfree(opt.homedir);
    opt.homedir = nullptr;
    packet_layer_test::TearDown();
  }
  void reset_state() {
    trustdb_test_reset();
    tdbio_test_reset();
    getkey_test_reset();
    getkey_name_test_reset();
  }
  // Registers the home's "pubring.ovk" as the only public ring and fills
  // it with `blocks`.
  void rings(const std::string& blocks) {
    keydb_test_reset();
    {
      fd_capture quiet(2);
      ASSERT_EQ(keydb_register_resource(home.file("pubring.ovk").c_str(),
                                        KEYDB_ADD_FORCE_CREATE | KEYDB_ADD_PRIMARY, 0),
                0);
    }
    FILE* fp = fopen(home.file("pubring.ovk").c_str(), "wb");
    ASSERT_TRUE(fp);
    fwrite(blocks.data(), 1, blocks.size(), fp);
    fclose(fp);
  }
  // Stores an owner-trust byte for the key with that key ID.
  void store_ownertrust(const uint32_t* keyid, unsigned value) {
    public_key pk{};
    ASSERT_EQ(getkey_find_pubkey(&pk, keyid), 0);
    trustdb_store_ownertrust(&pk, value);
    release_public_key_fields(&pk);
  }
  temp_dir home;
};

}  // namespace ovk::test
