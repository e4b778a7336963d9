#pragma once
// The Windows services of the desktop over Win32 and the Windows Runtime.
// Functions that Debian's mingw-w64 lacks or that older systems (and Wine)
// may not have are looked up at run time: a missing one is a failed call,
// never a failed start.

#include <chrono>

#include "calmhand/desktop/program/windows_services.hpp"

namespace calmhand::desktop {

inline constexpr std::string_view kStartupTaskId = "CalmHandStartup";
inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "CalmHand";

#if defined(_WIN32)
class Win32WindowsServices final : public WindowsServices {
 public:
  struct Options {
    // How long a startup task request may take (it can wait for the user
    // to answer the system's prompt); a longer one is cancelled and fails.
    std::chrono::milliseconds startup_task_bound{std::chrono::minutes(2)};
  };

  Win32WindowsServices() = default;
  explicit Win32WindowsServices(Options options) : options_(options) {}

  std::int32_t package_full_name_probe() override;
  std::optional<std::int32_t> activation_kind() override;
  Result<StartupTaskState> startup_task_state() override;
  Result<StartupTaskState> set_startup_task(bool enabled) override;
  Result<std::optional<std::string>> read_run_value() override;
  Result<void> write_run_value(std::string_view command) override;
  Result<void> delete_run_value() override;
  std::optional<OsVersion> os_version() override;
  std::optional<RegistryValue> ubr_value() override;
  Result<std::filesystem::path> executable_path() override;
  bool open_url(std::string_view url) override;
  // Packaged: a toast through the package's own notifier. An unpackaged
  // process has no application identity the toast system accepts, so it
  // shows nothing and answers false.
  bool show_toast(std::string_view title, std::string_view body) override;

 private:
  Options options_;
};
#endif

}  // namespace calmhand::desktop
