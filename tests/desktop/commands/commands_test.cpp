// The page's commands through the shell's headless backend: names,
// arguments, the registered state, the order of every flag write and wake,
// the information and consent commands, autostart, the window rules and the
// second launch.

#include "calmhand/desktop/commands/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "calmhand/desktop/commands/autostart.hpp"
#include "calmhand/desktop/commands/update_check.hpp"
#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/program/program.hpp"
#include "calmhand/desktop/program/program_parts.hpp"
#include "calmhand/desktop/program/window_rules.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/desktop/traces/trace_startup.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/shell/headless.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::desktop {
namespace {

using namespace std::chrono_literals;
using Answer = shell::HeadlessBackend::Answer;
// Upper limit for each wait on the loop, an answer or another thread, so that a hang becomes a
// test failure.
constexpr auto kBound = 5s;

// Every flag write and wake in the order they happen.
struct OperationLog {
  // A wake may be logged by a thread other than the one running the test body, which reads the
  // entries.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  // Returns and empties the log under one lock, so the next check sees only wakes that came after
  // this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

// Runs the app on its own thread against simulated Windows services and a temporary folder. SetUp
// only prepares the host and control, so a test can still change register_state, program_bodies,
// https or the host before it calls start(), which reads them while it builds the app. TearDown
// joins the thread before the members it uses are destroyed.
class Commands : public ::testing::Test {
 protected:
  test::TempDir dir;
  host::HostControl control;
  SimWindowsServices services;
  OperationLog log;
  std::shared_ptr<DesktopHost> host = std::make_shared<DesktopHost>();
  // Handed to the window event handler, which shares it. Each test gets a fresh one at 0, so a
  // close notice shown in one test cannot silence the next.
  std::shared_ptr<std::atomic<std::uint8_t>> notice = std::make_shared<std::atomic<std::uint8_t>>(0);
  bool register_state = true;
  // The program's own command bodies (traces, feedback) instead of none.
  bool program_bodies = false;
  // Not owned. start() copies this pointer into the command dependencies, so setting it later has
  // no effect.
  HttpsClient* https = nullptr;
  // Borrowed from the backend that the app takes over in start(); null before that.
  shell::HeadlessBackend* fake = nullptr;
  std::optional<shell::App> app;
  std::thread loop;
  // Written by the loop thread when run() returns, so read it only after joining loop. It stays -1
  // if the loop never ended.
  int code = -1;

  void SetUp() override {
    // Each wake records the flags as the host would find them then.
    control.set_wake([this] {
      // The flags are read inside the wake itself. A command that woke the host before writing its
      // flag would log the old value, and that is how the tests prove the order of write and wake.
      log.add("enabled=" + std::to_string(control.enabled_request.load()) +
              " rearm=" + std::to_string(control.rearm_request.load()) +
              " preset=" + std::to_string(control.preset_request.load()) +
              " stop=" + std::to_string(control.stop_requested.load()));
    });
    host->app_version = "0.4.4";
    host->os_build = "10.0.22631.4317 x86_64";
    host->platform_kind = "windows";
    host->sessions_dir = dir / "app" / "sessions";
    host->telemetry_endpoint = std::make_shared<const std::string>("https://t.example/api/telemetry/session");
    host->live_preset = std::make_shared<Guarded<std::uint8_t>>(3);
    host->live_enabled = std::make_shared<std::atomic<std::uint8_t>>(0);
    host->quit_hotkey_text = std::make_shared<Guarded<std::optional<std::string>>>();
    host->active_session = std::make_shared<SessionSlot>();
    host->health_state = std::make_shared<Guarded<LiveHealthState>>();
    // The runtime holds plain pointers to fixture members. Both are declared before host, so they
    // are destroyed after the fixture lets go of it.
    auto rt = std::make_shared<DesktopRuntime>();
    rt->control = &control;
    rt->services = &services;
    host->runtime = rt;
  }

