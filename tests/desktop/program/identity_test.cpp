// Endpoints, the OS build text through the Windows services simulation,
// the package and activation checks, and the run's identity.

#include <gtest/gtest.h>

#include <map>

#include "calmhand/desktop/health/endpoints.hpp"
#include "calmhand/desktop/health/run_identity.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/service_host.hpp"

namespace calmhand::desktop {
namespace {

// These tests feed scripted system answers, environment values and configurations into the
// start-up helpers and compare the text, choice or context that comes back. SimWindowsServices
// stands in for the operating system: a Script fixes each answer, and the simulation records its
// calls, so a test can also prove that a question was not asked. Inputs with many shapes sit in
// local Case tables, whose loops attach the failing row to the message. The later tests build a
// HealthEventContext from a HostConfig and a fixed start time, then start the health state from
// such a context, so hashes, timestamps and counters can be compared exactly.
TEST(Notices, AToastWhereOneCanBeShownElseABalloonOfTheHostsTrayIcon) {
  host::HostControl control;
  SimWindowsServices::Script script;
  SimWindowsServices packaged(script);
  EXPECT_EQ(show_notice(packaged, control, "CalmHand is still running", "Click the icon."), NoticeRoad::toast);
  EXPECT_EQ(packaged.calls(), (std::vector<std::string>{"show_toast CalmHand is still running|Click the icon."}));
  EXPECT_FALSE(control.take_notice());  // the toast took it

  script.toast_ok = false;
  SimWindowsServices unpackaged(script);
  int wakes = 0;
  // The wake callback must be in place before the notice is shown, since the count below proves
  // that leaving a balloon notice also wakes the host.
  ASSERT_TRUE(control.set_wake([&wakes] { ++wakes; }));
  EXPECT_EQ(show_notice(unpackaged, control, "CalmHand is still running", "Click the icon."), NoticeRoad::balloon);
  EXPECT_EQ(wakes, 1);  // the host is told at once
  // The notice waits in the control with title and text unchanged until the host takes it.
  EXPECT_EQ(control.take_notice(),
            std::optional<host::HostNotice>(host::HostNotice{"CalmHand is still running", "Click the icon."}));

  // With the host gone, nothing takes it: the caller says so another way.
  control.close_notices();
  EXPECT_EQ(show_notice(unpackaged, control, "CalmHand", "gone"), NoticeRoad::none);
}

TEST(Endpoints, DefaultsAreOnTheBuildsServiceHost) {
  EXPECT_EQ(default_telemetry_endpoint(), "https://" + std::string(support::kServiceHost) + "/api/telemetry/session");
  EXPECT_EQ(default_feedback_endpoint(), "https://" + std::string(support::kServiceHost) + "/api/feedback");
}

TEST(Endpoints, OverrideTable) {
  const std::string fallback = "https://fallback.invalid/x";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n", fallback},
      {"\xC2\xA0\xE3\x80\x80", fallback},  // no-break and ideographic spaces only
      {"http://example.test/api", fallback},
      {"HTTPS://example.test/api", fallback},
      {"https://", fallback},
      {"https:///example.test", fallback},
      {"https://a", "https://a"},
      {"  https://example.test/api?x=1  ", "https://example.test/api?x=1"},
      {"\xE2\x80\x83https://example.test\xC2\xA0", "https://example.test"},
      {"https://example.test/\xFF", fallback},  // not valid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_endpoint(c.value, fallback), c.expected) << c.value.value_or("<unset>");
  }
}

// The two variables are judged independently: the telemetry value is taken, while the plain http
// feedback value falls back to the feedback default.
TEST(Endpoints, ReadFromTheirVariables) {
  const std::map<std::string, std::string> env = {{"CALMHAND_TELEMETRY_URL", "https://t.test/a"},
                                                  {"CALMHAND_FEEDBACK_URL", "http://f.test/b"}};
  const host::EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(resolve_telemetry_endpoint(lookup), "https://t.test/a");
  EXPECT_EQ(resolve_feedback_endpoint(lookup), default_feedback_endpoint());
}

// The revision is read only from a 32-bit registry type with exactly four bytes, in the byte order
// its type names. DD 10 00 00 as little-endian is 0x10DD, which is 4317, and the big-endian row
// holds the same number reversed. All bits set is an ordinary value, not a marker for "none".
TEST(OsBuild, UpdateBuildRevisionTable) {
  struct Case {
    RegistryValue value;
    std::optional<std::uint32_t> ubr;
  };
  const Case cases[] = {
      {{kRegDword, {0xDD, 0x10, 0x00, 0x00}}, 4317},
      {{kRegDwordBigEndian, {0x00, 0x00, 0x10, 0xDD}}, 4317},
      {{kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}}, 0xFFFFFFFFu},
      {{kRegSz, {'4', '3', '1', 0}}, std::nullopt},
      {{kRegDword, {0xDD, 0x10, 0x00}}, std::nullopt},
      {{kRegDword, {0xDD, 0x10, 0x00, 0x00, 0x00}}, std::nullopt},
      {{11 /* REG_QWORD */, {1, 0, 0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ubr_from_registry(c.value), c.ubr) << c.value.type << "/" << c.value.data.size();
  }
}

TEST(OsBuild, TextFromTheServices) {
  SimWindowsServices::Script script;
  SimWindowsServices services(script);
  EXPECT_EQ(os_build_text(services), "10.0.22631.4317 x86_64");

  // A revision of the wrong type is treated like a missing one: the text loses its fourth part but
  // keeps the version and the architecture.
  script.ubr = RegistryValue{kRegSz, {'1', 0}};
  services.set_script(script);
  EXPECT_EQ(os_build_text(services), "10.0.22631 x86_64");

  script.ubr.reset();
  services.set_script(script);
  EXPECT_EQ(os_build_text(services), "10.0.22631 x86_64");

  // Without a version the registry is not asked.
  script.version.reset();
  // A new simulation starts with no recorded calls, so the zero count below speaks for this one
  // request alone.
  SimWindowsServices no_version(script);
  EXPECT_EQ(os_build_text(no_version), "windows x86_64");
  EXPECT_EQ(no_version.count("ubr_value"), 0u);
}

// Both success and "insufficient buffer" from the probe mean that the process has a package; any
// other code in the table, such as 87, means it has none. A startup-task launch needs the package
// and the matching activation kind together, so that kind alone does not count in an unpackaged
// process.
TEST(Packaging, StartupTaskLaunchTable) {
  struct Case {
    std::int32_t probe;
    std::optional<std::int32_t> kind;
    bool packaged;
    bool startup_task;
  };
  const Case cases[] = {
      {kErrorSuccess, kActivationKindStartupTask, true, true},
      {kErrorInsufficientBuffer, kActivationKindStartupTask, true, true},
      {kErrorInsufficientBuffer, 0, true, false},       // launched from the Start menu
      {kErrorInsufficientBuffer, std::nullopt, true, false},  // no activation arguments
      {kAppModelErrorNoPackage, kActivationKindStartupTask, false, false},
      {87, kActivationKindStartupTask, false, false},
  };
  for (const Case& c : cases) {
    SimWindowsServices::Script script;
    script.package_probe = c.probe;
    script.activation_kind = c.kind;
    SimWindowsServices services(script);
    EXPECT_EQ(is_packaged(services), c.packaged) << c.probe;
    EXPECT_EQ(launched_by_startup_task(services), c.startup_task) << c.probe;
    // An unpackaged process never asks for its activation.
    if (!c.packaged) {
      EXPECT_EQ(services.count("activation_kind"), 0u) << c.probe;
    }
  }
}

TEST(RunIdentity, ContextAndConfigurationHash) {
  const host::HostConfig defaults;
  host::HostConfig heavy;
  heavy.preset = static_cast<std::uint8_t>(engine::Preset::heavy);
  // Milliseconds since the Unix epoch: 1,700,000,000 s is 22:13:20 UTC on 14 November 2023, and
  // the remaining 120 ms print as ".12" because the trailing zero is dropped.
  const std::uint64_t t = 1'700'000'000'120ULL;

  const HealthEventContext a = make_run_context(Uuid::random_v4(), "10.0.22631.4317 x86_64", defaults, t);
  const HealthEventContext b = make_run_context(Uuid::random_v4(), "10.0.22631.4317 x86_64", defaults, t);
  const HealthEventContext h = make_run_context(Uuid::random_v4(), "10.0.22631.4317 x86_64", heavy, t);

  EXPECT_NE(a.client_session_id, b.client_session_id);
  // Index 14 follows eight digits, a dash, four digits and another dash, so it is the UUID's
  // version digit.
  EXPECT_EQ(a.client_session_id.to_string()[14], '4');
  EXPECT_EQ(a.effective_config_hash, "sha256:cfeb2b337ae57db48cc27a1b6a0de12ffae8646dc4d6aaabef59997a4e0deb6a");
  // The two contexts differ in their random session ids, so equal hashes show that the id is not
  // part of what is hashed.
  EXPECT_EQ(a.effective_config_hash, b.effective_config_hash);
  EXPECT_EQ(h.effective_config_hash, "sha256:a64f3daaafa90f377d8b2a4474ffc487c2cae0818aab7b8363ccc613dde98bb4");
  EXPECT_EQ(h.effective_preset, "heavy");
  EXPECT_EQ(a.effective_preset, "steady_smoother");
  EXPECT_EQ(a.app_version, "0.4.4");
  EXPECT_EQ(a.platform, "windows");
  EXPECT_EQ(a.engine_version, "stabilizer-core-v1");
  EXPECT_EQ(a.consent_version, "coordinate-free-health-v1");
  EXPECT_EQ(a.started_at, "2023-11-14T22:13:20.12Z");
}

// Each of the four hashed values reaches the hash as itself: the expected
// values are SHA-256 of the compact text with the keys in byte order.
TEST(RunIdentity, EveryHashedValueCounts) {
  struct Case {
    const char* what;
    host::HostConfig config;
    const char* hash;
  };
  // Each configuration departs from the defaults in one field, so a wrong hash points to that
  // field. The preset, the fourth hashed value, is covered by the heavy configuration in the test
  // above.
  host::HostConfig off;
  off.enabled = false;
  host::HostConfig schema;
  schema.schema_version = 7;
  host::HostConfig key;
  key.precision_key_code = 17;
  const Case cases[] = {
      {"enabled false", off, "sha256:eac40bbedf4c22d791fa5c1c6d11fd5246eed65cab190f0e6849b5ab9095554e"},
      {"schema_version 7", schema, "sha256:591187a0f6c6ea1d95221442f07baabd771b47b843ca461570617858f492e26b"},
      {"precision_key_code 17", key, "sha256:89b35f97ed95b1bdb2ff5a2112c68c1027242dcc53269500e7780fc5db670a52"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_run_context(Uuid::random_v4(), "x", c.config, 5'000).effective_config_hash, c.hash) << c.what;
  }
}

// The run start and the last accounting time both begin at the given start time, so the first
// closing counts from there.
TEST(RunIdentity, HealthStateStartsEnabled) {
  const HealthEventContext context = make_run_context(Uuid::random_v4(), "x", host::HostConfig{}, 5'000);
  LiveHealthState state = initial_health_state(context, 5'000);
  EXPECT_EQ(state.context, context);
  EXPECT_EQ(state.run_started_ms, 5'000u);
  EXPECT_EQ(state.last_accounting_ms, 5'000u);
  EXPECT_TRUE(state.enabled);
  EXPECT_FALSE(state.status_seen);
  EXPECT_FALSE(state.precision_hold);
  EXPECT_FALSE(state.helping);
  EXPECT_FALSE(state.previous_preset.has_value());
  // The time before the first host status counts as enabled time.
  close_time_accounting(state, 6'500);
  // 6,500 - 5,000 = 1,500 ms go to enabled time; helping time stays at zero because the state
  // starts with helping off.
  EXPECT_EQ(state.counters.enabled_ms, 1'500u);
  EXPECT_EQ(state.counters.helping_ms, 0u);
}

}  // namespace
}  // namespace calmhand::desktop
