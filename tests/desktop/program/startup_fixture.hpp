#pragma once
// A start-up on temporary folders with every facility recorded: diagnostic
// lines, started threads (held, not run), the host thread, the pump link
// and the Windows services.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/program/app_startup.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop::testing {

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  DiagSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct HeldThreads {
  std::mutex mutex;
  std::vector<std::function<void()>> bodies;
  ThreadSpawner spawner() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mutex);
      bodies.push_back(std::move(body));
      return true;
    };
  }
  void run_all() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(bodies);
    }
    for (auto& body : taken) body();
  }
};

// The health records of an outbox folder, in file-name order.
inline std::vector<OutboxRecord> health_records(const std::filesystem::path& folder) {
  std::vector<OutboxRecord> records;
  Outbox outbox(real_files(), folder);
  auto guard = outbox.lock().lock();
  (void)guard;
  if (auto loaded = load_outbox_records(outbox)) records = *loaded;
  return records;
}

inline std::size_t count_kind(const std::vector<OutboxRecord>& records, EventKind kind) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.event.event_kind == kind ? 1 : 0;
  return n;
}

struct StartupFixture {
  test::TempDir root;
  std::filesystem::path app_data = root / "app";
  std::filesystem::path sessions_dir = app_data / "sessions";
  std::filesystem::path host_dir = root / "host";
  Lines diag;
  HeldThreads threads;
  host::HostControl control;
  SimWindowsServices services;
  FakeClock clock{1'700'000'000'000ULL};
  std::map<std::string, std::string> env;
  int host_threads_started = 0;
  std::optional<Error> host_thread_error;

  StartupDeps deps() {
    StartupDeps d;
    d.runtime.files = &real_files();
    d.runtime.clock = &clock;
    d.runtime.diag = diag.sink();
    d.runtime.spawn = threads.spawner();
    d.runtime.control = &control;
    d.runtime.services = &services;
    d.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.host_data_dir = host_dir;
    d.start_host_thread = [this]() -> Result<void> {
      if (host_thread_error) return fail(*host_thread_error);
      ++host_threads_started;
      return {};
    };
    return d;
  }

  Result<DesktopHost> build() { return build_app_state(nullptr, sessions_dir, deps()); }
  Result<DesktopHost> build(StartupDeps d) { return build_app_state(nullptr, sessions_dir, std::move(d)); }
};

}  // namespace calmhand::desktop::testing
