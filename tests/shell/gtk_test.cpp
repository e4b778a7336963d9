// Smoke tests of the WebKitGTK window with the fixture page, all under one
// Xvfb (started here when no display is set): the page loads from the
// custom scheme under the policy header, the bridge round-trips a command
// while neither the page's scripts nor a child frame can borrow it, an
// event reaches the page, a
// foreign navigation and a new window are refused, a close from the title
// bar can be refused, local storage survives
// a second launch on the same folder, and a PNG of the window is written;
// scripts sent through the window's probe answer whatever the page's value
// is, and a page whose web process crashed or met its memory limit is named
// as such and loaded again, until the window gives up, while one ended on
// request stays ended and costs nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calmhand/test/temp_dir.hpp"
#include "calmhand/test/xvfb.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a child's standard output until it closes or the deadline passes.
std::string read_until_closed(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args, bool capture_stdout) {
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    ::close(pipefd[1]);
    child.out = pipefd[0];
  }
  return child;
}

int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    // The child closed its output already; its end is a matter of moments.
    ::poll(nullptr, 0, 10);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One Xvfb for the whole suite, when no display is there.
[[maybe_unused]] const auto* g_display = ::testing::AddGlobalTestEnvironment(new calmhand::test::XvfbDisplay);

struct Launch {
  int code = -1;
  std::map<std::string, nlohmann::json> reports;
  std::string screenshot;
  std::string close;
  std::string output;
};

Launch launch(const std::filesystem::path& data, const std::filesystem::path& shot, const std::filesystem::path& instance) {
  Launch result;
  Child child = spawn({CALMHAND_GTK_SMOKE, data.string(), shot.string(), instance.string()}, true);
  if (child.pid < 0) return result;
  result.output = read_until_closed(child.out, Clock::now() + std::chrono::seconds(60));
  ::close(child.out);
  result.code = reap(child.pid, Clock::now() + std::chrono::seconds(10));
  std::istringstream lines(result.output);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("REPORT ", 0) == 0) {
      auto j = nlohmann::json::parse(l.substr(7));
      result.reports[j["stage"]] = j["detail"];
    } else if (l.rfind("SCREENSHOT ", 0) == 0) {
      result.screenshot = l.substr(11);
    } else if (l.rfind("CLOSE ", 0) == 0) {
      result.close = l.substr(6);
    }
  }
  return result;
}

std::filesystem::path artifacts() {
  const char* dir = std::getenv("CALMHAND_TEST_ARTIFACTS");
  std::filesystem::path p = dir && *dir ? dir : std::filesystem::temp_directory_path() / "calmhand-test-artifacts";
  std::filesystem::create_directories(p);
  return p;
}

