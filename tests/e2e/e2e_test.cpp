// The whole program end to end: the real calmhand program (as its test twin
// calmhand-e2e) on the WebKitGTK window under Xvfb, its real page, the real
// input host on the simulated desktop moved by the synthetic hand, real
// files in a temporary HOME and a real HTTPS exchange with a loopback server
// standing in for the maker's service. The test drives the page as a user
// would (clicking its buttons) and checks what the user sees, what lands on
// disk and what the service receives. Screenshots of the window go to the
// artifacts folder.

#include <set>

#include <gtest/gtest.h>

#include "calmhand/test/xvfb.hpp"
#include "program_fixture.hpp"

namespace calmhand::e2e {
namespace {

using nlohmann::json;

// One Xvfb for the whole suite, when no display is there.
[[maybe_unused]] const auto* g_display = ::testing::AddGlobalTestEnvironment(new test::XvfbDisplay);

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
  EXPECT_TRUE(program.click("I agree")) << program.last_error();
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
  // The exact bytes, with the decision time the program took.
  const std::string consent = read_text(world.app_data() / "consent.json");
  const std::string time_key = "\"decided_at_ms\": ";
  const std::size_t at = consent.find(time_key);
  ASSERT_NE(at, std::string::npos) << consent;
  const std::size_t digits = at + time_key.size();
  const std::size_t end = consent.find_first_not_of("0123456789", digits);
  ASSERT_NE(end, digits) << consent;
  const std::string decided_text = consent.substr(digits, end - digits);
  EXPECT_EQ(consent, "{\n  \"decided\": true,\n  \"accepted\": true,\n  \"decided_at_ms\": " + decided_text +
                         ",\n  \"copy_version\": 3\n}");
  const std::uint64_t decided_at = std::stoull(decided_text);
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
  // The picture waits (bounded) for the ring's figure: the host proves its
  // steadying only in some stretches of the hand's lap.
  (void)program->page_until("return document.querySelector('.chd-ring-pct')?.textContent.endsWith('%') === true;", 15s);
  program->screenshot("main-helping");

  const std::size_t seen = snapshots(*program).size();
  ASSERT_TRUE(program->click("Strong", "document.querySelector('.strength-grid')")) << program->last_error();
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

// A close request as the window manager sends it hides the window and
// shows one notification per run; a second launch without arguments brings
// the window back; a second launch with "--quit" ends both with exit 0 and
// the running one finalises: its session uploaded, the session_end event
// delivered, the marker removed.
TEST(EndToEnd, CloseHidesSecondLaunchShowsQuitEndsBothAndFinalises) {
  World world;
  auto first = world.launch("first");
  accept_consent(*first);
  const std::string run_id = start_session_id(world);
  ASSERT_FALSE(run_id.empty());
  const auto sessions = files_in(world.app_data() / "sessions", "session-");
  ASSERT_EQ(sessions.size(), 1u);
  const std::string session_file = sessions[0].filename().string();

  first->close_window();
  ASSERT_TRUE(eventually([&] { return !first->visible(); }));
  const json notices = first->request({{"op", "notifications"}}).value_or(json());
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["title"], "CalmHand is still running");
  const std::string body = notices[0]["body"];
  EXPECT_TRUE(body == "Click the CalmHand tray icon to reopen or quit." ||
              body == "Click the CalmHand tray icon to reopen. Quit any time with Ctrl+Alt+M.")
      << body;

  auto show = world.launch("show", {}, false);
  EXPECT_EQ(show->wait_exit(), 0) << show->output();
  EXPECT_TRUE(eventually([&] { return first->visible(); })) << first->output();
  // A second close in the same run hides again without a second notice.
  first->close_window();
  ASSERT_TRUE(eventually([&] { return !first->visible(); }));
  EXPECT_EQ(first->request({{"op", "notifications"}}).value_or(json()).size(), 1u);

  auto quit = world.launch("quit", {"--quit"}, false);
  EXPECT_EQ(quit->wait_exit(), 0) << quit->output();
  EXPECT_EQ(first->wait_exit(), 0) << first->output();
  EXPECT_TRUE(first->output_has(
      "exit: session uploaded, session_end queued, crash marker removed, host stopped and its writes done"))
      << first->output();
  EXPECT_FALSE(std::filesystem::exists(marker_of(world)));

