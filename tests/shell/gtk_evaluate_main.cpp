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
// With "other-ends" the web process ends the two other ways instead, each
// while a script awaits: on request through the engine's API (a script a
// second later still finds no page; this program then loads the page
// itself), and at its memory limit, which the window is given, reached by
// a script that fills memory; a script runs once the window has loaded its
// page again. A run that does not get that far in a minute ends with 1.
//
//   calmhand_shell_gtk_evaluate <data folder> <instance folder> [other-ends]

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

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

// The memory limit of the window's web processes in the "other-ends" run:
// well above what the fixture page needs, well below what the filling
// script holds.
constexpr unsigned kMemoryLimitMib = 128;

// Holds 256 MiB of written (so resident) memory where nothing can free it,
// then waits far longer than the engine takes to see it.
constexpr const char* kFillMemory =
    "window.held = [];\n"
    "for (let i = 0; i < 16; i++) window.held.push(new Uint8Array(16 << 20).fill(i + 1));\n"
    "await new Promise((done) => setTimeout(done, 20000));\n"
    "return 'late';";

constexpr const char* kAwait = "await new Promise((done) => setTimeout(done, 20000)); return 'late';";

// The window's one web view.
WebKitWebView* page_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at && !view; at = at->next) {
    if (!GTK_IS_BIN(at->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// Runs `then` on the main loop `ms` from now.
void after_ms(unsigned ms, std::function<void()> then) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(then)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
  const bool other_ends = argc == 4 && std::string(argv[3]) == "other-ends";
  if (argc != 3 && !other_ends) {
    std::fprintf(stderr, "usage: %s <data folder> <instance folder> [other-ends]\n", argv[0]);
    return 2;
  }
  // The shell's diagnostic lines among the answers.
  ::dup2(1, 2);
  auto outcome = shell::build_context_on_thread(calmhand_fixture_assets());
  if (!outcome.context) return outcome.exit_code;

  shell::GtkOptions options;
  options.app_data = std::filesystem::path(argv[1]);
  if (other_ends) options.web_process_memory_limit_mib = kMemoryLimitMib;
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
  // Ended at its memory limit while the script that filled it awaits: the
  // window loads its page again, and a script answers from it.
  auto at_memory_limit = [&] {
    probe->evaluate("main", kFillMemory, [&](Result<std::string> filled) {
      answer("filling memory when the process ended", filled);
      on_listening = [&] {
        probe->evaluate("main", "return location.href;", [&](Result<std::string> reloaded) {
          answer("after the reload at the memory limit", reloaded);
          app_handle->request_exit(0);
        });
      };
    });
  };
  // Ended on request while a script awaits: a second later a script still
  // finds no page; then this program loads it again.
  auto load_again_here = [&] {
    on_listening = [&] {
      probe->evaluate("main", "return location.href;", [&](Result<std::string> loaded_again) {
        answer("after loading the page again", loaded_again);
        at_memory_limit();
      });
    };
    webkit_web_view_reload(page_view());
  };
  auto on_request = [&] {
    probe->evaluate("main", kAwait, [&](Result<std::string> awaited) {
      answer("awaiting when ended on request", awaited);
      after_ms(1000, [&] {
        probe->evaluate("main", "return location.href;", [&](Result<std::string> later) {
          answer("a second after the end on request", later);
          load_again_here();
        });
      });
    });
    probe->evaluate("main", "return true;", [&](Result<std::string> beside) {
      answer("beside the one awaiting the end on request", beside);
      // On a turn of its own, not inside the engine's answer.
      after_ms(0, [] { webkit_web_view_terminate_web_process(page_view()); });
    });
  };
  run_case = [&](std::size_t index) {
    if (index == std::size(kCases)) return process_ends();
    probe->evaluate("main", kCases[index].body, [&, index](Result<std::string> result) {
      answer(kCases[index].name, result);
      run_case(index + 1);
    });
  };
  on_listening = [&] {
    if (other_ends) return on_request();
    run_case(0);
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
  // The suite bounds the run: it kills a program that does not end. The
  // run of the other ends says itself when it did not get through.
  if (other_ends)
    after_ms(60'000, [&] {
      std::printf("UNFINISHED after a minute\n");
      std::fflush(stdout);
      app_handle->request_exit(1);
    });
  const int code = built->run();
  std::printf("EXIT %d\n", code);
  std::fflush(nullptr);
  // WebKit's own threads may still run: end without static destructors.
  std::quick_exit(code);
}
