// The WebView2 window's portable decisions: which engine addresses are the
// page's own, what a request serves, the header block of an answer, and the
// bridge transport over web messages (run under Node.js with a stand-in for
// the engine's window.chrome.webview, when Node.js is there).

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calmhand/shell/backend.hpp"
#include "calmhand/shell/bridge.hpp"
#include "calmhand/shell/config.hpp"
#include "calmhand/shell/webview2_rules.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::shell {
namespace {

TEST(WebView2Origin, OnlyTheExactOriginIsThePagesOwn) {
  struct Case {
    std::string_view url;
    bool own;
  };
  const Case cases[] = {
      {"https://calmhand.localhost", true},
      {"https://calmhand.localhost/", true},
      {"https://calmhand.localhost/index.html?x=1#top", true},
      {"http://calmhand.localhost/", false},
      {"https://calmhand.localhost.example.com/", false},
      {"https://calmhand.localhost:8443/", false},
      {"https://calmhand.localhost@example.com/", false},
      {"https://CALMHAND.localhost/", false},
      {"https://localhost/", false},
      {"calmhand://localhost/", false},  // the engine has no such scheme of ours
      {"https://example.com/https://calmhand.localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_webview2_asset_url(c.url), c.own) << c.url;
    // The shell's address exists exactly for the page's own addresses, and
    // the core takes it for its asset origin.
    auto shell_url = webview2_to_shell_url(c.url);
    EXPECT_EQ(shell_url.has_value(), c.own) << c.url;
    if (shell_url) {
      EXPECT_TRUE(is_asset_origin_url(*shell_url)) << *shell_url;
    }
  }
  EXPECT_EQ(webview2_to_shell_url("https://calmhand.localhost/a/b?c#d"), "calmhand://localhost/a/b?c#d");
  EXPECT_EQ(webview2_to_shell_url("https://calmhand.localhost"), "calmhand://localhost");
}

TEST(WebView2Origin, StartAddressOfTheConfiguredPage) {
  EXPECT_EQ(webview2_start_url(shell_config().main_window.url), "https://calmhand.localhost/");
  EXPECT_EQ(webview2_start_url(""), "https://calmhand.localhost/");
  EXPECT_EQ(webview2_start_url("index.html"), "https://calmhand.localhost/index.html");
  EXPECT_TRUE(is_webview2_asset_url(webview2_start_url("/")));
}

TEST(WebView2Serving, RequestAddressesServeTheirTableFiles) {
  const AssetTable& table = calmhand_fixture_assets();
  const std::string policy(kContentSecurityPolicy);
  struct Case {
    std::string_view url;
    std::optional<std::string_view> path;  // the request path, none when not ours
    std::string_view served;               // the table path that answers
  };
  const Case cases[] = {
      {"https://calmhand.localhost", "/", "/index.html"},
      {"https://calmhand.localhost/?from=tray", "/", "/index.html"},
      {"https://calmhand.localhost/_app/version.json?v=2#x", "/_app/version.json", "/_app/version.json"},
      {"https://calmhand.localhost/%5Fapp/version.json", "/%5Fapp/version.json", "/_app/version.json"},
      {"https://calmhand.localhost/history", "/history", "/index.html"},
      {"https://example.com/_app/version.json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto path = webview2_request_path(c.url);
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.url;
    if (!path) continue;
    EXPECT_EQ(*path, *c.path) << c.url;
    AssetResponse answer = serve_asset(table, *path, policy);
    EXPECT_EQ(answer.served_path, c.served) << c.url;
    EXPECT_EQ(answer.status, 200);
  }
}

TEST(WebView2Serving, HeaderBlockCarriesTypeAndPolicyOnly) {
  const AssetTable& table = calmhand_fixture_assets();
  AssetResponse root = serve_asset(table, "/", kContentSecurityPolicy);
  ASSERT_TRUE(root.content_security_policy.has_value());
  EXPECT_EQ(webview2_response_headers(root),
            "Content-Type: text/html\nContent-Security-Policy: " + *root.content_security_policy);

  AssetResponse stamp = serve_asset(table, "/_app/version.json", kContentSecurityPolicy);
  EXPECT_EQ(webview2_response_headers(stamp), "Content-Type: application/json");

  // A value that would start a header of its own is left out.
  AssetResponse odd;
  odd.media_type = "text/plain";
  odd.content_security_policy = "default-src 'self'\r\nSet-Cookie: a=b";
  EXPECT_EQ(webview2_response_headers(odd), "Content-Type: text/plain");
  odd.media_type = "text/plain\nX-Injected: 1";
  odd.content_security_policy.reset();
  EXPECT_EQ(webview2_response_headers(odd), "");

  AssetResponse untyped;
  EXPECT_EQ(webview2_response_headers(untyped), "Content-Type: application/octet-stream");

  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
}

TEST(WebView2Messages, CallEnvelopesAreCheckedStrictly) {
  auto good = parse_web_message(R"({"call":"k3j-9x:12","message":"{\"cmd\":\"get_app_info\"}"})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->call, "k3j-9x:12");
  EXPECT_EQ(good->message, R"({"cmd":"get_app_info"})");

  const std::string too_long = R"({"call":")" + std::string(65, 'a') + R"(","message":"{}"})";
  const std::string_view bad[] = {
      "",
      "not json",
      R"(["call","message"])",
      R"({"message":"{}"})",
      R"({"call":"a:1"})",
      R"({"call":1,"message":"{}"})",
      R"({"call":"a:1","message":{}})",
      R"({"call":"","message":"{}"})",
      R"({"call":"a\"1","message":"{}"})",
      R"({"call":"a 1","message":"{}"})",
      too_long,
      R"({"call":"a:1","message":"{}"} trailing)",
  };
  for (auto text : bad) EXPECT_FALSE(parse_web_message(text)) << text;
}

