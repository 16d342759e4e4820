// Start-up cost of the template library: seeding a new file, the no-op seeding of every later
// start, and listing the catalogue as GET /api/library does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "library/library.h"
#include "library/librarystore.h"

namespace {

using velmora::library::LibraryStore;
using velmora::library::OpenLibraryStore;

// mkdtemp fills the XXXXXX of tmpl in place and creates that directory, so each benchmark writes
// under its own directory.
std::string freshDir() {
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  return mkdtemp(tmpl);
}

void BM_Library(benchmark::State& state) {
  // Times building the catalogue in memory only; no file is opened.
  for (auto _ : state) benchmark::DoNotOptimize(velmora::library::Library());
}
BENCHMARK(BM_Library);

void BM_SyncBuiltinsNewFile(benchmark::State& state) {
  std::string dir = freshDir();
  int n = 0;
  for (auto _ : state) {
    // Uses a new file name each iteration, so every timed pass opens, migrates and seeds an empty
    // library.
    auto store = OpenLibraryStore(dir + "/lib" + std::to_string(n++) + ".db");
    auto result = (*store)->SyncBuiltins();
    if (result.error) state.SkipWithError(result.error->text.c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncBuiltinsNewFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SyncBuiltinsUnchanged(benchmark::State& state) {
  std::string dir = freshDir();
  auto store = OpenLibraryStore(dir + "/lib.db");
  (*store)->SyncBuiltins();
  // The file was seeded before the loop, so each timed call finds every stored revision up to date
  // and writes nothing.
  for (auto _ : state) benchmark::DoNotOptimize((*store)->SyncBuiltins());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncBuiltinsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ListTemplates(benchmark::State& state) {
  std::string dir = freshDir();
  auto store = OpenLibraryStore(dir + "/lib.db");
  (*store)->SyncBuiltins();
  // Times one header query plus one parameter query per template.
  for (auto _ : state) benchmark::DoNotOptimize((*store)->ListTemplates());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListTemplates)->Unit(benchmark::kMicrosecond);

}  // namespace