  const auto ends = world.health_events("session_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].value("clientSessionId", ""), run_id);
  // The session file's own id names the uploaded session.
  const std::string session_id = sessions[0].stem().string();
  std::vector<std::string> uploads;
  for (const auto& r : world.requests_to("POST", "/api/telemetry/session"))
    if (r.header("Content-Type").rfind("multipart/form-data", 0) == 0) uploads.push_back(r.body);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].find(session_id), std::string::npos) << uploads[0].substr(0, 2000);
  EXPECT_NE(read_text(world.app_data() / "sessions" / "index.jsonl").find("\"uploaded\":true"), std::string::npos)
      << read_text(world.app_data() / "sessions" / "index.jsonl") << " (" << session_file << ")";
}

// A run killed with SIGKILL leaves its marker; the next start queues one
// critical crash-recovery event for the old run and delivers it, and a report sent through the real
// feedback dialog marked "froze or crashed" carries the old run's id and
// reaches the service exactly once.
TEST(EndToEnd, KillAndRestartReportsTheCrashOnceAndFeedbackNamesTheOldRun) {
  World world;
  std::string old_run;
  {
    auto first = world.launch("first");
    accept_consent(*first);
    old_run = start_session_id(world);
    ASSERT_FALSE(old_run.empty());
    ASSERT_TRUE(std::filesystem::exists(marker_of(world)));
    first->kill_hard();
  }
  world.service().clear_requests();
  // The service holds its first answer a moment, so the queued records of
  // the restart can be read while their delivery is under way.
  world.service().script({test::ScriptedResponse(200, 3000ms)});

  auto second = world.launch("second");
  ASSERT_TRUE(world.service().wait_for_requests(1, 30s)) << second->output();
  const std::filesystem::path outbox = world.app_data() / "telemetry-outbox";
  json queued;
  for (const auto& file : files_in(outbox, "event-")) {
    json record = json::parse(read_text(file), nullptr, false);
    if (record.is_object() && record["event"].value("eventKind", "") == "crash_recovery") queued = record;
  }
  ASSERT_TRUE(queued.is_object()) << "no crash-recovery record in " << outbox;
  EXPECT_EQ(queued.value("retention", ""), "critical") << queued.dump();
  EXPECT_EQ(queued["event"].value("clientSessionId", ""), old_run);

  // Consent is settled: the main view comes up directly.
  ASSERT_TRUE(second->page_until(kMainShown)) << second->output();
  ASSERT_TRUE(eventually([&] { return !world.health_events("crash_recovery").empty(); })) << second->output();
  EXPECT_TRUE(second->output_has("the last run crashed: recovery event queued"));

  ASSERT_TRUE(second->click("Send feedback", "document.querySelector('section.main')")) << second->last_error();
  ASSERT_TRUE(second->page_until("return document.querySelector('[role=dialog]') !== null;"));
  const std::string dialog = "document.querySelector('[role=dialog]')";
  for (const char* choice : {"Better", "CalmHand off", "Yes"}) {
    ASSERT_TRUE(second->click(choice, dialog)) << second->last_error() << choice;
  }
  second->eval("const t = document.querySelector('#fb-message'); t.value = '  The cursor stopped, then the program was gone.  ';"
               " t.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  second->screenshot("feedback-dialog");
  ASSERT_TRUE(second->click("Send feedback", dialog + ".querySelector('.chd-dialog-foot')")) << second->last_error();
  ASSERT_TRUE(second->page_until("return document.querySelector('.toaster')?.textContent.includes('Thank you') === true;"))
      << second->output();
  second->screenshot("feedback-sent-toast");

  // Delivered means its outbox record is gone; only then is "once" final.
  ASSERT_TRUE(eventually([&] {
    return !world.requests_to("POST", "/api/feedback").empty() &&
           files_in(world.app_data() / "feedback-outbox", "feedback-").empty();
  })) << second->output();
  const auto reports = world.requests_to("POST", "/api/feedback");
  ASSERT_EQ(reports.size(), 1u);
  const json report = json::parse(reports[0].body, nullptr, false);
  ASSERT_TRUE(report.is_object()) << reports[0].body;
  EXPECT_EQ(report.value("clientSessionId", ""), old_run);
  EXPECT_EQ(report.value("frozeOrCrashed", false), true);
  EXPECT_EQ(report.value("message", ""), "The cursor stopped, then the program was gone.");

  const auto crashes = world.health_events("crash_recovery");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].value("clientSessionId", ""), old_run);
}