  void start(std::vector<std::string> argv = {"calmhand"}) {
    CommandDeps deps;
    deps.services = &services;
    deps.control = &control;
    deps.https = https;
    // Every variable reads as unset, so the environment of the machine running the tests cannot
    // change a command's behaviour through this lookup.
    deps.env = [](const char*) { return std::optional<std::string>(); };
    shell::CommandHandler handler;
    if (program_bodies) {
      ProgramDeps program;
      join_program_parts(program, std::move(deps));
      handler = program.handlers.invoke_handler;
    } else {
      handler = make_invoke_handler(std::move(deps));
    }
    shell::Builder builder;
    // The setup step is where the host becomes reachable for commands. With register_state false
    // it is left out, and commands that need it must answer with the missing-state error.
    builder.invoke_handler(std::move(handler))
        .notifications()
        .single_instance(on_second_instance)
        .on_window_event(make_window_event_handler(notice))
        .setup([this](shell::AppHandle& a) {
          if (register_state) a.state().manage(host);
        });
    auto backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessOptions{dir / "app", nullptr});
    // Taken before the move below: build() receives the ownership, while the tests keep driving
    // the backend through this pointer.
    fake = backend.get();
    auto context = shell::build_app_context(calmhand_fixture_assets());
    ASSERT_TRUE(context);
    auto built = builder.build(std::move(*context), std::move(backend),
                               shell::LaunchInfo{std::move(argv), dir.path().string(), dir / "instance"});
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
    // run() blocks until the app exits, so it needs its own thread. The wait that follows keeps a
    // test from invoking a command before the loop runs.
    loop = std::thread([this] { code = app->run(); });
    ASSERT_TRUE(fake->wait_until_running(kBound));
  }

  void TearDown() override {
    // False when the test never started the app or already joined the loop after a quit. Otherwise
    // the join is required, since destroying a joinable std::thread terminates the program.
    if (loop.joinable()) {
      app->handle().request_exit(0);
      loop.join();
    }
  }

  // Invokes a command and blocks for its answer. A time-out is recorded as a test failure and
  // comes back as a failed answer with the value "timeout", so callers can look at the fields
  // without checking for a missing answer first.
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto a = fake->invoke(command, std::move(args)).wait(kBound);
    EXPECT_TRUE(a) << command << ": no answer within the bound";
    return a.value_or(Answer{false, "timeout"});
  }
  static nlohmann::json ok(nlohmann::json v) { return v; }
};

TEST_F(Commands, NamesMatchExactlyByLength) {
  start();
  // The near misses change the case, add a character (a trailing space counts) or drop one. Each
  // must come back unaltered in the error text, so names are neither trimmed nor case-folded.
  for (std::string name : std::vector<std::string>{"Rearm", "rearm ", "get_app_infox", "rear", std::string(17, 'a'),
                                                   "get_trace_statu"}) {
    const Answer a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "Command " + name + " not found") << name;
  }
  EXPECT_TRUE(call("rearm").ok);
  const Answer trace = call("get_trace_status");
  // Only the not-found text is ruled out. Whether the command succeeds is left open, because this
  // test runs without the program's own bodies.
  EXPECT_NE(trace.value, "Command get_trace_status not found");
  EXPECT_TRUE(is_command_name("open_update_page"));
  EXPECT_FALSE(is_command_name("open_update_pagE"));
}

TEST_F(Commands, ArgumentsAreDecodedByTypeBeforeAnythingRuns) {
  start();
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;  // empty: accepted
  };
  // The two set_preset rows mark the border between decoding and checking: 3 is not a string and
  // gives an argument error, while "x" decodes and is then refused by value as invalid_preset. The
  // row with "extra" shows that unknown keys are ignored.
  const Case cases[] = {
      {"set_enabled", {{"on", "true"}}, "invalid args `on` for command `set_enabled`: "},
      {"set_enabled", nlohmann::json::object(), "invalid args `on` for command `set_enabled`: command set_enabled missing required key on"},
      {"set_enabled", {{"on", false}, {"extra", 1}}, ""},
      {"set_preset", {{"preset", 3}}, "invalid args `preset` for command `set_preset`: "},
      {"set_preset", {{"preset", "x"}}, "invalid_preset"},
      {"decide_consent", nlohmann::json::object(), "invalid args `accepted` for command `decide_consent`: command decide_consent missing required key accepted"},
      {"set_precision", {{"held", 1}}, "invalid args `held` for command `set_precision`: "},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << c.args.dump() << ": " << a.value.dump();
    } else {
      ASSERT_FALSE(a.ok) << c.command << " " << c.args.dump();
      // rfind with position 0 is a starts-with test. Rows ending in a colon and a space therefore
      // leave the decoder's wording after it unchecked.
      EXPECT_EQ(a.value.get<std::string>().rfind(c.error, 0), 0u) << a.value.dump();
    }
  }
  // The refused ones wrote nothing (the accepted set_enabled false wrote 0).
  EXPECT_EQ(log.take(), (std::vector<std::string>{"enabled=0 rearm=0 preset=255 stop=0"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "app" / "consent.json"));
}

