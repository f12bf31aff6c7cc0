// The random pool, its seed file and the Linux gatherers. The pool runs on
// a scripted gatherer here, so that what it does with known input can be
// checked against a model built on OpenSSL's RIPEMD-160 compression.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/random.h"

#include <gtest/gtest.h>
#include <openssl/ripemd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/rndlinux.h"
#include "platform/replace_file.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

using test::fd_capture;
using bytes = std::vector<unsigned char>;

constexpr size_t POOL = 600;

// ---- the scripted gatherer ----

struct poll_call {
  int requester;
  size_t length;
  int level;
};
std::vector<poll_call> slow_calls;
unsigned pattern_counter = 0;
bool slow_fails = false;

// Adds `length` bytes of a known pattern (nothing at level 0), like a
// gatherer that honours the requested length.
int scripted_slow(random_add_fn add, int requester, size_t length, int level) {
  slow_calls.push_back({requester, length, level});
  if (slow_fails) return -1;
  if (!level) return 0;
  bytes b(length);
  for (auto& c : b) c = static_cast<unsigned char>(pattern_counter++ * 37 + 11);
  add(b.data(), b.size(), requester);
  return 0;
}

void silent_fast(random_add_fn, int) {}

// ---- the model: the pool as its design describes it ----

void model_mixblock(RIPEMD160_CTX& md, unsigned char* block) {
  RIPEMD160_Transform(&md, block);
  const uint32_t words[5] = {md.A, md.B, md.C, md.D, md.E};
  for (int w = 0; w < 5; w++)
    for (int k = 0; k < 4; k++) block[4 * w + k] = static_cast<unsigned char>(words[w] >> (8 * k));
}

void model_mix(bytes& pool) {
  RIPEMD160_CTX md;
  RIPEMD160_Init(&md);
  unsigned char s[64];
  // Block 0 is mixed from the pool's last 20 bytes and its first 44.
  std::memcpy(s, &pool[POOL - 20], 20);
  std::memcpy(s + 20, &pool[0], 44);
  model_mixblock(md, s);
  std::memcpy(&pool[0], s, 20);
  // Block n from the new block n - 1 and the 44 bytes after block n,
  // wrapping round the pool.
  for (size_t n = 1; n < 30; n++) {
    for (size_t i = 0; i < 20; i++) s[i] = pool[20 * (n - 1) + i];
    for (size_t i = 0; i < 44; i++) s[20 + i] = pool[(20 * n + 20 + i) % POOL];
    model_mixblock(md, s);
    std::memcpy(&pool[20 * n], s, 20);
  }
}

struct model {
  bytes entropy = bytes(POOL), output = bytes(POOL);
  size_t write_pos = 0, read_pos = 0;
  bool just_mixed = false;

  void add(const bytes& b) {
    for (size_t i = 0; i < b.size(); i++) {
      entropy[write_pos++] ^= b[i];
      if (write_pos == POOL) {
        write_pos = 0;
        model_mix(entropy);
        just_mixed = i + 1 == b.size();
      }
    }
  }
  void derive() {
    for (size_t i = 0; i < POOL; i += 4) {
      uint32_t w = entropy[i] | entropy[i + 1] << 8 | entropy[i + 2] << 16 |
                   static_cast<uint32_t>(entropy[i + 3]) << 24;
      w += 0xA5A5A5A5u;
      for (int k = 0; k < 4; k++) output[i + k] = static_cast<unsigned char>(w >> (8 * k));
    }
    model_mix(entropy);
    model_mix(output);
  }
  bytes read(size_t n, int level) {
    bytes out;
    if (!level) {
      derive();
      return bytes(output.begin(), output.begin() + static_cast<long>(n));
    }
    if (!just_mixed) model_mix(entropy);
    derive();
    for (size_t i = 0; i < n; i++) {
      out.push_back(output[read_pos]);
      read_pos = (read_pos + 1) % POOL;
    }
    std::fill(output.begin(), output.end(), 0);
    return out;
  }
};

