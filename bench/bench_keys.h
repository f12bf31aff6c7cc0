// The key file of the benchmarks that need many keys: n RSA keys, each
// with one user ID and its self-signature, from the test key maker. Made
// once and cached (never committed) under the build directory.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/capture.h"
#include "tests/support/key_maker.h"

namespace ovk::bench {

inline std::string bench_keys_dir() {
  std::string d = std::string(OVK_BENCH_DIR) + "/import-bench";
  mkdir(d.c_str(), 0700);
  return d;
}

inline size_t file_size(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) ? 0 : static_cast<size_t>(st.st_size);
}

// The file of n keys, made on first use.
inline std::string bench_keys_file(int n) {
  std::string name = bench_keys_dir() + "/keys-" + std::to_string(n) + ".bin";
  if (file_size(name)) return name;
  test::key_maker km(test::read_file(std::string(OVK_TEST_DATA_DIR) + "/interop/js-alice.key"));
  std::ofstream out(name + ".tmp", std::ios::binary);
  for (int i = 0; i < n; i++) {
    auto k = km.make_key(1600000000u + static_cast<uint32_t>(i));
    std::string uid = "Bench " + std::to_string(i) + " <bench" + std::to_string(i) + "@example.org>";
    out << test::key_maker::key_packet(k, 6) << test::key_maker::uid_packet(uid)
        << km.cert(k, k, uid, 0x13, 1600000000u + static_cast<uint32_t>(i) + 10);
  }
  out.close();
  std::rename((name + ".tmp").c_str(), name.c_str());
  return name;
}

}  // namespace ovk::bench