TEST_F(Commands, HostControlWritesEachFlagThenWakes) {
  start();
  // Runs one command and returns only the wakes it caused; the log is emptied first so that
  // entries of an earlier command do not mix in.
  auto traced = [&](const std::string& command, nlohmann::json args) {
    log.take();
    EXPECT_TRUE(call(command, args).ok) << command;
    std::vector<std::string> out;
    for (auto& e : log.take()) out.push_back(e);
    return out;
  };
  // Switching on causes two wakes, first for enabled and then for rearm. The second entry still
  // shows enabled=1 because nothing has taken the requests in between.
  EXPECT_EQ(traced("set_enabled", {{"on", true}}),
            (std::vector<std::string>{"enabled=1 rearm=0 preset=255 stop=0", "enabled=1 rearm=1 preset=255 stop=0"}));
  (void)control.take_requests();
  EXPECT_EQ(traced("set_enabled", {{"on", false}}), (std::vector<std::string>{"enabled=0 rearm=0 preset=255 stop=0"}));
  (void)control.take_requests();
  // The requests were taken just before, so enabled=2 and preset=255 are the values that mean no
  // request is waiting. Here only preset changes, from 255 to 1 for "heavy".
  EXPECT_EQ(traced("set_preset", {{"preset", "heavy"}}), (std::vector<std::string>{"enabled=2 rearm=0 preset=1 stop=0"}));
  // The command also updates the host's shared copy, not just the request to the control.
  EXPECT_EQ(*host->live_preset->lock(), 1);
  // Wrong case, a trailing space and an empty name are all refused, and the check after this loop
  // shows that none of them woke the host.
  for (std::string bad : {"Heavy", "heavy ", ""}) EXPECT_EQ(call("set_preset", {{"preset", bad}}).value, "invalid_preset");
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(call("set_preset", {{"preset", "spectral_steady"}}).ok);
  // A poisoned lock on the shared copy must not block the command: "reference" still has to arrive
  // at the control as request 0.
  host->live_preset->mark_poisoned();
  EXPECT_TRUE(call("set_preset", {{"preset", "reference"}}).ok);
  EXPECT_EQ(control.preset_request.load(), 0);
  (void)control.take_requests();
  log.take();

  // quit_app: hide, then stop, then the exit.
  EXPECT_TRUE(call("quit_app").ok);
  // quit_app ends the loop by itself. Joining here makes code readable and leaves TearDown nothing
  // to stop.
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"enabled=2 rearm=0 preset=255 stop=1"}));
  const auto ops = fake->operations();
  // Hiding the window causes no wake, so it is looked up in the backend's record of operations
  // instead of the log.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "hide main"), ops.end());
}

