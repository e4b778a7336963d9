#include "calmhand/platform-windows/diag.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::host {

namespace {

// One lock for every writer of diag.jsonl in the process. Never destroyed,
// so a thread writing during exit never meets a destroyed mutex.
std::mutex& diag_lock() {
  static auto* const m = new std::mutex();
  return *m;
}

// The thread that holds diag_lock, for a panic inside that thread's write.
std::atomic<std::thread::id> g_diag_lock_owner{};

class DiagLockHold {
 public:
  DiagLockHold() : lock_(diag_lock()) { g_diag_lock_owner.store(std::this_thread::get_id()); }
  // Adopts a lock the caller has taken.
  explicit DiagLockHold(std::unique_lock<std::mutex>& taken) : lock_(diag_lock(), std::adopt_lock) {
    (void)taken.release();
    g_diag_lock_owner.store(std::this_thread::get_id());
  }
  ~DiagLockHold() { g_diag_lock_owner.store(std::thread::id{}); }
  DiagLockHold(const DiagLockHold&) = delete;
  DiagLockHold& operator=(const DiagLockHold&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

std::string with_detail(std::string_view head, std::string_view detail) {
  std::string s(head);
  s += detail;
  return s;
}

std::string geometry_text(std::string_view head, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  std::string s(head);
  s += std::to_string(x);
  s += ',';
  s += std::to_string(y);
  s += ',';
  s += std::to_string(w);
  s += 'x';
  s += std::to_string(h);
  return s;
}

// Reads the file, appends the host lines in their order, keeps the last
// 256 lines and replaces the file.
Result<void> append_lines_locked(Files& files, const std::filesystem::path& path,
                                 std::span<const std::string> host_lines) {
  std::string old_text;
  if (auto read = files.read(path); read) {
    old_text = to_text(*read);
    if (!support::is_valid_utf8(old_text)) return fail(Error::invalid_input("stream did not contain valid UTF-8"));
  } else if (!read.error().is(ErrorKind::not_found)) {
    return fail(read.error());
  }

  // Lines stay in the order they were written, whatever their stamps say
  // (a clock set back, desktop lines appended while these waited), so the
  // trim below drops the oldest and the new lines are always kept.
  std::vector<std::string_view> lines = split_diag_lines(old_text);
  lines.insert(lines.end(), host_lines.begin(), host_lines.end());

  if (path.has_parent_path()) {
    if (auto made = files.create_folders(path.parent_path()); !made) return made;
  }

  const std::size_t first = lines.size() > kDiagMaxLines ? lines.size() - kDiagMaxLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  auto written = write_file_atomically(files, path, out);
  if (!written) remove_leftover_temporaries(files, path);
  return written;
}

Result<void> append_locked(Files& files, const std::filesystem::path& path, std::uint64_t unix_ms,
                           const DiagEvent& event) {
  const std::string line = diag_line(unix_ms, event);
  return append_lines_locked(files, path, std::span<const std::string>(&line, 1));
}

std::atomic<bool> g_panic_hook_installed{false};
std::filesystem::path* g_panic_diag_path = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<HostWriter*> g_panic_writer{nullptr};

[[noreturn]] void host_terminate_handler() {
  if (g_panic_diag_path != nullptr) {
    if (HostWriter* writer = g_panic_writer.load()) {
      writer->write_panic_line(*g_panic_diag_path);
    } else {
      write_panic_line(*g_panic_diag_path);
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

DiagEvent DiagEvent::hook_reinstall_failed(std::string_view cause) {
  return {Kind::HookReinstallFailed, with_detail("hook-reinstall-failed:", cause)};
}
DiagEvent DiagEvent::echo_mismatch(std::uint64_t total) {
  return {Kind::EchoMismatch, with_detail("echo-mismatch:", std::to_string(total))};
}
DiagEvent DiagEvent::disarmed(std::string_view reason) { return {Kind::Disarmed, with_detail("disarmed:", reason)}; }
DiagEvent DiagEvent::self_test_restarted(std::string_view cause) {
  return {Kind::SelfTestRestarted, with_detail("self-test-restarted:", cause)};
}
DiagEvent DiagEvent::suspended(std::uint64_t restarts) {
  return {Kind::Suspended, with_detail("suspended:", std::to_string(restarts))};
}
DiagEvent DiagEvent::verdict_changed(std::string_view name) {
  return {Kind::VerdictChanged, with_detail("verdict-changed:", name)};
}
DiagEvent DiagEvent::virtual_screen(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return {Kind::VirtualScreen, geometry_text("virtual-screen:", x, y, width, height)};
}
DiagEvent DiagEvent::virtual_screen(const DesktopGeometry& g) {
  return virtual_screen(whole_origin_x(g), whole_origin_y(g), whole_size_x(g), whole_size_y(g));
}
DiagEvent DiagEvent::monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return {Kind::Monitor, geometry_text("monitor:", x, y, width, height)};
}
DiagEvent DiagEvent::geometry_virtualized(std::int32_t reported_width, std::int32_t reported_height,
                                          std::int32_t true_width, std::int32_t true_height) {
  std::string s = "geometry-virtualized:reported=";
  s += std::to_string(reported_width);
  s += 'x';
  s += std::to_string(reported_height);
  s += ",true=";
  s += std::to_string(true_width);
  s += 'x';
  s += std::to_string(true_height);
  return {Kind::GeometryVirtualized, std::move(s)};
}
DiagEvent DiagEvent::injects_issued(std::uint64_t count) {
  return {Kind::InjectsIssued, with_detail("injects-issued:", std::to_string(count))};
}
DiagEvent DiagEvent::echoes_seen(std::uint64_t count) {
  return {Kind::EchoesSeen, with_detail("echoes-seen:", std::to_string(count))};
}
DiagEvent DiagEvent::send_input_failures(std::uint32_t last_error, std::uint64_t total) {
  std::string s = "sendinput-failed:err=";
  s += std::to_string(last_error);
  s += ",total=";
  s += std::to_string(total);
  return {Kind::SendInputFailures, std::move(s)};
}

std::string diag_line(std::uint64_t unix_ms, const DiagEvent& event) {
  std::string line = "{\"ts\":";
  line += std::to_string(unix_ms);
  line += ",\"event\":\"";
  line += event.text();
  line += "\"}";
  return line;
}

std::vector<std::string_view> split_diag_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

Result<void> append_diag_line(Files& files, const std::filesystem::path& path, std::uint64_t unix_ms,
                              const DiagEvent& event) {
  const DiagLockHold hold;
  return append_locked(files, path, unix_ms, event);
}

Result<void> append_diag_line(const std::filesystem::path& path, std::uint64_t unix_ms, const DiagEvent& event) {
  return append_diag_line(real_files(), path, unix_ms, event);
}

Result<void> append_diag_lines(Files& files, const std::filesystem::path& path,
                               std::span<const std::string> host_lines) {
  if (host_lines.empty()) return {};
  const DiagLockHold hold;
  return append_lines_locked(files, path, host_lines);
}

std::uint64_t diag_now_unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void write_diag_event(const std::filesystem::path& path, const DiagEvent& event) noexcept {
  try {
    (void)append_diag_line(path, diag_now_unix_ms(), event);
  } catch (...) {
    // A diagnostic line is never worth a failure of its caller.
  }
}

Result<void> append_to_diag_file(Files& files, const std::filesystem::path& path, std::string_view text) {
  const DiagLockHold hold;
  return files.append(path, as_bytes(text));
}

void write_panic_line(const std::filesystem::path& diag_path) noexcept {
  write_panic_line(real_files(), diag_path, {});
}

PanicDeadline::PanicDeadline(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) {
    now_ms_ = [] {
      const auto since = std::chrono::steady_clock::now().time_since_epoch();
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
  }
  until_ms_ = now_ms_() + kPanicWaitMs;
}

bool PanicDeadline::passed() const { return now_ms_() >= until_ms_; }

void write_panic_line(Files& files, const std::filesystem::path& diag_path, std::span<const std::string> waiting,
                      const PanicDeadline& deadline) noexcept {
  try {
    std::vector<std::string> lines(waiting.begin(), waiting.end());
    lines.push_back(diag_line(diag_now_unix_ms(), DiagEvent::disarmed("panic")));
    if (g_diag_lock_owner.load() == std::this_thread::get_id()) {
      // The panic is inside this thread's own write, which never goes on:
      // the file is read again and rewritten over it.
      (void)append_lines_locked(files, diag_path, lines);
      return;
    }
    // Another thread's write may never end: waited for until the deadline.
    std::unique_lock lock(diag_lock(), std::defer_lock);
    if (!deadline.take(lock)) return;
    const DiagLockHold hold(lock);
    (void)append_lines_locked(files, diag_path, lines);
  } catch (...) {
  }
}

void release_panic_writer(const HostWriter* writer) noexcept {
  HostWriter* expected = const_cast<HostWriter*>(writer);
  (void)g_panic_writer.compare_exchange_strong(expected, nullptr);
}

void install_host_panic_hook(const std::filesystem::path& diag_path, HostWriter* writer) {
  if (writer != nullptr) g_panic_writer.store(writer);
  bool expected = false;
  if (!g_panic_hook_installed.compare_exchange_strong(expected, true)) return;
  g_panic_diag_path = new std::filesystem::path(diag_path);
  g_previous_terminate = std::set_terminate(host_terminate_handler);
}

}  // namespace calmhand::host
