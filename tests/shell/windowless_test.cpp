// The windowless backend under the shell's application core: the loop is a
// task queue, the window exists without ever appearing, and bringing it
// forward tells the user once per run why it does not come.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/windowless.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "calmhand_fixture_assets.hpp"

namespace calmhand::shell {
namespace {

// Collects what the backend hands to its notification function. The lambda made in options() keeps
// a pointer to this object, so a Shown must outlive the backend built from those options; the test
// below declares it before the app for that reason.
struct Shown {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;
  bool accept = true;
  WindowlessOptions options(std::filesystem::path data) {
    WindowlessOptions o;
    o.app_data = std::move(data);
    o.reason = "WebView2Loader.dll is missing";
    o.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex);
      list.emplace_back(std::string(title), std::string(body));
      // The entry is stored before the answer is given, so a refused notification still shows up
      // in the list.
      return accept;
    };
    return o;
  }
};

TEST(ShellWindowless, TasksRunInOrderOnTheLoopUntilQuitThenPostsAreRefused) {
  auto backend = make_windowless_backend({});
  std::vector<int> order;
  // i is captured by value because the tasks run only in run_loop(), after this loop variable is
  // gone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend->post([&, i] { order.push_back(i); }));
  ASSERT_TRUE(backend->post([&] {
    // Posted from inside a task: runs after the ones already queued.
    backend->post([&] {
      order.push_back(9);
      backend->quit_loop();
    });
    order.push_back(3);
  }));
  // Joining before run_loop() fixes the place of 4: behind the task that pushes 3, and ahead of
  // the nested one, which is posted only once the loop runs.
  std::thread other([&] { backend->post([&] { order.push_back(4); }); });
  other.join();
  backend->run_loop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 9}));
  // Once the loop has quit, post() answers false instead of queueing a task nobody would run.
  EXPECT_FALSE(backend->post([] {}));
}

TEST(ShellWindowless, TheHiddenWindowNeverAppearsAndBringingItForwardNotifiesOnce) {
  test::TempDir dir;
  Shown shown;
  auto context = build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  std::vector<bool> results;
  bool notify_ok = false, notify_refused = true, emitted = false;
  std::optional<std::filesystem::path> data;
  Builder b;
  b.notifications().setup([&](AppHandle& app) {
    auto w = app.get_window("main");
    ASSERT_TRUE(w);
    // What the program does to bring its window forward, twice over.
    for (int i = 0; i < 2; ++i) {
      results.push_back(w->unminimize().has_value());
      results.push_back(w->show().has_value());
      results.push_back(w->set_focus().has_value());
    }
    results.push_back(w->hide().has_value());
    emitted = app.emit("calmhand-status", {{"on", true}}).has_value();  // no page: nothing to run
    notify_ok = app.notify("CalmHand is still running", "Click the CalmHand tray icon to reopen or quit.").has_value();
    // From here the notification function answers false, which app.notify must pass on as a
    // failure.
    shown.accept = false;
    notify_refused = !app.notify("t", "b");
    if (auto d = app.app_data_dir()) data = *d;
    // A code other than 0 shows that run() returns the requested value and not a default.
    app.request_exit(7);
  });
  auto app = b.build(std::move(*context), make_windowless_backend(shown.options(dir / "data")),
                     LaunchInfo{{"calmhand"}, dir.path().string(), {}});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 7);
  // Two rounds of three calls plus the hide make seven results, and each one must report success
  // although nothing appears.
  EXPECT_EQ(results, std::vector<bool>(7, true));
  EXPECT_TRUE(emitted);
  EXPECT_TRUE(notify_ok);
  EXPECT_TRUE(notify_refused);
  EXPECT_EQ(data, dir / "data");
  // The six calls that bring the window forward add one entry between them; the two direct notify
  // calls add the others, the refused one included.
  ASSERT_EQ(shown.list.size(), 3u);
  EXPECT_EQ(shown.list[0].first, "CalmHand");
  EXPECT_EQ(shown.list[0].second, kWindowlessBody);
  EXPECT_NE(shown.list[0].second.find("WebView2 Runtime"), std::string::npos);
  EXPECT_EQ(shown.list[1].first, "CalmHand is still running");
  EXPECT_EQ(shown.list[2].first, "t");
}

TEST(ShellWindowless, WindowOperationsAnswerForTheirWindowOnly) {
  auto backend = make_windowless_backend({});
  WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(backend->create_window(config, "/unused"));
  // A label can be in use only once, so the second window called "main" is refused.
  EXPECT_FALSE(backend->create_window(config, "/unused"));
  EXPECT_TRUE(backend->has_window("main"));
  EXPECT_TRUE(backend->eval_script("main", "1"));
  EXPECT_FALSE(backend->window_op("other", WindowOp::show));
  EXPECT_FALSE(backend->eval_script("other", "1"));
  // No notification function: showing still answers, notify says why not.
  EXPECT_TRUE(backend->window_op("main", WindowOp::show));
  EXPECT_FALSE(backend->notify("t", "b"));
  // After this the label is unknown again and gets the same refusal as "other" above.
  backend->destroy_window("main");
  EXPECT_FALSE(backend->has_window("main"));
  EXPECT_FALSE(backend->window_op("main", WindowOp::hide));
}

}  // namespace
}  // namespace calmhand::shell
