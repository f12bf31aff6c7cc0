// The digest registry and digest handles.
#include "crypto/md.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/secure_pool.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::to_hex;

// The digest of `text` by a fresh handle of its own.
std::string digest_of(int algo, const std::string& text) {
  // A handle with a single algorithm gives the reference value for tests that feed several
  // algorithms together or in pieces.
  md_ptr h(md_open(algo, 0));
  md_write(h.get(), text.data(), text.size());
  // The handle is finalized before it is read. md_read gives a bare pointer, so the length has to
  // come from the registry.
  md_final(h.get());
  return to_hex(md_read(h.get(), algo), static_cast<size_t>(md_algo_digest_len(algo)));
}

std::string read_hex(md_handle* h, int algo) {
  return to_hex(md_read(h, algo), static_cast<size_t>(md_algo_digest_len(algo)));
}

class MdTest : public ::testing::Test {
 protected:
  // The tests compare absolute error counts, so each one starts with the logger reset.
  void SetUp() override { log_test_reset(); }
  void TearDown() override { log_test_reset(); }
};

TEST_F(MdTest, RegistryNamesLengthsAndLookups) {
  struct row {
    int algo;
    const char* name;
    int digest_len;
  };
  const row rows[] = {{1, "MD5", 16},     {2, "SHA1", 20},    {3, "RIPEMD160", 20},
                      {8, "SHA256", 32},  {9, "SHA384", 48},  {10, "SHA512", 64},
                      {11, "SHA224", 28}};
  for (const auto& r : rows) {
    EXPECT_EQ(md_check_algo(r.algo), 0) << r.name;
    EXPECT_STREQ(md_algo_name(r.algo), r.name);
    EXPECT_EQ(md_algo_digest_len(r.algo), r.digest_len) << r.name;
    EXPECT_EQ(md_name_to_algo(r.name), r.algo) << r.name;
  }
  // Besides 0, -1 and large ids, this covers the gap between 3 and 8 in the registered ids.
  for (int unknown : {0, 4, 5, 6, 7, 12, 100, -1}) {
    EXPECT_EQ(md_check_algo(unknown), ERR_UNKNOWN_DIGEST_ALGORITHM) << unknown;
    EXPECT_EQ(md_algo_name(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(load_digest_module(), 0);  // built by the first query above

  struct name_row {
    const char* name;
    int algo;
  };
  // Case is ignored, and "H" followed by a decimal id also works, with or without a leading zero.
  // "H4" is well formed but not registered, "H8x" has a trailing character, and the very long
  // number must give 0 instead of wrapping round to some valid id.
  const name_row names[] = {{"sha256", 8}, {"Sha256", 8}, {"ripemd160", 3}, {"H08", 8},
                            {"H10", 10},   {"h10", 10},   {"h2", 2},        {"H", 0},
                            {"H8x", 0},    {"H4", 0},     {"H99999999999999999999", 0},
                            {"SHA-256", 0}, {"", 0},      {"x1", 0}};
  for (const auto& n : names) EXPECT_EQ(md_name_to_algo(n.name), n.algo) << n.name;

  fd_capture err(2);
  EXPECT_EQ(md_algo_digest_len(4), 0);
  EXPECT_NE(err.release().find("WARNING: no length for md algo 4\n"), std::string::npos);
  // A count of exactly 1 also shows that the unknown ids and names queried above logged no errors.
  EXPECT_EQ(log_get_error_count(0), 1);
}

TEST_F(MdTest, DerPrefixesByteForByte) {
  // The DigestInfo prefixes as RFC 4880 section 5.2.2 lists them.
  struct row {
    int algo;
    const char* hex;
  };
  const row rows[] = {
      {1, "3020300C06082A864886F70D020505000410"},
      {2, "3021300906052B0E03021A05000414"},
      {3, "3021300906052B2403020105000414"},
      {8, "3031300D060960864801650304020105000420"},
      {9, "3041300D060960864801650304020205000430"},
      {10, "3051300D060960864801650304020305000440"},
      {11, "302D300D06096086480165030402040500041C"},
  };
  for (const auto& r : rows) {
    int plen = -1, dlen = -1;
    const unsigned char* p = md_asn_prefix(r.algo, &plen, &dlen);
    EXPECT_EQ(to_hex(p, static_cast<size_t>(plen)), r.hex) << r.algo;
    // For id 8 the prefix has 19 bytes and the digest 32, so the second byte is 0x31 = 49 = 19 - 2
    // + 32.
    EXPECT_EQ(dlen, md_algo_digest_len(r.algo));
    // The outer SEQUENCE spans the rest of the prefix and the digest.
    EXPECT_EQ(p[1], plen - 2 + dlen) << r.algo;
    // Both length outputs may be null.
    EXPECT_EQ(md_asn_prefix(r.algo, nullptr, nullptr), p);
  }
  // Here an unknown id ends the program, while md_algo_digest_len only warns and returns 0.
  EXPECT_DEATH(md_asn_prefix(4, nullptr, nullptr), "no asn for md algo 4");
}

TEST_F(MdTest, SeveralAlgorithmsFedTogether) {
  std::string text;
  for (int i = 0; i < 3000; i++) text.push_back(static_cast<char>(i * 31));
  for (int secure : {0, 1}) {
    if (secure) {
      // The pool has to be set up before the handle is opened, since the handle itself is placed
      // in it.
      secmem_test_reset();
      secmem_init(32768);
    }
    md_ptr h(md_open(DIGEST_ALGO_SHA1, secure));
    EXPECT_EQ(h->bufsize, secure ? MD_BUFSIZE_SECURE : MD_BUFSIZE_PLAIN);
    // With SHA-1 from md_open this makes all seven registered digests.
    for (int algo : {1, 3, 8, 9, 10, 11}) md_enable(h.get(), algo);
    if (secure) {
      EXPECT_TRUE(secmem_contains(h.get()));
      // Each algorithm's descriptor must be in the pool too, not just the handle.
      for (digest_descriptor* r = h->list; r; r = r->next) EXPECT_TRUE(secmem_contains(r));
    }
    // Bytes through md_putc cross the handle's buffer several times.
    md_write(h.get(), text.data(), 100);
    // The digests must not depend on how the input is split between md_write and md_putc.
    for (size_t i = 100; i < text.size(); i++) md_putc(h.get(), text[i]);
    md_final(h.get());
    for (int algo : {1, 2, 3, 8, 9, 10, 11})
      EXPECT_EQ(read_hex(h.get(), algo), digest_of(algo, text)) << algo << " secure " << secure;
    // The handle is closed before the pool is inspected, so 0 blocks in use proves that closing
    // freed everything.
    h.reset();
    if (secure) {
      EXPECT_EQ(secmem_get_stats().blocks_in_use, 0u);
      secmem_test_reset();
    }
  }
}

TEST_F(MdTest, EnablingTwiceLateAndUnknown) {
  // Algorithm 0 opens a handle without any digest, which is not an error.
  md_ptr h(md_open(0, 0));
  EXPECT_EQ(h->list, nullptr);
  EXPECT_EQ(md_get_algo(h.get()), 0);
  md_write(h.get(), "ignored", 7);  // no algorithm sees it

  // A late algorithm sees the bytes still buffered and what follows.
  for (char c : std::string("abc")) md_putc(h.get(), c);
  md_enable(h.get(), DIGEST_ALGO_SHA1);
  md_enable(h.get(), DIGEST_ALGO_SHA1);
  // md_write passes on what was buffered as well as its own bytes, so nothing of "abcdef" is left
  // when MD5 is enabled.
  md_write(h.get(), "def", 3);
  md_enable(h.get(), DIGEST_ALGO_MD5);  // only "ghi" is left for it
  md_write(h.get(), "ghi", 3);
  int nodes = 0;
  for (digest_descriptor* r = h->list; r; r = r->next) nodes++;
  // Three md_enable calls give two nodes: the repeated SHA-1 adds none, and its digest below shows
  // that it kept its state.
  EXPECT_EQ(nodes, 2);
  EXPECT_EQ(md_is_enabled(h.get(), DIGEST_ALGO_SHA1), 1);
  EXPECT_EQ(md_is_enabled(h.get(), DIGEST_ALGO_SHA256), 0);

  {
    fd_capture err(2);
    md_enable(h.get(), 4);
    // An unknown algorithm still yields a handle, only with an empty list, so a caller can't
    // detect the failure by testing for null.
    md_ptr bad(md_open(7, 0));
    EXPECT_EQ(bad->list, nullptr);
    std::string out = err.release();
    EXPECT_NE(out.find("md_enable: algorithm 4 not available\n"), std::string::npos);
    EXPECT_NE(out.find("md_enable: algorithm 7 not available\n"), std::string::npos);
  }
  EXPECT_EQ(log_get_error_count(1), 2);

  md_final(h.get());
  EXPECT_EQ(read_hex(h.get(), DIGEST_ALGO_SHA1), digest_of(DIGEST_ALGO_SHA1, "abcdefghi"));
  EXPECT_EQ(read_hex(h.get(), DIGEST_ALGO_MD5), digest_of(DIGEST_ALGO_MD5, "ghi"));
}

TEST_F(MdTest, ReadsOfTheFirstOfSeveral) {
  md_ptr h(md_open(DIGEST_ALGO_SHA1, 0));
  md_enable(h.get(), DIGEST_ALGO_RIPEMD160);
  md_write(h.get(), "abc", 3);
  md_final(h.get());
  fd_capture err(2);
  const unsigned char* first = md_read(h.get(), 0);
  // RIPEMD-160 was enabled second but is found first: a newly enabled algorithm goes to the head
  // of the list.
  EXPECT_EQ(md_get_algo(h.get()), DIGEST_ALGO_RIPEMD160);
  std::string out = err.release();
  EXPECT_EQ(first, md_read(h.get(), DIGEST_ALGO_RIPEMD160));
  EXPECT_NE(out.find("DBG: more than algorithm in md_read(0)\n"), std::string::npos);
  EXPECT_NE(out.find("WARNING: more than algorithm in md_get_algo()\n"), std::string::npos);
  // Only the warning from md_get_algo counts as an error; the debug line from md_read does not.
  EXPECT_EQ(log_get_error_count(0), 1);

  EXPECT_DEATH(md_read(h.get(), DIGEST_ALGO_MD5), "this is a bug \\(md.cpp:[0-9]+:md_read\\)");
  // With no algorithm enabled there is no first one to fall back on, so asking for 0 ends the
  // program.
  md_ptr empty(md_open(0, 0));
  EXPECT_DEATH(md_read(empty.get(), 0), "md_read");
  EXPECT_DEATH(md_digest(empty.get(), 0, nullptr, 0), "md_digest");
}

TEST_F(MdTest, FinalResetCopyAndDigest) {
  const std::string abc_sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  md_ptr h(md_open(DIGEST_ALGO_SHA1, 0));
  md_write(h.get(), "ab", 2);
  md_putc(h.get(), 'c');  // still in the handle's buffer

  // A copy flushes its source first and then goes its own way.
  md_ptr c(md_copy(h.get()));
  // Without this flush the 'c' would be missing from the copy's digest.
  EXPECT_EQ(h->bufcount, 0);
  md_write(c.get(), "d", 1);

  // md_digest neither finalizes nor disturbs the handle.
  unsigned char part[8];
  // A null buffer only asks for the digest length.
  EXPECT_EQ(md_digest(h.get(), DIGEST_ALGO_SHA1, nullptr, 0), 20);
  // A buffer shorter than the digest gets the leading bytes, and the return value is the number
  // written.
  EXPECT_EQ(md_digest(h.get(), 0, part, sizeof part), 8);
  EXPECT_EQ(to_hex(part, 8), abc_sha1.substr(0, 16));
  EXPECT_EQ(h->finalized, 0);

  md_final(h.get());
  md_final(h.get());  // a second final changes nothing
  EXPECT_EQ(read_hex(h.get(), DIGEST_ALGO_SHA1), abc_sha1);
  md_final(c.get());
  EXPECT_EQ(read_hex(c.get(), DIGEST_ALGO_SHA1), digest_of(DIGEST_ALGO_SHA1, "abcd"));

  // A copy of a finalized handle is finalized too.
  md_ptr cf(md_copy(h.get()));
  // Finalizing the copy again must not pad its digest a second time.
  md_final(cf.get());
  EXPECT_EQ(read_hex(cf.get(), DIGEST_ALGO_SHA1), abc_sha1);

  // A reset makes a finalized handle usable again with the same algorithms.
  md_reset(h.get());
  EXPECT_EQ(h->finalized, 0);
  md_write(h.get(), "xyz", 3);
  md_final(h.get());
  EXPECT_EQ(read_hex(h.get(), DIGEST_ALGO_SHA1), digest_of(DIGEST_ALGO_SHA1, "xyz"));

  md_close(nullptr);
}

TEST_F(MdTest, ResetDropsTheBufferedByte) {
  md_ptr h(md_open(DIGEST_ALGO_SHA1, 0));
  md_putc(h.get(), 'x');
  // The reset has to empty the handle's buffer as well as the digest states, or 'x' would be
  // hashed ahead of "abc".
  md_reset(h.get());
  md_write(h.get(), "abc", 3);
  md_final(h.get());
  EXPECT_EQ(read_hex(h.get(), DIGEST_ALGO_SHA1), digest_of(DIGEST_ALGO_SHA1, "abc"));
}

TEST_F(MdTest, CopyOfASecureHandleStaysInThePool) {
  test::fresh_secure_pool();
  {
    // The handles live in an inner block so that they are closed before the pool is reset.
    md_ptr h(md_open(DIGEST_ALGO_SHA1, 1));
    md_enable(h.get(), DIGEST_ALGO_RIPEMD160);
    md_putc(h.get(), 'a');
    md_ptr c(md_copy(h.get()));
    EXPECT_TRUE(c->secure);
    EXPECT_TRUE(secmem_contains(c.get()));
    int nodes = 0;
    for (const digest_descriptor* r = c->list; r; r = r->next, nodes++)
      EXPECT_TRUE(secmem_contains(r)) << r->algo;
    EXPECT_EQ(nodes, 2);
    md_final(c.get());
    EXPECT_EQ(read_hex(c.get(), DIGEST_ALGO_SHA1), digest_of(DIGEST_ALGO_SHA1, "a"));
  }
  secmem_test_reset();
}

// The debug copy holds everything hashed, so it is created new and
// owner-only even under a permissive umask, and never written through a
// file that is already there.
TEST_F(MdTest, DebugCopies) {
  test::temp_dir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Debug copies are created in the current directory, so the test moves into a temporary one and
  // goes back at the end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // A usual umask would remove the group and other bits by itself and hide a file created with too
  // wide a mode.
  mode_t old_mask = umask(0);

  md_ptr h(md_open(DIGEST_ALGO_MD5, 0));
  // Only the first ten characters of the suffix reach the file name: "verify-and".
  md_debug_start(h.get(), "verify-and-more");
  {
    fd_capture err(2);
    md_debug_start(h.get(), "again");
    EXPECT_NE(err.release().find("Oops: md debug already started\n"), std::string::npos);
  }
  md_write(h.get(), "hello ", 6);
  for (char c : std::string("world")) md_putc(h.get(), c);

  // The copy's file would be number 2: someone put one there already.
  {
    FILE* f = std::fopen("dbgmd-00002.unknown", "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  md_ptr c;
  {
    fd_capture err(2);
    c.reset(md_copy(h.get()));
    EXPECT_NE(err.release().find("md debug: can't open dbgmd-00002.unknown\n"), std::string::npos);
  }
  // Losing the debug copy doesn't harm the handle, which goes on hashing.
  EXPECT_EQ(c->debug, nullptr);
  md_write(c.get(), "!", 1);
  md_final(c.get());
  EXPECT_EQ(read_hex(c.get(), DIGEST_ALGO_MD5), digest_of(DIGEST_ALGO_MD5, "hello world!"));
  // The source is closed before its file is read, since the last bytes may still be buffered. The
  // file ends at "world" because the "!" went to the copy alone.
  md_close(h.release());  // flushes and closes the copy

  EXPECT_EQ(test::read_file("dbgmd-00001.verify-and"), "hello world");
  EXPECT_EQ(test::read_file("dbgmd-00002.unknown"), "keep");
  struct stat sb;
  ASSERT_EQ(stat("dbgmd-00001.verify-and", &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A stopped copy takes no more bytes.
  md_ptr s(md_open(0, 0));
  // The handle has no algorithm, yet its bytes are still written to the debug copy.
  md_debug_start(s.get(), "sign");
  md_putc(s.get(), 'x');
  md_debug_stop(s.get());
  md_write(s.get(), "yz", 2);
  // The number is 3 because the failed attempt above used up 2.
  EXPECT_EQ(test::read_file("dbgmd-00003.sign"), "x");

  umask(old_mask);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace ovk
