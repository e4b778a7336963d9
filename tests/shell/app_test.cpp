// The shell's application core on the headless backend: the window and
// setup order, commands through the bridge (key, permissions, dispatch,
// arguments, once-only answers from any thread), events, close requests,
// notifications, the app data folder, exit requests and the context step.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/app_data.hpp"
#include "calmhand/shell/headless.hpp"
#include "calmhand/shell/single_instance.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::shell {
namespace {

using namespace std::chrono_literals;
using Answer = HeadlessBackend::Answer;
// A ceiling, not a delay: waits given this bound return as soon as their condition holds, so a
// passing case rarely spends it. It is also the window in which the retry case below counts tries,
// so raising it makes that case less strict about pace.
constexpr auto kBound = 5s;

// One application on the headless backend, its loop on a thread of its own
// (the "main" thread of the shell).
struct Running {
  // Declared first, so destroyed last: the folder outlives the app, whose data folder and instance
  // files lie inside it.
  test::TempDir dir;
  // Not owned: it points into the backend that start hands over to build. It is null until start
  // has run, and cases go on using it after finish, because the App stays in place until Running
  // itself goes.
  HeadlessBackend* fake = nullptr;
  std::optional<App> app;
  std::thread loop;
  // Written by the loop thread and read by finish after the join, so it needs no lock. The -1
  // stays if run never returned.
  int code = -1;
  std::mutex mutex;
  // Filled under the mutex on the loop thread. Cases read it without the lock, which holds only
  // because they call finish first and the join orders the accesses.
  std::vector<RunEvent> run_events;
  // Set it before start: the loop thread reads it without a lock. It runs on the loop thread
  // inside the run callback, so blocking in it holds up the main thread, which the exit cases
  // below use on purpose.
  RunEventHandler extra_run_handler;

  // Returns void because ASSERT_TRUE can only leave a void function; a failure is therefore
  // reported through gtest and not to the caller. The object must stay where it is afterwards, as
  // the loop thread captures this.
  void start(Builder builder, HeadlessOptions options = {}, bool data_folder = true) {
    // A folder already named in the options wins over the temporary one. With data_folder false
    // the option stays empty, which is how a case gets an application without a data folder.
    if (data_folder && !options.app_data) options.app_data = dir / "data";
    auto backend = std::make_unique<HeadlessBackend>(options);
    // Taken before the unique_ptr is moved into build; afterwards backend is empty.
    fake = backend.get();
    auto context = build_app_context(calmhand_fixture_assets());
    ASSERT_TRUE(context);
    // The instance path lies in this object's own temporary folder, so two Running objects never
    // meet as instances of each other. A case that wants a second launch to find this one passes
    // the same dir / "instance".
    auto built = builder.build(std::move(*context), std::move(backend),
                               LaunchInfo{{"calmhand"}, dir.path().string(), dir / "instance"});
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
    loop = std::thread([this] {
      code = app->run([this](AppHandle& handle, const RunEvent& event) {
        {
          // Held for the push alone and released before the extra handler is called, since that
          // handler may block for seconds or wait for another thread.
          std::lock_guard lock(mutex);
          run_events.push_back(event);
        }
        if (extra_run_handler) extra_run_handler(handle, event);
      });
    });
    // Cases use the handle they saved in setup, and the backend's window, straight after start
    // returns. Without this wait they would race with the new thread.
    ASSERT_TRUE(fake->wait_until_running(kBound));
  }

  // Waits for the loop but does not ask it to end: an exit or a granted close must already be on
  // its way, otherwise this blocks. Calling it again is harmless, as the second call finds nothing
  // to join and returns the same code.
  int finish() {
    if (loop.joinable()) loop.join();
    return code;
  }

  // Covers cases that never ask for an exit and those left early by a failed ASSERT. Destroying a
  // joinable std::thread terminates the program, and run_events and mutex, declared after app,
  // would be destroyed while the loop still used them. If start failed before the thread began,
  // app is empty and is not touched.
  ~Running() {
    if (loop.joinable()) {
      app->handle().request_exit(0);
      loop.join();
    }
  }
};

// Turns a missing answer into a test failure plus a made-up refusal with the value "timeout", so
// callers can compare ok and value directly without first checking an optional.
Answer answer_of(const HeadlessBackend::PendingAnswer& pending) {
  auto a = pending.wait(kBound);
  EXPECT_TRUE(a) << "no answer within the bound";
  return a.value_or(Answer{false, "timeout"});
}

TEST(ShellApp, WindowExistsHiddenBeforeSetupWhichRunsOnceBeforeAnyCommand) {
  Running r;
  std::atomic<int> setups{0};
  // Each flag starts at the opposite of what is expected below, so a setup that never ran, or
  // stopped halfway, cannot pass by default.
  bool window_seen = false, visible_in_setup = true, other_seen = true, main_thread = false;
  // Filled without a lock. The check below reads it only after first_call was answered, and the
  // handler pushes before it resolves.
  std::vector<std::string> order;
  Builder b;
  b.setup([&](AppHandle& app) {
     ++setups;
     auto w = app.get_window("main");
     // An unknown label gives a null window, as the lookup of "other" on the next line shows.
     window_seen = w != nullptr;
     other_seen = app.get_window("other") != nullptr;
     main_thread = app.on_main_thread();
     visible_in_setup = r.fake->window().visible;
     order.push_back("setup");
   }).invoke_handler([&](AppHandle&, Invoke& call) {
    order.push_back(call.command);
    call.resolver.resolve(nullptr);
    return true;
  });
  r.start(std::move(b));
  EXPECT_TRUE(answer_of(r.fake->invoke("first_call", {})).ok);
  EXPECT_EQ(setups.load(), 1);
  EXPECT_TRUE(window_seen);
  EXPECT_FALSE(other_seen);
  EXPECT_FALSE(visible_in_setup);
  EXPECT_TRUE(main_thread);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "first_call"}));
  const auto w = r.fake->window();
  EXPECT_EQ(w.config.title, "CalmHand");
  EXPECT_EQ(w.config.width, 880);
  EXPECT_EQ(w.config.height, 640);
  EXPECT_EQ(w.config.min_width, 460);
  EXPECT_EQ(w.config.min_height, 600);
  EXPECT_EQ(w.config.url, "/");
  // Creation has to be the first operation recorded, which together with the hidden state seen in
  // setup rules out a window shown before setup had its say.
  EXPECT_EQ(r.fake->operations().front(), "create main");
}

