// Runs scripts in the fixture page through the window's probe, as the
// end-to-end runs do, and prints one line per answer
// ("EVAL {name, ok, value | error}"), then "EXIT <code>". Once the page
// listens for events, each script of a table runs in turn; then one script
// is left awaiting while the page's web process is killed, and one more is
// sent after that. The shell's own lines go to the same output. Started by
// shell_gtk_test.
//
//   calmhand_shell_gtk_evaluate <data folder> <instance folder>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "calmhand/shell/app.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand/support/json.hpp"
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

// The engine's web processes started by this process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...: the name may hold spaces, the last ')' ends it.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.compare(open + 1, close - open - 1, "WebKitWebProces") == 0)
      found.push_back(static_cast<pid_t>(std::stol(text)));
  }
  return found;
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
  // Every answer is printed before the next script goes in; the last one
  // ends the run.
  auto process_end = [&] {
    probe->evaluate("main", "await new Promise((done) => setTimeout(done, 20000)); return 'late';",
                    [&](Result<std::string> result) {
                      answer("awaiting when the process ended", result);
                      probe->evaluate("main", "return 1;", [&](Result<std::string> later) {
                        answer("after the process ended", later);
                        app_handle->request_exit(0);
                      });
                    });
    // Scripts run in the order they came: this one's answer means the one
    // before it is awaiting in the page.
    probe->evaluate("main", "return true;", [&](Result<std::string> result) {
      answer("beside the awaiting one", result);
      const auto found = web_processes();
      std::printf("KILLED %zu\n", found.size());
      std::fflush(stdout);
      for (pid_t pid : found) ::kill(pid, SIGKILL);
    });
  };
  run_case = [&](std::size_t index) {
    if (index == std::size(kCases)) return process_end();
    probe->evaluate("main", kCases[index].body, [&, index](Result<std::string> result) {
      answer(kCases[index].name, result);
      run_case(index + 1);
    });
  };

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
        if (stage && *stage == "listening") run_case(0);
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
