// Loading a long `.env`: the time should grow with the file, not with its square.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/dotenv.h"

namespace tovira {
namespace {

// A file of `lines` names none of which the environment holds yet (each run has its own).
void BM_LoadDotenvOfNewNames(benchmark::State& state) {
  static int run = 0;
  const auto lines = static_cast<int>(state.range(0));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "tovira-dotenv-bench.env";
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(file);
      const std::string prefix = "TOVIRA_BENCH_" + std::to_string(++run) + "_";
      for (int i = 0; i < lines; ++i)
        out << prefix << i << "=value " << i << "\n";
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(load_dotenv_file(file, /*override_existing=*/true));
  }
  std::filesystem::remove(file);
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_LoadDotenvOfNewNames)
    ->Arg(25000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovira

BENCHMARK_MAIN();
