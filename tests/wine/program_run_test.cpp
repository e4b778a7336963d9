// calmhand.exe under Wine on a virtual display (this suite runs under
// xvfb-run), in a throw-away prefix: the shipped program first launched
// with "--quit", then its test twin with the loopback HTTPS server's CA.
// One run from a fresh start to a second launch
// with "--quit": the start-up files in the Wine user's folders, the startup
// health event at the server, the host arming from moves driven from
// outside, no window and one notification, and an orderly end of both
// launches with the finalisation done.
//
// Every wait is for a file, a request, a log line or a process end, with a
// deadline generous for a loaded machine; timings under Wine mean nothing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"

extern char** environ;

namespace calmhand {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A Unix path as Wine's Z: drive names it.
std::string wine_path(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Polls `done` until it holds or `bound` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

const std::string kWine = std::filesystem::exists("/usr/lib/wine/wine64") ? "/usr/lib/wine/wine64" : "wine64";
const std::string kWineserver =
    std::filesystem::exists("/usr/lib/wine/wineserver64") ? "/usr/lib/wine/wineserver64" : "wineserver";

// A Windows program started under Wine, its output in one file. It is
// started by the input driver, whose exit code is the program's as Windows
// reports it to a waiting parent: Wine may end a loader's Unix process by a
// signal after its Windows process has exited, so the loader's own status
// says less.
class WineProcess {
 public:
  WineProcess(const std::vector<std::string>& args, std::filesystem::path output) : output_(std::move(output)) {
    std::vector<std::string> all{kWine, CALMHAND_INPUT_DRIVER, "run", wine_path(args.at(0))};
    all.insert(all.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclose(&actions, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WineProcess() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  std::string output() const { return read_text(output_); }

  // The exit code once the process has ended within `bound`; none if not.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    if (pid_ <= 0) return std::nullopt;
    wait_until(
        [&] {
          if (code_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return code_.has_value();
        },
        bound);
    return code_;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The first folder of the Wine user (not Public) under drive_c/users.
std::filesystem::path wine_user_folder(const std::filesystem::path& prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(prefix / "drive_c" / "users", ec)) {
    if (entry.path().filename() != "Public" && std::filesystem::exists(entry.path() / "AppData", ec)) {
      return entry.path();
    }
  }
  return {};
}

class ProgramUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* exe :
         {CALMHAND_SHIPPED_PROGRAM, CALMHAND_WINE_PROGRAM, CALMHAND_INPUT_DRIVER, CALMHAND_HTTPS_PROBE}) {
      if (!std::filesystem::exists(exe)) GTEST_FAIL() << exe << " is missing; build the windows preset first";
    }
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "needs a display: run under xvfb-run";
    prefix_ = work_ / "prefix";
    setenv("WINEPREFIX", prefix_.c_str(), 1);
    const char* debug = std::getenv("CALMHAND_WINEDEBUG");
    setenv("WINEDEBUG", debug != nullptr ? debug : "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ASSERT_EQ(std::system(("timeout 300 " + kWine + " wineboot --init >/dev/null 2>&1").c_str()), 0)
        << "wineboot did not finish";
    (void)std::system(("timeout 120 " + kWineserver + " -w >/dev/null 2>&1").c_str());
    server_ = checked_server();
    ASSERT_NE(server_, nullptr) << "no loopback server whose chain Wine accepts";
  }

  void TearDown() override { (void)std::system((kWineserver + " -k >/dev/null 2>&1").c_str()); }

  // A loopback server whose chain Wine's chain engine accepts: for some
  // freshly generated keys Wine misjudges a valid signature, and such a
  // server is replaced by one with new keys (the client's check stays).
  std::unique_ptr<HttpsServer> checked_server() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto server = std::make_unique<HttpsServer>();
      const auto out = work_ / "probe.txt";
      const std::string command = "timeout 300 " + kWine + " '" + CALMHAND_HTTPS_PROBE + "' '" +
                                  wine_path(server->ca_file()) + "' GET 'https://localhost:" +
                                  std::to_string(server->port()) + "/' 5000 --limit=16 --repeat=1 --threads=1 >'" +
                                  out.string() + "' 2>/dev/null";
      (void)std::system(command.c_str());
      if (read_text(out).find("result ok") != std::string::npos) {
        server->clear_requests();
        return server;
      }
    }
    return nullptr;
  }

  // The program's environment: the telemetry and feedback endpoints on the
  // loopback server, by host name (Wine matches certificate names only).
  void point_endpoints_at_server() {
    const std::string base = "https://localhost:" + std::to_string(server_->port());
    setenv("CALMHAND_TELEMETRY_URL", (base + "/api/telemetry/session").c_str(), 1);
    setenv("CALMHAND_FEEDBACK_URL", (base + "/api/feedback").c_str(), 1);
  }

  // The bodies of the health events the server received, in order.
  std::vector<std::string> health_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_->requests()) {
      if (r.method == "POST" && r.path == "/api/telemetry/session") bodies.push_back(r.body);
    }
    return bodies;
  }
  bool received_event(std::string_view kind) const {
    for (const auto& body : health_bodies()) {
      if (body.find("\"eventKind\":\"" + std::string(kind) + "\"") != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir work_;
  std::filesystem::path prefix_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(ProgramUnderWine, FromAFreshStartToASecondLaunchWithQuit) {
  point_endpoints_at_server();
  // The shipped program, first launched with "--quit": exit 0, nothing
  // written in the user's folders.
  {
    WineProcess shipped({CALMHAND_SHIPPED_PROGRAM, "--quit"}, work_ / "shipped.txt");
    EXPECT_EQ(shipped.wait_exit(180s), std::optional<int>(0)) << shipped.output();
    const std::filesystem::path user = wine_user_folder(prefix_);
    EXPECT_FALSE(std::filesystem::exists(user / "AppData" / "Roaming" / "app.calmhand.desktop"));
    EXPECT_FALSE(std::filesystem::exists(user / "AppData" / "Local" / "CalmHand"));
  }

  WineProcess first({CALMHAND_WINE_PROGRAM, "--wine-test-ca", wine_path(server_->ca_file())}, work_ / "first.txt");
  ASSERT_TRUE(first.started());
  const auto first_says = [&](std::string_view line) { return first.output().find(line) != std::string::npos; };

  // Start-up: consent undecided, so the page is asked for it and the window
  // for the user; without WebView2 there is no window and one notice.
  ASSERT_TRUE(wait_until([&] { return first_says("setup: consent to ask"); }, 240s)) << first.output();
  EXPECT_TRUE(first_says("no WebView2 window:")) << first.output();
  EXPECT_TRUE(first_says("calmhand: running without a window:")) << first.output();
  // No toast without a package identity: the notice is a balloon of the
  // host's tray icon, not a line on standard error.
  EXPECT_TRUE(wait_until([&] { return first_says("notice handed to the tray icon as a balloon: CalmHand: "); }, 60s))
      << first.output();

  const std::filesystem::path user = wine_user_folder(prefix_);
  ASSERT_FALSE(user.empty());
  const std::filesystem::path app = user / "AppData" / "Roaming" / "app.calmhand.desktop";
  const std::filesystem::path host = user / "AppData" / "Local" / "CalmHand";
  for (const char* folder : {"telemetry-outbox", "feedback-outbox", "traces"}) {
    EXPECT_TRUE(std::filesystem::is_directory(app / folder)) << folder;
  }
  EXPECT_TRUE(std::filesystem::exists(app / "telemetry-outbox" / "active-session.json"));
  EXPECT_FALSE(std::filesystem::exists(app / "consent.json"));  // undecided
  EXPECT_FALSE(std::filesystem::exists(app / "sessions"));       // no consent, no session

  // The startup health event reaches the server, by the test CA alone.
  EXPECT_TRUE(wait_until([&] { return received_event("startup"); }, 120s)) << first.output();

  // The host is up in its own folder, and moves from outside arm it.
  const auto diag = [&] { return read_text(host / "diag.jsonl"); };
  EXPECT_TRUE(wait_until([&] { return diag().find("\"hook-installed\"") != std::string::npos; }, 120s)) << diag();
  bool armed = false;
  for (int round = 0; round < 10 && !armed; ++round) {
    const std::string drive = "timeout 120 " + kWine + " '" + CALMHAND_INPUT_DRIVER + "' drive 200 8 >/dev/null 2>&1";
    EXPECT_EQ(std::system(drive.c_str()), 0);
    armed = wait_until([&] { return diag().find("\"armed\"") != std::string::npos; }, 10s);
  }
  EXPECT_TRUE(armed) << diag();

  // The pause hotkey turns steadying off, and the host saves the setting.
  const std::string keys = "timeout 120 " + kWine + " '" + CALMHAND_INPUT_DRIVER + "' keys pause >/dev/null 2>&1";
  EXPECT_EQ(std::system(keys.c_str()), 0);
  const std::regex paused(R"("enabled"\s*:\s*false)");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(read_text(host / "settings.json"), paused); }, 60s))
      << read_text(host / "settings.json");

  // A plain second launch asks the first to show its window: still no
  // window, and no second notice.
  WineProcess again({CALMHAND_WINE_PROGRAM}, work_ / "again.txt");
  EXPECT_EQ(again.wait_exit(180s), std::optional<int>(0)) << again.output();
  EXPECT_NE(again.output().find("second launch: arguments handed to the running instance"), std::string::npos)
      << again.output();

  // "--quit" from a second launch ends both, each with 0, and the first
  // finalises: session end delivered, marker gone, and the host stopped
  // with its last lines written before the process ended. An argument in
  // front takes the message past its 64 KiB limit (24000 characters of three
  // UTF-8 bytes each, within the Windows command line): "--quit" stays.
  std::string wide_argument;
  for (int i = 0; i < 24000; ++i) wide_argument += "\u6F22";
  WineProcess quit({CALMHAND_WINE_PROGRAM, wide_argument, "--quit"}, work_ / "quit.txt");
  EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
  EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
  // The host's own lines, with their times, beside the program's.
  EXPECT_TRUE(first_says("exit: no running session, session_end queued, crash marker removed, host stopped and its "
                         "writes done"))
      << first.output() << diag();
  EXPECT_FALSE(std::filesystem::exists(app / "telemetry-outbox" / "active-session.json"));
  EXPECT_NE(diag().find("\"host-stopped\""), std::string::npos) << diag();
  EXPECT_TRUE(received_event("session_end"));
  EXPECT_EQ(count_of(first.output(), "needs the Microsoft Edge WebView2 Runtime"), 1u) << first.output();
  EXPECT_EQ(count_of(again.output() + quit.output(), "needs the Microsoft Edge WebView2 Runtime"), 0u);

  // Delivered events leave the outbox.
  std::error_code ec;
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(app / "telemetry-outbox", ec)) {
    if (entry.path().filename().string().starts_with("event-")) ++left;
  }
  EXPECT_EQ(left, 0u);
}