// Leaves the host unregistered to separate three outcomes: commands that need no host still
// answer, those that do report it missing, and badly typed arguments are reported ahead of the
// missing host.
TEST_F(Commands, WithoutRegisteredStateOnlyStatelessCommandsRun) {
  register_state = false;
  start();
  const Answer info = call("get_app_info");
  ASSERT_FALSE(info.ok);
  EXPECT_EQ(info.value, shell::missing_state_error("get_app_info", "host"));
  EXPECT_TRUE(call("get_consent").ok);
  EXPECT_TRUE(call("get_autostart").ok);
  EXPECT_FALSE(call("rearm").ok);
  // A named argument is decoded before the state is looked for.
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {"set_enabled", {{"on", "x"}}, "invalid args `on` for command `set_enabled`: "},
      {"set_preset", {{"preset", 3}}, "invalid args `preset` for command `set_preset`: "},
      {"delete_trace", nlohmann::json::object(), "invalid args `traceId` for command `delete_trace`: "},
      {"decide_consent", {{"accepted", 1}}, "invalid args `accepted` for command `decide_consent`: "},
      {"submit_feedback", {{"payload", {{"name", 1}}}}, "invalid args `payload` for command `submit_feedback`: "},
      {"submit_feedback", nlohmann::json::object(), "invalid args `payload` for command `submit_feedback`: "},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value.get<std::string>().rfind(c.error, 0), 0u) << c.command << ": " << a.value.dump();
  }
  // A form that decodes reaches the missing state.
  const nlohmann::json form = {{"name", ""},       {"launched", true},        {"cursorEffect", "calmer"},
                               {"comparisonContext", ""}, {"frozeOrCrashed", false}, {"message", "hi"},
                               {"attachDiagnostics", false}};
  EXPECT_EQ(call("submit_feedback", {{"payload", form}}).value, shell::missing_state_error("submit_feedback", "host"));
  // Neither the refused arguments nor the missing state led to a wake.
  EXPECT_TRUE(log.take().empty());
}

// A version endpoint that always names a newer release.
class NewerRelease final : public HttpsClient {
 public:
  // Posting and deleting fail, so a command that used them in place of get would not obtain the
  // answer the tests expect.
  Result<HttpResponse> post(const std::string&, const std::string&, ByteView, const HttpHeaders&,
                            std::chrono::milliseconds) override {
    return fail(Error::other("not used"));
  }
  Result<HttpResponse> del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) override {
    return fail(Error::other("not used"));
  }
  Result<HttpGetResponse> get(const std::string& url, const HttpHeaders&, std::chrono::milliseconds,
                              std::size_t) override {
    // 9.0.0 has to stay above kAppVersion, or the check would no longer report an available
    // update.
    return HttpGetResponse{200, url, R"({"latestVersion":"9.0.0"})", false};
  }
};

// What the page's bridge receives, byte for byte: records keep their own
// key order, which is not the byte order of free JSON.
TEST_F(Commands, AnswersReachThePageInTheirRecordsKeyOrder) {
  NewerRelease release;
  https = &release;
  start();
  // Cuts the value out of the raw answer by dropping the prefix and the last brace:
  // {"ok":true,"value":null} has 24 characters, the prefix 19, so 4 remain and give null. Raw text
  // is needed because nlohmann::json sorts object keys when it parses, which would hide a wrong
  // order.
  const auto value_text = [](const Answer& a) {
    const std::string prefix = R"({"ok":true,"value":)";
    EXPECT_EQ(a.text.rfind(prefix, 0), 0u) << a.text;
    return a.text.substr(prefix.size(), a.text.size() - prefix.size() - 1);
  };
  EXPECT_EQ(value_text(call("get_consent")), R"({"decided":false,"accepted":false,"decided_at_ms":0,"copy_version":3})");
  const std::string decided = value_text(call("decide_consent", {{"accepted", false}}));
  // The time of the decision varies from run to run, so the text is compared only before and after
  // that number.
  EXPECT_EQ(decided.rfind(R"({"decided":true,"accepted":false,"decided_at_ms":)", 0), 0u) << decided;
  EXPECT_TRUE(decided.ends_with(R"(,"copy_version":3})")) << decided;
  EXPECT_EQ(value_text(call("get_app_info")), app_info_json(*host));
  EXPECT_EQ(value_text(call("check_for_update")),
            R"({"available":true,"currentVersion":")" + std::string(kAppVersion) +
                R"(","latestVersion":"9.0.0","actionUrl":")" + maker_download_page() + R"(","isStoreUrl":false})");
  // Errors and free values are unchanged.
  EXPECT_EQ(call("set_preset", {{"preset", "x"}}).text, R"({"ok":false,"error":"invalid_preset"})");
  EXPECT_EQ(call("rearm").text, R"({"ok":true,"value":null})");
}

