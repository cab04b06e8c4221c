// The record digest of one large file, streamed through SHA-256.
// QM_BENCH_FILE names the file (bench/digest-compare.sh makes a 1 GiB one);
// without it a 256 MiB file is made in the temporary directory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bootstrap/records/records.hpp"

namespace {

std::string benchFile() {
  if (const char* given = std::getenv("QM_BENCH_FILE")) return given;
  static std::string made;
  if (made.empty()) {
    made = "/tmp/qm-digest-bench.bin";
    int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(1 << 20, 'q');
    for (int i = 0; i < 256; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
  }
  return made;
}

void BM_Digest(benchmark::State& state) {
  const std::string path = benchFile();
  off_t size = 0;
  for (auto _ : state) {
    auto sum = bootstrap::records::digest(path);
    if (!sum) state.SkipWithError(sum.error().text().c_str());
    benchmark::DoNotOptimize(sum);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
