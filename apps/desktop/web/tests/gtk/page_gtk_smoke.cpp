// The built page in the real WebKitGTK window, served from the compiled-in
// asset table under the program's policy: "/" must start the app (the frame
// asks for the app information and the consent record and reaches the main
// view), while "/index.html" and "/history" must show the 404 page.
//
// The page is asked what it shows by a small script evaluated in it, which
// answers through the shell's bridge with the command "page_report".
// Prints one line per check and exits 0 when all passed.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/backend.hpp"
#include "calmhand/shell/context.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand_page_assets.hpp"

namespace shell = calmhand::shell;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReportScript = R"JS((() => {
  const h1 = document.querySelector('h1');
  const p = document.querySelector('p');
  const bridge = window.__CALMHAND_SHELL__;
  if (!bridge) return;
  bridge.invoke('page_report', {
    path: location.pathname,
    h1: h1 ? h1.textContent : null,
    p: p ? p.textContent : null,
    main: document.querySelector('.app .main') !== null,
    loading: document.querySelector('.loading') !== null
  });
})();)JS";

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  json latest = json::object();  // path -> last report
  std::vector<std::string> commands;
};

json app_info() {
  return {{"version", "0.4.4"}, {"os", "Linux (WebKitGTK check)"}, {"platform_kind", "windows"}, {"dev_shell", false},
          {"consent_copy_version", 3}, {"verdict_keys", json::array()}, {"captured_fields", json::array()},
          {"telemetry_configured", false}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder for run data>\n", argv[0]);
    return 2;
  }
  // A fresh data folder per run, so no earlier run's storage or instance
  // socket is met.
  std::filesystem::create_directories(argv[1]);
  std::string pattern = (std::filesystem::path(argv[1]) / "run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("page_gtk_smoke: mkdtemp");
    return 2;
  }
  const std::filesystem::path data = pattern;

  auto outcome = shell::build_context_on_thread(calmhand_page_assets());
  if (!outcome.context) return outcome.exit_code;
  auto backend = shell::make_gtk_backend(shell::GtkOptions{
      .app_data = data, .screenshot = {}, .on_screenshot = {}, .web_process_memory_limit_mib = {}});
  if (!backend) {
    std::fprintf(stderr, "page_gtk_smoke: no window: %s\n", backend.error().message.c_str());
    return 2;
  }
  shell::Backend* window = backend->get();

  Reports reports;
  shell::Builder builder;
  builder
      .invoke_handler([&](shell::AppHandle&, shell::Invoke& call) {
        if (call.command != "page_report") {
          std::lock_guard lock(reports.mutex);
          reports.commands.push_back(call.command);
        }
        if (call.command == "get_app_info") {
          call.resolver.resolve(app_info());
        } else if (call.command == "get_consent") {
          call.resolver.resolve({{"decided", true}, {"accepted", true}, {"decided_at_ms", 1}, {"copy_version", 3}});
        } else if (call.command == "page_report") {
          {
            std::lock_guard lock(reports.mutex);
            reports.latest[call.args.value("path", std::string())] = call.args;
          }
          reports.changed.notify_all();
          call.resolver.resolve(nullptr);
        } else {
          return false;
        }
        return true;
      })
      .setup([](shell::AppHandle& app) {
        // A hidden window holds back animation frames; show it as the program does.
        if (auto main = app.get_window("main")) (void)main->show();
      });
  auto app = builder.build(std::move(*outcome.context), std::move(*backend),
                           {{argv[0]}, std::filesystem::current_path().string(), data / "instance"});
  if (!app) {
    std::fprintf(stderr, "page_gtk_smoke: %s\n", app.error().message.c_str());
    return 2;
  }
  shell::AppHandle handle = app->handle();

  int failures = 0;
  std::thread driver([&] {
    const auto eval = [&](std::string script) {
      window->post([window, script = std::move(script)] { (void)window->eval_script("main", script); });
    };
    // Asks the page every 200 ms until the report for `path` satisfies `done`,
    // for at most 30 s.
    const auto await_report = [&](const std::string& path, auto done) -> std::optional<json> {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::unique_lock lock(reports.mutex);
      while (std::chrono::steady_clock::now() < deadline) {
        if (reports.latest.contains(path) && done(reports.latest[path])) return reports.latest[path];
        lock.unlock();
        eval(kReportScript);
        lock.lock();
        reports.changed.wait_for(lock, 200ms);
      }
      return std::nullopt;
    };
    const auto check = [&](bool ok, const std::string& what, const json& seen) {
      std::printf("%s %s %s\n", ok ? "ok  " : "FAIL", what.c_str(), seen.dump().c_str());
      std::fflush(stdout);
      if (!ok) ++failures;
    };

    auto root = await_report("/", [](const json& r) { return r.value("main", false); });
    {
      std::lock_guard lock(reports.mutex);
      const bool asked = reports.commands.size() >= 2 && reports.commands[0] == "get_app_info" &&
                         reports.commands[1] == "get_consent";
      check(root.has_value() && asked, "/ starts the app and reaches the main view",
            root.value_or(json(reports.commands)));
    }
    for (const std::string path : {"/index.html", "/history"}) {
      eval("location.assign('" + path + "')");
      auto seen = await_report(path, [](const json& r) { return r["h1"].is_string(); });
      const bool ok = seen && (*seen)["h1"] == "404" && (*seen)["p"] == "Not Found" && !(*seen).value("main", true);
      check(ok, path + " shows the 404 page", seen.value_or(json()));
    }
    (void)handle.request_exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run();
  driver.join();
  std::printf("%d failed\n", failures);
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return failures == 0 ? code : 1;
}
