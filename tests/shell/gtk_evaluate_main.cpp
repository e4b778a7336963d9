// Runs scripts in the fixture page through the window's probe, as the
// end-to-end runs do, and prints one line per answer
// ("EVAL {name, ok, value | error}"), then "EXIT <code>". Once the page
// listens for events, each script of a table runs in turn; then the page's
// web process is killed three times, each time while a script awaits in
// the page: after the first two kills one more script runs once the page
// has loaded again and listens ("LOADED <n>" for its n-th load), and after
// the third, which the window does not load again, one more is sent at
// once. The shell's own lines go to the same output. Started by
// shell_gtk_test.
//
//   calmhand_shell_gtk_evaluate <data folder> <instance folder>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/test/processes.hpp"
#include "calmhand_fixture_assets.hpp"

using namespace calmhand;

namespace {

void answer(const std::string& name, const Result<std::string>& result) {
  nlohmann::json line = {{"name", name}, {"ok", result.has_value()}};
  if (result) {
    line["value"] = nlohmann::json::parse(*result, nullptr, false);
  } else {
    line["error"] = result.error().message;
  }
  std::printf("EVAL %s\n", json::dump(line).c_str());
  std::fflush(stdout);
}

struct Case {
  const char* name;
  const char* body;
};

// What the page's scripts may hand back, whether or not JSON has a word for it.
constexpr Case kCases[] = {
    {"undefined", "return undefined;"},
    {"no return", "document.title;"},
    {"function", "return () => 1;"},
    {"symbol", "return Symbol('s');"},
    {"element", "return document.body;"},
    {"promise of undefined", "return new Promise((done) => setTimeout(done, 10));"},
    {"values", "return [1, 'two', null, { three: true }];"},
    {"thrown", "throw new Error('no such control');"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <instance folder>\n", argv[0]);
    return 2;
  }
  // The shell's diagnostic lines among the answers.
  ::dup2(1, 2);
  auto outcome = shell::build_context_on_thread(calmhand_fixture_assets());
  if (!outcome.context) return outcome.exit_code;

  shell::GtkOptions options;
  options.app_data = std::filesystem::path(argv[1]);
  auto backend = shell::make_gtk_backend(options);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    return 3;
  }
  shell::GtkWindowProbe* probe = shell::gtk_window_probe(**backend);

  std::optional<shell::AppHandle> app_handle;
  std::function<void(std::size_t)> run_case;
  // What to do once the page has loaded (again) and listens.
  std::function<void()> on_listening;
  int loads = 0;
  // Every answer is printed before the next script goes in; the last one
  // ends the run.
  auto kill_while_awaiting = [&](int round, std::function<void()> then) {
    const std::string n = " " + std::to_string(round);
    probe->evaluate("main", "await new Promise((done) => setTimeout(done, 20000)); return 'late';",
                    [&, n, then](Result<std::string> result) {
                      answer("awaiting when the process ended" + n, result);
                      then();
                    });
    // Scripts run in the order they came: this one's answer means the one
    // before it is awaiting in the page.
    probe->evaluate("main", "return true;", [&, n](Result<std::string> result) {
      answer("beside the awaiting one" + n, result);
      const auto found = test::child_processes(::getpid(), "WebKitWebProces");
      std::printf("KILLED %zu\n", found.size());
      std::fflush(stdout);
      for (pid_t pid : found) ::kill(pid, SIGKILL);
    });
  };
  // The page loads again after a kill; once it listens, a script answers
  // from it.
  auto after_reload = [&](int round, std::function<void()> then) {
    return [&, round, then] {
      on_listening = [&, round, then] {
        probe->evaluate("main", "return location.href;", [&, round, then](Result<std::string> result) {
          answer("after the reload " + std::to_string(round), result);
          then();
        });
      };
    };
  };
  auto given_up = [&] {
    probe->evaluate("main", "return 1;", [&](Result<std::string> result) {
      answer("after giving up", result);
      app_handle->request_exit(0);
    });
  };
  auto process_ends = [&] {
    kill_while_awaiting(
        1, after_reload(1, [&] { kill_while_awaiting(2, after_reload(2, [&] { kill_while_awaiting(3, given_up); })); }));
  };
  run_case = [&](std::size_t index) {
    if (index == std::size(kCases)) return process_ends();
    probe->evaluate("main", kCases[index].body, [&, index](Result<std::string> result) {
      answer(kCases[index].name, result);
      run_case(index + 1);
    });
  };
  on_listening = [&] { run_case(0); };

  shell::Builder builder;
  builder.single_instance([](shell::AppHandle&, const std::vector<std::string>&, const std::string&) {})
      .setup([&](shell::AppHandle& app) {
        app_handle = app;
        if (auto w = app.get_window("main")) (void)w->show();
      })
      .invoke_handler([&](shell::AppHandle&, shell::Invoke& call) {
        if (call.command == "fixture_key") {
          call.resolver.resolve("");
          return true;
        }
        if (call.command != "fixture_report") return false;
        auto stage = shell::arg_string(call, "stage");
        call.resolver.resolve(nullptr);
        // The page has done all it does by itself and waits for an event
        // that never comes.
        if (stage && *stage == "listening") {
          std::printf("LOADED %d\n", ++loads);
          std::fflush(stdout);
          // Once for each load.
          auto next = std::move(on_listening);
          on_listening = nullptr;
          if (next) next();
        }
        return true;
      });
  auto built = builder.build(std::move(*outcome.context), std::move(*backend),
                             shell::LaunchInfo{{argv[0]}, "/", std::filesystem::path(argv[2])});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 4;
  }
  // The suite bounds the run: it kills a program that does not end.
  const int code = built->run();
  std::printf("EXIT %d\n", code);
  std::fflush(nullptr);
  // WebKit's own threads may still run: end without static destructors.
  std::quick_exit(code);
}