TEST(ShellApp, CommandsAreCheckedThenDispatchedOrRefusedWithTheExactTexts) {
  Running r;
  std::atomic<int> handled{0};
  Builder b;
  b.invoke_handler([&](AppHandle&, Invoke& call) {
    // Counted before any branch, so a command that throws or is declined still counts as having
    // reached the handler.
    ++handled;
    if (call.command == "echo") {
      call.resolver.resolve(call.args);
      return true;
    }
    if (call.command == "fails") {
      call.resolver.reject_text("invalid_preset");
      return true;
    }
    // An exception must not escape into the loop: the call is rejected with the command's name and
    // the exception's text, here "command throws failed: boom".
    if (call.command == "throws") throw std::runtime_error("boom");
    // False means the handler does not know the command, and the shell itself then answers
    // "Command ... not found". True means the handler has taken charge of the answer.
    return false;
  });
  r.start(std::move(b));
  HeadlessCall no_key;
  no_key.with_key = false;
  HeadlessCall remote;
  remote.page_url = "https://example.com/";
  HeadlessCall lookalike;
  // The host begins with localhost but goes on, so a check that compared only the start of the
  // address would let this page through.
  lookalike.page_url = "calmhand://localhost.example.com/";
  HeadlessCall other;
  other.window_label = "other";
  other.webview_label = "other";
  struct Case {
    std::string command;
    HeadlessCall call;
    bool ok;
    nlohmann::json value;
    bool reaches_handler;
  };
  // The refusals show the order of the checks. A call without the key gets the key text even
  // though echo is allowed, and a refused page never reaches the handler. The two plugin refusals
  // also differ: the permission text quotes the full name, "plugin:window|close", while an unknown
  // plugin command is named without its prefix, so "plugin:tray|new" gives "Command new not
  // found".
  const std::vector<Case> cases = {
      {"echo", {}, true, {{"a", 1}}, true},
      {"fails", {}, false, "invalid_preset", true},
      {"unknown_cmd", {}, false, "Command unknown_cmd not found", true},
      {"throws", {}, false, "command throws failed: boom", true},
      {"echo", no_key, false, "the call does not carry the shell's invoke key", false},
      {"echo", remote, false, "Command echo not allowed by ACL", false},
      {"echo", lookalike, false, "Command echo not allowed by ACL", false},
      {"plugin:window|close", {}, false, "Command plugin:window|close not allowed by ACL", false},
      {"plugin:event|listen", other, false, "Command plugin:event|listen not allowed by ACL", false},
      {"plugin:tray|new", {}, false, "Command new not found", false},
      {"plugin:window|show", {}, false, "Command show not found", false},
      {"plugin:notification|notify", {}, false, "Command notify not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.call.page_url + " in " + c.call.window_label);
    // The counter runs on through the cases, so the difference is what tells whether this one call
    // reached the handler.
    const int before = handled.load();
    auto a = answer_of(r.fake->invoke(c.command, {{"a", 1}}, c.call));
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value, c.value);
    EXPECT_EQ(handled.load() - before, c.reaches_handler ? 1 : 0);
  }
}

TEST(ShellApp, ResolversAnswerOnceFromAnyThreadAndNeverLeaveACallPending) {
  Running r;
  std::vector<std::thread> workers;
  std::mutex m;
  std::vector<bool> second_answers;
  Builder b;
  b.invoke_handler([&](AppHandle&, Invoke& call) {
    if (call.command == "later") {
      // The worker gets its own copy, because the Invoke is only a reference into the current call
      // and the answer comes after the handler has returned. Copies share one answer: once this
      // one has resolved, nothing else can answer the call.
      Resolver resolver = call.resolver;
      // Guards workers here. The new thread may already be running, but it takes the same mutex
      // only after it has answered, so the two cannot block each other.
      std::lock_guard lock(m);
      workers.emplace_back([&, resolver] {
        bool first = resolver.resolve("from a worker");
        bool second = resolver.reject_text("too late");
        std::lock_guard inner(m);
        // Pushes true only if the first answer was taken, the second was refused and the resolver
        // reports itself answered; a single false therefore covers three possible failures.
        second_answers.push_back(first && !second && resolver.answered());
      });
      return true;
    }
    // No copy of the resolver survives this return, so nobody could answer later. The shell then
    // answers for the handler with a refusal that names the command, instead of leaving the page
    // waiting.
    if (call.command == "dropped") return true;  // takes charge, never answers
    return false;
  });
  r.start(std::move(b));
  auto later = answer_of(r.fake->invoke("later", {}));
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.value, "from a worker");
  auto dropped = answer_of(r.fake->invoke("dropped", {}));
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "command dropped ended without an answer");
  // The page's answer arrives before the worker records its result, so having the answer is not
  // enough: only the join makes second_answers complete and free to read.
  for (auto& w : workers) w.join();
  EXPECT_EQ(second_answers, std::vector<bool>{true});
}

