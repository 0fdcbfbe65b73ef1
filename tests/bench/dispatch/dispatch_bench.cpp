// The dispatcher's per-invocation work before a body runs: matching the name and
// reading the arguments.

#include <benchmark/benchmark.h>

#include "lib/dispatch.hpp"

namespace {

using namespace vorn::desktop;

// Times command lookup by name and argument reading as separate steps; no command body runs. The
// first benchmark looks up each name in the table per round, the second a single fixed name.
void BM_find_command_every_name(benchmark::State& state) {
  const auto table = command_table();
  for (auto _ : state) {
    for (const auto& spec : table) benchmark::DoNotOptimize(find_command(spec.name));
  }
  // Counting table.size() items per round makes the rate one of single lookups.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.size()));
}
BENCHMARK(BM_find_command_every_name);

void BM_find_command_unknown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(find_command("cloud_mE"));
}
BENCHMARK(BM_find_command_unknown);

void BM_read_arguments_change_data_dir(benchmark::State& state) {
  // Dereferenced unchecked below, so the name must stay in the table.
  const CommandSpec* spec = find_command("change_data_dir");
  const std::string args = R"({"newDir":"/home/user/.local/share/Vorn-moved","moveData":true})";
  const std::optional<std::string> no_bytes;
  for (auto _ : state) benchmark::DoNotOptimize(read_arguments(*spec, args, no_bytes));
}
BENCHMARK(BM_read_arguments_change_data_dir);

}  // namespace