// The history view: a trace recorded while the hand moves, stopped, saved
// and uploaded; deleting it removes the file and sends the DELETE.
TEST(EndToEnd, TraceRecordedSavedUploadedAndDeleted) {
  World world;
  auto program = world.launch("first");
  accept_consent(*program);
  ASSERT_TRUE(program->click("Session history", "document.querySelector('section.main')")) << program->last_error();
  ASSERT_TRUE(program->page_until("return document.querySelector('section.history') !== null;"));
  const std::string card = "document.querySelector('.trace-card')";
  ASSERT_TRUE(program->page_until("return " + card + " !== null;"));
  ASSERT_TRUE(program->click("Record 10-second trace", card)) << program->last_error();
  // Two seconds of the hand's moves in the trace, as the page counts them.
  ASSERT_TRUE(program->page_until("const m = " + card +
                                  ".textContent.match(/Recording — (\\d+)s left/); return m !== null && Number(m[1]) <= 8;"))
      << program->eval("return " + card + ".textContent;");
  program->screenshot("history-recording");
  ASSERT_TRUE(program->click("Stop recording", card)) << program->last_error();
  ASSERT_TRUE(program->page_until("return [..." + card +
                                  ".querySelectorAll('button')].some((b) => b.textContent.trim() === 'Delete trace');"));

  const json status = program->eval("return await window.__CALMHAND_SHELL__.invoke('get_trace_status', {});");
  ASSERT_TRUE(status.is_object()) << status.dump();
  ASSERT_EQ(status.value("saved", false), true) << status.dump();
  const std::string trace_id = status.value("traceId", "");
  ASSERT_FALSE(trace_id.empty()) << status.dump();
  const auto traces_folder = world.app_data() / "traces";
  const auto has_trace_file = [&] {
    for (const auto& f : files_in(traces_folder))
      if (f.filename().string().find(trace_id) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has_trace_file()) << trace_id;

  const auto trace_posts = [&] {
    std::vector<json> found;
    for (const auto& r : world.requests_to("POST", "/api/telemetry/session")) {
      if (r.body.find(trace_id) == std::string::npos) continue;
      found.push_back(json::parse(r.body, nullptr, false));
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !trace_posts().empty(); })) << program->output();
  EXPECT_EQ(trace_posts().size(), 1u);
  EXPECT_TRUE(program->page_until("return " + card + ".textContent.includes('Uploaded');"))
      << program->eval("return " + card + ".textContent;");
  program->screenshot("history-trace-uploaded");

  ASSERT_TRUE(program->click("Delete trace", card)) << program->last_error();
  const auto deletions = [&] {
    std::size_t n = 0;
    for (const auto& r : world.requests_to("DELETE", "/api/telemetry/session"))
      if (r.body.find(trace_id) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return deletions() > 0; })) << program->output();
  EXPECT_EQ(deletions(), 1u);
  EXPECT_TRUE(eventually([&] { return !has_trace_file(); }));
  EXPECT_TRUE(program->page_until("return " + card + ".textContent.includes('Record 10-second trace');"));
}

// The page's web process killed just after the consent was stored, as a
// crash of the engine on a loaded machine ends it: the window loads its
// page again and says so once, and the new page comes back to the main
// view that the stored consent gives it, with the live state of the host.
// Killed once more right before a press, the press is made on the page
// that came back.
TEST(EndToEnd, AnEndedWebProcessLoadsThePageAgainInTheProgramsState) {
  World world;
  auto program = world.launch("first");
  ASSERT_TRUE(program->page_until(kConsentShown)) << program->output();
  ASSERT_TRUE(program->click("I agree")) << program->last_error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(world.app_data() / "consent.json"); }));
  ASSERT_EQ(program->kill_web_process(), 1u);

  EXPECT_TRUE(program->page_until(kMainShown)) << program->last_error();
  EXPECT_TRUE(program->output_has("shell: the page's web process ended (it crashed): window \"main\" loads its page "
                                  "again (failure 1 in ten minutes; failure 3 ends the window)\n"))
      << program->output();
  EXPECT_TRUE(program->page_until(
      "return document.querySelector('.verdict')?.textContent.includes('Helping') === true;"));
  program->screenshot("main-after-web-process-ended");

  // Ended again just before a step: the step waits for the page to come
  // back and is then made, as on a loaded machine where the engine crashed
  // between two of the person's presses.
  ASSERT_EQ(program->kill_web_process(), 1u);
  EXPECT_TRUE(program->click("Session history")) << program->last_error();
  EXPECT_TRUE(program->page_until("return document.querySelector('section.history') !== null;"));
  EXPECT_TRUE(program->output_has("window \"main\" loads its page again (failure 2 in ten minutes; failure 3 ends the "
                                  "window)\n"))
      << program->output();
}

