// Extension registration and the cipher plug-in loader, with the test
// plug-ins built beside this test (a working IDEA and faulty variants).
#include "crypto/extension.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "tests/support/capture.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::hex_bytes;
using test::to_hex;

std::string plugin(const char* name) { return std::string(OVK_TEST_PLUGIN_DIR) + "/" + name; }

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cipher_test_reset();
    extension_test_reset();
    log_test_reset();
  }
  void TearDown() override {
    cipher_test_reset();
    extension_test_reset();
  }
  // Fills the registry and returns what the loader wrote.
  static std::string load() {
    test::fd_capture err(2);
    (void)cipher_check_algo(CIPHER_ALGO_AES);
    return err.release();
  }
};

TEST_F(ExtensionTest, FileNames) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/tester", 1);
  register_extension_module("ovk", "idea");
  register_extension_module("ovk", "/opt/x/idea.so");
  register_extension_module("ovk", "~/plugins/idea");
  register_extension_module("ovk", "sub/cast(abc)");
  register_extension_module("ovk", "other(abc)x");
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  const char* expect[] = {OVK_EXTENSIONDIR_FOR_TESTS "/other(abc)x", "sub/cast", "/home/tester/plugins/idea",
                          "/opt/x/idea.so", OVK_EXTENSIONDIR_FOR_TESTS "/idea"};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(extension_module_name(i), expect[i]) << i;
  EXPECT_EQ(extension_module_name(5), nullptr);
}

TEST_F(ExtensionTest, SecondRegistrationIsReported) {
  test::fd_capture err(2);
  register_extension_module("ovk", "/opt/idea");
  register_extension_module("ovk", "/opt/idea(x)");
  EXPECT_NE(err.release().find("extension `/opt/idea' already registered"), std::string::npos);
  EXPECT_STREQ(extension_module_name(0), "/opt/idea");
  EXPECT_EQ(extension_module_name(1), nullptr);
}

TEST_F(ExtensionTest, WithoutModulesNothingIsLoaded) {
  EXPECT_EQ(load(), "");
  EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_EQ(cipher_name_to_algo("S1"), 0);
}

// The default shared-object suffix is added to a name without one.
TEST_F(ExtensionTest, PluginMakesIdeaUsable) {
  register_extension_module("ovk", plugin("idea").c_str());
  EXPECT_EQ(load(), "");
  EXPECT_EQ(log_get_error_count(0), 0);
  ASSERT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0);
  EXPECT_STREQ(cipher_algo_name(CIPHER_ALGO_IDEA), "IDEA");
  EXPECT_EQ(cipher_name_to_algo("idea"), 1);
  EXPECT_EQ(cipher_name_to_algo("S1"), 1);
  EXPECT_EQ(cipher_algo_keylen(1), 128u);
  EXPECT_EQ(cipher_algo_blocksize(1), 8u);

  std::unique_ptr<cipher_handle, cipher_closer> h(cipher_open(1, CIPHER_MODE_AUTO_CFB, 0));
  EXPECT_EQ(h->mode, CIPHER_MODE_CFB_RESYNC);
  std::vector<unsigned char> key(15);
  EXPECT_EQ(cipher_setkey(h.get(), key.data(), 15), ERR_WRONG_KEY_LENGTH);
  auto k = hex_bytes("729A27ED8F5C3E8BAF16560D14C90B43");
  ASSERT_EQ(cipher_setkey(h.get(), k.data(), 16), 0);
  // CFB from a zero IV: the first block is E(0) XOR the plaintext.
  cipher_setiv(h.get(), nullptr, 0);
  std::vector<unsigned char> zero(8), out(8);
  cipher_encrypt(h.get(), out.data(), zero.data(), 8);
  std::unique_ptr<cipher_handle, cipher_closer> ecb(cipher_open(1, CIPHER_MODE_ECB, 0));
  ASSERT_EQ(cipher_setkey(ecb.get(), k.data(), 16), 0);
  std::vector<unsigned char> e0(8);
  cipher_encrypt(ecb.get(), e0.data(), zero.data(), 8);
  EXPECT_EQ(out, e0);

  // The plug-in offers no multi-block path: the registry's one-block loop
  // serves long calls, and one call equals one block at a time.
  auto data = hex_bytes("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA98765432100F1E2D3C4B");
  for (auto crypt : {cipher_encrypt, cipher_decrypt}) {
    std::vector<unsigned char> whole(data.size()), steps(data.size());
    cipher_setiv(h.get(), nullptr, 0);
    crypt(h.get(), whole.data(), data.data(), data.size());
    cipher_setiv(h.get(), nullptr, 0);
    for (size_t pos = 0; pos < data.size(); pos += 8)
      crypt(h.get(), steps.data() + pos, data.data() + pos, std::min<size_t>(8, data.size() - pos));
    EXPECT_EQ(whole, steps);
  }
}

TEST_F(ExtensionTest, LatestModuleIsTriedFirst) {
  register_extension_module("ovk", plugin("missing.so").c_str());
  register_extension_module("ovk", plugin("idea.so").c_str());
  EXPECT_EQ(load(), "");  // the missing one is never tried
  EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0);
}

// A module that fails does not spoil the next one; its failure is an
// error of the run.
TEST_F(ExtensionTest, FailedModulesAreSkipped) {
  struct row {
    const char* file;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"missing.so", {"LoadLibrary failed: ", "invalid module `" OVK_TEST_PLUGIN_DIR "/missing.so': "}},
      {"idea_nosym.so",
       {"GetProcAddress failed: ", "idea_get_info", "_idea_get_info",
        "invalid module `" OVK_TEST_PLUGIN_DIR "/idea_nosym.so': "}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    cipher_test_reset();
    extension_test_reset();
    log_test_reset();
    register_extension_module("ovk", plugin("idea.so").c_str());
    register_extension_module("ovk", plugin(r.file).c_str());
    std::string text = load();
    for (const auto& l : r.lines) EXPECT_NE(text.find(l), std::string::npos) << text;
    EXPECT_GE(log_get_error_count(0), 1);
    EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0);
  }
}

// A library that exports only the fallback name is accepted, and the
// failed lookup of the first name is no error.
TEST_F(ExtensionTest, FallbackNameWorks) {
  register_extension_module("ovk", plugin("idea_underscore.so").c_str());
  EXPECT_EQ(load(), "");
  EXPECT_EQ(log_get_error_count(0), 0);
  EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0);
}

// A wrong answer keeps id 1 out silently, and no other module is tried.
TEST_F(ExtensionTest, WrongAnswersAreRefused) {
  for (const char* file : {"idea_badblock.so", "idea_badkey.so", "idea_nodecrypt.so"}) {
    SCOPED_TRACE(file);
    cipher_test_reset();
    extension_test_reset();
    log_test_reset();
    register_extension_module("ovk", plugin("missing.so").c_str());
    register_extension_module("ovk", plugin(file).c_str());
    EXPECT_EQ(load(), "");
    EXPECT_EQ(log_get_error_count(0), 0);
    EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), ERR_UNKNOWN_CIPHER_ALGORITHM);
    EXPECT_EQ(cipher_algo_name(CIPHER_ALGO_IDEA), nullptr);
  }
}

// The search runs once: a module registered after the table was filled
// has no effect.
TEST_F(ExtensionTest, SearchRunsOnce) {
  EXPECT_EQ(load(), "");
  register_extension_module("ovk", plugin("idea.so").c_str());
  EXPECT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), ERR_UNKNOWN_CIPHER_ALGORITHM);
}

}  // namespace
}  // namespace ovk
