// What reaching a file through a link-free walk costs beside opening it by
// its path: a small record read and the digest of a small file, at several
// depths below a root, in the same run. The walk opens every folder on the
// way relative to its parent (in one call where the kernel can refuse links
// itself, element by element otherwise); the plain open lets the kernel
// resolve the path, links and all.
//
// Per element, the walk's extra cost is (walk - plain) / depth.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bootstrap/records/records.hpp"
#include "foundation/files/files.hpp"

namespace {

namespace files = foundation::files;

const std::string kRoot = "/tmp/qm-walk-bench";
constexpr int kDeepest = 16;

// kRoot/e1/e2/.../e16, with "record.json" (300 bytes) and "member" (4 KiB) in
// every folder.
void makeTree() {
  static bool made = false;
  if (made) return;
  std::string folder = kRoot;
  ::mkdir(folder.c_str(), 0700);
  for (int depth = 0; depth <= kDeepest; ++depth) {
    if (depth > 0) {
      folder += "/e" + std::to_string(depth);
      ::mkdir(folder.c_str(), 0700);
    }
    if (!files::atomicWrite(folder + "/record.json", "{\"schema\":1,\"name\":\"" + std::string(270, 'r') + "\"}\n",
                            0600) ||
        !files::atomicWrite(folder + "/member", std::string(4096, 'm'), 0600)) {
      std::abort();
    }
  }
  made = true;
}

std::string relativeAt(int depth, const char* name) {
  std::string relative;
  for (int i = 1; i <= depth; ++i) relative += "e" + std::to_string(i) + "/";
  return relative + name;
}

// The plain way: the kernel resolves the whole path.
void BM_RecordByPath(benchmark::State& state) {
  makeTree();
  const std::string path = kRoot + "/" + relativeAt(static_cast<int>(state.range(0)), "record.json");
  char buffer[1024];
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) state.SkipWithError("open");
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
  }
}

// The walk from an open root, then the record read through the folder it
// reached (no link at any element, the file proved regular before the read).
void recordThroughWalk(benchmark::State& state, bool oneCall) {
  makeTree();
  files::testing::setOneCallWalks(oneCall);
  auto root = files::Folder::openExact(kRoot);
  if (!root) return state.SkipWithError(root.error().text().c_str());
  const std::string relative = relativeAt(static_cast<int>(state.range(0)), "record.json");
  for (auto _ : state) {
    auto entry = files::walkToEntry(*root, relative);
    if (!entry) return state.SkipWithError(entry.error().text().c_str());
    auto bytes = bootstrap::records::readRecordBytes(entry->folder, entry->name);
    if (!bytes) return state.SkipWithError(bytes.error().text().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  files::testing::setOneCallWalks(true);
}
void BM_RecordThroughWalk(benchmark::State& state) { recordThroughWalk(state, true); }
void BM_RecordThroughElementWalk(benchmark::State& state) { recordThroughWalk(state, false); }

// The path-string way of the record primitives, for comparison: every
// element's status checked by name, then the record read by its path.
void BM_RecordThroughSafePath(benchmark::State& state) {
  makeTree();
  const std::string relative = relativeAt(static_cast<int>(state.range(0)), "record.json");
  for (auto _ : state) {
    auto path = bootstrap::records::safePath(kRoot, relative, false);
    if (!path) return state.SkipWithError(path.error().text().c_str());
    auto bytes = bootstrap::records::readRecordBytes(*path);
    if (!bytes) return state.SkipWithError(bytes.error().text().c_str());
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_DigestByPath(benchmark::State& state) {
  makeTree();
  const std::string path = kRoot + "/" + relativeAt(static_cast<int>(state.range(0)), "member");
  for (auto _ : state) {
    auto sum = bootstrap::records::digest(path);
    if (!sum) return state.SkipWithError(sum.error().text().c_str());
    benchmark::DoNotOptimize(sum);
  }
}

void BM_DigestThroughWalk(benchmark::State& state) {
  makeTree();
  auto root = files::Folder::openExact(kRoot);
  if (!root) return state.SkipWithError(root.error().text().c_str());
  const std::string relative = relativeAt(static_cast<int>(state.range(0)), "member");
  for (auto _ : state) {
    auto entry = files::walkToEntry(*root, relative);
    if (!entry) return state.SkipWithError(entry.error().text().c_str());
    auto sum = bootstrap::records::digest(entry->folder, entry->name);
    if (!sum) return state.SkipWithError(sum.error().text().c_str());
    benchmark::DoNotOptimize(sum);
  }
}

#define DEPTHS Arg(0)->Arg(1)->Arg(4)->Arg(8)->Arg(16)
BENCHMARK(BM_RecordByPath)->DEPTHS;
BENCHMARK(BM_RecordThroughWalk)->DEPTHS;
BENCHMARK(BM_RecordThroughElementWalk)->DEPTHS;
BENCHMARK(BM_RecordThroughSafePath)->DEPTHS;
BENCHMARK(BM_DigestByPath)->DEPTHS;
BENCHMARK(BM_DigestThroughWalk)->DEPTHS;

}  // namespace

BENCHMARK_MAIN();
