/*
 * Checks the plain allocators, the secure memory pool and the scratch stack beside it through
 * their calls, statistics and messages. The pool is state shared by the whole process, so
 * SecmemTest sets it up afresh before a test and resets it afterwards. Calls that end the process
 * run in the child of a death test, which also keeps limits and resets made there away from other
 * tests.
 */
#include "runtime/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/logger.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

// Gives each test an empty pool of 16384 bytes. The reset has to come before secmem_init, which
// refuses a second set-up while a pool exists.
class SecmemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secmem_test_reset();
    secmem_init(16384);
  }
  void TearDown() override { secmem_test_reset(); }
  static std::string usage() {
    test::fd_capture err(2);
    secmem_print_usage();
    return err.release();
  }
};

TEST(MemoryTest, PlainAllocators) {
  void* p = xmalloc(0);
  ASSERT_NE(p, nullptr);
  xfree(p);
  auto* z = static_cast<unsigned char*>(xcalloc(10, 10));
  for (int i = 0; i < 100; i++) EXPECT_EQ(z[i], 0);
  z = static_cast<unsigned char*>(xrealloc(z, 1000));
  xfree(z);
  char* s = xstrdup("abc");
  EXPECT_STREQ(s, "abc");
  xfree(s);
  xfree(nullptr);
}

// The product 0x10000 * 0x10001 is 0x100010000, one bit too wide for 32 bits; its low 32 bits are
// 0x10000, the 65536 in the message.
TEST(MemoryDeathTest, CallocOverflowReportsProductModulo32Bits) {
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        xcalloc(0x10000, 0x10001);
      },
      ::testing::ExitedWithCode(2), "ovk: out of  memory while allocating 65536 bytes\n");
}

TEST(MemoryDeathTest, PlainExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator ignores the address-space limit";
#endif
  // The limit of 64 MiB is set in the child only. One request for 1 GiB (1 << 30 = 1073741824)
  // cannot fit below it, so xmalloc exits with code 2 instead of returning null.
  EXPECT_EXIT(
      {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = 64 << 20;
        setrlimit(RLIMIT_AS, &rl);
        log_set_name("ovk");
        xmalloc(size_t(1) << 30);
      },
      ::testing::ExitedWithCode(2), "out of  memory while allocating 1073741824 bytes");
}

TEST(MemoryDeathTest, SecureBeforeSetUp) {
  EXPECT_EXIT(
      {
        secmem_test_reset();
        log_set_name("ovk");
        xmalloc_secure(10);
      },
      ::testing::ExitedWithCode(2),
      "operation is not possible without initialized secure memory\n"
      "ovk: \\(you may have used the wrong program for this task\\)\n");
}

TEST_F(SecmemTest, BlockSizesAndUsageLine) {
  // The pairs are bytes in use and bytes in blocks, blocks in use and blocks made, then pool space
  // carved and pool size. Freeing turns 32/32 into 0/32 and 1/1 into 0/1, while the carved 32
  // stays.
  EXPECT_EQ(usage(), "secmem usage: 0/0 bytes in 0/0 blocks of pool 0/16384\n");
  void* p = xmalloc_secure(1);
  EXPECT_TRUE(secmem_contains(p));
  EXPECT_EQ(usage(), "secmem usage: 32/32 bytes in 1/1 blocks of pool 32/16384\n");
  xfree(p);
  EXPECT_EQ(usage(), "secmem usage: 0/32 bytes in 0/1 blocks of pool 32/16384\n");

  struct row {
    size_t request, block;
  };
  // The rows fit the request plus 16, rounded up to a multiple of 32: 16 gives 32, 17 gives 33 and
  // so 64, 48 gives 64, 49 gives 65 and so 96.
  for (auto r : {row{16, 32}, row{17, 64}, row{48, 64}, row{49, 96}, row{80, 96}}) {
    secmem_stats before = secmem_get_stats();
    void* q = xmalloc_secure(r.request);
    EXPECT_EQ(secmem_get_stats().bytes_in_use - before.bytes_in_use, r.block) << r.request;
    xfree(q);
  }
}

TEST_F(SecmemTest, FreedBlockIsWipedAndReusedWhole) {
  auto* p = static_cast<unsigned char*>(xmalloc_secure(100));
  std::memset(p, 0x5a, 100);
  xfree(p);
  // The link word sits at the start of the area; the rest is zero.
  for (int i = 8; i < 100; i++) EXPECT_EQ(p[i], 0) << i;
  uint32_t before = secmem_get_stats().bytes_in_use;
  // The 100-byte request took a block of 128 (116 rounded up). A request for 1 byte gets that
  // block back undivided, so all 128 bytes count as in use.
  void* q = xmalloc_secure(1);
  EXPECT_EQ(q, p);
  EXPECT_EQ(secmem_get_stats().bytes_in_use - before, 128u);
  xfree(q);
}