// ------------------------------------------------------------ the WebView2 runtime
//
// The window's way to the engine, against the fake runtime: the program
// copied alone into a folder of its own (so a loader can be put beside it),
// the runtime registered in the prefix the way its updater does it, and the
// fake's record of each call. Unless told to make do-nothing engine objects
// the fake answers a failure, so the run ends windowless; "--quit" ends a
// run right after the window was made. The fake, like the runtime, refuses
// a caller outside a single-threaded COM apartment.

constexpr std::string_view kRuntimeGuid = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

class WebView2UnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {CALMHAND_WINE_PROGRAM, CALMHAND_INPUT_DRIVER, CALMHAND_FAKE_RUNTIME, CALMHAND_FAKE_LOADER}) {
      if (!std::filesystem::exists(file)) GTEST_FAIL() << file << " is missing; build the windows preset first";
    }
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "needs a display: run under xvfb-run";
    prefix_ = work_ / "prefix";
    setenv("WINEPREFIX", prefix_.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    for (const char* name :
         {"CALMHAND_FAKE_WEBVIEW2_ANSWER", "CALMHAND_FAKE_WEBVIEW2_BURST", "CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS",
          "CALMHAND_FAKE_WEBVIEW2_AFTER_MS", "CALMHAND_FAKE_WEBVIEW2_MESSAGE_AFTER", "CALMHAND_FAKE_WEBVIEW2_RELOAD",
          "CALMHAND_FAKE_WEBVIEW2_OLD_VIEW_MESSAGE_MS", "CALMHAND_FAKE_WEBVIEW2_FOLDER_HELD_MS"})
      unsetenv(name);
    setenv("CALMHAND_FAKE_WEBVIEW2_LOG", wine_path(work_ / "calls.txt").c_str(), 1);
    ASSERT_EQ(std::system(("timeout 300 " + kWine + " wineboot --init >/dev/null 2>&1").c_str()), 0)
        << "wineboot did not finish";
    (void)std::system(("timeout 120 " + kWineserver + " -w >/dev/null 2>&1").c_str());
    std::filesystem::create_directories(work_ / "app");
    std::filesystem::copy_file(CALMHAND_WINE_PROGRAM, program());
    user_ = wine_user_folder(prefix_);
    ASSERT_FALSE(user_.empty());
  }

  void TearDown() override { (void)std::system((kWineserver + " -k >/dev/null 2>&1").c_str()); }

  std::filesystem::path program() const { return work_ / "app" / "calmhand-wine-test.exe"; }
  std::string user_windows_folder() const { return "C:\\users\\" + user_.filename().string(); }

  void reg(const std::string& arguments) {
    const std::string command = "timeout 120 " + kWine + " reg " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The updater's registration: the version and its folder in the client
  // key, the versioned folder in the client state key.
  void register_runtime(std::string_view root, const std::string& location, const std::string& version) {
    const std::string view = root == "HKLM" ? " /reg:32" : "";
    const std::string clients = "\"" + std::string(root) + "\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" +
                                std::string(kRuntimeGuid) + "\"";
    const std::string state = "\"" + std::string(root) + "\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" +
                              std::string(kRuntimeGuid) + "\"";
    reg("add " + clients + " /v pv /t REG_SZ /d " + version + " /f" + view);
    reg("add " + clients + " /v location /t REG_SZ /d \"" + location + "\" /f" + view);
    reg("add " + state + " /v EBWebView /t REG_SZ /d \"" + location + "\\" + version + "\" /f" + view);
  }
  // Only the client state key, with the versioned folder: the one key the
  // public loaders read.
  void register_client_state_only(std::string_view root, const std::string& location, const std::string& version) {
    unregister_runtime(root);
    const std::string view = root == "HKLM" ? " /reg:32" : "";
    const std::string state = "\"" + std::string(root) + "\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" +
                              std::string(kRuntimeGuid) + "\"";
    reg("add " + state + " /v EBWebView /t REG_SZ /d \"" + location + "\\" + version + "\" /f" + view);
  }
  void unregister_runtime(std::string_view root) {
    const std::string view = root == "HKLM" ? " /reg:32" : "";
    for (const char* key : {"Clients", "ClientState"}) {
      const std::string command = "timeout 120 " + kWine + " reg delete \"" + std::string(root) +
                                  "\\SOFTWARE\\Microsoft\\EdgeUpdate\\" + key + "\\" + std::string(kRuntimeGuid) +
                                  "\" /f" + view + " >/dev/null 2>&1";
      (void)std::system(command.c_str());
    }
  }
  // The Unix folder of a Windows path on drive C.
  std::filesystem::path unix_path(const std::string& windows) const {
    std::string rest = windows.substr(3);
    for (auto& c : rest) {
      if (c == '\\') c = '/';
    }
    return prefix_ / "drive_c" / rest;
  }
  // The versioned folder, and in it the fake client library when asked.
  void install_runtime(const std::string& location, const std::string& version, bool with_library = true) {
    const auto folder = unix_path(location + "\\" + version) / "EBWebView" / "x64";
    std::filesystem::create_directories(folder);
    if (with_library) {
      std::filesystem::copy_file(CALMHAND_FAKE_RUNTIME, folder / "EmbeddedBrowserWebView.dll",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  struct Run {
    std::optional<int> code;
    std::string output;
    std::string calls;
  };
  Run run_quit() {
    std::filesystem::remove(work_ / "calls.txt");
    WineProcess process({program().string(), "--quit"}, work_ / "run.txt");
    Run run;
    run.code = process.wait_exit(180s);
    run.output = process.output();
    run.calls = read_text(work_ / "calls.txt");
    return run;
  }

  test::TempDir work_;
  std::filesystem::path prefix_;
  std::filesystem::path user_;
};

TEST_F(WebView2UnderWine, TheInstalledRuntimeIsFoundThroughItsRegistrationAndEveryFailureIsNamed) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  const std::string user = user_windows_folder() + "\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
  // The folder that holds the runtime's own "EBWebView" profile folder.
  const std::string profile = "data=" + user_windows_folder() + "\\AppData\\Local\\app.calmhand.desktop ";
  const auto expect_windowless = [](const Run& run, const std::string& line) {
    EXPECT_EQ(run.code, std::optional<int>(0)) << run.output;
    EXPECT_EQ(count_of(run.output, "no WebView2 window: "), 1u) << run.output;
    EXPECT_NE(run.output.find("no WebView2 window: " + line), std::string::npos) << run.output;
  };

  {
    SCOPED_TRACE("no registration");
    const Run run = run_quit();
    expect_windowless(run, "the WebView2 runtime is not installed (no registration)");
    EXPECT_EQ(run.calls, "");
  }
  {
    SCOPED_TRACE("a registration whose folder is missing");
    register_runtime("HKLM", machine, "120.0.2210.91");
    const Run run = run_quit();
    expect_windowless(run, "the WebView2 runtime registered per machine cannot be used: its folder " + machine +
                               "\\120.0.2210.91 is missing");
    EXPECT_EQ(run.calls, "");
  }
  {
    SCOPED_TRACE("a registration whose library is missing");
    install_runtime(machine, "120.0.2210.91", false);
    const Run run = run_quit();
    expect_windowless(run, "the WebView2 runtime registered per machine cannot be used: its library " + machine +
                               "\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll is missing");
    EXPECT_EQ(run.calls, "");
  }
  {
    SCOPED_TRACE("a version older than the oldest supported");
    register_runtime("HKLM", machine, "85.0.564.40");
    install_runtime(machine, "85.0.564.40");
    const Run run = run_quit();
    expect_windowless(run, "the WebView2 runtime registered per machine cannot be used: its version 85.0.564.40 is "
                           "older than 86.0.616.0");
    EXPECT_EQ(run.calls, "");
  }
  {
    SCOPED_TRACE("a per-user registration only");
    unregister_runtime("HKLM");
    register_runtime("HKCU", user, "121.0.2277.83");
    install_runtime(user, "121.0.2277.83");
    const Run run = run_quit();
    expect_windowless(run, "the web view environment cannot be created: 0x80004005");
    EXPECT_NE(run.output.find("the WebView2 runtime 121.0.2277.83 (per user) is used"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.calls, "runtime module=" + user + "\\121.0.2277.83\\EBWebView\\x64\\EmbeddedBrowserWebView.dll " +
                             "join=1 kind=0 " + profile + "options=null handler=set\n");
  }
  {
    SCOPED_TRACE("both registrations: the machine's first");
    register_runtime("HKLM", machine, "120.0.2210.91");
    install_runtime(machine, "120.0.2210.91");
    const Run run = run_quit();
    expect_windowless(run, "the web view environment cannot be created: 0x80004005");
    EXPECT_EQ(count_of(run.calls, "\n"), 1u) << run.calls;
    EXPECT_EQ(run.calls.find("runtime module=" + machine + "\\120.0.2210.91\\EBWebView\\x64\\"), 0u) << run.calls;
  }
  {
    SCOPED_TRACE("a failure through the completion handler");
    setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", "handler", 1);
    const Run run = run_quit();
    unsetenv("CALMHAND_FAKE_WEBVIEW2_ANSWER");
    expect_windowless(run, "the web view environment cannot be created: 0x80004004");
    EXPECT_EQ(count_of(run.calls, "\n"), 1u) << run.calls;
  }
  {
    SCOPED_TRACE("only the client state key");
    unregister_runtime("HKCU");
    register_client_state_only("HKLM", machine, "122.0.2365.52");
    install_runtime(machine, "122.0.2365.52");
    const Run run = run_quit();
    expect_windowless(run, "the web view environment cannot be created: 0x80004005");
    EXPECT_NE(run.output.find("the WebView2 runtime 122.0.2365.52 (per machine) is used"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.calls, "runtime module=" + machine + "\\122.0.2365.52\\EBWebView\\x64\\EmbeddedBrowserWebView.dll " +
                             "join=1 kind=0 " + profile + "options=null handler=set\n");
  }
  {
    SCOPED_TRACE("the loader beside the program is taken first");
    std::filesystem::copy_file(CALMHAND_FAKE_LOADER, work_ / "app" / "WebView2Loader.dll");
    const Run run = run_quit();
    expect_windowless(run, "the web view environment cannot be created: 0x80004005");
    EXPECT_EQ(run.calls, "loader module=" + wine_path(work_ / "app" / "WebView2Loader.dll") + " browser=(null) " +
                             profile + "options=null handler=set\n");
  }
}

TEST_F(WebView2UnderWine, AFailingRuntimeLeavesTheProgramWindowlessWithItsNotice) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  register_runtime("HKLM", machine, "120.0.2210.91");
  install_runtime(machine, "120.0.2210.91");
  setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", "handler", 1);
  WineProcess first({program().string()}, work_ / "first.txt");
  ASSERT_TRUE(first.started());
  const auto first_says = [&](std::string_view line) { return first.output().find(line) != std::string::npos; };
  // Consent is undecided, so the window is asked for at once: no toast
  // identity under Wine, so the notice is written out.
  ASSERT_TRUE(wait_until([&] { return first_says("needs the Microsoft Edge WebView2 Runtime"); }, 240s))
      << first.output();
  EXPECT_TRUE(first_says("no WebView2 window: the web view environment cannot be created: 0x80004004"))
      << first.output();
  EXPECT_NE(read_text(work_ / "calls.txt").find("runtime module="), std::string::npos);

  WineProcess quit({program().string(), "--quit"}, work_ / "quit.txt");
  EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
  EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
  EXPECT_EQ(count_of(first.output(), "needs the Microsoft Edge WebView2 Runtime"), 1u) << first.output();
}

// A runtime whose browser or renderer ends right after every load, three
// times within seconds: the view is made again and loads "/" twice, and the
// third failure leaves the program without its window, saying so.
TEST_F(WebView2UnderWine, AViewWhoseProcessesKeepFailingIsMadeAgainThenGivenUp) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  register_runtime("HKLM", machine, "120.0.2210.91");
  install_runtime(machine, "120.0.2210.91");
  struct Case {
    const char* answer;
    std::size_t environments;  // a failed browser takes its environment with it
  };
  for (const Case& c : {Case{"failing-process:1", 1}, Case{"failing-process:0", 3}}) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove(work_ / "calls.txt");
    setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", c.answer, 1);
    WineProcess first({program().string()}, work_ / "first.txt");
    ASSERT_TRUE(first.started());
    const auto first_says = [&](std::string_view line) { return first.output().find(line) != std::string::npos; };
    EXPECT_TRUE(wait_until([&] { return first_says("needs the Microsoft Edge WebView2 Runtime"); }, 240s))
        << first.output();
    EXPECT_TRUE(first_says("no WebView2 window: the web view kept failing")) << first.output();
    EXPECT_EQ(count_of(first.output(), "the view is made again"), 2u) << first.output();
    const std::string calls = read_text(work_ / "calls.txt");
    EXPECT_EQ(count_of(calls, "failure module="), 3u) << calls;
    EXPECT_EQ(count_of(calls, "\nruntime module=") + (calls.starts_with("runtime module=") ? 1 : 0), c.environments)
        << calls;
    EXPECT_EQ(count_of(calls, "controller module="), 3u) << calls;
    EXPECT_EQ(count_of(calls, " uri=https://calmhand.localhost/\n"), 3u) << calls;

    WineProcess quit({program().string(), "--quit"}, work_ / "quit.txt");
    EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
    EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
    EXPECT_EQ(count_of(first.output(), "needs the Microsoft Edge WebView2 Runtime"), 1u) << first.output();
  }
  unsetenv("CALMHAND_FAKE_WEBVIEW2_ANSWER");
}

// A browser that ends holds its data folder until all of its processes are
// gone, so the new environment may be refused at first: it is asked for
// again, and the window comes back once the folder is free. A folder that
// stays held costs one failure for each round of tries, and the third
// failure within ten minutes gives the window up with its notice.
TEST_F(WebView2UnderWine, ABrowserMadeAgainWhileItsFolderIsStillHeldIsAskedForAgain) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  register_runtime("HKLM", machine, "120.0.2210.91");
  install_runtime(machine, "120.0.2210.91");
  struct Case {
    const char* name;
    const char* held_ms;
    bool window_kept;
    std::size_t min_refused, max_refused;  // environments refused
    std::size_t controllers;
  };
  const Case cases[] = {
      // Refused at once and after 0.5 s, made after 1.5 s; the hold runs
      // from the first try, so a loaded machine whose second try comes
      // late finds the folder free on it.
      {"the folder is held for 1 s", "1000", true, 1, 2, 2},
      // Two rounds of five tries, each round a failure after the browser's
      // own: the third ends the window.
      {"the folder stays held", "3600000", false, 10, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work_ / "calls.txt");
    setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", "failing-process:0", 1);
    setenv("CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS", "1", 1);
    setenv("CALMHAND_FAKE_WEBVIEW2_FOLDER_HELD_MS", c.held_ms, 1);
    WineProcess first({program().string()}, work_ / "first.txt");
    ASSERT_TRUE(first.started());
    const auto calls = [&] { return read_text(work_ / "calls.txt"); };
    const auto done = [&] {
      if (c.window_kept) return count_of(calls(), "controller module=") >= c.controllers;
      return first.output().find("needs the Microsoft Edge WebView2 Runtime") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(done, 240s)) << first.output() << calls();

    WineProcess quit({program().string(), "--quit"}, work_ / "quit.txt");
    EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
    EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
    const std::string output = first.output();
    const std::string record = calls();
    const std::size_t refused = count_of(record, "refused module=");
    EXPECT_GE(refused, c.min_refused) << record;
    EXPECT_LE(refused, c.max_refused) << record;
    // The first environment, then one more for each refused and the one made.
    const std::size_t environments =
        count_of(record, "\nruntime module=") + (record.starts_with("runtime module=") ? 1 : 0);
    EXPECT_EQ(environments, 1 + refused + (c.window_kept ? 1 : 0)) << record;
    EXPECT_EQ(count_of(record, "controller module="), c.controllers) << record;
    EXPECT_EQ(count_of(record, " uri=https://calmhand.localhost/\n"), c.controllers) << record;
    EXPECT_EQ(count_of(output, "the view is made again"), 1u) << output;
    EXPECT_EQ(count_of(output, "it is asked for again in 500 ms"), c.window_kept ? 1u : 2u) << output;
    if (c.window_kept) {
      EXPECT_EQ(count_of(output, "no WebView2 window:"), 0u) << output;
      EXPECT_EQ(count_of(output, "needs the Microsoft Edge WebView2 Runtime"), 0u) << output;
      EXPECT_NE(output.find("the web view environment was made on try"), std::string::npos) << output;
    } else {
      EXPECT_EQ(count_of(output, "the tries start over (failure 2 in ten minutes"), 1u) << output;
      EXPECT_EQ(count_of(output, "no WebView2 window: the web view environment cannot be created: 0x80070020 after "
                                 "every try (3 failures in ten minutes)"),
                1u)
          << output;
      EXPECT_EQ(count_of(output, "needs the Microsoft Edge WebView2 Runtime"), 1u) << output;
    }
  }
}

