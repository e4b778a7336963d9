// Runs the fixture page in the real WebKitGTK window and prints what the
// page reports, one line each ("REPORT {stage, detail}"), then
// "SCREENSHOT <path>" and "EXIT <code>". Started by shell_gtk_test.
//
//   calmhand_shell_gtk_smoke <data folder> <screenshot.png> <instance folder>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand_fixture_assets.hpp"

using namespace calmhand;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_page_done = false;
bool g_shot_done = false;
bool g_finished = false;

void line(const std::string& text) {
  std::lock_guard lock(g_mutex);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <screenshot.png> <instance folder>\n", argv[0]);
    return 2;
  }
  auto outcome = shell::build_context_on_thread(calmhand_fixture_assets());
  if (!outcome.context) return outcome.exit_code;

  std::optional<shell::AppHandle> app_handle;
  auto finish_if_done = [&](shell::AppHandle& app) {
    std::lock_guard lock(g_mutex);
    if (g_page_done && g_shot_done && !g_finished) {
      g_finished = true;
      g_cv.notify_all();
      app.request_exit(0);
    }
  };

  shell::GtkOptions options;
  options.app_data = std::filesystem::path(argv[1]);
  options.screenshot = argv[2];
  options.on_screenshot = [&](Result<std::filesystem::path> shot) {
    line(shot ? "SCREENSHOT " + shot->string() : "SCREENSHOT-FAILED " + shot.error().message);
    {
      std::lock_guard lock(g_mutex);
      g_shot_done = true;
    }
    if (app_handle) finish_if_done(*app_handle);
  };
  auto backend = shell::make_gtk_backend(options);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    return 3;
  }

  std::vector<std::thread> workers;
  shell::Builder builder;
  builder.single_instance([](shell::AppHandle&, const std::vector<std::string>&, const std::string&) {})
      .setup([&](shell::AppHandle& app) {
        app_handle = app;
        if (auto w = app.get_window("main")) {
          (void)w->show();
          (void)w->unminimize();
          (void)w->set_focus();
        }
      })
      .invoke_handler([&](shell::AppHandle& app, shell::Invoke& call) {
        if (call.command != "fixture_report") return false;
        auto stage = shell::arg_string(call, "stage");
        if (!stage) {
          call.resolver.reject_text(stage.error().message);
          return true;
        }
        nlohmann::json report = {{"stage", *stage}, {"detail", call.args.value("detail", nlohmann::json())}};
        line("REPORT " + json::dump(report));
        call.resolver.resolve(nullptr);
        if (*stage == "listening") {
          // Events may come from any thread.
          workers.emplace_back([app] { (void)app.emit("fixture://ping", {{"hello", "page"}}); });
        } else if (*stage == "after_navigation") {
          {
            std::lock_guard lock(g_mutex);
            g_page_done = true;
          }
          finish_if_done(app);
        }
        return true;
      });
  auto built = builder.build(std::move(*outcome.context), std::move(*backend),
                             shell::LaunchInfo{{argv[0]}, "/", std::filesystem::path(argv[3])});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 4;
  }
  // A bound on the whole launch: an exit request if the page never finishes.
  std::thread watchdog([&] {
    std::unique_lock lock(g_mutex);
    if (!g_cv.wait_for(lock, std::chrono::seconds(40), [] { return g_finished; })) {
      g_finished = true;
      std::fprintf(stdout, "TIMEOUT\n");
      std::fflush(stdout);
      lock.unlock();
      built->handle().request_exit(5);
    }
  });
  const int code = built->run();
  {
    std::lock_guard lock(g_mutex);
    g_finished = true;
    g_cv.notify_all();
  }
  watchdog.join();
  for (auto& w : workers) w.join();
  line("EXIT " + std::to_string(code));
  std::fflush(nullptr);
  // WebKit's own threads may still run: end without static destructors.
  std::quick_exit(code);
}
