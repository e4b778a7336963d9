// Runs the fixture page in the real WebKitGTK window and prints what the
// page reports, one line each ("REPORT {stage, detail}"), then
// "SCREENSHOT <path>", "CLOSE ..." once a close of the window was refused,
// and "EXIT <code>". Started by shell_gtk_test.
//
//   calmhand_shell_gtk_smoke <data folder> <screenshot.png> <instance folder>

#include <gtk/gtk.h>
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

// The window as made, passed through; it reads the shell's invoke key as
// the engine's relay receives it, so that the page can be handed the key
// and show that holding it is not enough.
class KeyTap final : public shell::Backend {
 public:
  explicit KeyTap(std::unique_ptr<shell::Backend> inner) : inner_(std::move(inner)) {}
  Result<void> start(shell::PageHost& host) override {
    const std::string script = host.bridge_relay_script("null");
    const std::string_view mark = "const key = \"";
    if (auto at = script.find(mark); at != std::string::npos) {
      const auto from = at + mark.size();
      key = script.substr(from, script.find('"', from) - from);
    }
    return inner_->start(host);
  }
  Result<void> create_window(const shell::WindowConfig& c, const std::filesystem::path& d) override {
    return inner_->create_window(c, d);
  }
  bool has_window(std::string_view l) const override { return inner_->has_window(l); }
  Result<void> window_op(std::string_view l, shell::WindowOp op) override { return inner_->window_op(l, op); }
  void destroy_window(std::string_view l) override { inner_->destroy_window(l); }
  Result<void> eval_script(std::string_view l, const std::string& s) override { return inner_->eval_script(l, s); }
  bool post(std::function<void()> task) override { return inner_->post(std::move(task)); }
  void run_loop() override { inner_->run_loop(); }
  void quit_loop() override { inner_->quit_loop(); }
  Result<void> notify(std::string_view t, std::string_view b) override { return inner_->notify(t, b); }
  Result<std::filesystem::path> app_data_dir() override { return inner_->app_data_dir(); }
  std::string key;

 private:
  std::unique_ptr<shell::Backend> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <screenshot.png> <instance folder>\n", argv[0]);
    return 2;
  }
  auto outcome = shell::build_context_on_thread(calmhand_fixture_assets());
  if (!outcome.context) return outcome.exit_code;

  std::optional<shell::AppHandle> app_handle;
  // With the page done and the picture taken, the user closes the window
  // from its title bar; the close handler refuses it and ends the run.
  auto finish_if_done = [&](shell::AppHandle&) {
    std::lock_guard lock(g_mutex);
    if (g_page_done && g_shot_done && !g_finished) {
      g_finished = true;
      g_cv.notify_all();
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
      g_list_free(windows);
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

  auto tapped = std::make_unique<KeyTap>(std::move(*backend));
  KeyTap* tap = tapped.get();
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
      .on_window_event([&](shell::Window& window, shell::WindowEvent& event) {
        if (event.kind() != shell::WindowEventKind::close_requested) return;
        event.prevent_close();
        (void)window.hide();
        const bool kept = app_handle && app_handle->get_window("main") != nullptr;
        line(std::string("CLOSE refused, window kept: ") + (kept ? "yes" : "no"));
        if (app_handle) app_handle->request_exit(0);
      })
      .invoke_handler([&](shell::AppHandle& app, shell::Invoke& call) {
        if (call.command == "fixture_key") {
          call.resolver.resolve(tap->key);
          return true;
        }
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
  auto built = builder.build(std::move(*outcome.context), std::move(tapped),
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