TEST(ShellArgs, NamedArgumentsDecodeWithTheShellsErrorTexts) {
  // Builds a call by hand, without an application or a loop. The command name given here is the
  // one that appears in the error texts.
  auto call = [](nlohmann::json args) {
    return Invoke{"set_enabled", std::move(args), Resolver("set_enabled", {}), "main"};
  };
  // A key that was not asked for, here extra, is ignored and is not an error.
  EXPECT_EQ(*arg_bool(call({{"on", true}, {"extra", 1}}), "on"), true);
  // Nothing is converted: the string "true" is not a boolean. The text quotes the value that came
  // and names the type that was wanted.
  EXPECT_EQ(arg_bool(call({{"on", "true"}}), "on").error().message,
            "invalid args `on` for command `set_enabled`: invalid type: string \"true\", expected a boolean");
  // A missing key and a key that holds null are told apart: this one reports the key as missing,
  // the next as an invalid type.
  EXPECT_EQ(arg_bool(call(nlohmann::json::object()), "on").error().message,
            "invalid args `on` for command `set_enabled`: command set_enabled missing required key on");
  EXPECT_EQ(arg_bool(call({{"on", nullptr}}), "on").error().message,
            "invalid args `on` for command `set_enabled`: invalid type: null, expected a boolean");
  EXPECT_EQ(arg_string(call({{"preset", 3}}), "preset").error().message,
            "invalid args `preset` for command `set_enabled`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(*arg_string(call({{"preset", "x"}}), "preset"), "x");
  EXPECT_EQ(*arg_value(call({{"payload", {{"k", 1}}}}), "payload"), (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(missing_state_error("get_app_info", "host"),
            "state not registered for argument `host` of command `get_app_info`: it is registered during setup");
}

TEST(ShellApp, StateRegistryHoldsOneValuePerType) {
  StateRegistry registry;
  EXPECT_FALSE(registry.has<int>());
  EXPECT_EQ(registry.try_get<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  // The second value of a type is refused, not swapped in, so the check below still reads 1 and
  // not 2. Pointers handed out earlier keep referring to the value in use.
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*registry.try_get<int>(), 1);
  EXPECT_FALSE(registry.has<long>());
}

TEST(ShellEvents, ListenersGetEventsFromAnyThreadUntilUnlistenedOrReloaded) {
  // Declared before r because the backend keeps using the pointer given in the options; the clock
  // must still exist when the loop ends.
  FakeClock clock;
  Running r;
  std::optional<AppHandle> handle;
  Builder b;
  // Keeps a copy of the handle so that the test thread can emit later. It is set by the time start
  // returns.
  b.setup([&](AppHandle& app) { handle = app; });
  HeadlessOptions options;
  options.clock = &clock;
  r.start(std::move(b), options);
  auto snapshot_id = answer_of(r.fake->listen("host://snapshot"));
  ASSERT_TRUE(snapshot_id.ok);
  auto navigate_id = answer_of(r.fake->listen("app://navigate"));
  ASSERT_TRUE(navigate_id.ok);
  // Each registration has its own id. Unlisten below needs the one given for the snapshot event,
  // so the ids must not coincide.
  EXPECT_NE(snapshot_id.value, navigate_id.value);

  std::thread([&] { EXPECT_TRUE(handle->emit("host://snapshot", {{"enabled", true}})); }).join();
  // Stamped when delivered: move the clock only after the first one.
  ASSERT_TRUE(r.fake->wait_for_events(1, kBound));
  // The fake clock moves only when told to. The first event has its stamp already, so the second
  // must differ from it by exactly 250.
  clock.advance_ms(250);
  EXPECT_TRUE(handle->emit("app://navigate", "feedback"));
  EXPECT_TRUE(handle->emit("host://snapshot", nullptr));
  ASSERT_TRUE(r.fake->wait_for_events(3, kBound));
  auto events = r.fake->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "host://snapshot");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(events[1].event, "app://navigate");
  EXPECT_EQ(events[1].payload, "feedback");
  EXPECT_EQ(events[1].at_unix_ms - events[0].at_unix_ms, 250u);
  EXPECT_TRUE(events[2].payload.is_null());

  // The name is refused through the return value and nothing is delivered, which the later counts
  // confirm: they leave no room for it.
  EXPECT_FALSE(handle->emit("bad name!", 1));
  auto unlisten = answer_of(r.fake->invoke("plugin:event|unlisten", {{"event", "host://snapshot"}, {"eventId", snapshot_id.value}}));
  EXPECT_TRUE(unlisten.ok);
  auto bad_listen = answer_of(r.fake->invoke("plugin:event|listen", {{"event", "x"}, {"handler", "one"}}));
  EXPECT_FALSE(bad_listen.ok);
  EXPECT_EQ(bad_listen.value,
            "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"one\", expected u64");
  // Still true although nobody listens any more: the result says the event was accepted, not that
  // a page received it. Had it been delivered, it would be the fourth event, and events[3] would
  // hold 1 instead of "consent".
  EXPECT_TRUE(handle->emit("host://snapshot", 1));
  EXPECT_TRUE(handle->emit("app://navigate", "consent"));
  ASSERT_TRUE(r.fake->wait_for_events(4, kBound));
  // A new page knows nothing of the old page's handlers, so its registrations go too. The emit
  // below succeeds, yet the count stays at 4.
  r.fake->reload_page();
  EXPECT_TRUE(handle->emit("app://navigate", "after reload"));
  // A task after the emit has run once the emit's delivery has.
  ASSERT_TRUE(r.fake->run_on_loop([] {}));
  events = r.fake->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].payload, "consent");
}

TEST(ShellExit, OneExitEventWithTheLastCodeAndRequestsDuringTheExitNeverCutItShort) {
  Running r;
  std::atomic<bool> finalised{false};
  // Starts at the value that would mean failure. The helper thread writes it, the handler joins
  // that thread, and the check reads it after finish, so no lock is needed.
  ExitRequest during = ExitRequest::not_delivered;
  r.extra_run_handler = [&](AppHandle& app, const RunEvent& event) {
    // The callback also sees exit_requested; only the exit event itself stands for the final work.
    if (event.kind != RunEventKind::exit) return;
    // Another road to quit while the exit finalisation runs.
    std::thread([&] { during = app.request_exit(0); }).join();
    // Set after the second request has returned, so it shows that the request did not cut the
    // callback short.
    finalised = true;
  };
  Builder b;
  b.invoke_handler([&](AppHandle& app, Invoke& call) {
    if (call.command != "quit_app") return false;
    // Both requests are accepted but lead to a single exit_requested event. The later code
    // replaces the earlier one: the exit event carries 5, and the 0 requested during that event
    // becomes what run returns.
    EXPECT_EQ(app.request_exit(3), ExitRequest::accepted);
    EXPECT_EQ(app.request_exit(5), ExitRequest::accepted);
    call.resolver.resolve(nullptr);
    return true;
  });
  r.start(std::move(b));
  EXPECT_TRUE(answer_of(r.fake->invoke("quit_app", {})).ok);
  EXPECT_EQ(r.finish(), 0);  // the last code requested, during the exit
  EXPECT_TRUE(finalised);
  EXPECT_EQ(during, ExitRequest::accepted);
  std::vector<RunEventKind> kinds;
  for (const auto& e : r.run_events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_EQ(r.run_events.back().code, 5);
  // After the loop has ended an exit is still "in progress": accepted.
  EXPECT_EQ(r.app->handle().request_exit(9), ExitRequest::accepted);
  // A call after the end is answered, not left pending.
  auto late = r.fake->invoke("quit_app", {}).wait(kBound);
  // Two separate checks: an answer came at all, and it was a refusal.
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok);
}