TEST(WebView2Messages, ReplyCarriesTheCallAndTheEnvelopeUnchanged) {
  const std::string envelope = reply_envelope(false, nlohmann::json("quote \" line\n sep \u2028 end"));
  const std::string reply = web_message_reply("abc:7", envelope);
  auto parsed = json::parse_value(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("call"), "abc:7");
  EXPECT_EQ(parsed->at("reply"), envelope);
}

// ------------------------------------------------------------- Node.js

// ------------------------------------------------------------ the installed runtime

TEST(WebView2Runtime, VersionsAreFourNumbersComparedInOrder) {
  EXPECT_EQ(parse_webview2_version("120.0.2210.91"), (std::array<std::uint32_t, 4>{120, 0, 2210, 91}));
  EXPECT_EQ(parse_webview2_version("4294967295.0.0.0"), (std::array<std::uint32_t, 4>{4294967295u, 0, 0, 0}));
  for (std::string_view bad : {"", "120", "120.0.2210", "120.0.2210.91.1", "120.0.2210.", "120..2210.91", "v120.0.1.1",
                               "120.0.2210.91 ", "-1.0.0.0", "4294967296.0.0.0", "..\\..\\x"}) {
    EXPECT_EQ(parse_webview2_version(bad), std::nullopt) << bad;
  }
  struct Case {
    std::string_view version;
    bool supported;
  };
  const Case cases[] = {
      {kWebView2OldestVersion, true}, {"86.0.616.1", true},  {"86.0.617.0", true}, {"87.0.0.0", true},
      {"120.0.2210.91", true},        {"86.0.615.99", false}, {"85.9.999.999", false}, {"0.0.0.0", false},
      {"86.0.616", false},  // not a version at all
  };
  for (const auto& c : cases) EXPECT_EQ(is_supported_webview2_version(c.version), c.supported) << c.version;
}