// The session history and the trace status as the page receives them:
// each record in its own writer's key order, the history exactly the lines
// of index.jsonl, newest first.
TEST_F(Commands, SessionHistoryAndTraceStatusReachThePageInTheirRecordsKeyOrder) {
  // The trace commands need the program's own bodies, and these find the store and queue through
  // the host, so all of this is set before start().
  program_bodies = true;
  TraceStorage traces = open_trace_storage_at(real_files(), dir / "app" / "traces", [](std::string_view) {});
  host->trace_store = traces.store;
  host->trace_queue = traces.queue;
  start();
  const auto value_text = [](const Answer& a) {
    const std::string prefix = R"({"ok":true,"value":)";
    EXPECT_EQ(a.text.rfind(prefix, 0), 0u) << a.text;
    return a.text.substr(prefix.size(), a.text.size() - prefix.size() - 1);
  };
  std::filesystem::create_directories(host->sessions_dir);
  // Written oldest first, so the answer below can only match if the command reverses the file
  // order.
  for (auto [id, started] : {std::pair{"older", 1000}, std::pair{"newer", 2000}}) {
    SessionSummary s;
    s.session_id = id;
    s.app_version = "0.4.4";
    s.started_at_ms = static_cast<std::uint64_t>(started);
    s.ended_at_ms = s.started_at_ms + 1;
    ASSERT_TRUE(append_session_index(real_files(), host->sessions_dir, s));
  }
  auto index = real_files().read(host->sessions_dir / "index.jsonl");
  ASSERT_TRUE(index);
  const std::string lines(reinterpret_cast<const char*>(index->data()), index->size());
  const auto cut = lines.find('\n');
  ASSERT_NE(cut, std::string::npos);
  const std::string older = lines.substr(0, cut);
  // Leaves out both line breaks, the one at cut and the one ending the file. For "ab\ncd\n" the
  // size is 6 and cut is 2, so this takes 2 characters from position 3, which is "cd".
  const std::string newer = lines.substr(cut + 1, lines.size() - cut - 2);
  EXPECT_EQ(older.rfind(R"({"session_id":"older","app_version":"0.4.4",)", 0), 0u) << older;
  EXPECT_EQ(value_text(call("list_sessions")), "[" + newer + "," + older + "]");

  const std::vector<std::string> status_keys{"available", "unavailableReason", "active",  "traceId",      "remainingMs",
                                             "sampleCount", "saved",           "byteSize", "deliveryState"};
  // Every command that answers with the trace status, in the order a page
  // uses them: the capture started, looked at, stopped and its trace deleted.
  std::string trace_id;
  // The order matters: delete_trace needs the id that an earlier answer carried, and each command
  // works on the state the previous one left.
  for (const char* command : {"start_trace", "get_trace_status", "stop_trace", "delete_trace"}) {
    SCOPED_TRACE(command);
    nlohmann::json args = nlohmann::json::object();
    if (std::string_view(command) == "delete_trace") args["traceId"] = trace_id;
    const std::string text = value_text(call(command, args));
    // ordered_json keeps the keys in the order of the text, so the loop below sees what the page
    // would see.
    const nlohmann::ordered_json status = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, status_keys) << text;
    // The id may be null, so only a string replaces the one remembered so far.
    if (status["traceId"].is_string()) trace_id = status["traceId"].get<std::string>();
  }
  // Without an id from any answer, delete_trace would have been sent an empty one and the loop
  // would have proved less than it seems.
  EXPECT_FALSE(trace_id.empty());
}