TEST(ShellExit, ExitRequestedDuringSetupEndsTheLoopWithThatCode) {
  Running r;
  Builder b;
  // The request comes before start has seen the loop running. The loop must still report itself as
  // running, or the wait in start would fail, and then end by itself.
  b.setup([](AppHandle& app) {
    app.get_window("main")->hide();
    EXPECT_EQ(app.request_exit(0), ExitRequest::accepted);
  });
  r.start(std::move(b));
  EXPECT_EQ(r.finish(), 0);
  EXPECT_EQ(r.run_events.size(), 2u);
  // Only these two operations: the window that setup hid was not shown on the way out.
  EXPECT_EQ(r.fake->operations(), (std::vector<std::string>{"create main", "hide main"}));
}

TEST(ShellWindow, CloseRequestsCanBeRefusedAndOperationsFailOneByOne) {
  Running r;
  std::atomic<int> closes{0};
  std::optional<AppHandle> handle;
  Builder b;
  b.setup([&](AppHandle& app) { handle = app; })
      .on_window_event([&](Window& window, WindowEvent& event) {
        if (event.kind() != WindowEventKind::close_requested) return;
        ++closes;
        // Refusing the close keeps the window, and hiding it is a separate step that the handler
        // must take itself. The checks after request_close look for both: the window exists and is
        // not visible.
        event.prevent_close();
        EXPECT_TRUE(window.hide());
      });
  r.start(std::move(b));
  // On the main thread an operation takes effect at once and returns its real result, which the
  // injected failure needs. From the test thread it would only be queued.
  ASSERT_TRUE(r.fake->run_on_loop([&] {
    auto w = handle->get_window("main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->show());
    r.fake->user_minimize();
    // Stays in force until it is switched off with false, as is done further down before the same
    // operation is tried from another thread.
    r.fake->fail(WindowOp::unminimize);
    EXPECT_FALSE(w->unminimize());
    EXPECT_TRUE(w->set_focus());  // still attempted, still minimised so no focus
  }));
  EXPECT_TRUE(r.fake->window().visible);
  EXPECT_TRUE(r.fake->window().minimized);
  EXPECT_FALSE(r.fake->window().focused);
  // The optional holds false: the request was handled and the window was kept. A plain false check
  // would also pass for an empty optional.
  EXPECT_EQ(r.fake->request_close(), std::optional<bool>(false));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(r.fake->window().exists);
  EXPECT_FALSE(r.fake->window().visible);
  // From another thread an operation is queued to the main thread.
  r.fake->fail(WindowOp::unminimize, false);
  // True here says the operation was queued, not that the window is visible yet.
  EXPECT_TRUE(handle->get_window("main")->show());
  EXPECT_TRUE(handle->get_window("main")->unminimize());
  // An empty task used as a barrier: it is queued behind the two operations, so they have run once
  // it has.
  ASSERT_TRUE(r.fake->run_on_loop([] {}));
  EXPECT_TRUE(r.fake->window().visible);
  EXPECT_FALSE(r.fake->window().minimized);
  const auto ops = r.fake->operations();
  // Skips the "create main" entry. The list holds attempts, not successes, so the failed
  // unminimize is in it. The user's own minimising is not, since the program did not ask for it.
  EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.end()),
            (std::vector<std::string>{"show main", "unminimize main", "set_focus main", "hide main", "show main",
                                      "unminimize main"}));
}

TEST(ShellWindow, AnUnrefusedCloseDestroysTheWindowAndEndsTheLoop) {
  Running r;
  // No window handler is set, so nothing refuses the close. Nor does the case request an exit:
  // finish returns only because losing the window ends the loop.
  r.start(Builder{});
  EXPECT_EQ(r.fake->request_close(), std::optional<bool>(true));
  EXPECT_EQ(r.finish(), 0);
  EXPECT_FALSE(r.fake->window().exists);
  EXPECT_EQ(r.run_events.back().kind, RunEventKind::exit);
}

TEST(ShellServices, NotificationsAndTheAppDataFolder) {
  {
    Running r;
    std::optional<AppHandle> handle;
    Builder b;
    // Notifications are opted into on the builder. The second block leaves this call out and
    // expects notify to fail.
    b.notifications().setup([&](AppHandle& app) { handle = app; });
    r.start(std::move(b));
    ASSERT_TRUE(r.fake->run_on_loop([&] {
      EXPECT_TRUE(handle->notify("CalmHand is still running", "Click the CalmHand tray icon to reopen or quit."));
      r.fake->fail_notifications();
      EXPECT_FALSE(handle->notify("t", "b"));
    }));
    // Only the delivered notification is recorded; the one that failed leaves no entry.
    ASSERT_EQ(r.fake->notifications().size(), 1u);
    EXPECT_EQ(r.fake->notifications()[0].title, "CalmHand is still running");
    EXPECT_EQ(*handle->app_data_dir(), r.dir / "data");
    EXPECT_EQ(r.fake->website_data_dir(), r.dir / "data" / "webview");
  }
  {
    Running r;
    std::optional<AppHandle> handle;
    Builder b;
    b.setup([&](AppHandle& app) { handle = app; });
    // Neither a data folder nor notifications: both must come back as errors, while the loop runs
    // as usual.
    r.start(std::move(b), {}, false);
    ASSERT_TRUE(r.fake->run_on_loop([&] { EXPECT_FALSE(handle->notify("t", "b")); }));
    EXPECT_TRUE(r.fake->notifications().empty());
    EXPECT_FALSE(handle->app_data_dir());
    // Without a data folder the web data goes to a fallback place. Only its last two parts,
    // calmhand/webview, are checked, because what comes before them depends on the machine.
    EXPECT_EQ(r.fake->website_data_dir().filename(), "webview");
    EXPECT_EQ(r.fake->website_data_dir().parent_path().filename(), "calmhand");
  }
}

