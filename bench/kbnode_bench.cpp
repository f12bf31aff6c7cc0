// Building a key block by appending node after node: 100,000 signatures
// cost about a hundred times what 1,000 cost (the fit shows no N^2 term);
// a walk to the end at every append would make it ten thousand times.
#include <benchmark/benchmark.h>

#include "openpgp/kbnode.h"
#include "runtime/memory.h"

namespace {

using namespace ovk;

packet* empty_packet(int type) {
  auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
  p->pkttype = type;
  p->pkt.generic = nullptr;
  return p;
}

void BM_AppendSignatures(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    key_node* root = key_node_new(empty_packet(PKT_PUBLIC_KEY));
    for (int i = 0; i < n; i++) key_node_append(root, key_node_new(empty_packet(PKT_SIGNATURE)));
    benchmark::DoNotOptimize(root);
    key_node_release(root);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_AppendSignatures)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
