/*
 * Runs the shared services of the command-line front end and checks what they leave behind: the
 * option defaults, the exit routine, the keyserver parser and the image type names. Exit tests use
 * EXPECT_EXIT, so their statements run in a child process, and what they set in the error count,
 * opt or bad_signature_seen never reaches the later tests. The keyserver tests run in this
 * process: each parsed spec is freed by the test, and the one put into opt.keyserver is taken out
 * again before it is freed.
 */
#include "frontend/services.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "keymgmt/services.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

TEST(ServicesTest, OptionDefaults) {
  options o;
  EXPECT_EQ(o.completes_needed, 1);
  EXPECT_EQ(o.marginals_needed, 3);
  EXPECT_EQ(o.max_cert_depth, 5);
  EXPECT_EQ(o.compress_level, -1);
  EXPECT_EQ(o.min_cert_level, 2);
  EXPECT_EQ(o.pgp2_compat, 1);
  EXPECT_EQ(o.trust_model, 5);
  EXPECT_EQ(o.flags & 1, 1);
}

TEST(ServicesDeathTest, ExitCodes) {
  EXPECT_EXIT(cleanup_and_exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(cleanup_and_exit(3), ::testing::ExitedWithCode(3), "");
  // A requested code of 0 is replaced when something went wrong: a counted error gives 2 even
  // though a bad signature was seen too.
  EXPECT_EXIT(
      {
        log_inc_error_count();
        bad_signature_seen = 1;
        cleanup_and_exit(0);
      },
      ::testing::ExitedWithCode(2), "");
  // Without a counted error the bad signature alone decides, and the exit code is 1.
  EXPECT_EXIT(
      {
        log_get_error_count(1);
        bad_signature_seen = 1;
        cleanup_and_exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ServicesDeathTest, ExitWipesThePoolAndPrintsUsageWhenDebugging) {
  EXPECT_EXIT(
      {
        secmem_init(16384);
        xmalloc_secure(10);
        opt.debug = 1;
        cleanup_and_exit(0);
      },
      ::testing::ExitedWithCode(0), "secmem usage: 32/32 bytes in 1/1 blocks of pool 32/16384\n");
}

TEST(ServicesDeathTest, ExitWritesTheSeedFileAndPrintsRandomStatistics) {
  test::temp_dir dir;
  std::string seed = dir.file("random_seed");
  // The child writes the seed file into a directory made by the parent, so the parent can still
  // read it afterwards. The requested code 3 does not keep the file from being written.
  EXPECT_EXIT(
      {
        set_random_seed_file(seed.c_str());
        unsigned char b[4];
        random_fill_buffer(b, sizeof b, RANDOM_LEVEL_WEAK);
        opt.debug = DBG_MEMSTAT_VALUE;
        cleanup_and_exit(3);
      },
      ::testing::ExitedWithCode(3), "random usage: poolsize=600 mixed=");
  EXPECT_EQ(test::read_file(seed).size(), 600u);
}

TEST(KeyserverSpecTest, Parse) {
  struct row {
    const char* text;
    // Passed as the second argument: with 1 a text without a scheme is refused, with 0 it is
    // completed to an hkp URI.
    int require;
    const char *uri, *scheme, *auth, *host, *port, *path, *opaque;
    unsigned flags;
  };
  const row rows[] = {
      {"hkp://keys.example.org", 1, "hkp://keys.example.org", "hkp", nullptr, "keys.example.org",
       nullptr, "/", nullptr, 0},
      {"keys.example.org/pks", 0, "hkp://keys.example.org/pks", "hkp", nullptr,
       "keys.example.org", nullptr, "/pks", nullptr, KEYSERVER_SPEC_DIRECT_URI},
      // Whatever stands before the first colon is the scheme.
      {"keys.example.org:11371", 0, "keys.example.org:11371", "keys.example.org", nullptr,
       nullptr, nullptr, nullptr, "11371", 0},
      {"hkp://h:", 1, "hkp://h:", "hkp", nullptr, "h", "", "/", nullptr, 0},
      {"LDAP://u@[::1]:389/dc=x", 1, "LDAP://u@[::1]:389/dc=x", "ldap", "u", "[::1]", "389",
       "/dc=x", nullptr, KEYSERVER_SPEC_DIRECT_URI},
      {"mailto:keys@example.org", 1, "mailto:keys@example.org", "mailto", nullptr, nullptr,
       nullptr, nullptr, "keys@example.org", 0},
      {"x-hkp://h", 1, "x-hkp://h", "hkp", nullptr, "h", nullptr, "/", nullptr, 0},
  };
  auto eq = [](const char* a, const char* b) { return (!a && !b) || (a && b && !strcmp(a, b)); };
  for (const auto& r : rows) {
    keyserver_spec* s = keyserver_spec_parse(r.text, r.require, nullptr, 0);
    ASSERT_NE(s, nullptr) << r.text;
    EXPECT_TRUE(eq(s->uri, r.uri)) << r.text;
    EXPECT_TRUE(eq(s->scheme, r.scheme)) << r.text;
    EXPECT_TRUE(eq(s->auth, r.auth)) << r.text;
    EXPECT_TRUE(eq(s->host, r.host)) << r.text;
    EXPECT_TRUE(eq(s->port, r.port)) << r.text;
    EXPECT_TRUE(eq(s->path, r.path)) << r.text;
    EXPECT_TRUE(eq(s->opaque, r.opaque)) << r.text;
    EXPECT_EQ(s->flags, r.flags) << r.text;
    keyserver_spec_free(s);
  }
  // These are parsed with 0, so a missing scheme is not what makes them fail.
  for (const char* bad : {"", ":x", "hkp:/x", "hkp://@h", "hkp://", "hkp://h:8a", "hkp://[::1",
                          "a[b:x"})
    EXPECT_EQ(keyserver_spec_parse(bad, 0, nullptr, 0), nullptr) << bad;
  EXPECT_EQ(keyserver_spec_parse("keys.example.org", 1, nullptr, 0), nullptr);
}

TEST(KeyserverSpecTest, OptionsAndConfiguredMatch) {
  // Options follow the URI after a space and are split at commas; the blanks around "=" are
  // dropped.
  keyserver_spec* s = keyserver_spec_parse("hkp://h.example timeout = 5,verbose", 1, nullptr, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->options, nullptr);
  EXPECT_STREQ(s->options->text, "timeout=5");
  EXPECT_STREQ(s->options->next->text, "verbose");
  keyserver_spec* configured = keyserver_spec_parse("HKP://H.EXAMPLE", 1, nullptr, 0);
  opt.keyserver = configured;
  // Scheme and host match without regard to case, and the configured object itself comes back.
  EXPECT_EQ(keyserver_find_configured(s), configured);
  keyserver_spec* other = keyserver_spec_parse("hkp://h.example:80", 1, nullptr, 0);
  // Port 80 against no port is no match, so the argument is returned. The result is therefore a
  // borrowed pointer in both cases.
  EXPECT_EQ(keyserver_find_configured(other), other);
  // The global must let go of the spec before it is freed below.
  opt.keyserver = nullptr;
  keyserver_spec_free(s);
  keyserver_spec_free(configured);
  keyserver_spec_free(other);
}

// The second argument picks the form: 0 and 1 give file extensions, 2 a MIME type.
TEST(KeyserverSpecTest, ImageTypeNames) {
  EXPECT_STREQ(image_type_name(1, 0), "jpg");
  EXPECT_STREQ(image_type_name(1, 1), "jpeg");
  EXPECT_STREQ(image_type_name(1, 2), "image/jpeg");
  EXPECT_STREQ(image_type_name(7, 1), "unknown");
  EXPECT_STREQ(image_type_name(7, 2), "image/x-unknown");
}

}  // namespace
}  // namespace ovk
