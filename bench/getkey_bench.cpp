// Key lookup's caches: a key-ID hit in the public-key cache and in the
// user-ID cache costs the same with 64 and with 4,096 entries when the
// same 64 keys are asked for (the index does not grow with the cache); a
// walk of the entries would make the full cache 64 times dearer. Asking
// for all 4,096 keys in turn adds the cost of memory that no longer fits
// the processor's caches. The public-key figure includes copying the
// cached key out.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "runtime/memory.h"

namespace {

using namespace ovk;

// A version 4 RSA key record whose key ID {0x0A000000, i} is already set.
public_key* numbered_key(uint32_t i) {
  auto* pk = static_cast<public_key*>(xmalloc_zeroed(sizeof(public_key)));
  pk->version = 4;
  pk->pubkey_algo = 1;
  pk->primary = 1;
  pk->keyid[0] = 0x0A000000;
  pk->keyid[1] = i;
  pk->public_mpis[0] = mpi_alloc_set_ui(0xC0FFEE00u + i);
  pk->public_mpis[1] = mpi_alloc_set_ui(65537);
  return pk;
}

// `asked` of the key IDs 1..n, spread over the cache, in a scattered order
// so that successive lookups do not walk memory in step.
std::vector<uint32_t> lookup_order(uint32_t n, uint32_t asked) {
  std::vector<uint32_t> order;
  uint32_t step = n / asked;
  for (uint32_t i = 0; i < asked; i++) order.push_back(1 + ((i * 2654435761u) % asked) * step);
  return order;
}

void fill_pk_cache(uint32_t n) {
  getkey_test_reset();
  for (uint32_t i = 1; i <= n; i++) {
    public_key* pk = numbered_key(i);
    cache_public_key(pk);
    free_public_key(pk);
  }
}

void BM_PkCacheHit(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  fill_pk_cache(n);
  std::vector<uint32_t> order = lookup_order(n, static_cast<uint32_t>(state.range(1)));
  size_t next = 0;
  public_key pk{};
  for (auto _ : state) {
    uint32_t kid[2] = {0x0A000000, order[next]};
    next = next + 1 == order.size() ? 0 : next + 1;
    if (getkey_find_pubkey(&pk, kid)) state.SkipWithError("cache miss");
    release_public_key_fields(&pk);
  }
  getkey_test_reset();
}
// {cache entries, keys asked for}
BENCHMARK(BM_PkCacheHit)->Args({64, 64})->Args({4096, 64})->Args({4096, 4096});

void BM_UserIdCacheHit(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  getkey_test_reset();
  for (uint32_t i = 1; i <= n; i++) {
    auto* pkt = static_cast<packet*>(xmalloc(sizeof(packet)));
    pkt->pkttype = PKT_PUBLIC_KEY;
    pkt->pkt.public_key = numbered_key(i);
    kbnode_ptr kb(key_node_new(pkt));
    cache_user_id(kb.get());
  }
  std::vector<uint32_t> order = lookup_order(n, static_cast<uint32_t>(state.range(1)));
  size_t next = 0;
  for (auto _ : state) {
    uint32_t kid[2] = {0x0A000000, order[next]};
    next = next + 1 == order.size() ? 0 : next + 1;
    size_t len = 0;
    benchmark::DoNotOptimize(getkey_user_id_cache_find(kid, &len));
  }
  getkey_test_reset();
}
BENCHMARK(BM_UserIdCacheHit)->Args({64, 64})->Args({4096, 64})->Args({4096, 4096});

}  // namespace

BENCHMARK_MAIN();
