// The app data folder, the settings snapshot and the desktop's diagnostic lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop {
namespace {

// The resolver's path is used as it stands. An error result and no resolver at all both lead to
// the same calmhand folder under the system's temporary path, so the caller is given a path in
// each of the three cases.
TEST(AppData, ResolvedFolderElseTemporaryCalmhand) {
  const std::filesystem::path roaming = "/roaming/com.calmhand.app";
  EXPECT_EQ(app_data_dir_or_temp([&]() -> Result<std::filesystem::path> { return roaming; }), roaming);
  const auto fallback = std::filesystem::temp_directory_path() / "calmhand";
  EXPECT_EQ(app_data_dir_or_temp([]() -> Result<std::filesystem::path> { return fail(Error::not_found("none")); }),
            fallback);
  EXPECT_EQ(app_data_dir_or_temp({}), fallback);
}

// The snapshot mixes two sources: preset and enabled come from the live cells, schema version and
// precision key from the stored values. The dump is compared as text, so the order of the keys is
// checked along with the values.
TEST(SettingsSnapshot, LiveValuesAndFileValuesInByteOrder) {
  Guarded<std::uint8_t> preset(std::uint8_t{6});  // steady_strong, set before the host saved it
  std::atomic<std::uint8_t> enabled{0};
  auto snapshot = settings_snapshot(StoredSettingsValues{}, preset, enabled, "0.4.4", "10.0.22631 x86_64");
  EXPECT_EQ(json::dump(snapshot),
            R"({"app_version":"0.4.4","consent_copy_version":3,"enabled":false,"os_build":"10.0.22631 x86_64",)"
            R"("precision_key_code":18,"preset":"steady_strong","schema_version":2})");

  enabled = 1;
  // The cell still holds 6, yet a poisoned cell is reported as steady_smoother: the snapshot falls
  // back to that name and does not fail.
  preset.mark_poisoned();
  snapshot = settings_snapshot(StoredSettingsValues{7, 17}, preset, enabled, "v", "o");
  EXPECT_EQ(snapshot["preset"], "steady_smoother");
  EXPECT_EQ(snapshot["enabled"], true);
  EXPECT_EQ(snapshot["schema_version"], 7);
  EXPECT_EQ(snapshot["precision_key_code"], 17);
}

// Each call adds one newline-ended line. Quotes, backslashes and newlines inside the event are
// escaped, so one event stays one line whatever its text holds.
TEST(AppDiag, AppendsEscapedLinesAndNeverCreatesTheFolder) {
  test::TempDir dir;
  FakeClock clock(1234);
  const auto file = dir.path() / "diag.jsonl";
  append_app_diag_to(real_files(), file, clock, "health outbox flush failed: disk \"full\"\\\nnow");
  clock.set_unix_ms(1235);
  append_app_diag_to(real_files(), file, clock, "second");
  EXPECT_EQ(dir.read("diag.jsonl"),
            "{\"event\":\"health outbox flush failed: disk \\\"full\\\"\\\\\\nnow\",\"t\":1234}\n"
            "{\"event\":\"second\",\"t\":1235}\n");

  const auto missing = dir.path() / "no-such-folder";
  append_app_diag_to(real_files(), missing / "diag.jsonl", clock, "lost");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace calmhand::desktop

namespace calmhand::desktop {
namespace {

// Points the host's data folder at a test folder for one scope.
class DataDirOverride {
 public:
  explicit DataDirOverride(const std::filesystem::path& local_app_data) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("LOCALAPPDATA")) old_ = old;
    ::setenv("LOCALAPPDATA", local_app_data.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left as an empty string, because getenv
  // tells the two apart.
  ~DataDirOverride() {
    if (old_) {
      ::setenv("LOCALAPPDATA", old_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }

 private:
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

TEST(AppDiag, ProcessAppenderWritesIntoTheHostsDataFolder) {
  test::TempDir root;
  // Declared after root, so the environment is restored before the temporary folder object is
  // destroyed.
  DataDirOverride env(root.path());
  append_app_diag("nowhere to go");  // no data folder yet: lost, no folder made
  EXPECT_FALSE(std::filesystem::exists(root / "CalmHand"));
  std::filesystem::create_directories(root / "CalmHand");
  append_app_diag("health outbox flush failed: x");
  auto node = json::parse_value(root.read("CalmHand/diag.jsonl"));
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)["event"], "health outbox flush failed: x");
  // The stamp comes from the real clock in milliseconds; a value in seconds, near 1.7 billion,
  // would fail this bound.
  EXPECT_GT((*node)["t"].get<std::uint64_t>(), 1'600'000'000'000ULL);
}

TEST(SettingsSnapshot, ReadsTheFileForItsTwoValuesOnly) {
  test::TempDir root;
  DataDirOverride env(root.path());
  Guarded<std::uint8_t> preset(std::uint8_t{3});
  std::atomic<std::uint8_t> enabled{1};
  auto snapshot = settings_snapshot(preset, enabled, "0.4.4", "windows x86_64");
  EXPECT_EQ(snapshot["schema_version"], 2);  // no settings.json: the defaults
  EXPECT_EQ(snapshot["precision_key_code"], 18);

  host::HostConfig stored;
  // The file says disabled and preset 0 while the live cells hold 1 and 3, so a value taken from
  // the wrong source would show.
  stored.enabled = false;
  stored.preset = 0;
  stored.precision_key_code = 17;
  ASSERT_TRUE(host::save_host_config(root.path() / "CalmHand" / "settings.json", stored));
  snapshot = settings_snapshot(preset, enabled, "0.4.4", "windows x86_64");
  EXPECT_EQ(snapshot["precision_key_code"], 17);
  EXPECT_EQ(snapshot["preset"], "steady_smoother");  // the live cell, not the file
  EXPECT_EQ(snapshot["enabled"], true);
}

}  // namespace
}  // namespace calmhand::desktop
