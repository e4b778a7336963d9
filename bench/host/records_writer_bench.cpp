// What a diagnostic line or a settings save costs the host thread (the
// thread of the mouse hook): handed to the writer, against written in place
// as a read, trim and rewrite of a full 256-line diag.jsonl and an atomic
// replace of settings.json.

#include <benchmark/benchmark.h>

#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

void fill_diag(const std::filesystem::path& path) {
  for (std::uint64_t i = 0; i < kDiagMaxLines; ++i) (void)append_diag_line(path, i, DiagEvent::echo_mismatch(i));
}

void BM_DiagLineWrittenInPlace(benchmark::State& state) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  fill_diag(path);
  std::uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    (void)append_diag_line(path, i, DiagEvent::injects_issued(i));
  }
}
BENCHMARK(BM_DiagLineWrittenInPlace)->Unit(benchmark::kMicrosecond);

void BM_DiagLineHandedToTheWriter(benchmark::State& state) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  fill_diag(path);
  HostWriter writer;  // not started: only the host's side is measured
  std::uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    writer.write_line(path, i, DiagEvent::injects_issued(i));
    if ((i & 255u) == 0) {
      state.PauseTiming();
      (void)writer.run_pending();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DiagLineHandedToTheWriter)->Unit(benchmark::kMicrosecond);

void BM_SettingsSavedInPlace(benchmark::State& state) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  HostConfig config;
  for (auto _ : state) {
    config.enabled = !config.enabled;
    (void)save_host_config(path, config);
  }
}
BENCHMARK(BM_SettingsSavedInPlace)->Unit(benchmark::kMicrosecond);

void BM_SettingsHandedToTheWriter(benchmark::State& state) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  HostWriter writer;
  HostConfig config;
  for (auto _ : state) {
    config.enabled = !config.enabled;
    writer.save_settings(path, config);
  }
}
BENCHMARK(BM_SettingsHandedToTheWriter)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace calmhand::host

BENCHMARK_MAIN();