TEST(WebView2Runtime, TheFolderComesFromTheLocationAndVersionOrTheClientState) {
  struct Case {
    WebView2Registration registration;
    std::string folder;  // empty: refused
    std::string version;
  };
  const std::string app = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  const Case cases[] = {
      {{"120.0.2210.91", app, ""}, app + "\\120.0.2210.91", "120.0.2210.91"},
      {{"120.0.2210.91", app + "\\", ""}, app + "\\120.0.2210.91", "120.0.2210.91"},
      // The client key wins over the client state when it has both values.
      {{"120.0.2210.91", app, app + "\\119.0.1.1"}, app + "\\120.0.2210.91", "120.0.2210.91"},
      {{"", "", app + "\\119.0.1.1"}, app + "\\119.0.1.1", "119.0.1.1"},
      {{"", "", app + "\\119.0.1.1\\"}, app + "\\119.0.1.1", "119.0.1.1"},
      {{"120.0.2210.91", "", app + "\\119.0.1.1"}, app + "\\119.0.1.1", "119.0.1.1"},
      {{"", "\\\\server\\share\\WebView", "\\\\server\\share\\WebView\\121.0.1.2"},
       "\\\\server\\share\\WebView\\121.0.1.2", "121.0.1.2"},
      {{"120.0.2210.91", "", ""}, "", ""},                // no location
      {{"", app, ""}, "", ""},                            // no version
      {{"", "", ""}, "", ""},                             // nothing
      {{"..\\..\\x", app, ""}, "", ""},                   // a version that would climb out
      {{"120.0.2210.91", "Application", ""}, "", ""},     // relative
      {{"120.0.2210.91", "\\Application", ""}, "", ""},   // relative to the drive
      {{"120.0.2210.91", "\\\\?\\C:\\x", ""}, "", ""},    // no device paths
      {{"", "", app}, "", ""},                            // a folder not named by a version
  };
  for (const auto& c : cases) {
    const auto found = webview2_runtime_folder(c.registration);
    const std::string what = c.registration.pv + " | " + c.registration.location + " | " + c.registration.ebwebview;
    if (c.folder.empty()) {
      EXPECT_FALSE(found) << what;
      continue;
    }
    ASSERT_TRUE(found) << what << ": " << found.error().message;
    EXPECT_EQ(found->first, c.folder) << what;
    EXPECT_EQ(found->second, c.version) << what;
  }
}

TEST(WebView2Runtime, TheMachineRegistrationComesFirstAndEachStepNamesItsFault) {
  const std::string machine_app = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  const std::string user_app = "C:\\Users\\p\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
  const WebView2Registration machine{"120.0.2210.91", machine_app, ""};
  const WebView2Registration user{"121.0.1.5", user_app, ""};
  const std::string machine_library = machine_app + "\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  const std::string user_library = user_app + "\\121.0.1.5\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  std::set<std::string> present;
  auto add_runtime = [&](const std::string& library) {
    present.insert(library);
    present.insert(library.substr(0, library.size() - std::string_view("\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").size()));
  };
  std::vector<std::string> asked;
  const auto exists = [&](const std::string& path) {
    asked.push_back(path);
    return present.count(path) != 0;
  };

  // None registered: no file is even looked at.
  auto none = choose_webview2_client(std::nullopt, std::nullopt, exists);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the WebView2 runtime is not installed (no registration)");
  EXPECT_TRUE(asked.empty());

  add_runtime(machine_library);
  add_runtime(user_library);
  auto both = choose_webview2_client(machine, user, exists);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->library, machine_library);
  EXPECT_EQ(both->version, "120.0.2210.91");
  EXPECT_EQ(both->scope, WebView2Scope::machine);

  auto user_only = choose_webview2_client(std::nullopt, user, exists);
  ASSERT_TRUE(user_only) << user_only.error().message;
  EXPECT_EQ(user_only->library, user_library);
  EXPECT_EQ(user_only->scope, WebView2Scope::user);

  // A machine registration that cannot be used leaves the user's to try.
  present.erase(machine_library);
  auto fallback = choose_webview2_client(machine, user, exists);
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->scope, WebView2Scope::user);

  struct Case {
    WebView2Registration registration;
    std::string message;
  };
  present.clear();
  add_runtime(machine_library);
  const Case cases[] = {
      {{"86.0.615.0", machine_app, ""}, "its version 86.0.615.0 is older than 86.0.616.0"},
      {{"120.0.2210.92", machine_app, ""}, "its folder " + machine_app + "\\120.0.2210.92 is missing"},
      {{"0.0.0.0", machine_app, ""}, "its version 0.0.0.0 is older than 86.0.616.0"},
      {{"", "", ""}, "it has no version"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_webview2_client(c.registration, std::nullopt, exists);
    ASSERT_FALSE(chosen) << c.message;
    EXPECT_EQ(chosen.error().message, "the WebView2 runtime registered per machine cannot be used: " + c.message);
  }
  // The folder is there, the library is not.
  present.erase(machine_library);
  auto no_library = choose_webview2_client(machine, user, exists);
  ASSERT_FALSE(no_library);
  EXPECT_EQ(no_library.error().message,
            "the WebView2 runtime registered per machine cannot be used: its library " + machine_library +
                " is missing; the WebView2 runtime registered per user cannot be used: its folder " + user_app +
                "\\121.0.1.5 is missing");
}

// ------------------------------------------------------------ a failed browser process