TEST_F(SecmemTest, ContainsExactlyThePoolsBytes) {
  // The pool is a mapping of its own, so it starts on a page boundary: the
  // one below its first block.
  void* first = secmem_alloc(1);
  ASSERT_NE(first, nullptr);
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(first) & ~(page - 1);
  // One past the last byte, so the pool must hold start and end - 1 but neither start - 1 nor end.
  uintptr_t end = start + secmem_get_stats().size;
  auto at = [](uintptr_t a) { return secmem_contains(reinterpret_cast<const void*>(a)); };
  EXPECT_FALSE(at(start - 1));
  EXPECT_TRUE(at(start));
  EXPECT_TRUE(at(end - 1));
  EXPECT_FALSE(at(end));
  secmem_free(first);
}

TEST_F(SecmemTest, ReallocKeepsOrMoves) {
  auto* p = static_cast<unsigned char*>(xmalloc_secure(16));  // block 32, capacity 24
  // All 24 bytes of capacity are filled, beyond the 16 requested, since xrealloc goes by capacity:
  // 20 fits and keeps the pointer, 30 does not and moves all 24 bytes, with the new tail zeroed.
  for (int i = 0; i < 24; i++) p[i] = static_cast<unsigned char>(i + 1);
  EXPECT_EQ(xrealloc(p, 20), p);
  auto* q = static_cast<unsigned char*>(xrealloc(p, 30));
  ASSERT_NE(q, p);
  EXPECT_TRUE(secmem_contains(q));
  for (int i = 0; i < 24; i++) EXPECT_EQ(q[i], i + 1);
  for (int i = 24; i < 30; i++) EXPECT_EQ(q[i], 0);
  // The old block is at the head of the free list and reused next.
  void* r = xmalloc_secure(1);
  EXPECT_EQ(r, p);
  xfree(r);
  xfree(q);
}

TEST_F(SecmemTest, FullPoolFailsEvenWithSmallFreeBlocks) {
  std::vector<void*> blocks;
  // 16384 / 32 = 512 blocks use up the pool exactly, so the next secmem_alloc returns null; unlike
  // xmalloc_secure it does not exit.
  for (int i = 0; i < 16384 / 32; i++) {
    void* p = secmem_alloc(1);
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
  }
  EXPECT_EQ(secmem_alloc(1), nullptr);
  secmem_free(blocks[0]);
  secmem_free(blocks[1]);
  EXPECT_EQ(secmem_alloc(40), nullptr);  // needs 64, only 32-byte blocks are free
  EXPECT_NE(secmem_alloc(1), nullptr);
}

TEST_F(SecmemTest, InitRoundsUpAndRefusesSecondSetUp) {
  EXPECT_EQ(secmem_get_stats().size, 16384u);
  secmem_test_reset();
  secmem_init(8192);
  EXPECT_EQ(secmem_get_stats().size, 16384u);
  // Called for its effect: the count starts over, so that the 1 expected below comes from the
  // refused set-up alone.
  log_get_error_count(1);
  test::fd_capture err(2);
  secmem_init(32768);
  EXPECT_NE(err.release().find("Oops, secure memory pool already initialized\n"), std::string::npos);
  EXPECT_EQ(log_get_error_count(1), 1);
  EXPECT_EQ(secmem_get_stats().size, 16384u);
}

TEST_F(SecmemTest, InitReportsWhetherThePoolIsLocked) {
  // A pool that could not be locked must say so, so that start-up warns.
  secmem_test_reset();
  // secmem_init returns 1 for a locked pool and 0 for one that could not be locked. Size 0 sets up
  // nothing and only asks for the present state.
  secmem_test_fail_lock(true);
  EXPECT_EQ(secmem_init(16384), 0);
  EXPECT_EQ(secmem_init(0), 0);
  secmem_test_fail_lock(false);
  secmem_test_reset();
  EXPECT_EQ(secmem_init(0), 1);  // nothing set up yet: no warning due
  struct rlimit rl;
  getrlimit(RLIMIT_MEMLOCK, &rl);
  // Success can be expected only where the process may lock the pool and the scratch area
  // together.
  if (geteuid() == 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur >= 16384 + SECMEM_SCRATCH_SIZE) {
    EXPECT_EQ(secmem_init(16384), 1);
    EXPECT_EQ(secmem_init(0), 1);
  }
}

TEST_F(SecmemTest, ShutdownWipesTheWholeRegion) {
  auto* p = static_cast<unsigned char*>(xmalloc_secure(64));
  auto* s = static_cast<unsigned char*>(secmem_scratch_alloc(64));
  std::memset(p, 0x77, 64);
  std::memset(s, 0x77, 64);
  secmem_shutdown();
  EXPECT_FALSE(secmem_contains(p));
  EXPECT_FALSE(secmem_scratch_contains(s));
  // Zero is expected from the first byte on: unlike a freed block, a wiped region holds no link
  // word.
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(s[i], 0);
}