TEST(ShellServices, AppDataFolderFollowsTheXdgRules) {
  using Env = std::map<std::string, std::string>;
  // An empty expected value means that no folder can be worked out from this environment.
  struct Case {
    Env env;
    std::optional<std::string> expected;
  };
#ifdef _WIN32
  // An empty APPDATA counts as one that is not set; it must not produce a path that consists of
  // the identifier alone.
  const std::vector<Case> cases = {
      {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}, "C:\\Users\\u\\AppData\\Roaming\\app.calmhand.desktop"},
      {{{"APPDATA", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  // The real one: the roaming known folder, whatever the environment says.
  auto real = resolve_app_data_dir(kIdentifier);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->filename(), "app.calmhand.desktop");
  EXPECT_EQ(real->parent_path().filename(), "Roaming");
#else
  // XDG_DATA_HOME counts only when it is an absolute path. For both "relative" and the empty
  // string the result is built from HOME: /home/u plus .local/share plus the identifier. With
  // neither variable there is no folder.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/app.calmhand.desktop"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.calmhand.desktop"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.calmhand.desktop"},
      {{}, std::nullopt},
  };
#endif
  for (const auto& c : cases) {
    // The lookup is passed in, so the cases need not change the environment of the test process,
    // which other threads might be reading.
    auto got = resolve_app_data_dir(kIdentifier, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // Compared before the text, because the text check is skipped when either side is empty and
    // would then hide a mismatch.
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
}

std::string read_all(std::FILE* f) {
  // The stream was just written to and stands at its end. Going back to the start is what makes
  // the text readable, and C requires such a step between writing and reading on one stream.
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(ShellContext, BuildsOnAnEightMebibyteThreadOrEndsWith101AndOneLine) {
  std::size_t stack = 0;
  // Measures the thread it runs on, so it has to be handed to run_on_thread_with_stack; called
  // directly it would measure the test's own stack. The result is read only after that call has
  // returned.
  auto probe = [&] {
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    stack = static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    // Fills attr with the values of the running thread and may allocate, hence the destroy below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
#endif
  };
  ASSERT_TRUE(run_on_thread_with_stack(kContextStackSize, "stack-probe", probe));
  // At least, not exactly: the system may round a requested stack size up.
  EXPECT_GE(stack, kContextStackSize);

  std::FILE* err = std::tmpfile();
  auto good = build_context_on_thread(calmhand_fixture_assets(), err);
  ASSERT_TRUE(good.context);
  EXPECT_EQ(good.context->package.version, (SemVer{0, 4, 4, "", ""}));
  EXPECT_EQ(good.context->package.name, "CalmHand");
  EXPECT_EQ(good.context->package.description.size(), 55u);
  EXPECT_EQ(good.context->config.identifier, "app.calmhand.desktop");
  // Success is silent; the stream is for the one line that a failure prints.
  EXPECT_EQ(read_all(err), "");
  std::fclose(err);

  struct Case {
    ContextChecks checks;
    int code;
    std::string line_start;
  };
  // Each of these changes one field and keeps the defaults for the rest, so a failure can only
  // come from that field.
  ContextChecks bad_version;
  bad_version.version = "0.4";
  ContextChecks bad_url;
  bad_url.dev_server_url = "localhost:1420";
  ContextChecks bad_pattern;
  // The value is main followed by a single backslash, an escape with nothing after it.
  bad_pattern.window_pattern = "main\\";
  ContextChecks no_thread;
  // 2 to the power of 62 bytes is more than the system can provide, so the thread itself cannot
  // start. That gives the other message, but the same exit code 101.
  no_thread.stack_size = std::size_t{1} << 62;
  for (const auto& c : std::vector<Case>{{bad_version, 101, std::string(kContextFailed) + ": version `0.4`"},
                                         {bad_url, 101, std::string(kContextFailed) + ": development server"},
                                         {bad_pattern, 101, std::string(kContextFailed) + ": window pattern"},
                                         {no_thread, 101, std::string(kThreadStartFailed)}}) {
    std::FILE* f = std::tmpfile();
    auto outcome = build_context_on_thread(calmhand_fixture_assets(), f, c.checks);
    const std::string text = read_all(f);
    std::fclose(f);
    EXPECT_FALSE(outcome.context);
    EXPECT_EQ(outcome.exit_code, c.code);
    // rfind with position 0 looks only at the start of the text, so this means "begins with". The
    // rest of the line is left open.
    EXPECT_EQ(text.rfind(c.line_start, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(ShellConfig, VersionsAndAddressesParseStrictly) {
  EXPECT_EQ(*parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  // Among these are too few and too many numbers, a leading zero, a letter in place of a number,
  // and a "-" or "+" with nothing behind it.
  for (const char* bad : {"0.4", "0.4.4.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto url = parse_url(kDevServerUrl);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(1420));
  // The first has no "://", the second no host, the fourth no scheme. In the third the port 99999
  // is above 65535, the largest a 16-bit number can hold.
  for (const char* bad : {"localhost:1420", "http://", "http://host:99999/", "://x"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(ShellInstance, ASecondLaunchForwardsItsArgumentsToTheRunningMainThread) {
  Running first;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got_argv;
  std::string got_cwd;
  bool on_main = false;
  Builder b;
  // Runs on the first instance's main thread while the test thread waits, so everything it writes
  // goes under the lock. on_main lets the case check the thread.
  b.single_instance([&](AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd) {
    std::lock_guard lock(m);
    got_argv = argv;
    got_cwd = cwd;
    on_main = app.on_main_thread();
    cv.notify_all();
  });
  first.start(std::move(b));

  std::atomic<bool> setup_ran{false};
  Builder second;
  // The handler is empty because this launch hands its arguments over; it never receives any.
  second.single_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {})
      .setup([&](AppHandle&) { setup_ran = true; });
  auto context = build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  // The handover happens inside build: forwarded is already known before run is called. A caller
  // then still calls run, which returns 0 at once without running setup.
  auto app = second.build(std::move(*context), std::make_unique<HeadlessBackend>(),
                          LaunchInfo{{"/opt/calmhand", "--minimized", "ümlaut"}, "/some/where", first.dir / "instance"});
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->forwarded());
  EXPECT_EQ(app->run(), 0);
  EXPECT_FALSE(setup_ran);
  std::unique_lock lock(m);
  // The second launch can be done before the handler's effects are visible here, so the case waits
  // for the arguments themselves. The predicate also covers a handler that ran before the wait
  // began.
  ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return !got_argv.empty(); }));
  EXPECT_EQ(got_argv, (std::vector<std::string>{"/opt/calmhand", "--minimized", "ümlaut"}));
  EXPECT_EQ(got_cwd, "/some/where");
  EXPECT_TRUE(on_main);
}

// A launch as the program's builder makes it, on a thread of its own, with a
// count of its tries at reaching the running instance.
struct LaunchOnTheSide {
  // The case's own mutex and condition variable, by reference, so that one wait can watch tries
  // together with the case's other flags. Both must outlive this object.
  std::mutex& mutex;
  std::condition_variable& cv;
  // Counted just before each send, under the mutex. A count of 2 therefore proves that the first
  // try ended without being taken.
  int tries = 0;
  // Written by the thread without a lock, so read it only after joining.
  std::optional<Result<InstanceAttempt>> attempt;
  std::thread thread;

  LaunchOnTheSide(std::mutex& m, std::condition_variable& c, const std::filesystem::path& folder,
                  std::vector<std::string> argv)
      : mutex(m), cv(c) {
    ForwardOptions options;  // the program's own bounds
    // Called on the launch's thread. It takes the case's mutex, so a case that kept the mutex
    // locked without waiting would stall the launch.
    options.before_send = [this](std::uint32_t) {
      std::lock_guard lock(mutex);
      ++tries;
      cv.notify_all();
    };
    // Folder and arguments are copied or moved into the thread, since the constructor's parameters
    // are gone once it returns. The captured this means the object must not be moved.
    thread = std::thread([this, folder, argv = std::move(argv), options] {
      attempt = acquire_instance(folder, {argv, "/"}, options);
    });
  }
  // Joins but cannot cancel: a launch that is still trying goes on until it is taken, becomes the
  // first or runs out of time.
  ~LaunchOnTheSide() {
    if (thread.joinable()) thread.join();
  }
  // What became of the launch: "first" when it is the first instance itself.
  std::string outcome() {
    if (thread.joinable()) thread.join();
    // Two layers are checked: the optional is empty if the thread stored nothing, and the Result
    // inside it may hold an error.
    if (!attempt || !*attempt) return "failed";
    const InstanceAttempt& a = **attempt;
    // The guard is looked at last, because it only says something about a launch that was neither
    // handed over nor left unanswered.
    if (a.forwarded) return "handed over";
    if (a.unanswered) return a.ending ? "still ending" : "unanswered";
    return a.guard ? "first" : "an ordinary start without the guard";
  }
};

// Once an exit has been requested no launch is taken: its handler would run,
// if at all, in a program that is ending. A launch during the exit callback
// waits for the instance to go and is then the first one itself.
TEST(ShellInstance, ALaunchDuringTheExitIsNotTakenAndIsTheFirstOnceTheInstanceHasGone) {
  Running first;
  std::atomic<int> handled{0};
  std::mutex m;
  std::condition_variable cv;
  bool exiting = false;
  bool release = false;
  first.extra_run_handler = [&](AppHandle&, const RunEvent& event) {
    if (event.kind != RunEventKind::exit) return;
    std::unique_lock lock(m);
    exiting = true;
    cv.notify_all();
    // The wait gives the mutex up, so the second launch can count its tries meanwhile. The 20 s
    // only keep a failed case from hanging.
    cv.wait_for(lock, 20s, [&] { return release; });  // the exit's own work, as long as the case needs
  };
  Builder b;
  b.single_instance([&](AppHandle&, const std::vector<std::string>&, const std::string&) { ++handled; });
  first.start(std::move(b));
  first.app->handle().request_exit(0);
  {
    // The second launch must not begin before the exit callback is running, or it could reach an
    // instance that still takes launches.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return exiting; }));
  }
  LaunchOnTheSide second(m, cv, first.dir / "instance", {"calmhand"});
  {
    // Told it was not taken, and trying again: then the exit ends.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return second.tries >= 2; }));
    release = true;
    cv.notify_all();
  }
  // The App object still exists after this, so the second launch can only become the first if the
  // instance gives up its place when the loop ends, not when the object is destroyed.
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.outcome(), "first");
  EXPECT_EQ(handled.load(), 0);
}

// The headless backend, counting the tasks posted to its main thread.
class CountingPosts final : public Backend {
 public:
  explicit CountingPosts(std::unique_ptr<HeadlessBackend> inner) : inner_(std::move(inner)) {}
  Result<void> start(PageHost& host) override { return inner_->start(host); }
  Result<void> create_window(const WindowConfig& c, const std::filesystem::path& d) override {
    return inner_->create_window(c, d);
  }
  bool has_window(std::string_view l) const override { return inner_->has_window(l); }
  Result<void> window_op(std::string_view l, WindowOp op) override { return inner_->window_op(l, op); }
  void destroy_window(std::string_view l) override { inner_->destroy_window(l); }
  Result<void> eval_script(std::string_view l, const std::string& s) override { return inner_->eval_script(l, s); }
  bool post(std::function<void()> task) override {
    // Posts first and counts afterwards: whoever sees the count rise can rely on the task already
    // being in the queue.
    const bool posted = inner_->post(std::move(task));
    {
      std::lock_guard lock(mutex);
      ++posts;
    }
    cv.notify_all();
    return posted;
  }
  void run_loop() override { inner_->run_loop(); }
  void quit_loop() override { inner_->quit_loop(); }
  Result<void> notify(std::string_view t, std::string_view b) override { return inner_->notify(t, b); }
  Result<std::filesystem::path> app_data_dir() override { return inner_->app_data_dir(); }
  bool wait_until_running(std::chrono::milliseconds bound) const { return inner_->wait_until_running(bound); }

  // Public because the case waits on them directly; posts is read and changed under this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  int posts = 0;

 private:
  std::unique_ptr<HeadlessBackend> inner_;
};

// A launch that reaches the instance after a "--quit" was taken but before
// that launch's handler has asked for the exit is posted to the main thread
// behind it, and is not taken either: by its turn the exit was requested.
TEST(ShellInstance, ALaunchRightBehindAQuitIsNotTakenAndIsTheFirstOnceTheInstanceHasGone) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> handled;
  // Optional because it is started inside the handler. It is declared after m and cv, which it
  // refers to, so it is destroyed before them.
  std::optional<LaunchOnTheSide> behind;
  auto backend = std::make_unique<CountingPosts>(std::make_unique<HeadlessBackend>());
  // Taken while backend still owns the object; build receives the pointer further down.
  CountingPosts& posts = *backend;
  Builder b;
  b.single_instance([&](AppHandle& app, const std::vector<std::string>& argv, const std::string&) {
    {
      std::lock_guard lock(m);
      handled.push_back(argv);
    }
    // Any launch is recorded above, but only the quit goes on. If the launch behind it were taken
    // after all, it would show up as a second entry in handled.
    if (argv.size() < 2 || argv[1] != "--quit") return;
    // The next launch is posted to this thread before the exit is asked for.
    std::unique_lock lock(posts.mutex);
    // Read under the lock that was taken before the launch starts, so its post cannot be counted
    // until the wait below releases the mutex. A fast launch is therefore not missed.
    const int before = posts.posts;
    behind.emplace(m, cv, folder, std::vector<std::string>{"calmhand"});
    posts.cv.wait_for(lock, kBound, [&] { return posts.posts > before; });
    // Released before the exit is requested: a post made on this thread while it still held the
    // mutex would wait for itself.
    lock.unlock();
    app.request_exit(0);
  });
  auto context = build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  auto app = b.build(std::move(*context), std::move(backend), LaunchInfo{{"calmhand"}, "/", folder});
  ASSERT_TRUE(app);
  int code = -1;
  std::thread loop([&] { code = app->run(); });
  ASSERT_TRUE(posts.wait_until_running(kBound));
  LaunchOnTheSide quit(m, cv, folder, {"calmhand", "--quit"});
  // The quit is taken while its handler still runs or after it, and that handler ends the loop, so
  // both joins finish without further help.
  quit.thread.join();
  loop.join();
  ASSERT_TRUE(quit.attempt && *quit.attempt);
  EXPECT_TRUE((*quit.attempt)->forwarded);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->outcome(), "first");
  std::lock_guard lock(m);
  EXPECT_EQ(handled, (std::vector<std::vector<std::string>>{{"calmhand", "--quit"}}));
}

// A launch the running instance cannot take just now, because its main
// thread is busy or because it is ending, is turned away at once and tries
// again soon: the listener holds a launch at most 250 ms while the main
// thread is busy, and a launch an ending instance turned away tries again
// every 50 ms, so that it starts soon after the instance has gone. Each case
// lets its instance go once a launch has been turned away more often than
// a tenth of either pace would allow within the bound. Before that, a
// launch that may try for only 1 s ends with exit code 1 and one line that
// says what happened.
TEST(ShellInstance, ALaunchTheInstanceCannotTakeNowIsTurnedAwayAtOnceAndTriesAgainSoon) {
  struct Case {
    const char* name;
    bool ending;     // else the main thread is busy
    // At 300 ms per try, a tenth of the pace is one try every 3 s, fewer than 2 in 5 s, and 4 is
    // above that. At 50 ms it is one every 500 ms, 10 in 5 s, and 16 is above that.
    int tries;       // turned away this often within the bound
    const char* outcome;
    const char* line;  // of the launch that ran out of time
  };
  const Case cases[] = {
      // A try every 300 ms at most (the listener's 250 ms, then 50 ms).
      {"the main thread is busy", false, 4, "handed over", "CalmHand is running but did not take this launch"},
      // A try every 50 ms, and a little more for the try itself.
      {"the instance is ending", true, 16, "first", "CalmHand is still ending and did not take this launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running first;
    std::mutex m;
    std::condition_variable cv;
    int handled = 0;
    bool held = false;
    bool release = false;
    // Holds the instance until released: the exit's own work, or a task of
    // the main thread, as long as the case needs.
    const auto hold = [&] {
      std::unique_lock lock(m);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return release; });
    };
    // The exit handler has to be in place before start, while the busy task can only be posted
    // once the loop runs; hence the two separate branches.
    if (c.ending) {
      first.extra_run_handler = [&](AppHandle&, const RunEvent& event) {
        if (event.kind == RunEventKind::exit) hold();
      };
    }
    Builder b;
    b.single_instance([&](AppHandle&, const std::vector<std::string>&, const std::string&) {
      std::lock_guard lock(m);
      ++handled;
      cv.notify_all();
    });
    first.start(std::move(b));
    if (c.ending) first.app->handle().request_exit(0);
    else ASSERT_TRUE(first.fake->post(hold));
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
    }

    std::atomic<bool> setup_ran{false};
    Builder short_of_time;
    short_of_time.single_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {})
        .setup([&](AppHandle&) { setup_ran = true; });
    auto context = build_app_context(calmhand_fixture_assets());
    ASSERT_TRUE(context);
    // The last value limits this launch to 1 s of trying. It spends that time inside build, so
    // unanswered is known before run is called.
    auto late = short_of_time.build(std::move(*context), std::make_unique<HeadlessBackend>(),
                                    LaunchInfo{{"calmhand"}, "/", first.dir / "instance", 1s});
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->forwarded());
    EXPECT_TRUE(late->unanswered());
    // Wraps run alone, because the line is printed there and not while the launch is trying.
    testing::internal::CaptureStderr();
    EXPECT_EQ(late->run(), kUnansweredExitCode);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(setup_ran);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;

    LaunchOnTheSide second(m, cv, first.dir / "instance", {"calmhand"});
    {
      std::unique_lock lock(m);
      EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return second.tries >= c.tries; })) << second.tries;
      release = true;
      cv.notify_all();
    }
    EXPECT_EQ(second.outcome(), c.outcome);
    // Only here has an exit been requested. In the busy case finish would wait for a loop that
    // nobody has told to end, so that is left to the destructor.
    if (c.ending) {
      EXPECT_EQ(first.finish(), 0);
    }
    std::unique_lock lock(m);
    if (!c.ending) {
      // Being handed over does not mean that the handler's count is visible yet, so the case waits
      // for it.
      EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return handled > 0; }));
    }
    // Exactly 1 in the busy case, although one launch gave up and the other tried at least 4
    // times: a launch that was turned away must leave nothing behind that runs later.
    EXPECT_EQ(handled, c.ending ? 0 : 1);
  }
}

