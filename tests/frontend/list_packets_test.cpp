// The packet listing of message processing (--list-packets) over a
// fixture set, malformed input included, against golden outputs: the
// listing, then the status lines and the log. Encrypted packets are decrypted with the
// run's passphrase and their contents listed too.
//
// OVK_UPDATE_GOLDEN=1 writes the outputs as the new goldens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "tests/frontend/mainproc_harness.h"

namespace ovk {
namespace {

class ListPacketsTest : public test::message_test {};

std::string fixture(const std::string& name) { return test::read_file(test::data_path(name)); }

TEST_F(ListPacketsTest, Goldens) {
  std::string signed_msg = fixture("interop/js-signed.pgp");
  std::string deep = test::literal_packet("deep", "x");
  for (int i = 0; i <= MAX_NESTING_DEPTH; i++) deep = test::compressed_packet(deep);
  struct row {
    const char* golden;
    std::string message;
    const char* passphrase;
  };
  const row rows[] = {
      {"sym-aes128", fixture("interop/js-sym-aes128.pgp"), "interop-pass"},
      {"sym-wrong-pass", fixture("interop/js-sym-aes128.pgp"), "wrong"},
      {"sym-zlib", fixture("mainproc/sq-sym-zlib.pgp"), "interop-pass"},
      {"sym-partial-zip", fixture("interop/js-sym-zip-partial.pgp"), "interop-pass"},
      {"signed", signed_msg, nullptr},
      {"keyblock", fixture("interop/sq-carol.cert"), nullptr},
      {"truncated-signed", signed_msg.substr(0, signed_msg.size() / 2), nullptr},
      {"garbage", std::string("\x7f\x01\x02junk", 7), nullptr},
      {"literal-then-garbage", test::literal_packet("a", "b") + std::string("\x01\x02", 2), nullptr},
      {"short-body", std::string("\xcb\x10" "b\x01" "a" "\0\0", 7), nullptr},
      {"nested-too-deep", deep, nullptr},
      {"empty", "", nullptr},
  };
  bool update = std::getenv("OVK_UPDATE_GOLDEN") != nullptr;
  for (const row& r : rows) {
    SCOPED_TRACE(r.golden);
    if (r.passphrase) store_static_passphrase(r.passphrase);
    std::string list_path = dir.file(std::string(r.golden) + ".list");
    FILE* fp = std::fopen(list_path.c_str(), "w");
    set_packet_list_stream(fp);
    (void)set_packet_list_mode(1);
    opt.list_packets = 1;
    test::processed p = run(r.message);
    (void)set_packet_list_mode(0);
    set_packet_list_stream(nullptr);
    std::fclose(fp);
    // Addresses in debug-like log lines differ from run to run.
    std::string log = std::regex_replace(p.log, std::regex("0x[0-9a-f]{6,}"), "0x?");
    std::string got = test::read_file(list_path) + "--- status\n" + p.status + "--- log\n" + log;
    std::string golden = test::data_path(std::string("mainproc/list/") + r.golden + ".txt");
    if (update) {
      std::ofstream(golden, std::ios::binary) << got;
    } else {
      EXPECT_EQ(got, test::read_file(golden));
    }
    passphrase_test_reset();
    reset_literal_count();
  }
}

}  // namespace
}  // namespace ovk
