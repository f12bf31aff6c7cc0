// What a chain of I/O buffers costs over plain system calls: a 512 MiB file
// is copied through a file buffer with three pass-through filters pushed,
// and with plain read/write of 8 KiB, in the same run. The summary prints
// the median of the per-round time ratios; the buffer chain may cost at
// most 1.15 times the plain copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/iobuf.h"

namespace {

// A whole multiple of the 1 MiB block in make_source, so 512 writes end exactly here; both copies
// abort if their byte total differs from it.
constexpr size_t kFileSize = size_t{512} << 20;
constexpr unsigned kChunk = 8192;
constexpr double kLimit = 1.15;

std::string work_dir, source, target;

// One function serves both directions: a read chain asks for data with UNDERFLOW, a write chain
// hands it over with FLUSH. It keeps no state, so it can be pushed several times with a null first
// argument.
int pass_filter(void*, int control, ovk::iobuf* chain, unsigned char* buffer, size_t* length) {
  switch (control) {
    case ovk::IOBUFCTRL_UNDERFLOW: {
      // On entry length is the room in buffer, on return the bytes delivered, so each path has to
      // set it.
      int n = ovk::iobuf_read(chain, buffer, static_cast<unsigned>(*length));
      // A negative count delivers nothing; length is zeroed so that stale buffer contents are not
      // taken for data.
      if (n < 0) {
        *length = 0;
        return -1;
      }
      *length = static_cast<size_t>(n);
      return 0;
    }
    case ovk::IOBUFCTRL_FLUSH:
      return ovk::iobuf_write(chain, buffer, static_cast<unsigned>(*length)) ? ovk::ERR_FILE_WRITE
                                                                            : 0;
    case ovk::IOBUFCTRL_DESCRIBE:
      ovk::iobuf_describe_as(buffer, "pass_filter");
      return 0;
    default:
      return 0;
  }
}

// Sets the three global paths, so it has to run before either copy.
void make_source() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ovk-bench-XXXXXX";
  // mkdtemp replaces the X's inside templ itself, which is why work_dir is taken from it only
  // afterwards.
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  work_dir = templ;
  source = work_dir + "/source";
  target = work_dir + "/target";
  std::vector<unsigned char> block(1 << 20);
  uint32_t x = 12345;
  // The 32-bit product wraps by design; the top byte is used because the low bits of such a
  // generator repeat quickly. The fixed seed gives the same bytes on every run.
  for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
  int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t done = 0; done < kFileSize; done += block.size())
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      std::exit(1);
    }
  ::close(fd);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void plain_copy() {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  static unsigned char buf[kChunk];
  size_t total = 0;
  // A read error ends the loop just as the end of the file does; the check of total below tells
  // them apart.
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0; total += static_cast<size_t>(n))
    if (::write(out, buf, static_cast<size_t>(n)) != n) std::abort();
  ::close(in);
  if (::close(out) || total != kFileSize) std::abort();
}

// The input side has three filters in every case; output_filters is 0 or 3 here.
void chain_copy(int output_filters) {
  ovk::iobuf* in = ovk::iobuf_open(source.c_str());
  ovk::iobuf* out = ovk::iobuf_create(target.c_str());
  if (!in || !out) std::abort();
  for (int i = 0; i < 3; i++)
    if (ovk::iobuf_push_filter(in, pass_filter, nullptr)) std::abort();
  for (int i = 0; i < output_filters; i++)
    if (ovk::iobuf_push_filter(out, pass_filter, nullptr)) std::abort();
  static unsigned char buf[kChunk];
  size_t total = 0;
  for (int n; (n = ovk::iobuf_read(in, buf, sizeof buf)) > 0; total += static_cast<size_t>(n))
    if (ovk::iobuf_write(out, buf, static_cast<unsigned>(n))) std::abort();
  // Closing is part of the timed copy, since bytes still buffered in the output chain leave no
  // later than this.
  if (ovk::iobuf_close(in) || ovk::iobuf_close(out) || total != kFileSize) std::abort();
  (void)ovk::fd_cache_invalidate(nullptr);  // 0 for all handles
}

// Rounds of the three copies, one after the other, so that a change of
// machine load touches every variant alike; the ratios are taken per round.
constexpr int kRounds = 7;
std::vector<double> plain_times, chain_times, both_times;

// Registration order is run order: plain, input filters, both sides, then the next round. Entry i
// of each vector therefore belongs to round i when all rounds run, and ratios depends on that.
void register_rounds() {
  for (int r = 0; r < kRounds; r++) {
    auto reg = [r](const char* name, std::vector<double>* times, void (*copy)()) {
      std::string full = std::string(name) + "/round:" + std::to_string(r);
      // Runs long after reg has returned, so it captures copies of the two pointers; the vectors
      // they point to are globals.
      benchmark::RegisterBenchmark(full.c_str(), [times, copy](benchmark::State& state) {
        for (auto _ : state) {
          // Dropping the last copy's pages is not part of the next copy.
          ::unlink(target.c_str());
          double t0 = now();
          copy();
          double t = now() - t0;
          state.SetIterationTime(t);
          times->push_back(t);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
      })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    };
    reg("BM_PlainReadWrite8K", &plain_times, plain_copy);
    reg("BM_IobufThreeInputFilters", &chain_times, [] { chain_copy(0); });
    reg("BM_IobufThreeFiltersEachSide", &both_times, [] { chain_copy(3); });
  }
}

// Takes its argument by value, so sorting leaves the caller's round order intact. The vector must
// not be empty; of 7 values it returns the fourth smallest, of an even count the upper middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Divides round by round up to the shorter vector: 230 ms over 200 ms gives 1.15, just at the
// limit.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(a[i] / b[i]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_source();
  plain_copy();  // warm the page cache
  register_rounds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
  // A benchmark filter can leave a set without times; there is then nothing to compare and the run
  // counts as successful.
  if (plain_times.empty() || chain_times.empty() || both_times.empty()) return 0;

  // This is the median of the ratios, which need not equal the quotient of the two medians printed
  // below.
  double ratio = median(ratios(chain_times, plain_times));
  double ratio_both = median(ratios(both_times, plain_times));
  std::printf("\nmedian of %d rounds: plain %.1f ms, three input filters %.1f ms, "
              "three on each side %.1f ms\n",
              kRounds, median(plain_times) * 1e3, median(chain_times) * 1e3,
              median(both_times) * 1e3);
  std::printf("ratio (three input filters / plain): %.3f (limit %.2f) %s\n", ratio, kLimit,
              ratio <= kLimit ? "PASS" : "FAIL");
  // For information only; the exit status depends on the input-filter ratio alone.
  std::printf("ratio (three filters each side / plain): %.3f\n", ratio_both);
  return ratio <= kLimit ? 0 : 1;
}
