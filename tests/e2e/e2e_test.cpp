// The whole program end to end: the real calmhand program (as its test twin
// calmhand-e2e) on the WebKitGTK window under Xvfb, its real page, the real
// input host on the simulated desktop moved by the synthetic hand, real
// files in a temporary HOME and a real HTTPS exchange with a loopback server
// standing in for the maker's service. The test drives the page as a user
// would (clicking its buttons) and checks what the user sees, what lands on
// disk and what the service receives. Screenshots of the window go to the
// artifacts folder.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "program_fixture.hpp"

extern char** environ;

namespace calmhand::e2e {
namespace {

using nlohmann::json;

// One Xvfb for the whole suite, when no display is there.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string fd_text = std::to_string(fds[1]);
    // -displayfd: Xvfb writes its display number there once it accepts clients.
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&xvfb_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 15s;
    char buffer[64];
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    if (xvfb_ <= 0) return;
    ::kill(xvfb_, SIGTERM);
    int status = 0;
    ::waitpid(xvfb_, &status, 0);
  }

 private:
  pid_t xvfb_ = -1;
};

[[maybe_unused]] const auto* g_display = ::testing::AddGlobalTestEnvironment(new Display);

// A script that clicks the first button (inside `scope`) whose text starts
// with `text`, as a person's click reaches it; true when one was there and
// enabled.
std::string click(const std::string& text, const std::string& scope = "document") {
  return "const b = [..." + scope + ".querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(" +
         json(text).dump() + ") && !b.disabled); if (!b) return false; b.click(); return true;";
}

// Every host snapshot the page receives from now on, kept in the page
// through the shell's own event channel (the page's listener stays as it is).
constexpr const char* kRecordSnapshots = R"js(
  if (!window.__e2eSnapshots) {
    window.__e2eSnapshots = [];
    const shell = window.__CALMHAND_SHELL__;
    const handler = shell.transformCallback((event) => window.__e2eSnapshots.push(event.payload), false);
    await shell.invoke('plugin:event|listen', { event: 'host://snapshot', target: { kind: 'Any' }, handler });
  }
  return true;
)js";

constexpr const char* kConsentShown = "return document.querySelector('section.consent') !== null;";
constexpr const char* kMainShown = "return document.querySelector('section.main') !== null;";

std::filesystem::path marker_of(const World& world) { return world.app_data() / "telemetry-outbox" / "active-session.json"; }

// Accepts on the consent view with the real button; the time window of the
// click in Unix milliseconds.
std::pair<std::uint64_t, std::uint64_t> accept_consent(Program& program) {
  EXPECT_TRUE(program.page_until(kConsentShown)) << program.output();
  const auto unix_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = unix_ms();
  EXPECT_EQ(program.eval(click("I agree")), true);
  EXPECT_TRUE(program.page_until(kMainShown)) << program.output();
  return {before, unix_ms()};
}

// The snapshots recorded so far.
json snapshots(Program& program) { return program.eval("return window.__e2eSnapshots ?? [];"); }

std::string start_session_id(World& world) {
  std::string id;
  eventually([&] {
    auto events = world.health_events("startup");
    if (events.empty()) return false;
    id = events.back().value("clientSessionId", "");
    return true;
  });
  return id;
}

// A fresh start asks for consent with the marker written and the startup
// event delivered; accepting with the real button writes consent.json as
// the program writes it and starts a session; the live snapshots show the
// synthetic hand being steadied; a strength change reaches settings.json
// and the next snapshots.
TEST(EndToEnd, FreshStartConsentAcceptSteadyingAndStrength) {
  World world;
  auto program = world.launch("first");
  ASSERT_TRUE(program->page_until(kConsentShown)) << program->output();
  EXPECT_TRUE(program->visible());
  EXPECT_TRUE(std::filesystem::exists(marker_of(world)));
  EXPECT_FALSE(start_session_id(world).empty()) << "no startup health event reached the service";
  EXPECT_EQ(world.health_events("startup").size(), 1u);
  program->screenshot("consent");
  program->eval("document.querySelector('details.c-details').open = true; return true;");
  program->screenshot("consent-disclosure-open");

  const auto [before, after] = accept_consent(*program);
  const std::string consent = read_text(world.app_data() / "consent.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(consent, m,
                               std::regex("\\{\n  \"decided\": true,\n  \"accepted\": true,\n  \"decided_at_ms\": "
                                          "([0-9]+),\n  \"copy_version\": 3\n\\}")))
      << consent;
  const std::uint64_t decided_at = std::stoull(m[1].str());
  EXPECT_GE(decided_at, before);
  EXPECT_LE(decided_at, after);
  EXPECT_EQ(files_in(world.app_data() / "sessions", "session-").size(), 1u);

  ASSERT_EQ(program->eval(kRecordSnapshots), true);
  // Armed, helping, and the steadiness figure moving with the hand.
  ASSERT_TRUE(eventually([&] {
    std::set<double> figures;
    for (const auto& s : snapshots(*program)) {
      if (s.value("armed", false) && s.value("verdict_key", "") == "helping" && s["steadiness_pct"].is_number())
        figures.insert(s["steadiness_pct"].get<double>());
    }
    return figures.size() >= 3;
  })) << snapshots(*program).dump();
  EXPECT_TRUE(program->page_until(
      "return document.querySelector('.verdict')?.textContent.includes('Helping') === true;"));
  program->screenshot("main-helping");

  const std::size_t seen = snapshots(*program).size();
  ASSERT_EQ(program->eval(click("Strong", "document.querySelector('.strength-grid')")), true);
  EXPECT_TRUE(eventually([&] {
    auto settings = json::parse(read_text(world.host_data() / "settings.json"), nullptr, false);
    return settings.is_object() && settings.value("preset", json()) == json("steady_strong");
  })) << read_text(world.host_data() / "settings.json");
  EXPECT_TRUE(eventually([&] {
    const json all = snapshots(*program);
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].value("preset", "") == "steady_strong") return true;
    return false;
  }));
  EXPECT_TRUE(program->page_until(
      "return [...document.querySelectorAll('.strength-btn')].find((b) => b.textContent.trim() === 'Strong')"
      "?.getAttribute('aria-pressed') === 'true';"));
}

}  // namespace
}  // namespace calmhand::e2e
