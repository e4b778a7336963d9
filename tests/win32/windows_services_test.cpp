// The Win32 side of the Windows services, run for real. The registry cases
// change the current user's Run key, so they run only under Wine, whose
// prefix is thrown away after the run; on a real desktop they would touch
// the user's own start-up settings.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "calmhand/desktop/commands/autostart.hpp"
#include "calmhand/desktop/program/win32_windows_services.hpp"

namespace calmhand::desktop {
namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The raw Run value as the registry holds it.
struct Stored {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = 0;
  std::vector<std::uint8_t> bytes;
};
Stored stored_run_value() {
  Stored s;
  DWORD size = 0;
  s.status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"CalmHand", RRF_RT_ANY | RRF_NOEXPAND, &s.type, nullptr, &size);
  if (s.status != ERROR_SUCCESS) return s;
  s.bytes.resize(size);
  s.status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"CalmHand", RRF_RT_ANY | RRF_NOEXPAND, &s.type, s.bytes.data(), &size);
  s.bytes.resize(size);
  return s;
}

class RunKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!under_wine()) GTEST_SKIP() << "changes the user's Run key: only in a throw-away Wine prefix";
    ASSERT_TRUE(services.delete_run_value());
  }
  Win32WindowsServices services;
};

TEST_F(RunKey, WriteReadDeleteRoundTrip) {
  EXPECT_EQ(services.read_run_value().value(), std::nullopt);
  const std::string command = "\"C:\\Program Files\\Calm H\xC3\xA5nd\\CalmHand.exe\" --minimized";
  ASSERT_TRUE(services.write_run_value(command));
  EXPECT_EQ(services.read_run_value().value(), command);

  // REG_SZ in UTF-16, its size counting one terminating NUL.
  const Stored raw = stored_run_value();
  ASSERT_EQ(raw.status, ERROR_SUCCESS);
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  const std::wstring expected = L"\"C:\\Program Files\\Calm H\u00E5nd\\CalmHand.exe\" --minimized";
  ASSERT_EQ(raw.bytes.size(), (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw.bytes.data()), expected.size()), expected);

  ASSERT_TRUE(services.delete_run_value());
  EXPECT_EQ(stored_run_value().status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(services.read_run_value().value(), std::nullopt);
  EXPECT_TRUE(services.delete_run_value());  // nothing left to delete is no error
}

TEST_F(RunKey, AnotherTypeReadsAsUnsetAndIsOverwritten) {
  const DWORD number = 7;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"CalmHand", REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  EXPECT_EQ(services.read_run_value().value(), std::nullopt);
  EXPECT_FALSE(read_autostart(services));

  ASSERT_EQ(apply_autostart(services, true).value(), true);
  EXPECT_EQ(stored_run_value().type, static_cast<DWORD>(REG_SZ));
  EXPECT_TRUE(read_autostart(services));
  ASSERT_EQ(apply_autostart(services, false).value(), false);
  EXPECT_FALSE(read_autostart(services));
}

TEST_F(RunKey, MultiStringAndExpandableTextAreRead) {
  const wchar_t multi[] = L"\"C:\\a.exe\"\0--minimized\0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"CalmHand", REG_MULTI_SZ, multi, sizeof multi),
            ERROR_SUCCESS);
  EXPECT_EQ(services.read_run_value().value(), "\"C:\\a.exe\"\n--minimized");
  const wchar_t expand[] = L"%SystemRoot%\\a.exe";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"CalmHand", REG_EXPAND_SZ, expand, sizeof expand),
            ERROR_SUCCESS);
  EXPECT_EQ(services.read_run_value().value(), "%SystemRoot%\\a.exe");  // not expanded
  ASSERT_TRUE(services.delete_run_value());
}

TEST(Win32Services, ExecutablePathIsThisProgram) {
  Win32WindowsServices services;
  auto path = services.executable_path();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->is_absolute()) << path->string();
  std::string name = path->filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(name, "desktop_program_win_test.exe");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(*path, ec));
  auto text = exe_path_for_autostart(services);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->starts_with("\\\\?\\"));
}

TEST(Win32Services, VersionAndBuildText) {
  Win32WindowsServices services;
  const auto version = services.os_version();
  ASSERT_TRUE(version);
  EXPECT_GE(version->major, 6u);
  EXPECT_GT(version->build, 0u);
  const std::string text = os_build_text(services);
  EXPECT_TRUE(text.ends_with(" x86_64")) << text;
  EXPECT_TRUE(text.starts_with(std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                               std::to_string(version->build)))
      << text;
}

// Without a package identity: no toast (there is no application identity to
// show it under), and the startup task fails instead of hanging.
TEST(Win32Services, UnpackagedProcess) {
  Win32WindowsServices::Options options;
  options.startup_task_bound = std::chrono::seconds(30);
  Win32WindowsServices services(options);
  if (is_packaged(services)) GTEST_SKIP() << "runs with a package identity";
  EXPECT_NE(services.package_full_name_probe(), kErrorSuccess);
  EXPECT_FALSE(launched_by_startup_task(services));
  EXPECT_FALSE(services.show_toast("CalmHand", "a test notification"));
  EXPECT_FALSE(services.startup_task_state());
  EXPECT_FALSE(services.set_startup_task(true));
  // Asked only of packaged processes; here it must merely return.
  (void)services.activation_kind();
}

}  // namespace
}  // namespace calmhand::desktop
