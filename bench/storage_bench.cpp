// The storage walk over a tree of 100 000 entries (1 000 directories of 99
// files), against a reference walk of the same tree in the same run:
// std::filesystem::recursive_directory_iterator summing the regular files'
// sizes without following links.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "server/files/storage_walk.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 99;  // 1 000 + 99 000 = 100 000 entries

const fs::path& tree() {
  // Removed at exit with everything in it.
  static jov::bench::ScratchDir dir("vize-storage-bench");
  static const fs::path root = [] {
    fs::path r = fs::path(dir.file("tree"));
    for (int d = 0; d < kDirs; ++d) {
      const fs::path sub = r / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string name = (sub / ("f" + std::to_string(f))).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, "0123456789", 10) != 10) jov::bench::die("create " + name);
        ::close(fd);
      }
    }
    return r;
  }();
  return root;
}

void BM_MeasureTree(benchmark::State& state) {
  const fs::path& root = tree();
  for (auto _ : state) {
    auto size = jov::server::files::measure_tree(root);
    if (!size.complete || size.bytes != std::uint64_t{kDirs} * kFilesPerDir * 10) jov::bench::die("wrong size");
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * (kDirs + kDirs * kFilesPerDir));
}
BENCHMARK(BM_MeasureTree)->Unit(benchmark::kMillisecond);

void BM_ReferenceRecursiveIterator(benchmark::State& state) {
  const fs::path& root = tree();
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && !e.is_symlink()) bytes += e.file_size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * (kDirs + kDirs * kFilesPerDir));
}
BENCHMARK(BM_ReferenceRecursiveIterator)->Unit(benchmark::kMillisecond);

}  // namespace