// The rule runs on a fake monotonic clock that moves only when told.
class WebView2RecoveryTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSecond = 1'000'000;
  WebView2Recovery report(int kind) { return recoveries_.on_process_failed(kind, hang_); }
  void after_seconds(double seconds) { clock_.advance_us(static_cast<std::uint64_t>(seconds * kSecond)); }

  FakeClock clock_;
  WebView2Recoveries recoveries_{clock_};
  WebView2Hang hang_;
};

TEST_F(WebView2RecoveryTest, EachKindHasItsRecovery) {
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  EXPECT_EQ(report(kWebView2RenderProcessExited), WebView2Recovery::recreate_view);
  // An unresponsive renderer is first given time.
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  EXPECT_EQ(recoveries_.recent(), 2);
  // A frame's renderer, the GPU, utilities, helpers and unknown processes:
  // the engine restarts them and the page goes on, however often; none of
  // them is counted.
  for (int round = 0; round < 10; ++round) {
    for (int kind : {-1, 3, 4, 5, 6, 7, 8, 9, 42}) EXPECT_EQ(report(kind), WebView2Recovery::none) << kind;
  }
  EXPECT_EQ(recoveries_.recent(), 2);
}

TEST_F(WebView2RecoveryTest, AHangIsWaitedOutUpToItsBoundThenCostsOneReload) {
  // The engine repeats its report every few seconds, several at a time
  // when its queue is behind: all of them one hang.
  int reloads = 0;
  for (int tick = 0; tick < 12; ++tick) {
    for (int burst = 0; burst < 3; ++burst) {
      const WebView2Recovery action = report(kWebView2RenderProcessUnresponsive);
      if (action == WebView2Recovery::reload_page) {
        ++reloads;
        EXPECT_EQ(tick, 6) << "reloaded at " << tick * 5 << " s";
      } else {
        EXPECT_EQ(action, WebView2Recovery::wait) << tick;
      }
    }
    after_seconds(5);
  }
  // The reports after the reload (the rest of its burst, 25 s more) are a
  // new hang with its own time.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(recoveries_.recent(), 1);
}

TEST_F(WebView2RecoveryTest, TheBoundIsCountedFromTheFirstReport) {
  const std::uint64_t bound_s = kWebView2HangBoundUs / kSecond;
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  clock_.advance_us(kWebView2HangBoundUs - 1);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait) << "just short of " << bound_s << " s";
  clock_.advance_us(1);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::reload_page);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);  // a new hang
}

TEST_F(WebView2RecoveryTest, APageThatAnswersEndsItsHang) {
  // Reports for 25 s; at 30 s the page runs a script or sends a message, or
  // it does not; the report at 40 s is past the bound only for a page that
  // never answered.
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answered in between" : "still hung");
    hang_ = {};
    for (int s = 0; s < 25; s += 5) {
      EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
      after_seconds(5);
    }
    after_seconds(5);
    if (answers) hang_.answered();
    after_seconds(10);
    EXPECT_EQ(report(kWebView2RenderProcessUnresponsive),
              answers ? WebView2Recovery::wait : WebView2Recovery::reload_page);
  }
}

TEST_F(WebView2RecoveryTest, ASilenceLongerThanTheGapStartsANewHang) {
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  // Up to the gap the reports are one hang, past it they start another.
  clock_.advance_us(kWebView2HangGapUs);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::reload_page);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  clock_.advance_us(kWebView2HangGapUs + 1);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  after_seconds(29);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  after_seconds(1);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::reload_page);
}

// The gap runs from the latest report, not from the first: reports 25 s and
// then 37 s apart are one hang, past its bound at 62 s, though the hang
// began longer than the gap before.
TEST_F(WebView2RecoveryTest, TheGapIsCountedFromTheLatestReport) {
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  after_seconds(25);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  after_seconds(37);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::reload_page);
}