// A launch the main thread does not take within 250 ms is answered "busy",
// so that a busy main thread never keeps the listener, and the launches
// behind it, for long. Timed from the launch's side, from the send to the
// answer, for three launches in a row: each waits the whole 250 ms, and the
// quickest answer, which one stall of a loaded machine cannot delay, comes
// well before a hold of a second would end.
TEST(ShellInstance, TheListenerAnswersBusyAQuarterSecondAfterTheSendWhileTheMainThreadIsBusy) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  Running first;
  // Lets the main thread go however the case ends, before the instance ends.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& wake;
    bool& flag;
    // It is declared after first and so runs before first is destroyed. Otherwise the join there
    // would sit out the rest of the 60 s whenever a check fails early.
    ~Release() {
      {
        // The flag changes under the mutex, so the waiting thread cannot check it, miss the change
        // and then sleep through the wake-up.
        std::lock_guard lock(mutex);
        flag = true;
      }
      wake.notify_all();
    }
  } let_go{m, cv, release};
  Builder b;
  b.single_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {});
  first.start(std::move(b));
  ASSERT_TRUE(first.fake->post([&] {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return release; });
  }));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
  }
  std::vector<std::chrono::milliseconds> holds;
  for (int i = 0; i < 3; ++i) {
    // Empty until the send is about to happen, so the check below also proves that the launch got
    // as far as sending.
    std::optional<std::chrono::steady_clock::time_point> sent;
    ForwardOptions options;
    options.ending_bound = 0ms;  // one try: its answer is what the launch ends with
    options.before_send = [&](std::uint32_t) { sent = std::chrono::steady_clock::now(); };
    auto attempt = acquire_instance(first.dir / "instance", {{"calmhand"}, "/"}, options);
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->unanswered);
    EXPECT_TRUE(attempt->busy);
    ASSERT_TRUE(sent);
    // The cast cuts off fractions, so 249.9 ms becomes 249 and fails the lower limit; rounding
    // cannot make an early answer pass.
    holds.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(answered - *sent));
    EXPECT_GE(holds.back(), 250ms);
  }
  // With holds of 252, 900 and 251 ms the smallest is 251 and the case passes. Only a delay in all
  // three tries fails it.
  EXPECT_LT(*std::min_element(holds.begin(), holds.end()), 700ms)
      << holds[0].count() << " ms, " << holds[1].count() << " ms, " << holds[2].count() << " ms";
}