// An address the page does not know shows the page's error page: the
// status in a heading and the framework's short text below it.
TEST(EndToEnd, UnknownAddressShowsTheErrorPage) {
  World world;
  auto program = world.launch("first");
  ASSERT_TRUE(program->page_until(kConsentShown)) << program->output();
  program->eval("location.href = '/no-such-view'; return true;");
  ASSERT_TRUE(program->page_until("return location.pathname === '/no-such-view' &&"
                                  " document.querySelector('h1')?.textContent === '404';"))
      << program->eval("return document.body.innerText;");
  EXPECT_EQ(program->eval("return [document.querySelector('p')?.textContent, document.querySelector('.app') === null];"),
            json::array({"Not Found", true}));
  program->screenshot("error-page");
}

// When the injected moves land where the host did not put them (the
// simulated desktop displaces them from 8 s to 11 s of the run), the host
// disarms and the page says why, with its Try again button; once the fault
// is over, Try again brings the steadying back.
TEST(EndToEnd, DisplacedInjectionDisarmsAndTryAgainRearms) {
  World world;
  world.add_environment("CALMHAND_SIM_FAULT=mismatch");
  auto program = world.launch("first");
  accept_consent(*program);
  ASSERT_EQ(program->eval(kRecordSnapshots), true);
  const auto any_snapshot = [&](const std::function<bool(const json&)>& wanted, std::size_t from = 0) {
    const json all = snapshots(*program);
    for (std::size_t i = from; i < all.size(); ++i)
      if (wanted(all[i])) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    return any_snapshot([](const json& s) { return s.value("disarmed_reason", json()) == "echo-gate"; });
  })) << program->output();
  const std::string disarmed = "document.querySelector('.disarmed')";
  ASSERT_TRUE(program->page_until("return " + disarmed + "?.textContent.includes('Try again') === true;"));
  program->screenshot("main-degraded");

  ASSERT_TRUE(eventually([&] { return program->output_has("fault over"); })) << program->output();
  const std::size_t seen = snapshots(*program).size();
  // The host may already have re-armed by itself; otherwise the button does it.
  (void)program->click("Try again", "document");
  EXPECT_TRUE(eventually([&] {
    return any_snapshot([](const json& s) { return s.value("armed", false) && s["disarmed_reason"].is_null(); }, seen);
  })) << program->output();
  EXPECT_TRUE(program->page_until("return " + disarmed + " === null;"));
}

// How the main view looks in both languages at the window's default and
// smallest sizes, chosen with the page's own language buttons.
TEST(EndToEnd, MainViewInBothLanguagesAtBothSizes) {
  World world;
  auto program = world.launch("first");
  accept_consent(*program);
  ASSERT_TRUE(program->page_until("return document.querySelector('.verdict')?.dataset.status === 'verdict';", 30s));
  for (const auto& [language, button] : {std::pair<std::string, std::string>{"en", "EN"}, {"sv", "SV"}}) {
    ASSERT_TRUE(program->click(button, "document.querySelector('.lang')")) << program->last_error();
    ASSERT_TRUE(program->page_until("return document.querySelector('.lang-btn.active')?.textContent === '" + button + "';"));
    for (const auto& [width, height] : {std::pair<int, int>{880, 640}, {460, 600}}) {
      ASSERT_TRUE(program->request({{"op", "resize"}, {"width", width}, {"height", height}}).has_value())
          << program->last_error();
      ASSERT_TRUE(program->page_until("return innerWidth === " + std::to_string(width) +
                                      " && innerHeight === " + std::to_string(height) + ";"))
          << program->eval("return [innerWidth, innerHeight];");
      program->screenshot("main-" + language + "-" + std::to_string(width) + "x" + std::to_string(height));
    }
  }
  // The Swedish texts are the ones shown.
  EXPECT_EQ(program->eval("return document.querySelector('section.main').innerText.includes('Skicka feedback');"), true);
}

}  // namespace
}  // namespace calmhand::e2e
