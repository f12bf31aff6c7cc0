// A fixture for the tests of key lookup and signature checking: the packet
// layer's fresh start, an empty in-memory key database and empty key
// caches before and after each test.
#pragma once

#include "openpgp/getkey.h"
#include "tests/support/memory_keydb.h"
#include "tests/support/packet_fixture.h"

namespace ovk::test {

class memory_keydb_test : public packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    getkey_test_reset();
    memory_keydb_clear();
  }
  void TearDown() override {
    memory_keydb_clear();
    getkey_test_reset();
    packet_layer_test::TearDown();
  }
};

}  // namespace ovk::test
