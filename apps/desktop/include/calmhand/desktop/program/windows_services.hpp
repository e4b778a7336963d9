#pragma once
// What the desktop side takes from Windows outside the input host: package
// identity and activation kind, the packaged startup task, the current
// user's Run key, the OS version and update build revision, the path of the
// executable, opening a URL in the browser and toasts. The Win32 side
// implements it with the system calls; Linux and the tests use the
// scriptable simulation below, which records every call.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmhand/desktop/health/health_context.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {
class HostControl;  // calmhand/platform-windows/control.hpp
}  // namespace calmhand::host

namespace calmhand::desktop {

// Results of GetCurrentPackageFullName with no buffer that mean "packaged".
inline constexpr std::int32_t kErrorSuccess = 0;
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;
// Any other result, e.g. APPMODEL_ERROR_NO_PACKAGE.
inline constexpr std::int32_t kAppModelErrorNoPackage = 15700;
// ActivationKind.StartupTask of a packaged launch.
inline constexpr std::int32_t kActivationKindStartupTask = 1020;

// Registry value types the update build revision may come in.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
// The other text types a Run value may be read from.
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegMultiSz = 7;

// One registry value as read: its type and raw bytes.
struct RegistryValue {
  std::uint32_t type = kRegDword;
  std::vector<std::uint8_t> data;
};

// The state of the packaged startup task (StartupTaskState).
enum class StartupTaskState : std::int32_t {
  disabled = 0,
  disabled_by_user = 1,
  enabled = 2,
  disabled_by_policy = 3,
  enabled_by_policy = 4,
};

class WindowsServices {
 public:
  virtual ~WindowsServices() = default;

  // GetCurrentPackageFullName with a zero length and no buffer: its result.
  virtual std::int32_t package_full_name_probe() = 0;
  // AppInstance.GetActivatedEventArgs().Kind; none when any step fails.
  virtual std::optional<std::int32_t> activation_kind() = 0;

  // The packaged startup task "CalmHandStartup".
  virtual Result<StartupTaskState> startup_task_state() = 0;
  // Asks for the task on (RequestEnableAsync) or off (Disable); the state after.
  virtual Result<StartupTaskState> set_startup_task(bool enabled) = 0;

  // The value "CalmHand" under the current user's Run key.
  virtual Result<std::optional<std::string>> read_run_value() = 0;
  virtual Result<void> write_run_value(std::string_view command) = 0;
  // A missing value counts as deleted.
  virtual Result<void> delete_run_value() = 0;

  // RtlGetVersion; none when it fails.
  virtual std::optional<OsVersion> os_version() = 0;
  // The "UBR" value of HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion";
  // none when the key or value cannot be opened or read.
  virtual std::optional<RegistryValue> ubr_value() = 0;

  virtual Result<std::filesystem::path> executable_path() = 0;

  // ShellExecuteW "open"; true when the system took the request.
  virtual bool open_url(std::string_view url) = 0;
  // A desktop notification; true when it was shown.
  virtual bool show_toast(std::string_view title, std::string_view body) = 0;
};

// The process has a package identity.
bool is_packaged(WindowsServices& services);
// A packaged launch by its startup task. An unpackaged process never asks
// for the activation kind; a failure on the way counts as an ordinary launch.
bool launched_by_startup_task(WindowsServices& services);

// The update build revision of a registry value: 4 bytes of REG_DWORD
// (little-endian) or REG_DWORD_BIG_ENDIAN; any other type or size is none.
std::optional<std::uint32_t> ubr_from_registry(const RegistryValue& value);

// "maj.min.build[.ubr] x86_64", or "windows x86_64" without a version.
std::string os_build_text(WindowsServices& services);

// The text of a registry text value (REG_SZ, REG_EXPAND_SZ unexpanded,
// REG_MULTI_SZ) from its UTF-16 data: trailing NULs removed, and for
// REG_MULTI_SZ every other NUL a line feed; unpaired surrogates become
// U+FFFD. None for any other type.
std::optional<std::string> registry_text(std::uint32_t type, std::u16string_view data);

// Shows a notice to the person: a toast where the program may show one (it
// has a package identity), otherwise a balloon of the input host's tray
// icon, handed over to the host thread. Says which road it took; none when
// neither took it.
enum class NoticeRoad { toast, balloon, none };
NoticeRoad show_notice(WindowsServices& services, host::HostControl& control, std::string_view title,
                       std::string_view body);

// The toast document of a desktop notification with a title and a body,
// both escaped as XML text.
std::string toast_xml(std::string_view title, std::string_view body);

// A scriptable Windows for Linux and the tests: every answer is a field, and
// every call is appended to calls() by its name (with its argument, if any:
// "open_url https://…"). Safe to use from several threads.
class SimWindowsServices final : public WindowsServices {
 public:
  struct Script {
    std::int32_t package_probe = kAppModelErrorNoPackage;
    std::optional<std::int32_t> activation_kind = 0;  // Launch
    Result<StartupTaskState> startup_task = StartupTaskState::disabled;
    // The state the task reaches on a request; none: the requested one.
    std::optional<StartupTaskState> startup_task_after_request;
    std::optional<std::string> run_value;
    std::optional<Error> registry_error;  // every Run key call fails with it
    std::optional<OsVersion> version = OsVersion{10, 0, 22631};
    std::optional<RegistryValue> ubr = RegistryValue{kRegDword, {0xDD, 0x10, 0x00, 0x00}};  // 4317
    std::filesystem::path executable = "C:\\Program Files\\CalmHand\\CalmHand.exe";
    bool open_url_ok = true;
    bool toast_ok = true;
  };

  SimWindowsServices() = default;
  explicit SimWindowsServices(Script script) : script_(std::move(script)) {}

  // Changes the script; the calls so far stay recorded.
  void set_script(Script script);
  Script script() const;
  std::vector<std::string> calls() const;
  std::size_t count(std::string_view call_name) const;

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
  bool show_toast(std::string_view title, std::string_view body) override;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
};

}  // namespace calmhand::desktop