// The scratch stack beside the pool: 64-byte aligned blocks carved in
// order, given back in reverse order and wiped then; a request larger than
// the room left, or one before set-up, gets NULL (the caller then takes
// the pool).
TEST_F(SecmemTest, ScratchStackGivesOutAndTakesBackInOrder) {
  EXPECT_EQ(secmem_scratch_room(), SECMEM_SCRATCH_SIZE);
  auto* a = static_cast<unsigned char*>(secmem_scratch_alloc(100));
  auto* b = static_cast<unsigned char*>(secmem_scratch_alloc(64));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  // 100 bytes are rounded up to 128, the next multiple of 64, so with the 64 of b 192 bytes are in
  // use.
  EXPECT_EQ(b, a + 128);
  EXPECT_TRUE(secmem_scratch_contains(b));
  EXPECT_FALSE(secmem_contains(b));
  EXPECT_EQ(secmem_scratch_room(), SECMEM_SCRATCH_SIZE - 192);
  EXPECT_EQ(secmem_get_stats().scratch_in_use, 192u);
  EXPECT_EQ(secmem_get_stats().bytes_in_use, 0u) << "the pool is not touched";
  // One byte more than the room that is left.
  EXPECT_EQ(secmem_scratch_alloc(SECMEM_SCRATCH_SIZE - 191), nullptr);
  std::memset(a, 0x33, 128);
  std::memset(b, 0x44, 64);

  secmem_scratch_free(b);
  for (int i = 0; i < 64; i++) EXPECT_EQ(b[i], 0) << i;
  for (int i = 0; i < 128; i++) EXPECT_EQ(a[i], 0x33) << i;
  secmem_scratch_free(a);
  for (int i = 0; i < 128; i++) EXPECT_EQ(a[i], 0) << i;
  secmem_scratch_free(nullptr);
  EXPECT_EQ(secmem_get_stats().scratch_in_use, 0u);
  // The peak outlasts the frees. It is read before the request for the whole stack, which would
  // raise it.
  EXPECT_EQ(secmem_get_stats().scratch_peak, 192u);
  void* whole = secmem_scratch_alloc(SECMEM_SCRATCH_SIZE);
  EXPECT_EQ(whole, a);
  secmem_scratch_free(whole);

  secmem_test_reset();
  EXPECT_EQ(secmem_scratch_room(), 0u);
  EXPECT_EQ(secmem_scratch_alloc(1), nullptr);
}

TEST_F(SecmemTest, SecureAllocatorServesContainers) {
  std::vector<unsigned char, secure_allocator<unsigned char>> v(40, 1);
  EXPECT_TRUE(secmem_contains(v.data()));
}

TEST_F(SecmemTest, FlagsKeepTwoBits) {
  secmem_set_flags(0xff);
  EXPECT_EQ(secmem_get_flags(), SECMEM_FLAG_NO_WARNING | SECMEM_FLAG_SUSPEND_WARNING);
  secmem_set_flags(0);
}

using SecmemDeathTest = SecmemTest;

// SecmemDeathTest is the same fixture under a second name; googletest runs suites whose names end
// in DeathTest ahead of the others.
TEST_F(SecmemDeathTest, DoubleFreeIsABug) {
  EXPECT_DEATH(
      {
        void* p = xmalloc_secure(10);
        xfree(p);
        xfree(p);
      },
      "Ohhhh jeeee: secure memory: .* is not a block in use");
}

TEST_F(SecmemDeathTest, FreeInsideABlockIsABug) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<char*>(xmalloc_secure(40));
        xfree(p + 8);
      },
      "is not a block in use");
}

TEST_F(SecmemDeathTest, ScratchBlocksComeBackInReverseOrder) {
  EXPECT_DEATH(
      {
        void* first = secmem_scratch_alloc(32);
        static_cast<void>(secmem_scratch_alloc(32));
        secmem_scratch_free(first);
      },
      "Ohhhh jeeee: secure memory: .* is not the top scratch block");
  EXPECT_DEATH(
      {
        int local = 0;
        secmem_scratch_free(&local);
      },
      "is not the top scratch block");
}

TEST_F(SecmemDeathTest, PoolExhaustionExits) {
  // 20000 bytes exceed the whole pool of 16384, so the request fails even though nothing is in
  // use.
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        xmalloc_secure(20000);
      },
      ::testing::ExitedWithCode(2),
      "ovk: out of secure memory while allocating 20000 bytes\n"
      "ovk: \\(this may be caused by too many secret keys used simultaneously or due to "
      "excessive large key sizes\\)\n");
}

}  // namespace
}  // namespace ovk
