#include "program_fixture.hpp"

#include <fcntl.h>

#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "calmhand/test/processes.hpp"

extern char** environ;

namespace calmhand::e2e {

namespace {

void pause_briefly() { ::poll(nullptr, 0, 50); }

// The shell's answer once the page's web process has ended and the window
// does not load its page again (it gave up): no later script runs, so
// nothing the page was to show can come any more. While the page loads
// again, its scripts answer again once it has.
bool page_gone(const std::string& error) {
  return error.rfind("the page's web process ended", 0) == 0 && error.find("loads its page again") == std::string::npos;
}

// The shell's answer while the window loads its page again after its web
// process ended: the page comes back in the program's state, once one of
// its views stands.
constexpr const char* kAViewShown =
    "return document.querySelector('section.main, section.consent, section.history') !== null;";

bool page_reloading(const std::string& error) {
  return error.rfind("the page's web process ended", 0) == 0 && error.find("loads its page again") != std::string::npos;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    pause_briefly();
  }
}

std::filesystem::path artifacts_folder() {
  const char* set = std::getenv("CALMHAND_E2E_ARTIFACTS");
  std::filesystem::path folder = set && *set ? std::filesystem::path(set) : std::filesystem::temp_directory_path() / "calmhand-e2e";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- World

World::World() : home_(dir_ / "home"), runtime_(dir_ / "runtime"), control_(dir_ / "control") {
  for (const auto& folder : {home_, runtime_, control_}) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
}

std::filesystem::path World::app_data() const { return home_ / ".local" / "share" / "app.calmhand.desktop"; }
std::filesystem::path World::host_data() const { return home_ / ".local" / "share" / "CalmHand"; }

std::vector<std::string> World::environment() const {
  std::vector<std::string> env;
  // The display, and what the page's engine needs to run at all; nothing
  // else of the caller's environment reaches the program (no session bus:
  // a notification fails the same way on every machine).
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_DATA_HOME=" + (home_ / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  env.push_back("CALMHAND_TELEMETRY_URL=" + service_.url("/api/telemetry/session"));
  env.push_back("CALMHAND_FEEDBACK_URL=" + service_.url("/api/feedback"));
  env.push_back("CALMHAND_VERSION_URL=" + service_.url("/api/version"));
  // The page's engine would otherwise look for an accessibility bus.
  env.push_back("NO_AT_BRIDGE=1");
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  return env;
}

std::unique_ptr<Program> World::launch(const std::string& name, std::vector<std::string> args, bool controlled) {
  auto program = std::make_unique<Program>(*this, name, std::move(args), controlled);
  if (controlled) {
    // A program that ended (no display, a crash) is not waited for.
    bool answers = false;
    eventually(
        [&] {
          answers = program->request({{"op", "visible"}}).has_value();
          return answers || program->wait_exit(0ms).has_value();
        },
        30s);
    EXPECT_TRUE(answers) << name << " never answered on its control socket: " << program->last_error() << "\n"
                         << program->output();
  }
  return program;
}

std::vector<nlohmann::json> World::health_events(const std::string& kind) const {
  std::vector<nlohmann::json> found;
  for (const auto& r : requests_to("POST", "/api/telemetry/session")) {
    if (r.header("Content-Type").rfind("application/json", 0) != 0) continue;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("eventKind", "") == kind) found.push_back(body);
  }
  return found;
}

std::vector<test::RecordedRequest> World::requests_to(const std::string& method, const std::string& path) const {
  std::vector<test::RecordedRequest> found;
  for (auto& r : service_.requests()) {
    if (r.method == method && r.path == path) found.push_back(std::move(r));
  }
  return found;
}

// ---------------------------------------------------------------- Program

Program::Program(World& world, std::string name, std::vector<std::string> args, bool controlled)
    : world_(world), name_(std::move(name)) {
  log_ = world.folder() / (name_ + ".log");
  socket_ = world.control_folder() / (name_ + ".sock");
  std::vector<std::string> argv{CALMHAND_E2E_BINARY, "--e2e-ca", world.service().ca_file().string()};
  if (controlled) {
    argv.push_back("--e2e-control");
    argv.push_back(socket_.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = world.environment();
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_GT(pid_, 0) << "cannot start " << CALMHAND_E2E_BINARY;
}

Program::~Program() {
  // A failed run shows what the program said, for the person reading it.
  if (::testing::Test::HasFailure()) {
    const std::string said = output();
    std::fprintf(stderr, "---- %s said (last 6000 bytes):\n%s\n----\n", name_.c_str(),
                 said.substr(said.size() > 6000 ? said.size() - 6000 : 0).c_str());
  }
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<nlohmann::json> Program::request(const nlohmann::json& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    last_error_ = std::string("connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const std::string line = request.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char buffer[8192];
  // The program bounds every operation itself; this bound only guards
  // against a program that stopped answering altogether.
  const auto deadline = Clock::now() + 60s;
  while (reply.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    last_error_ = "no answer";
    return std::nullopt;
  }
  if (answer.value("ok", false) != true) {
    last_error_ = answer.value("error", std::string("failed"));
    return std::nullopt;
  }
  return answer["value"];
}

nlohmann::json Program::eval(const std::string& body) {
  auto value = request({{"op", "eval"}, {"script", body}});
  // A page whose web process ended between two steps is loaded again: the
  // script runs once more when the page is back, instead of failing a step
  // that a crash of the engine interrupted.
  if (!value && page_reloading(last_error_) && page_until(kAViewShown)) {
    value = request({{"op", "eval"}, {"script", body}});
  }
  EXPECT_TRUE(value.has_value()) << "script failed in " << name_ << ": " << last_error_ << "\n" << body;
  return value.value_or(nullptr);
}

bool Program::page_until(const std::string& body, std::chrono::milliseconds bound) {
  bool gone = false;
  const bool held = eventually(
      [&] {
        auto value = request({{"op", "eval"}, {"script", body}});
        gone = !value && page_gone(last_error_);
        return gone || (value && *value == true);
      },
      bound);
  return held && !gone;
}

void Program::settle() {
  // Every finite animation ended (a dialog faded and grown in, a toast
  // risen), two frames drawn since, and no control still settling (the
  // page takes no pointer press on a control that has just appeared or
  // moved), each wait bounded by the page's own timer.
  eval(R"js(
    const bounded = (promise, ms) => Promise.race([promise, new Promise((r) => setTimeout(r, ms))]);
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await bounded(Promise.all(finite.map((a) => a.finished.catch(() => {}))), 3000);
    await bounded(new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))), 1000);
    const still = () => new Promise((done) => {
      const look = () => (document.querySelector('[data-settling]') ? setTimeout(look, 25) : done());
      look();
    });
    await bounded(still(), 3000);
    return true;
  )js");
}

bool Program::click(const std::string& text, const std::string& scope) {
  const std::string find = "const b = [...(" + scope +
                           ").querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(" +
                           nlohmann::json(text).dump() + ") && !b.disabled);";
  // The page takes no pointer press on a control that has just appeared or
  // moved (it holds it until the control has stood still for a moment), so
  // the button is brought into view first and the point measured once the
  // page stands still. Should the page still hold the press (it changed
  // again in between, as a live page may), the press is made again, as a
  // person would.
  std::string held;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // In view, and standing still for longer than the page's hold (a
    // scroll's move can reach the page a frame or two late).
    (void)eval(find +
               " if (!b) return true;"
               " b.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });"
               " const where = () => { const r = b.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };"
               " let last = where(); let since = performance.now();"
               " for (const until = since + 6000; performance.now() < until && performance.now() - since < 1000;) {"
               "   await new Promise((r) => setTimeout(r, 50));"
               "   const now = where(); if (now !== last) { last = now; since = performance.now(); }"
               " }"
               " return true;");
    settle();
    const nlohmann::json spot = eval(
        find +
        " if (!b) return 'no enabled button';"
        " const r = b.getBoundingClientRect(); const x = r.left + r.width / 2; const y = r.top + r.height / 2;"
        " const hit = document.elementFromPoint(x, y);"
        " if (!hit || !b.contains(hit)) return 'covered by ' + (hit ? hit.outerHTML.slice(0, 120) : 'nothing');"
        // A held press never reaches a listener of the page's own.
        " window.__calmhandPressReached = false;"
        " addEventListener('pointerdown', () => { window.__calmhandPressReached = true; }, { once: true });"
        " return [x, y];");
    if (!spot.is_array()) {
      last_error_ = "cannot click \"" + text + "\": " + spot.dump();
      return false;
    }
    if (!request({{"op", "click"}, {"x", spot[0]}, {"y", spot[1]}}).has_value()) return false;
    const nlohmann::json reached = eval(
        "for (let i = 0; i < 40 && !window.__calmhandPressReached; i += 1) await new Promise((r) => setTimeout(r, 25));"
        " return window.__calmhandPressReached ? true"
        "   : [...document.querySelectorAll('[data-settling]')].map((e) => e.className.split(' ')[0]).join(', ') || 'nothing settling';");
    if (reached == true) return true;
    held += (held.empty() ? "" : "; ") + reached.dump();
    std::fprintf(stderr, "click \"%s\": the page held the press (settling: %s), pressing again\n", text.c_str(),
                 reached.dump().c_str());
  }
  last_error_ = "cannot click \"" + text + "\": the page held every press (settling: " + held + ")";
  return false;
}

bool Program::visible() {
  auto value = request({{"op", "visible"}});
  return value && *value == true;
}

void Program::close_window() { EXPECT_TRUE(request({{"op", "close"}}).has_value()) << last_error_; }

std::filesystem::path Program::screenshot(const std::string& name) {
  const std::filesystem::path path = artifacts_folder() / (name + ".png");
  settle();
  auto written = request({{"op", "snapshot"}, {"path", path.string()}});
  EXPECT_TRUE(written.has_value()) << "screenshot " << name << ": " << last_error_;
  return path;
}

std::string Program::output() const { return read_text(log_); }

bool Program::output_has(const std::string& text) const { return output().find(text) != std::string::npos; }

std::optional<int> Program::wait_exit(std::chrono::milliseconds bound) {
  if (exit_code_) return exit_code_;
  int status = 0;
  eventually(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      bound);
  return exit_code_;
}

std::size_t Program::kill_web_process() {
  const auto found = test::child_processes(pid_, "WebKitWebProces");
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  return found.size();
}

void Program::kill_hard() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = -1;
}

}  // namespace calmhand::e2e