TEST_F(Commands, InformationAndConsent) {
  start();
  const Answer info = call("get_app_info");
  ASSERT_TRUE(info.ok);
  // Pins the record's exact text by calling the writer directly, since the parsed answer no longer
  // shows key order. The version, system and platform values come from SetUp.
  EXPECT_EQ(app_info_json(*host),
            R"({"version":"0.4.4","os":"10.0.22631.4317 x86_64","platform_kind":"windows","dev_shell":false,)"
            R"("consent_copy_version":3,"verdict_keys":["helping","ready","partial","paused","cant_confirm"],)"
            R"("captured_fields":["session_id","app_version","os_build","config_snapshot",)"
            R"("input_interval_histogram","processing_time_histogram","inject_to_echo_histogram",)"
            R"("frames_over_5ms","queue_health","verdict_transitions","degrade_and_watchdog_events",)"
            R"("crash_flag","derived_steadiness_aggregates"],"telemetry_configured":true})");
  EXPECT_EQ(info.value["captured_fields"].size(), 13u);

  EXPECT_EQ(call("get_consent").value,
            nlohmann::json::parse(R"({"decided":false,"accepted":false,"decided_at_ms":0,"copy_version":3})"));
  // Accepting twice keeps one session; refusing ends it; accepting again starts a new one.
  Answer a = call("decide_consent", {{"accepted", true}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value["accepted"].get<bool>());
  std::string first;
  {
    // The inner block releases the slot before the next command runs, as that command may need the
    // same lock.
    auto slot = host->active_session->lock();
    ASSERT_TRUE(slot->has_value());
    first = (*slot)->session_id;
  }
  ASSERT_TRUE(call("decide_consent", {{"accepted", true}}).ok);
  // The unchanged id shows that a second acceptance kept the running session.
  EXPECT_EQ((*host->active_session->lock())->session_id, first);
  auto text = real_files().read(dir / "app" / "consent.json");
  ASSERT_TRUE(text);
  const std::string file(reinterpret_cast<const char*>(text->data()), text->size());
  // The file is indented by two spaces, unlike the compact answer to the page. The check stops
  // before the timestamp, which varies.
  EXPECT_EQ(file.rfind("{\n  \"decided\": true,\n  \"accepted\": true,\n  \"decided_at_ms\": ", 0), 0u) << file;
  // The last 19 characters are the 17 of "copy_version": 3 with its quotes, a line break and the
  // closing brace, so the file must end without a trailing line break.
  EXPECT_EQ(file.substr(file.size() - 19), "\"copy_version\": 3\n}");
}

TEST_F(Commands, SessionHistoryNewestFirst) {
  start();
  // The sessions folder does not exist yet, and that must read as an empty history rather than an
  // error.
  EXPECT_EQ(call("list_sessions").value, nlohmann::json::array());
  std::filesystem::create_directories(host->sessions_dir);
  // "a" and "c" start at the same time, which tests the tie. "b" at 2000 comes first, and the two
  // at 1000 keep the order in which they were appended, giving b, a, c.
  for (auto [id, started] : {std::pair{"a", 1000}, std::pair{"b", 2000}, std::pair{"c", 1000}}) {
    SessionSummary s;
    s.session_id = id;
    s.started_at_ms = static_cast<std::uint64_t>(started);
    s.ended_at_ms = s.started_at_ms + 1;
    ASSERT_TRUE(append_session_index(real_files(), host->sessions_dir, s));
  }
  const Answer a = call("list_sessions");
  ASSERT_TRUE(a.ok);
  std::vector<std::string> ids;
  for (const auto& s : a.value) ids.push_back(s.at("session_id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(Commands, AutostartThroughTheServices) {
  start();
  EXPECT_EQ(call("get_autostart").value, false);
  Answer on = call("set_autostart", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.value.dump();
  // The answer carries the resulting state, so the page can show it without asking again.
  EXPECT_EQ(on.value, true);
  EXPECT_EQ(call("get_autostart").value, true);
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value, false);
  EXPECT_EQ(call("get_autostart").value, false);
  EXPECT_FALSE(call("set_autostart", {{"enabled", "yes"}}).ok);
}

// Windows calls that wait for each other, as two startup-task requests can:
// on a pool with one busy thread they would never finish.
class MeetingServices final : public WindowsServices {
 public:
  // Everything except executable_path goes straight to the simulation.
  std::int32_t package_full_name_probe() override { return sim.package_full_name_probe(); }
  std::optional<std::int32_t> activation_kind() override { return sim.activation_kind(); }
  Result<StartupTaskState> startup_task_state() override { return sim.startup_task_state(); }
  Result<StartupTaskState> set_startup_task(bool on) override { return sim.set_startup_task(on); }
  Result<std::optional<std::string>> read_run_value() override { return sim.read_run_value(); }
  Result<void> write_run_value(std::string_view c) override { return sim.write_run_value(c); }
  Result<void> delete_run_value() override { return sim.delete_run_value(); }
  std::optional<OsVersion> os_version() override { return sim.os_version(); }
  std::optional<RegistryValue> ubr_value() override { return sim.ubr_value(); }
  Result<std::filesystem::path> executable_path() override {
    std::unique_lock lock(mutex);
    // Counts arrivals and is never lowered, so the condition stays true once two calls have come
    // in. The first caller sleeps with the mutex released, which lets the second one enter and
    // wake it.
    ++inside;
    met.notify_all();
    // The bound lets a pool that runs its jobs one at a time get past this point instead of
    // hanging the test.
    met.wait_for(lock, kBound, [&] { return inside >= 2; });
    return sim.executable_path();
  }
  bool open_url(std::string_view url) override { return sim.open_url(url); }
  bool show_toast(std::string_view t, std::string_view b) override { return sim.show_toast(t, b); }

  SimWindowsServices sim;
  std::mutex mutex;
  std::condition_variable met;
  int inside = 0;
};

TEST(CommandPool, TwoBlockingCallsRunAtOnce) {
  MeetingServices services;
  BlockingPool pool(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    // Each job reaches the meeting point through read_autostart, which asks for the executable's
    // path.
    ASSERT_TRUE(pool.submit([&] {
      (void)read_autostart(services);
      done.fetch_add(1);
    }));
  }
  {
    std::unique_lock lock(services.mutex);
    services.met.wait_for(lock, kBound, [&] { return services.inside >= 2; });
    EXPECT_EQ(services.inside, 2);
  }
  // The pool was built with 4, but two jobs that overlap bring it to two threads, so threads are
  // started as needed.
  EXPECT_EQ(pool.threads(), 2u);
}

TEST_F(Commands, CloseRequestsHideAndTellOncePerRun) {
  start();
  // false means the close was refused: the window is hidden and the program keeps running.
  EXPECT_EQ(fake->request_close(), false);
  ASSERT_EQ(fake->notifications().size(), 1u);
  EXPECT_EQ(fake->notifications()[0].title, "CalmHand is still running");
  EXPECT_EQ(fake->notifications()[0].body, "Click the CalmHand tray icon to reopen or quit.");
  EXPECT_EQ(fake->request_close(), false);
  EXPECT_EQ(fake->notifications().size(), 1u);
  EXPECT_FALSE(fake->window().visible);
  // With a known hotkey the text names it as the way to quit, in place of the tray icon.
  EXPECT_EQ(close_notice_body(std::string("Ctrl+Alt+M")),
            "Click the CalmHand tray icon to reopen. Quit any time with Ctrl+Alt+M.");
}

TEST_F(Commands, TheFirstCloseNoticeIsNotRetriedAfterAFailure) {
  start();
  fake->fail_notifications();
  EXPECT_EQ(fake->request_close(), false);
  fake->fail_notifications(false);
  EXPECT_EQ(fake->request_close(), false);
  // The failed attempt already used up the one notice of this run, so the second close shows
  // nothing although notifications work again.
  EXPECT_TRUE(fake->notifications().empty());
}

TEST_F(Commands, TheNoticeQuotesTheHotkeyOnceTheHostReportedIt) {
  *host->quit_hotkey_text->lock() = "Ctrl+Alt+Shift+M";
  start();
  EXPECT_EQ(fake->request_close(), false);
  ASSERT_EQ(fake->notifications().size(), 1u);
  EXPECT_EQ(fake->notifications()[0].body,
            "Click the CalmHand tray icon to reopen. Quit any time with Ctrl+Alt+Shift+M.");
}

TEST_F(Commands, SecondLaunchArgumentTable) {
  start();
  struct Case {
    std::vector<std::string> argv;
    bool shows;
  };
  // "--minimized" matches in any letter case but not with a trailing space. "--quit" must match
  // exactly, so "--Quit" and "--quit=1" count as ordinary launches and show the window.
  const Case cases[] = {
      {{"calmhand"}, true},
      {{"calmhand", "--minimized"}, false},
      {{"calmhand", "--MiNiMiZeD"}, false},
      {{"calmhand", "--minimized "}, true},
      {{"calmhand", "--Quit"}, true},
      {{"calmhand", "--quit=1"}, true},
  };
  shell::AppHandle handle = app->handle();
  for (const auto& c : cases) {
    // Hides the window before each row, so that visibility afterwards is the result of that launch
    // alone. Both steps are run on the app's loop.
    ASSERT_TRUE(fake->run_on_loop([&] { hide_main_window(handle); }));
    ASSERT_TRUE(fake->run_on_loop([&] { on_second_instance(handle, c.argv, "/"); }));
    EXPECT_EQ(fake->window().visible, c.shows) << c.argv.back();
  }
  // No row of the table may have asked the host to stop, including the two that resemble "--quit".
  EXPECT_EQ(control.stop_requested.load(), 0);
  // "--quit" wins over "--minimized": the host is asked to stop, the loop ends.
  ASSERT_TRUE(fake->run_on_loop([&] { on_second_instance(handle, {"calmhand", "--minimized", "--quit"}, "/"); }));
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(control.stop_requested.load(), 1);
}

TEST(Autostart, RunValueTable) {
  const std::string exe = "C:\\Program Files\\CalmHand\\CalmHand.exe";
  struct Case {
    std::string value;
    bool on;
  };
  // Paths match whatever the case of their ASCII letters, but "é" is not "e". Leading spaces are
  // skipped, a missing closing quote takes the rest of the value, and an empty value never
  // matches.
  const Case cases[] = {
      {"\"" + exe + "\" --minimized", true},
      {"\"c:\\program files\\calmhand\\CALMHAND.EXE\" --minimized", true},
      {"\"C:\\Program Files\\CalmHand\\CalmHand.exé\" --minimized", false},
      {"C:\\CalmHand.exe --minimized", false},
      {"  \"" + exe + "\"", true},
      {"\"" + exe, true},
      {"\"C:\\Other\\CalmHand.exe\" --minimized", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_program_path(run_value_program(c.value), exe), c.on) << c.value;
  }
  // Without quotes the program ends before the space and its argument.
  EXPECT_EQ(run_value_program("C:\\Tools\\calm.exe --minimized"), "C:\\Tools\\calm.exe");
}

TEST(Autostart, VerbatimAndUncPaths) {
  struct Case {
    std::string exe;
    std::string written;
  };
  // The stored command must not carry the verbatim prefix: "\\?\C:\" becomes "C:\", and
  // "\\?\UNC\server" becomes "\\server". A plain path stays as it is.
  const Case cases[] = {
      {"C:\\CalmHand\\CalmHand.exe", "C:\\CalmHand\\CalmHand.exe"},
      {"\\\\?\\C:\\CalmHand\\CalmHand.exe", "C:\\CalmHand\\CalmHand.exe"},
      {"\\\\?\\UNC\\server\\share\\CalmHand.exe", "\\\\server\\share\\CalmHand.exe"},
  };
  for (const auto& c : cases) {
    SimWindowsServices::Script s;
    s.executable = c.exe;
    SimWindowsServices services(s);
    auto on = apply_autostart(services, true);
    ASSERT_TRUE(on);
    auto stored = services.read_run_value();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "\"" + c.written + "\" --minimized");
    // The services still report the executable in its original form, so reading has to bring both
    // paths to the same form before comparing them.
    EXPECT_TRUE(read_autostart(services)) << c.exe;
  }
}

TEST(Autostart, StartupTaskStates) {
  struct Case {
    StartupTaskState after;
    bool wanted;
    std::string answer;  // "true", "false" or the error text
  };
  // The state after the request decides the answer. A state that matches the wish gives true or
  // false, while one imposed by the user or by policy gives an error ending in its number, such as
  // 1 for a task the user disabled.
  const Case cases[] = {
      {StartupTaskState::enabled, true, "true"},
      {StartupTaskState::disabled_by_user, true, "startup_task_state_1"},
      {StartupTaskState::enabled_by_policy, false, "startup_task_state_4"},
      {StartupTaskState::disabled, false, "false"},
  };
  for (const auto& c : cases) {
    SimWindowsServices::Script s;
    // Windows returns this code when a packaged process asks for its package name with too small a
    // buffer, so the program takes itself for packaged and uses the startup task instead of the
    // Run value.
    s.package_probe = kErrorInsufficientBuffer;
    s.startup_task_after_request = c.after;
    SimWindowsServices services(s);
    auto r = apply_autostart(services, c.wanted);
    // Folds the three possible outcomes into one text, so a single column of the table can hold
    // them.
    const std::string got = r ? (*r ? "true" : "false") : r.error().message;
    EXPECT_EQ(got, c.answer);
  }
}

}  // namespace
}  // namespace calmhand::desktop