#ifdef _WIN32
TEST(ShellInstance, ALaunchThatReachesASilentInstanceEndsWithOneLineAndNoSecondProgram) {
  // The process id keeps test programs that run side by side from using the same pipe.
  const std::wstring pipe = L"\\\\.\\pipe\\calmhand-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-silent";
  // A running instance that takes the connection and drops it unanswered.
  HANDLE silent_pipe = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(silent_pipe, INVALID_HANDLE_VALUE);
  std::thread silent([silent_pipe] {
    // The launch may connect between the creation of the pipe and this call. ConnectNamedPipe then
    // returns zero with ERROR_PIPE_CONNECTED, which still means that a client is there.
    if (::ConnectNamedPipe(silent_pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
      char first = 0;
      DWORD got = 0;
      (void)::ReadFile(silent_pipe, &first, 1, &got, nullptr);  // the launch has begun
    }
    ::DisconnectNamedPipe(silent_pipe);
  });

  std::atomic<bool> setup_ran{false};
  Builder second;
  second.single_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {})
      .setup([&](AppHandle&) { setup_ran = true; });
  auto context = build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  auto app = second.build(std::move(*context), std::make_unique<HeadlessBackend>(),
                          LaunchInfo{{"calmhand"}, "C:\\", std::filesystem::path(pipe)});
  // The thread uses the pipe until it ends, so the handle is closed only after the join.
  silent.join();
  ::CloseHandle(silent_pipe);
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->forwarded());
  EXPECT_TRUE(app->unanswered());
  testing::internal::CaptureStderr();
  EXPECT_EQ(app->run(), kUnansweredExitCode);
  const std::string text = testing::internal::GetCapturedStderr();
  // Whoever started the program has to be able to tell this ending from a handover, which returns
  // 0.
  EXPECT_NE(kUnansweredExitCode, 0);
  EXPECT_FALSE(setup_ran);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("already running but did not answer"), std::string::npos) << text;
}
#else
TEST(ShellInstance, ALaunchThatReachesASilentInstanceEndsWithOneLineAndNoSecondProgram) {
  test::TempDir dir;
  const auto folder = dir / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A running instance that takes the connection and drops it unanswered.
  int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock belongs to the open file and not to the process, so this lock also blocks an attempt
  // from the same test program that opens the file anew. The launch thus finds the place taken.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. As addr was zeroed, the path always ends
  // with a zero byte.
  std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread silent([listener] {
    // Takes one connection and closes it without reading or answering. The launch sees the end of
    // the stream where it expected a reply.
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });

  std::atomic<bool> setup_ran{false};
  Builder second;
  second.single_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {})
      .setup([&](AppHandle&) { setup_ran = true; });
  auto context = build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  auto app = second.build(std::move(*context), std::make_unique<HeadlessBackend>(),
                          LaunchInfo{{"calmhand"}, "/", folder});
  silent.join();
  ASSERT_TRUE(app);
  // Neither handed over nor started as a program of its own: the lock shows that an instance
  // exists, so the launch must not act as the first one.
  EXPECT_FALSE(app->forwarded());
  EXPECT_TRUE(app->unanswered());
  testing::internal::CaptureStderr();
  EXPECT_EQ(app->run(), kUnansweredExitCode);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(kUnansweredExitCode, 0);
  EXPECT_FALSE(setup_ran);
  // One line in total, so a launch from a terminal gives a single clear reason; the text itself is
  // checked next.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("already running but did not answer"), std::string::npos) << text;
  ::close(listener);
  ::close(lock);
}
#endif

}  // namespace
}  // namespace calmhand::shell