TEST(GtkWindow, FixturePageRunsUnderThePolicyWithBridgeEventsAndRefusedNavigation) {
  calmhand::test::TempDir dir;
  const auto shot = artifacts() / "shell-gtk-window.png";
  std::filesystem::remove(shot);
  Launch first = launch(dir / "data", shot, dir / "instance");
  ASSERT_EQ(first.code, 0) << first.output;

  ASSERT_TRUE(first.reports.count("loaded")) << first.output;
  const auto& loaded = first.reports["loaded"];
  EXPECT_EQ(loaded["inline"], "ran");  // the hash-allowed inline script
  EXPECT_EQ(loaded["unhashed_inline_ran"], false);
  EXPECT_EQ(loaded["eval_blocked"], true);
  EXPECT_EQ(loaded["module"], "module:calmhand://localhost");  // ES modules from the scheme
  EXPECT_EQ(loaded["heading_color"], "rgb(1, 183, 177)");  // the style sheet applied
  EXPECT_EQ(loaded["inner_width"], 880);
  EXPECT_EQ(loaded["inner_height"], 640);
  EXPECT_TRUE(loaded["previous_locale"].is_null());

  // The page's own scripts cannot reach the message handler at all: it
  // lives in the bridge's script world, not the page's.
  ASSERT_TRUE(first.reports.count("without_key"));
  EXPECT_TRUE(first.reports["without_key"].contains("thrown")) << first.reports["without_key"];
  EXPECT_FALSE(first.reports.count("sneaky"));
  // A page script that replaced JSON, dispatchEvent, Object.prototype.toJSON
  // and postMessage watched a call go by and saw nothing of the key.
  ASSERT_TRUE(first.reports.count("watched")) << first.output;
  ASSERT_TRUE(first.reports.count("watched_leak")) << first.output;
  EXPECT_EQ(first.reports["watched_leak"]["key_known"], true);
  EXPECT_EQ(first.reports["watched_leak"]["leaked"], false) << first.reports["watched_leak"];
  // A child frame holding the key is not taken for the page.
  ASSERT_TRUE(first.reports.count("child_frame")) << first.output;
  EXPECT_NE(first.reports["child_frame"].value("ok", false), true) << first.reports["child_frame"];
  EXPECT_FALSE(first.reports.count("child_sneaky")) << first.output;
  EXPECT_EQ(first.reports["refused"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(first.reports["event"], (nlohmann::json{{"hello", "page"}}));
  ASSERT_TRUE(first.reports.count("after_navigation")) << first.output;
  EXPECT_EQ(first.reports["after_navigation"]["href"], "calmhand://localhost/");
  EXPECT_TRUE(first.reports["after_navigation"]["opened"].is_null());

  ASSERT_EQ(first.screenshot, shot.string()) << first.output;
  std::ifstream png(shot, std::ios::binary);
  char sig[8] = {};
  png.read(sig, 8);
  EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::printf("screenshot of the window written to %s\n", shot.c_str());
  // The title bar's close was refused and the window stayed.
  EXPECT_EQ(first.close, "refused, window kept: yes") << first.output;

  // The same data folder again: local storage kept the language.
  Launch second = launch(dir / "data", artifacts() / "shell-gtk-window-second.png", dir / "instance");
  ASSERT_EQ(second.code, 0) << second.output;
  ASSERT_TRUE(second.reports.count("loaded")) << second.output;
  EXPECT_EQ(second.reports["loaded"]["previous_locale"], "sv");
}

// A run of the probe's program: its output, its answers by name, and its
// other lines.
struct EvaluateRun {
  int code = -1;
  std::string output;
  std::map<std::string, nlohmann::json> answers;
  std::vector<std::string> killed, loaded;
};

EvaluateRun run_evaluate(const std::vector<std::string>& extra) {
  calmhand::test::TempDir dir;
  std::vector<std::string> args{CALMHAND_GTK_EVALUATE, (dir / "data").string(), (dir / "instance").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  EvaluateRun run;
  Child child = spawn(args, true);
  if (child.pid < 0) return run;
  run.output = read_until_closed(child.out, Clock::now() + std::chrono::seconds(120));
  ::close(child.out);
  run.code = reap(child.pid, Clock::now() + std::chrono::seconds(10));
  std::istringstream lines(run.output);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("KILLED ", 0) == 0) run.killed.push_back(l.substr(7));
    if (l.rfind("LOADED ", 0) == 0) run.loaded.push_back(l.substr(7));
    if (l.rfind("EVAL ", 0) != 0) continue;
    auto j = nlohmann::json::parse(l.substr(5));
    run.answers[j["name"]] = j;
  }
  return run;
}

// How often the shell's output holds `line` as a line of its own.
std::size_t times_said(const std::string& output, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = output.find("shell: " + line + "\n"); at != std::string::npos;
       at = output.find("shell: " + line + "\n", at + 1))
    ++n;
  return n;
}

