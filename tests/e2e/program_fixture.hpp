#pragma once
// The world of one end-to-end run: a temporary HOME with its XDG folders, a
// loopback HTTPS server standing in for the maker's service (it records
// every request), and calmhand-e2e processes started on them. A program is
// driven through its control socket: scripts in the real page, the
// window's visibility, a close request, PNGs of the window.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `bound` has passed; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s);

class World;

class Program {
 public:
  Program(World& world, std::string name, std::vector<std::string> args, bool controlled);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // One request of the control socket; the answer's value, or nullopt with
  // the error in `last_error()`.
  std::optional<nlohmann::json> request(const nlohmann::json& request);
  // Runs `body` (an async function body) in the page; its result as JSON.
  // A failed evaluation fails the test; one that a page loading again after
  // its web process ended could not answer runs once more when the page
  // shows one of its views again.
  nlohmann::json eval(const std::string& body);
  // Waits (bounded) until the page's script answers true, through a load
  // of the page again after its web process ended; false at once, with the
  // shell's reason in last_error(), when the page's web process has ended
  // and the window does not load it again.
  bool page_until(const std::string& body, std::chrono::milliseconds bound = 30s);
  // A pointer click on the first enabled button inside `scope` (a script
  // expression of an element) whose text starts with `text`: scrolled into
  // view, then clicked at its centre through the window as a person's
  // click arrives. False, with the reason in last_error(), when there is no
  // such button or something else covers its centre.
  bool click(const std::string& text, const std::string& scope = "document");
  bool visible();
  void close_window();
  // Waits (bounded) until the page's finite animations have ended and two
  // frames were drawn since.
  void settle();
  // A PNG of the settled window under the artifacts folder; its path.
  std::filesystem::path screenshot(const std::string& name);
  // The program's standard output and error so far.
  std::string output() const;
  bool output_has(const std::string& text) const;
  // Waits (bounded) for the end of the process: its exit code, -1 when
  // killed by a signal, nullopt when still running at the bound.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 30s);
  void kill_hard();
  // Kills the page's web process, as a crash of the engine would end it;
  // how many processes were killed.
  std::size_t kill_web_process();
  const std::string& last_error() const { return last_error_; }

 private:
  World& world_;
  std::string name_;
  std::filesystem::path log_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string last_error_;
};

class World {
 public:
  World();
  const std::filesystem::path& home() const { return home_; }
  // The program's app data folder and the input host's data folder.
  std::filesystem::path app_data() const;
  std::filesystem::path host_data() const;
  test::HttpsServer& service() { return service_; }
  std::vector<std::string> environment() const;
  // One more variable for every later launch ("NAME=value").
  void add_environment(std::string entry) { extra_env_.push_back(std::move(entry)); }
  const std::filesystem::path& folder() const { return dir_.path(); }
  const std::filesystem::path& control_folder() const { return control_; }

  // Starts calmhand-e2e with the test CA. `controlled`: with its control
  // socket, waiting (bounded) until it answers.
  std::unique_ptr<Program> launch(const std::string& name, std::vector<std::string> args = {}, bool controlled = true);

  // Requests recorded by the service, parsed where they are JSON.
  std::vector<nlohmann::json> health_events(const std::string& kind) const;
  std::vector<test::RecordedRequest> requests_to(const std::string& method, const std::string& path) const;

 private:
  test::TempDir dir_;
  test::HttpsServer service_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::filesystem::path control_;
  std::vector<std::string> extra_env_;
};

// The end-to-end artifacts folder (screenshots), made when missing.
std::filesystem::path artifacts_folder();

// The whole text of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The regular files directly in `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder, const std::string& prefix = {});

}  // namespace calmhand::e2e