// The pattern the scripted gatherer adds next, `n` bytes of it.
bytes next_pattern(unsigned& counter, size_t n) {
  bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(counter++ * 37 + 11);
  return b;
}

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_test_reset();
    random_test_reset();
    random_test_set_gatherers(scripted_slow, silent_fast);
    slow_calls.clear();
    pattern_counter = 0;
    slow_fails = false;
    platform_test_replace_reset();
  }
  void TearDown() override {
    random_test_reset();
    platform_test_replace_reset();
    rndlinux_test_set_sources(false, nullptr);
    log_test_reset();
  }
  static bytes fill(size_t n, int level) {
    bytes b(n);
    random_fill_buffer(b.data(), n, level);
    return b;
  }
  static bytes pool_bytes(const unsigned char* p) { return p ? bytes(p, p + POOL) : bytes(); }
  static std::string stats() {
    fd_capture err(2);
    random_print_stats();
    return err.release();
  }
  static void write_file(const std::string& path, const bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  static bytes file_bytes(const std::string& path) {
    std::string s = test::read_file(path);
    return bytes(s.begin(), s.end());
  }
  test::temp_dir dir;
  std::string seed = dir.file("random_seed");
};

// A first read without seed file: slow polls with requester 2 until the
// pool wraps, then every byte as the model says, and at exit a seed file
// of the freshly mixed output pool, owner-only.
TEST_F(RandomTest, MixingOnKnownInputAndTheSeedFileWritten) {
  set_random_seed_file(seed.c_str());
  model m;
  unsigned counter = 0;

  bytes strong = fill(16, RANDOM_LEVEL_STRONG);
  ASSERT_EQ(slow_calls.size(), 5u);  // 5 x 120 bytes fill the pool once
  for (const auto& c : slow_calls) {
    EXPECT_EQ(c.requester, 2);
    EXPECT_EQ(c.length, 120u);
    EXPECT_EQ(c.level, 1);
  }
  for (int i = 0; i < 5; i++) m.add(next_pattern(counter, 120));
  EXPECT_TRUE(m.just_mixed);
  EXPECT_EQ(strong, m.read(16, 1));

  random_test_view v = random_test_inspect();
  EXPECT_EQ(pool_bytes(v.entropy_pool), m.entropy);
  EXPECT_EQ(pool_bytes(v.output_pool), bytes(POOL, 0));  // wiped after a strong read
  EXPECT_EQ(v.read_pos, 16);
  EXPECT_TRUE(v.pool_is_filled);

  bytes weak = fill(16, RANDOM_LEVEL_WEAK);
  EXPECT_EQ(weak, m.read(16, 0));
  EXPECT_EQ(pool_bytes(random_test_inspect().output_pool), m.output);  // not wiped
  EXPECT_EQ(random_test_inspect().read_pos, 16);

  random_update_seed_file();
  m.derive();
  EXPECT_EQ(file_bytes(seed), m.output);
  struct stat sb;
  ASSERT_EQ(stat(seed.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(RandomTest, StrongReadsAdvanceAndWipe) {
  fill(16, RANDOM_LEVEL_STRONG);
  bytes second = fill(16, RANDOM_LEVEL_STRONG);
  random_test_view v = random_test_inspect();
  EXPECT_EQ(v.read_pos, 32);
  EXPECT_EQ(pool_bytes(v.output_pool), bytes(POOL, 0));
  EXPECT_NE(second, bytes(16, 0));
  // Reads wrap round the output pool.
  fill(590, RANDOM_LEVEL_STRONG);
  EXPECT_EQ(random_test_inspect().read_pos, 22);
}

TEST_F(RandomTest, VeryStrongCredit) {
  fill(32, RANDOM_LEVEL_VERY_STRONG);
  auto extra = [] {
    std::vector<poll_call> r;
    for (const auto& c : slow_calls)
      if (c.requester == 3) r.push_back(c);
    return r;
  };
  ASSERT_EQ(extra().size(), 1u);
  EXPECT_EQ(extra()[0].length, 300u);
  EXPECT_EQ(extra()[0].level, 2);
  EXPECT_EQ(random_test_inspect().entropy_credit, 268);

  fill(32, RANDOM_LEVEL_VERY_STRONG);  // the credit suffices
  EXPECT_EQ(extra().size(), 1u);
  EXPECT_EQ(random_test_inspect().entropy_credit, 236);

  fill(600, RANDOM_LEVEL_VERY_STRONG);  // 364 short of the credit
  ASSERT_EQ(extra().size(), 2u);
  EXPECT_EQ(extra()[1].length, 364u);
  EXPECT_EQ(random_test_inspect().entropy_credit, 0);
  EXPECT_NE(stats().find("getlvl2=3/664"), std::string::npos);
}

TEST_F(RandomTest, QuickModeAndLevels) {
  EXPECT_EQ(random_set_quick_mode(1), 0);
  EXPECT_EQ(random_set_quick_mode(-1), 1);
  EXPECT_NE(random_is_faked(), 0);
  xfree(random_alloc_bits(256, RANDOM_LEVEL_VERY_STRONG, 0));
  xfree(random_alloc_bits(8, 7, 0));  // above 2, lowered to 1 by quick mode
  for (const auto& c : slow_calls) EXPECT_NE(c.requester, 3);
  EXPECT_NE(stats().find("getlvl1=2/33 getlvl2=0/0"), std::string::npos);
  EXPECT_EQ(random_set_quick_mode(0), 1);
  EXPECT_EQ(random_is_faked(), 0);

  xfree(random_alloc_bits(8, -3, 0));  // below 0 is weak: not counted
  xfree(random_alloc_bits(8, 9, 0));   // above 2 is very strong
  EXPECT_NE(stats().find("getlvl1=2/33 getlvl2=1/1"), std::string::npos);
}

TEST_F(RandomTest, AllocationsInChunks) {
  unsigned long outmix = random_test_inspect().outmixes;
  xfree(random_alloc_bits(8193, RANDOM_LEVEL_STRONG, 0));
  // Two chunks (600 and 425 bytes), each one derivation of the output pool.
  EXPECT_EQ(random_test_inspect().outmixes - outmix, 2u);
  EXPECT_EQ(random_test_inspect().read_pos, 1025 % 600);

  outmix = random_test_inspect().outmixes;
  xfree(random_alloc_bits(4800, RANDOM_LEVEL_STRONG, 0));  // exactly one pool
  EXPECT_EQ(random_test_inspect().outmixes - outmix, 1u);

  unsigned long polls = random_test_inspect().fast_polls;
  xfree(random_alloc_bits(0, RANDOM_LEVEL_STRONG, 0));  // nothing to read
  EXPECT_EQ(random_test_inspect().fast_polls, polls);
  EXPECT_NE(stats().find("getlvl1=3/1625"), std::string::npos);
}

TEST_F(RandomTest, SecurePools) {
  secmem_test_reset();
  secmem_init(32768);
  random_use_secure_memory();
  unsigned char* s = random_alloc_bits(64, RANDOM_LEVEL_STRONG, 1);
  unsigned char* plain = random_alloc_bits(64, RANDOM_LEVEL_STRONG, 0);
  EXPECT_TRUE(secmem_contains(random_test_inspect().entropy_pool));
  EXPECT_TRUE(secmem_contains(random_test_inspect().output_pool));
  EXPECT_TRUE(secmem_contains(s));
  EXPECT_FALSE(secmem_contains(plain));
  xfree(s);
  xfree(plain);
  random_test_reset();
  secmem_test_reset();
}

TEST_F(RandomTest, StatisticsLine) {
  fill(16, RANDOM_LEVEL_STRONG);
  // One mix when the fifth poll wraps the pool, one more of the entropy
  // pool and one of the output pool when the output is derived.
  EXPECT_EQ(stats(),
            "random usage: poolsize=600 mixed=2 polls=5/1 added=5/600\n"
            "              outmix=1 getlvl1=1/16 getlvl2=0/0\n");
}

// The seed file read back: its 600 bytes count as a full pool, and no
// filling poll is needed.
TEST_F(RandomTest, SeedFileRead) {
  bytes content(POOL);
  for (size_t i = 0; i < POOL; i++) content[i] = static_cast<unsigned char>(i * 13);
  write_file(seed, content);
  set_random_seed_file(seed.c_str());
  fill(16, RANDOM_LEVEL_STRONG);
  random_test_view v = random_test_inspect();
  EXPECT_TRUE(v.pool_is_filled);
  EXPECT_TRUE(v.seed_update_allowed);
  EXPECT_EQ(v.slow_polls, 0u);
  // The file, then pid, time and clock; then a poll that gathers nothing.
  EXPECT_EQ(v.bytes_added, 612u);
  ASSERT_EQ(slow_calls.size(), 1u);
  EXPECT_EQ(slow_calls[0].requester, 0);
  EXPECT_EQ(slow_calls[0].length, 16u);
  EXPECT_EQ(slow_calls[0].level, 0);

  random_update_seed_file();
  bytes now = file_bytes(seed);
  EXPECT_EQ(now.size(), POOL);
  EXPECT_NE(now, content);
}

TEST_F(RandomTest, SeedFilesNotUsed) {
  constexpr size_t DIRECTORY = SIZE_MAX, FIFO = SIZE_MAX - 1, LOOP = SIZE_MAX - 2;
  struct row {
    const char* what;
    size_t size;  // bytes written, or what to put there instead of a file
    const char* message;
    bool replaced;
  };
  // A FIFO in the seed file's place must not block the run.
  const row rows[] = {
      {"short", 599, "WARNING: invalid size of random_seed file - not used\n", false},
      {"long", 601, "WARNING: invalid size of random_seed file - not used\n", false},
      {"empty", 0, "note: random_seed file is empty\n", true},
      {"directory", DIRECTORY, "' is not a regular file - ignored\n", false},
      {"fifo", FIFO, "' is not a regular file - ignored\n", false},
      {"unopenable", LOOP, "': Too many levels of symbolic links\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    random_test_reset();
    random_test_set_gatherers(scripted_slow, silent_fast);
    std::filesystem::remove_all(seed);
    bytes old(r.size >= LOOP ? 0 : r.size, 0x5a);
    if (r.size == LOOP)
      ASSERT_EQ(symlink(seed.c_str(), seed.c_str()), 0);
    else if (r.size == DIRECTORY)
      ASSERT_EQ(mkdir(seed.c_str(), 0700), 0);
    else if (r.size == FIFO)
      ASSERT_EQ(mkfifo(seed.c_str(), 0600), 0);
    else
      write_file(seed, old);
    set_random_seed_file(seed.c_str());
    fd_capture err(2);
    fill(16, RANDOM_LEVEL_STRONG);
    EXPECT_FALSE(random_test_inspect().slow_polls == 0);  // filled by polling instead
    random_update_seed_file();
    std::string out = err.release();
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    if (r.replaced) {
      EXPECT_EQ(file_bytes(seed).size(), POOL);
    } else {
      EXPECT_NE(out.find("note: random_seed file not updated\n"), std::string::npos) << out;
      if (r.size < LOOP) {
        EXPECT_EQ(file_bytes(seed), old);
      }
    }
  }
}

TEST_F(RandomTest, SeedFileUnchangedWithoutFilledPool) {
  set_random_seed_file(seed.c_str());
  random_update_seed_file();  // no pool yet
  fast_random_poll();
  random_update_seed_file();  // a pool, but never filled
  EXPECT_FALSE(std::filesystem::exists(seed));
}

// The seed file is replaced whole: a file with wider permissions comes back
// owner-only, and a failure at any step leaves the old seed and no
// temporary file.
TEST_F(RandomTest, SeedFileReplacedAtomically) {
  bytes old(POOL, 0x42);
  write_file(seed, old);
  ASSERT_EQ(chmod(seed.c_str(), 0644), 0);
  set_random_seed_file(seed.c_str());
  fill(16, RANDOM_LEVEL_STRONG);

  struct row {
    replace_step step;
    const char* message;
  };
  const row rows[] = {{REPLACE_CREATE, "can't create `"}, {REPLACE_WRITE, "can't write `"},
                      {REPLACE_FSYNC, "can't write `"},   {REPLACE_CLOSE, "can't close `"},
                      {REPLACE_RENAME, "can't write `"}};
  for (const auto& r : rows) {
    platform_test_fail_replace(r.step, 1, EIO);
    fd_capture err(2);
    random_update_seed_file();
    std::string out = err.release();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.step << ": " << out;
    EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
    EXPECT_EQ(file_bytes(seed), old) << r.step;
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, entries++;
    EXPECT_EQ(entries, 1u) << "a temporary file was left at step " << r.step;
  }
  platform_test_replace_reset();

  struct stat before, after;
  ASSERT_EQ(stat(seed.c_str(), &before), 0);
  random_update_seed_file();
  ASSERT_EQ(stat(seed.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old
  EXPECT_EQ(file_bytes(seed).size(), POOL);
  EXPECT_NE(file_bytes(seed), old);
}

TEST_F(RandomTest, SeedFileInMissingDirectory) {
  std::string name = dir.file("gone/random_seed");
  set_random_seed_file(name.c_str());
  fill(16, RANDOM_LEVEL_STRONG);
  fd_capture err(2);
  random_update_seed_file();
  EXPECT_NE(err.release().find("can't create `" + name + "': No such file or directory\n"),
            std::string::npos);
}

TEST_F(RandomTest, FatalAndInternalErrors) {
  slow_fails = true;
  EXPECT_EXIT(fill(16, RANDOM_LEVEL_STRONG), ::testing::ExitedWithCode(2),
              "No way to gather entropy for the RNG");
  slow_fails = false;
  set_random_seed_file(seed.c_str());
  EXPECT_DEATH(set_random_seed_file(seed.c_str()), "set_random_seed_file");
}

// ---- the Linux gatherers ----

struct recorded {
  size_t calls = 0, bytes = 0;
  int source = -1;
  std::vector<unsigned char> data;
};
recorded rec;
void record(const void* p, size_t n, int source) {
  rec.calls++;
  rec.bytes += n;
  rec.source = source;
  const auto* b = static_cast<const unsigned char*>(p);
  rec.data.insert(rec.data.end(), b, b + n);
}

TEST_F(RandomTest, LinuxSlowGatherer) {
  struct row {
    const char* what;
    bool no_getrandom;
    std::string urandom;
    int result;
  };
  std::string short_file = dir.file("short");
  write_file(short_file, bytes(10, 1));
  const row rows[] = {
      {"getrandom", false, "", 0},
      {"urandom fallback", true, "", 0},
      {"both missing", true, dir.file("no-such-device"), -1},
      {"urandom too short", true, short_file, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    rndlinux_test_set_sources(r.no_getrandom, r.urandom.empty() ? nullptr : r.urandom.c_str());
    rec = recorded{};
    EXPECT_EQ(rndlinux_gather(record, 3, 10000, 2), r.result);
    // Success always adds a whole pool's worth, whatever the length asked;
    // failure adds nothing.
    EXPECT_EQ(rec.bytes, r.result ? 0u : RNDLINUX_GATHER_BYTES);
    if (!r.result) {
      EXPECT_EQ(rec.source, 3);
    }
    rec = recorded{};
    EXPECT_EQ(rndlinux_gather(record, 2, 1, 0), 0);  // level 0 gathers nothing
    EXPECT_EQ(rec.calls, 0u);
  }
  rndlinux_test_set_sources(false, nullptr);

  // The Windows statistics switch is accepted and changes nothing.
  setenv("ORVIK_RNDW32_NOPERF", "1", 1);
  rec = recorded{};
  fd_capture err(2);
  EXPECT_EQ(rndlinux_gather(record, 2, 120, 1), 0);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(rec.bytes, RNDLINUX_GATHER_BYTES);
  unsetenv("ORVIK_RNDW32_NOPERF");
}

TEST_F(RandomTest, LinuxFastPoll) {
  rndlinux_test_set_sources(false, nullptr);
  rec = recorded{};
  rndlinux_fast_poll(record, 1);
  recorded first = rec;
  rec = recorded{};
  rndlinux_fast_poll(record, 1);
  EXPECT_EQ(rec.source, 1);
  EXPECT_GT(first.bytes, rec.bytes);  // the process identity only once
  EXPECT_NE(std::vector<unsigned char>(first.data.begin(), first.data.begin() + 40),
            std::vector<unsigned char>(rec.data.begin(), rec.data.begin() + 40));
}

// With the platform gatherers the pool fills from the kernel in one poll.
TEST_F(RandomTest, PlatformGatherersFillThePool) {
  random_test_reset();
  fill(32, RANDOM_LEVEL_STRONG);
  random_test_view v = random_test_inspect();
  EXPECT_TRUE(v.pool_is_filled);
  EXPECT_EQ(v.slow_polls, 1u);
  bytes a = fill(32, RANDOM_LEVEL_VERY_STRONG), b = fill(32, RANDOM_LEVEL_VERY_STRONG);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ovk