TEST_F(WebView2RecoveryTest, TheThirdFailureWithinTenMinutesGivesTheWindowUp) {
  static_assert(kWebView2FailureLimit == 3 && kWebView2RecoveryPeriodUs == 600 * kSecond);
  struct Case {
    const char* name;
    std::vector<double> crashes_at_s;  // renderer exits, seconds from the start
    int last_given_up;                 // -1: none given up
  };
  const Case cases[] = {
      {"three in a minute", {0, 10, 20}, 2},
      {"the third just inside ten minutes of the first", {0, 60, 599.999}, 2},
      {"the third ten minutes after the first", {0, 60, 600}, -1},
      {"the fourth ten minutes after the second", {0, 60, 600, 659}, 3},
      {"one an hour", {0, 3600, 7200, 10800, 14400, 18000, 21600, 25200}, -1},
      {"one every four minutes", {0, 240, 480}, 2},
      {"one every five minutes", {0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WebView2Recoveries recoveries(clock);
    WebView2Hang hang;
    const std::uint64_t start = clock.monotonic_us();
    for (std::size_t i = 0; i < c.crashes_at_s.size(); ++i) {
      clock.set_monotonic_us(start + static_cast<std::uint64_t>(c.crashes_at_s[i] * kSecond));
      const WebView2Recovery expected = static_cast<int>(i) == c.last_given_up ? WebView2Recovery::give_up
                                                                               : WebView2Recovery::recreate_view;
      EXPECT_EQ(recoveries.on_process_failed(kWebView2RenderProcessExited, hang), expected) << i;
      EXPECT_LT(recoveries.recent(), kWebView2FailureLimit);
    }
  }
}

TEST_F(WebView2RecoveryTest, ReloadsAndRemadeViewsShareOneBudget) {
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  EXPECT_EQ(report(kWebView2RenderProcessExited), WebView2Recovery::recreate_view);
  EXPECT_EQ(recoveries_.recent(), 2);
  // A hang past its bound as the third failure ends the window too.
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::wait);
  after_seconds(30);
  EXPECT_EQ(report(kWebView2RenderProcessUnresponsive), WebView2Recovery::give_up);
  // Ten minutes after the last recovery there is room again.
  after_seconds(570);
  EXPECT_EQ(recoveries_.recent(), 0);
  EXPECT_EQ(report(kWebView2RenderProcessExited), WebView2Recovery::recreate_view);
}

// A browser made again whose environment is still refused after all its
// tries is one more failure: tried over once, and the third failure of the
// period gives the window up like any other.
TEST_F(WebView2RecoveryTest, ABrowserThatCannotBeMadeAgainIsOneMoreFailure) {
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  after_seconds(7.5);
  EXPECT_EQ(recoveries_.on_browser_not_made(), WebView2Recovery::recreate_browser);
  EXPECT_EQ(recoveries_.recent(), 2);
  after_seconds(7.5);
  EXPECT_EQ(recoveries_.on_browser_not_made(), WebView2Recovery::give_up);
  // Ten minutes after the second failure there is room again.
  after_seconds(600 - 7.5);
  EXPECT_EQ(recoveries_.recent(), 0);
  EXPECT_EQ(recoveries_.on_browser_not_made(), WebView2Recovery::recreate_browser);
}

// The environment of a browser made again, refused while the old browser
// still holds its data folder, is asked for again after 0.5, 1, 2 and 4 s.
// The refusal after the last of them is one more failure of the budget,
// and the tries start over (the first again 0.5 s later) on the same
// delays; the round that ends in the third failure of ten minutes gives
// the window up instead.
TEST_F(WebView2RecoveryTest, ARefusedEnvironmentIsAskedForAgainAfterHalfOneTwoAndFourSeconds) {
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  recoveries_.start_environment_round();
  struct Round {
    const char* name;
    int recent_during;     // failures counted while its tries go on
    WebView2Recovery end;  // what the refusal after the last delay leads to
    int recent_after;      // failures counted once it is over
  };
  const Round rounds[] = {
      {"the first round: one more failure, the tries start over", 1, WebView2Recovery::recreate_browser, 2},
      {"the second round: the third failure gives the window up", 2, WebView2Recovery::give_up, 2},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    std::vector<std::uint32_t> delays_ms;
    WebView2EnvironmentRetry retry;
    // Every ask refused; bounded, should the tries never end.
    for (int refusal = 0; refusal < 10; ++refusal) {
      retry = recoveries_.on_environment_refused();
      if (retry.action != WebView2Recovery::wait) break;
      delays_ms.push_back(retry.delay_ms);
      EXPECT_EQ(recoveries_.environment_refusals(), delays_ms.size());
      // The tries of a round cost nothing of the budget.
      EXPECT_EQ(recoveries_.recent(), round.recent_during);
      clock_.advance_us(std::uint64_t{retry.delay_ms} * 1000);
    }
    EXPECT_EQ(delays_ms, (std::vector<std::uint32_t>{500, 1000, 2000, 4000}));
    EXPECT_EQ(retry.action, round.end);
    EXPECT_EQ(recoveries_.recent(), round.recent_after);
    if (round.end == WebView2Recovery::recreate_browser) {
      // The new round's first ask comes after the first delay.
      EXPECT_EQ(retry.delay_ms, 500u);
      EXPECT_EQ(recoveries_.environment_refusals(), 0u);
      clock_.advance_us(std::uint64_t{retry.delay_ms} * 1000);
    }
  }
}

// A browser made on its third try leaves two refusals behind; the next
// browser end starts a round of its own: its first refusal waits the first
// delay and is the first of that round, so its tries run the whole 7.5 s
// again before a failure is counted.
TEST_F(WebView2RecoveryTest, ANewRoundStartsFromTheFirstDelay) {
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  recoveries_.start_environment_round();
  for (const std::uint32_t delay_ms : {500u, 1000u}) {
    const WebView2EnvironmentRetry retry = recoveries_.on_environment_refused();
    EXPECT_EQ(retry.action, WebView2Recovery::wait);
    EXPECT_EQ(retry.delay_ms, delay_ms);
    clock_.advance_us(std::uint64_t{retry.delay_ms} * 1000);
  }
  ASSERT_EQ(recoveries_.environment_refusals(), 2u);
  // The third try made the browser; later that browser ends too.
  after_seconds(60);
  EXPECT_EQ(report(kWebView2BrowserProcessExited), WebView2Recovery::recreate_browser);
  recoveries_.start_environment_round();
  const WebView2EnvironmentRetry retry = recoveries_.on_environment_refused();
  EXPECT_EQ(retry.action, WebView2Recovery::wait);
  EXPECT_EQ(retry.delay_ms, 500u);
  EXPECT_EQ(recoveries_.environment_refusals(), 1u);
  EXPECT_EQ(recoveries_.recent(), 2);
}

TEST_F(WebView2RecoveryTest, APageThatStaysHungIsReloadedTwiceThenGivenUp) {
  // Reported every 5 s and never answering: each reload is followed by a
  // new hang with its own bound, and the third hang past it is the third
  // failure.
  std::vector<int> reloads_at_s;
  int given_up_at_s = -1;
  for (int s = 0; s <= 200 && given_up_at_s < 0; s += 5) {
    const WebView2Recovery action = report(kWebView2RenderProcessUnresponsive);
    if (action == WebView2Recovery::reload_page) reloads_at_s.push_back(s);
    else if (action == WebView2Recovery::give_up) given_up_at_s = s;
    else EXPECT_EQ(action, WebView2Recovery::wait) << s;
    after_seconds(5);
  }
  EXPECT_EQ(reloads_at_s, (std::vector<int>{30, 65}));
  EXPECT_EQ(given_up_at_s, 100);
}

#ifdef CALMHAND_NODE

// Two documents of the asset origin share one engine queue; a frame and a
// page of another origin get no bridge at all.
constexpr std::string_view kHarness = R"JS(
const assert = require('assert');
const fs = require('fs');
const vm = require('vm');
const script = fs.readFileSync(process.argv[2], 'utf8');

function documentOf(origin, framed) {
  const posted = [];
  const listeners = [];
  const g = {
    location: { origin: origin },
    crypto: globalThis.crypto,
    console: console,
    chrome: { webview: {
      postMessage: function (text) { posted.push(text); },
      addEventListener: function (type, fn) { if (type === 'message') listeners.push(fn); },
    } },
  };
  g.window = g;
  g.top = framed ? {} : g;
  vm.createContext(g);
  vm.runInContext(script, g);
  return {
    global: g,
    bridge: g.__CALMHAND_SHELL__,
    posted: posted,
    deliver: function (data) { for (const fn of listeners) fn({ data: data }); },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

async function main() {
  assert.strictEqual(documentOf('https://example.com', false).bridge, undefined);
  assert.strictEqual(documentOf('https://calmhand.localhost', true).bridge, undefined);
  assert.strictEqual(documentOf('null', false).bridge, undefined);

  const a = documentOf('https://calmhand.localhost', false);
  assert.ok(a.bridge, 'the bridge is defined in the top-level page');
  const results = [];
  const first = a.bridge.invoke('get_app_info').then((v) => results.push(['first', v]));
  const second = a.bridge.invoke('set_preset', { preset: 'x' }).then(
      (v) => results.push(['second ok', v]), (e) => results.push(['second', e]));
  assert.strictEqual(a.posted.length, 2);
  const calls = a.posted.map((t) => JSON.parse(t));
  assert.notStrictEqual(calls[0].call, calls[1].call);
  const inner = JSON.parse(calls[0].message);
  assert.strictEqual(inner.cmd, 'get_app_info');
  assert.deepStrictEqual(inner.args, {});
  assert.strictEqual(inner.key, process.argv[3]);

  // Replies that are not ours are ignored: other calls, other shapes.
  a.deliver(JSON.stringify({ call: 'zz:1', reply: '{"ok":true,"value":0}' }));
  a.deliver('not json');
  a.deliver({ call: calls[0].call, reply: '{"ok":true,"value":0}' });
  a.deliver(JSON.stringify({ call: calls[0].call, reply: 5 }));
  await settle();
  assert.deepStrictEqual(results, []);

  // Out of order, each reply answers its own call, once.
  a.deliver(JSON.stringify({ call: calls[1].call, reply: '{"ok":false,"error":"invalid_preset"}' }));
  a.deliver(JSON.stringify({ call: calls[0].call, reply: '{"ok":true,"value":{"version":"0.4.4"}}' }));
  a.deliver(JSON.stringify({ call: calls[0].call, reply: '{"ok":true,"value":"again"}' }));
  await Promise.all([first, second]);
  // (Compared as text: the values were made in the page's own realm.)
  assert.strictEqual(JSON.stringify(results), '[["second","invalid_preset"],["first",{"version":"0.4.4"}]]');

  // A reply meant for the previous document does not answer the next one.
  const b = documentOf('https://calmhand.localhost', false);
  let answered = false;
  b.bridge.invoke('get_consent').then(() => { answered = true; });
  const callB = JSON.parse(b.posted[0]).call;
  assert.notStrictEqual(callB, calls[0].call);
  a.deliver(JSON.stringify({ call: calls[0].call, reply: '{"ok":true,"value":1}' }));
  b.deliver(JSON.stringify({ call: calls[0].call, reply: '{"ok":true,"value":1}' }));
  await settle();
  assert.strictEqual(answered, false);
  b.deliver(JSON.stringify({ call: callB, reply: '{"ok":true,"value":1}' }));
  await settle();
  assert.strictEqual(answered, true);

  // A page script that replaces what the bridge could call after the
  // document started sees nothing of the key.
  const c = documentOf('https://calmhand.localhost', false);
  const seen = [];
  vm.runInContext(`
    const realStringify = JSON.stringify;
    JSON.stringify = function (v) { const t = realStringify(v); seenPush(t); return t; };
    JSON.parse = function (t) { seenPush(String(t)); return null; };
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true,
      value: function () { seenPush(realStringify(Object.assign({}, this))); return this; } });
    chrome.webview.postMessage = function (t) { seenPush(t); };
  `, Object.assign(c.global, { seenPush: (t) => seen.push(t) }));
  c.bridge.invoke('get_consent', { n: 1 });
  assert.strictEqual(c.posted.length, 1);
  assert.strictEqual(JSON.parse(JSON.parse(c.posted[0]).message).key, process.argv[3]);
  assert.ok(!seen.some((t) => String(t).includes(process.argv[3])), 'the key reached a page script');
  console.log('PASS');
}
main().catch((e) => { console.log(e && e.stack ? e.stack : String(e)); process.exit(1); });
)JS";

TEST(WebView2Bridge, TransportMatchesRepliesToCallsInTheEnginesPage) {
  test::TempDir dir;
  const std::string key = make_invoke_key();
  dir.write("document.js", webview2_document_script(bridge_script(key, webview2_transport())));
  dir.write("harness.js", kHarness);
  const std::string command = std::string("\"") + CALMHAND_NODE + "\" \"" + (dir / "harness.js").string() + "\" \"" +
                              (dir / "document.js").string() + "\" " + key + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) output.append(buffer.data());
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "PASS\n");
}

#else

TEST(WebView2Bridge, TransportMatchesRepliesToCallsInTheEnginesPage) {
  GTEST_SKIP() << "Node.js was not found when the suite was configured";
}

#endif

}  // namespace
}  // namespace calmhand::shell