// Failures a long session may meet now and then, each of which must leave
// the window in place: reports the engine queued from a view already made
// again, a page that stays unresponsive long enough to be reloaded, two
// hangs with an answer from the page between them, a reload that fails, so
// that the view is made again, while a message of the view it replaced
// comes late, and a renderer that ends once an hour. The window's clock
// runs faster in all but the first, so that a run of seconds stands for
// the minutes and hours.
TEST_F(WebView2UnderWine, AFailureNowAndThenKeepsTheWindow) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  register_runtime("HKLM", machine, "120.0.2210.91");
  install_runtime(machine, "120.0.2210.91");
  struct Case {
    const char* name;
    const char* answer;
    const char* burst;          // reports per failure
    const char* failing_views;  // the first views that fail
    const char* after_ms;       // "": during the navigation
    const char* message_after;  // failures before the page's one message; "": none
    const char* time_scale;     // of the window's clock; "": the system's
    const char* reload;         // "fail": every reload fails
    const char* old_view_message_ms;  // the replaced view's late message; "": none
    std::string_view done;      // a line of the run's output or the fake's record that ends the wait
    std::size_t controllers;
    std::size_t made_again;
    std::size_t reloads;
    int hangs;  // hangs the output tells of; -1: not counted (reports queued behind a reload start one more)
    const char* bound_from;  // the fake's record ("failure", "message") whose first line the bound runs from
    long to_reload_ms;       // from it to the reload at least, on the system's clock
  };
  const Case cases[] = {
      // The renderer ends once and the engine reports it twice: the second
      // report comes from the view made again since, and costs nothing.
      {"a burst of two reports of one renderer exit", "failing-process:1", "2", "1", "", "", "", "", "",
       "is passed over", 2, 1, 0, 0, "", 0},
      // Reports every 25 ms in bursts of two, on a clock 20 times as fast:
      // one every 0.5 s, for as long as the page is not reloaded. The 30 s
      // bound passes 1.5 s after the first report (less the system clock's
      // 16 ms steps), and the whole hang costs one reload.
      {"a hang reported again and again", "failing-process:2", "2", "1", "25", "", "20", "", "", "reload module=", 1,
       0, 1, -1, "failure", 1500 - 32},
      // Reports every 50 ms on a clock 10 times as fast, one every 0.5 s;
      // the page sends a message after the twentieth, 9.5 s into the first
      // hang, and the reports go on: a second hang, whose 30 s (3 s here)
      // run from the message, not from the first report.
      {"two hangs with a message between them", "failing-process:2", "1", "1", "50", "20", "10", "", "",
       "reload module=", 1, 0, 1, -1, "message", 3000 - 32},
      // Reports every 50 ms on a clock 10 times as fast, of the first two
      // views; each reload fails, and the view is made again. The first
      // view's message comes 1 s after its handler was removed, in the
      // second view's hang: it says nothing of the second view, whose hang
      // goes on to its own reload. The third view is sound. Reports queued
      // behind a failed reload are of a view made again since.
      {"a reload that fails, and a late message of the view it replaced", "failing-process:2", "1", "2", "50", "", "10",
       "fail", "1000", "", 3, 2, 2, 2, "failure", 3000 - 32},
      // Five renderer exits at least 200 ms apart, on a clock 18000 times
      // as fast: at least an hour apart. More than the three failures
      // that end the window within ten minutes, and the sixth view keeps
      // the page.
      {"a renderer that ends once an hour", "failing-process:1", "1", "5", "200", "", "18000", "", "", "", 6, 5, 0, 0,
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work_ / "calls.txt");
    setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", c.answer, 1);
    setenv("CALMHAND_FAKE_WEBVIEW2_BURST", c.burst, 1);
    setenv("CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS", c.failing_views, 1);
    if (*c.after_ms) setenv("CALMHAND_FAKE_WEBVIEW2_AFTER_MS", c.after_ms, 1);
    else unsetenv("CALMHAND_FAKE_WEBVIEW2_AFTER_MS");
    if (*c.message_after) setenv("CALMHAND_FAKE_WEBVIEW2_MESSAGE_AFTER", c.message_after, 1);
    else unsetenv("CALMHAND_FAKE_WEBVIEW2_MESSAGE_AFTER");
    if (*c.reload) setenv("CALMHAND_FAKE_WEBVIEW2_RELOAD", c.reload, 1);
    else unsetenv("CALMHAND_FAKE_WEBVIEW2_RELOAD");
    if (*c.old_view_message_ms) setenv("CALMHAND_FAKE_WEBVIEW2_OLD_VIEW_MESSAGE_MS", c.old_view_message_ms, 1);
    else unsetenv("CALMHAND_FAKE_WEBVIEW2_OLD_VIEW_MESSAGE_MS");
    std::vector<std::string> args{program().string()};
    if (*c.time_scale) args.insert(args.end(), {"--wine-test-time-scale", c.time_scale});
    WineProcess first(args, work_ / "first.txt");
    ASSERT_TRUE(first.started());
    const auto calls = [&] { return read_text(work_ / "calls.txt"); };
    const auto done = [&] {
      if (c.done.empty()) return count_of(calls(), "controller module=") >= c.controllers;
      return first.output().find(c.done) != std::string::npos || calls().find(c.done) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(done, 240s)) << first.output() << calls();

    WineProcess quit({program().string(), "--quit"}, work_ / "quit.txt");
    EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
    EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
    const std::string output = first.output();
    EXPECT_EQ(count_of(output, "no WebView2 window:"), 0u) << output;
    EXPECT_EQ(count_of(output, "needs the Microsoft Edge WebView2 Runtime"), 0u) << output;
    EXPECT_EQ(count_of(output, "the view is made again"), c.made_again) << output;
    EXPECT_EQ(count_of(output, "it is reloaded"), c.reloads) << output;
    if (c.hangs >= 0) {
      EXPECT_EQ(count_of(output, "is not answering; it is given"), static_cast<std::size_t>(c.hangs)) << output;
    }
    EXPECT_EQ(count_of(output, "the reload failed"), *c.reload ? c.reloads : 0u) << output;
    EXPECT_EQ(count_of(calls(), "controller module="), c.controllers) << calls();
    EXPECT_EQ(count_of(calls(), " uri=https://calmhand.localhost/\n"), c.controllers) << calls();
    EXPECT_EQ(count_of(calls(), "reload module="), c.reloads) << calls();
    EXPECT_EQ(count_of(calls(), "message module="), *c.message_after ? 1u : 0u) << calls();
    EXPECT_EQ(count_of(calls(), "old-view-sends module="), *c.old_view_message_ms ? 1u : 0u) << calls();
    if (c.reloads > 0) {
      // The fake's own times of the line the bound runs from and of the
      // reload.
      std::smatch from;
      std::smatch reload;
      const std::string record = calls();
      const std::regex from_line(std::string(c.bound_from) + " module=[^\n]* at=([0-9]+)\n");
      ASSERT_TRUE(std::regex_search(record, from, from_line));
      ASSERT_TRUE(std::regex_search(record, reload, std::regex("reload module=[^\n]* at=([0-9]+)\n")));
      EXPECT_GE(std::stol(reload[1]) - std::stol(from[1]), c.to_reload_ms) << record;
    }
  }
}