// The probe's answers, as the end-to-end runs get them: every value a
// script of the page can end with comes back (as JSON writes it, null where
// JSON has no word), a thrown error with its message. When the page's web
// process ends, the script it was running answers that it ended and that
// the window loads its page again, the shell says so once with the count,
// and the page loaded again from its start answers scripts. The third end
// in quick succession gives the window up: the script it was running and
// every later one answer that, and the page is not loaded again.
TEST(GtkWindow, ProbeScriptsAnswerEveryValueAndAnEndedWebProcessLoadsThePageAgainTwice) {
  EvaluateRun run = run_evaluate({});
  const std::string& output = run.output;
  ASSERT_EQ(run.code, 0) << output;
  auto& answers = run.answers;
  const auto& killed = run.killed;
  const auto& loaded = run.loaded;

  const nlohmann::json element = nlohmann::json::object();
  const std::pair<const char*, nlohmann::json> values[] = {
      {"undefined", nullptr},
      {"no return", nullptr},
      {"function", nullptr},
      {"symbol", nullptr},
      {"element", element},
      {"promise of undefined", nullptr},
      {"values", nlohmann::json::parse(R"([1, "two", null, {"three": true}])")},
      {"beside the awaiting one 1", true},
      {"after the reload 1", "calmhand://localhost/"},
      {"beside the awaiting one 2", true},
      {"after the reload 2", "calmhand://localhost/"},
      {"beside the awaiting one 3", true},
  };
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(answers.count(name)) << name << "\n" << output;
    EXPECT_EQ(answers[name]["ok"], true) << name << ": " << answers[name];
    EXPECT_EQ(answers[name]["value"], value) << name;
  }
  ASSERT_TRUE(answers.count("thrown")) << output;
  EXPECT_EQ(answers["thrown"]["ok"], false);
  EXPECT_NE(answers["thrown"].value("error", "").find("no such control"), std::string::npos) << answers["thrown"];

  // One web process at a time, each killed once; the first load and one
  // after each of the first two kills.
  EXPECT_EQ(killed, (std::vector<std::string>{"1", "1", "1"})) << output;
  EXPECT_EQ(loaded, (std::vector<std::string>{"1", "2", "3"})) << output;
  const std::string ended = "the page's web process ended (it crashed): window \"main\" ";
  const std::string again = ended + "loads its page again";
  const std::string gone = ended + "is given up and shows no page for the rest of the run";
  const std::pair<const char*, std::string> errors[] = {
      {"awaiting when the process ended 1", again},
      {"awaiting when the process ended 2", again},
      {"awaiting when the process ended 3", gone},
      {"after giving up", gone},
  };
  for (const auto& [name, error] : errors) {
    ASSERT_TRUE(answers.count(name)) << name << "\n" << output;
    EXPECT_EQ(answers[name]["ok"], false) << answers[name];
    EXPECT_EQ(answers[name].value("error", ""), error) << name;
  }
  // The shell's lines, each once.
  for (const std::string& line : {again + " (failure 1 in ten minutes; failure 3 ends the window)",
                                  again + " (failure 2 in ten minutes; failure 3 ends the window)",
                                  gone + " (3 failures in ten minutes)"}) {
    const std::size_t said = output.find("shell: " + line + "\n");
    EXPECT_NE(said, std::string::npos) << line << "\n" << output;
    EXPECT_EQ(output.find("shell: " + line + "\n", said + 1), std::string::npos) << line << "\n" << output;
  }
  std::size_t lines_said = 0;
  for (std::size_t at = output.find("shell: " + ended); at != std::string::npos;
       at = output.find("shell: " + ended, at + 1))
    ++lines_said;
  EXPECT_EQ(lines_said, 3u) << output;
}

// The two other ends of a page's web process, in a window whose web
// processes have a memory limit. Ended on request, it stays ended: the
// script it was running and one sent a second later answer that the window
// shows no page, the shell says so without counting a failure, and nothing
// loads the page until this program does. Ended at its memory limit, by a
// script that filled memory, it is a failure like a crash: the script
// answers that the window loads its page again, the shell counts it as the
// first failure (the end on request cost nothing), and the page loaded
// again answers.
TEST(GtkWindow, AWebProcessEndedOnRequestStaysEndedAndOneAtItsMemoryLimitLoadsThePageAgain) {
  EvaluateRun run = run_evaluate({"other-ends"});
  const std::string& output = run.output;
  EXPECT_EQ(run.code, 0) << output;
  auto& answers = run.answers;

  const std::string on_request =
      "the page's web process ended (it was ended on request): window \"main\" shows no page until it is loaded "
      "again";
  const std::string at_limit =
      "the page's web process ended (it exceeded its memory limit): window \"main\" loads its page again";
  const std::pair<const char*, std::string> errors[] = {
      {"awaiting when ended on request", on_request},
      {"a second after the end on request", on_request},
      {"filling memory when the process ended", at_limit},
  };
  for (const auto& [name, error] : errors) {
    ASSERT_TRUE(answers.count(name)) << name << "\n" << output;
    EXPECT_EQ(answers[name]["ok"], false) << answers[name];
    EXPECT_EQ(answers[name].value("error", ""), error) << name;
  }
  const std::string href = "calmhand://localhost/";
  const std::pair<const char*, nlohmann::json> values[] = {
      {"beside the one awaiting the end on request", true},
      {"after loading the page again", href},
      {"after the reload at the memory limit", href},
  };
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(answers.count(name)) << name << "\n" << output;
    EXPECT_EQ(answers[name]["ok"], true) << name << ": " << answers[name];
    EXPECT_EQ(answers[name]["value"], value) << name;
  }
  // The first load, the one of this program, and the window's own after
  // the memory limit.
  EXPECT_EQ(run.loaded, (std::vector<std::string>{"1", "2", "3"})) << output;
  EXPECT_EQ(times_said(output, on_request), 1u) << output;
  EXPECT_EQ(times_said(output, at_limit + " (failure 1 in ten minutes; failure 3 ends the window)"), 1u) << output;
  std::size_t ends_said = 0;
  for (std::size_t at = output.find("shell: the page's web process ended"); at != std::string::npos;
       at = output.find("shell: the page's web process ended", at + 1))
    ++ends_said;
  EXPECT_EQ(ends_said, 2u) << output;
}

}  // namespace
