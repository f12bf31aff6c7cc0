// Every cipher against the published vectors: single-block ECB through the
// handles (encrypt, then decrypt in place), and full-block CFB fed whole,
// byte by byte and at random cuts. AES runs on the table code and, where
// the CPU has them, on the AES instructions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/extension.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::hex_bytes;
using test::read_vec_file;
using test::to_hex;
using bytes = std::vector<unsigned char>;

struct section_map {
  const char* section;
  int algo;
};

// DES runs as Triple DES with three equal keys, two-key Triple DES with
// the first key repeated; both are the same cipher.
constexpr section_map sections[] = {
    {"AES-128", CIPHER_ALGO_AES},          {"AES-192", CIPHER_ALGO_AES192},
    {"AES-256", CIPHER_ALGO_AES256},       {"Blowfish", CIPHER_ALGO_BLOWFISH},
    {"Camellia-128", CIPHER_ALGO_CAMELLIA128}, {"Camellia-192", CIPHER_ALGO_CAMELLIA192},
    {"Camellia-256", CIPHER_ALGO_CAMELLIA256}, {"CAST-128", CIPHER_ALGO_CAST5},
    {"DES", CIPHER_ALGO_3DES},             {"TripleDES", CIPHER_ALGO_3DES},
    {"IDEA", CIPHER_ALGO_IDEA},            {"Twofish", CIPHER_ALGO_TWOFISH},
};

int algo_of(const std::string& section) {
  for (const auto& s : sections)
    if (section == s.section) return s.algo;
  return 0;
}

bytes cipher_key(int algo, bytes key) {
  if (algo == CIPHER_ALGO_3DES && key.size() == 8) {
    bytes k = key;
    k.insert(k.end(), key.begin(), key.end());
    k.insert(k.end(), key.begin(), key.end());
    return k;
  }
  if (algo == CIPHER_ALGO_3DES && key.size() == 16) key.insert(key.end(), key.begin(), key.begin() + 8);
  return key;
}

class CipherVectors : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    cipher_test_reset();
    extension_test_reset();
    register_extension_module(nullptr, OVK_TEST_PLUGIN_DIR "/idea.so");
    ASSERT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0);
  }
  void SetUp() override { platform_force_portable(GetParam()); }
  void TearDown() override { platform_force_portable(false); }
};

TEST_P(CipherVectors, BlockVectors) {
  const char* files[] = {"aes", "blowfish", "camellia", "cast128", "des", "idea", "twofish"};
  for (const char* f : files) {
    std::string path = test::data_path(std::string("block/") + f + ".vec");
    auto cases = read_vec_file(path);
    ASSERT_FALSE(cases.empty()) << path;
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ":" + std::to_string(c.line));
      int algo = algo_of(c.section);
      ASSERT_NE(algo, 0) << c.section;
      bytes key = cipher_key(algo, hex_bytes(c.fields.at("Key")));
      bytes in = hex_bytes(c.fields.at("In"));
      bytes out = hex_bytes(c.fields.at("Out"));
      std::unique_ptr<cipher_handle, cipher_closer> h(cipher_open(algo, CIPHER_MODE_ECB, 0));
      int rc = cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size()));
      if ((algo == CIPHER_ALGO_TWOFISH && key.size() == 24) ||
          (algo == CIPHER_ALGO_CAST5 && key.size() != 16)) {
        // Twofish is offered with 128- and 256-bit keys, CAST5 with 128-bit
        // keys only.
        EXPECT_EQ(rc, ERR_WRONG_KEY_LENGTH);
        continue;
      }
      // The weak DES keys among the vectors are reported and installed all
      // the same.
      const std::string& hex_key = c.fields.at("Key");
      bool weak = c.section == "DES" && (hex_key == "0000000000000000" ||
                                         hex_key == "0101010101010101" ||
                                         hex_key == "FFFFFFFFFFFFFFFF");
      ASSERT_EQ(rc, weak ? ERR_WEAK_KEY : 0);
      bytes buf(in.size());
      cipher_encrypt(h.get(), buf.data(), in.data(), in.size());
      EXPECT_EQ(to_hex(buf.data(), buf.size()), to_hex(out.data(), out.size()));
      cipher_decrypt(h.get(), buf.data(), buf.data(), buf.size());
      EXPECT_EQ(to_hex(buf.data(), buf.size()), to_hex(in.data(), in.size()));
    }
  }
}

// Runs CFB over `in` in pieces whose lengths come from `cuts` (0: the rest).
bytes cfb_in_pieces(int algo, const bytes& key, const bytes& iv, const bytes& in, bool decrypt,
                    const std::vector<size_t>& cuts) {
  std::unique_ptr<cipher_handle, cipher_closer> h(cipher_open(algo, CIPHER_MODE_CFB, 0));
  int rc = cipher_setkey(h.get(), key.data(), static_cast<unsigned>(key.size()));
  EXPECT_EQ(rc, 0);  // no weak key among the mode vectors
  cipher_setiv(h.get(), iv.data(), static_cast<unsigned>(iv.size()));
  bytes out(in.size());
  size_t pos = 0;
  for (size_t i = 0; pos < in.size(); i++) {
    size_t n = i < cuts.size() && cuts[i] ? std::min(cuts[i], in.size() - pos) : in.size() - pos;
    if (decrypt)
      cipher_decrypt(h.get(), out.data() + pos, in.data() + pos, n);
    else
      cipher_encrypt(h.get(), out.data() + pos, in.data() + pos, n);
    pos += n;
  }
  return out;
}

TEST_P(CipherVectors, FullBlockCfbVectors) {
  std::string path = test::data_path("modes/cfb.vec");
  std::mt19937 rng(42);
  int checked = 0;
  for (const auto& c : read_vec_file(path)) {
    // Segment sizes below a block, "CFB(8)" and the like, are not offered.
    size_t slash = c.section.find("/CFB");
    if (slash == std::string::npos || c.section.substr(slash) != "/CFB") continue;
    SCOPED_TRACE(path + ":" + std::to_string(c.line));
    int algo = algo_of(c.section.substr(0, slash));
    ASSERT_NE(algo, 0) << c.section;
    bytes key = cipher_key(algo, hex_bytes(c.fields.at("Key")));
    bytes iv = hex_bytes(c.fields.at("Nonce"));
    bytes in = hex_bytes(c.fields.at("In"));
    std::string want = c.fields.at("Out");
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bytes out = hex_bytes(want);
    std::vector<std::vector<size_t>> cuttings = {{}, std::vector<size_t>(in.size(), 1)};
    std::vector<size_t> random_cuts;
    for (size_t total = 0; total < in.size();) {
      size_t n = 1 + rng() % 40;
      random_cuts.push_back(n);
      total += n;
    }
    cuttings.push_back(random_cuts);
    for (const auto& cuts : cuttings) {
      bytes ct = cfb_in_pieces(algo, key, iv, in, false, cuts);
      EXPECT_EQ(to_hex(ct.data(), ct.size()), want) << cuts.size() << " pieces";
      bytes pt = cfb_in_pieces(algo, key, iv, out, true, cuts);
      EXPECT_EQ(to_hex(pt.data(), pt.size()), to_hex(in.data(), in.size())) << cuts.size() << " pieces";
    }
    checked++;
  }
  EXPECT_GT(checked, 20);
}

INSTANTIATE_TEST_SUITE_P(Paths, CipherVectors, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

}  // namespace
}  // namespace ovk