// The view is told it is off screen whenever its window is hidden (closed
// to the tray) or minimized, and on screen again once the window is shown
// or restored, whichever way that is asked for: the title bar's buttons or
// a second launch. The page is neither reloaded nor made again for it.
TEST_F(WebView2UnderWine, TheViewRestsWhileItsWindowIsHiddenOrMinimized) {
  const std::string machine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  register_runtime("HKLM", machine, "120.0.2210.91");
  install_runtime(machine, "120.0.2210.91");
  setenv("CALMHAND_FAKE_WEBVIEW2_ANSWER", "failing-process:1", 1);
  setenv("CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS", "0", 1);  // a sound view
  const auto calls = [&] { return read_text(work_ / "calls.txt"); };
  // What the view was told, in order: "1" on screen, "0" off it.
  const auto told = [&] {
    std::string values;
    const std::string record = calls();
    const std::regex line("visible module=[^\n]* value=([01])\n");
    for (auto it = std::sregex_iterator(record.begin(), record.end(), line); it != std::sregex_iterator(); ++it)
      values += (*it)[1].str();
    return values;
  };
  const auto driver = [&](const char* command) {
    const std::string line = "timeout 120 " + kWine + " '" + CALMHAND_INPUT_DRIVER + "' window " + command +
                             " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << command;
  };
  const auto second_launch = [&] {
    WineProcess again({program().string()}, work_ / "again.txt");
    EXPECT_EQ(again.wait_exit(180s), std::optional<int>(0)) << again.output();
  };

  WineProcess first({program().string()}, work_ / "first.txt");
  ASSERT_TRUE(first.started());
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string told;  // everything the view was told by then
  };
  const Step steps[] = {
      // Made while its window was still hidden; consent is undecided, so
      // the window is then shown.
      {"made hidden, then shown at the start", [] {}, "01"},
      {"closed to the tray", [&] { driver("close"); }, "010"},
      {"shown by a second launch", second_launch, "0101"},
      {"minimized", [&] { driver("minimize"); }, "01010"},
      {"restored", [&] { driver("restore"); }, "010101"},
      {"minimized again", [&] { driver("minimize"); }, "0101010"},
      {"brought back by a second launch", second_launch, "01010101"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const bool told_so = wait_until([&] { return told() == step.told; }, 120s);
    EXPECT_TRUE(told_so) << told() << "\n" << first.output();
    if (!told_so) break;  // the later steps build on this one
  }

  WineProcess quit({program().string(), "--quit"}, work_ / "quit.txt");
  EXPECT_EQ(quit.wait_exit(180s), std::optional<int>(0)) << quit.output();
  EXPECT_EQ(first.wait_exit(180s), std::optional<int>(0)) << first.output();
  const std::string output = first.output();
  EXPECT_EQ(count_of(output, "no WebView2 window:"), 0u) << output;
  EXPECT_EQ(count_of(output, "cannot be made"), 0u) << output;
  // One view and one page all along.
  EXPECT_EQ(count_of(calls(), "controller module="), 1u) << calls();
  EXPECT_EQ(count_of(calls(), " uri=https://calmhand.localhost/\n"), 1u) << calls();
  EXPECT_EQ(count_of(calls(), "reload module="), 0u) << calls();
}

// The program reaches WebView2 only at run time: a missing runtime or
// loader can never stop it from starting.
TEST(ShippedProgram, ImportsNoWebView2Library) {
  const std::string command = std::string("'") + CALMHAND_OBJDUMP + "' -p '" + CALMHAND_SHIPPED_PROGRAM + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string imports;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (line.find("DLL Name:") == std::string::npos) continue;
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    imports += line;
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_NE(imports.find("kernel32.dll"), std::string::npos) << "no import table read: " << imports;
  EXPECT_EQ(imports.find("webview"), std::string::npos) << imports;
  EXPECT_EQ(imports.find("embeddedbrowser"), std::string::npos) << imports;
}

}  // namespace
}  // namespace calmhand
