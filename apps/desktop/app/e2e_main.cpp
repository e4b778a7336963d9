// calmhand-e2e: the calmhand program for the end-to-end runs, built only
// with the tests. It is the same program on the same code path, with two
// additions that the shipped binary never has:
//
//   --e2e-ca PATH       the process-wide HTTPS client trusts exactly the CA
//                       in that PEM file (verification stays on);
//   --e2e-control PATH  a Unix socket at PATH through which the test drives
//                       and reads the real page in the real window.
//
// Both come first and are taken off the command line; the program sees the
// rest exactly as a user would type it.
//
// The control socket takes one JSON request per connection, one line, and
// answers one line: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
//   {"op":"eval","script":BODY}   BODY runs as an async function in the page
//   {"op":"visible"}              whether the main window is mapped
//   {"op":"close"}                a close request of the main window
//   {"op":"snapshot","path":P}    a PNG of the page
//   {"op":"resize","width":W,"height":H}  a new size of the main window
//   {"op":"click","x":X,"y":Y}    a pointer click at a point of the page
//   {"op":"notifications"}        every notification the program asked for
// The socket's folder must be private to this user (0700), and a peer of
// another user is refused.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/shell/gtk.hpp"
#include "calmhand/support/https.hpp"
#include "linux_program.hpp"

namespace {

namespace shell = calmhand::shell;
using calmhand::Error;
using calmhand::Result;
using nlohmann::json;

constexpr std::string_view kMainWindow = "main";
constexpr auto kOperationBound = std::chrono::seconds(30);
constexpr std::size_t kMaxRequest = 1 << 20;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "calmhand-e2e: %s\n", text.c_str());
  std::fflush(stderr);
  std::quick_exit(2);
}

class ControlledBackend;
void start_control_socket(ControlledBackend& backend, const std::filesystem::path& path);

// The window backend as the program uses it, passed through, with the
// notifications it was asked for kept for the test.
class ControlledBackend final : public shell::Backend {
 public:
  ControlledBackend(std::unique_ptr<shell::Backend> inner, std::optional<std::filesystem::path> control)
      : inner_(std::move(inner)), probe_(shell::gtk_window_probe(*inner_)), control_(std::move(control)) {}

  // Only a first instance starts its window: a second launch hands its
  // arguments over and ends without ever opening the socket.
  Result<void> start(shell::PageHost& host) override {
    Result<void> started = inner_->start(host);
    if (started && control_) start_control_socket(*this, *control_);
    return started;
  }
  Result<void> create_window(const shell::WindowConfig& config, const std::filesystem::path& data_dir) override {
    return inner_->create_window(config, data_dir);
  }
  bool has_window(std::string_view label) const override { return inner_->has_window(label); }
  Result<void> window_op(std::string_view label, shell::WindowOp op) override { return inner_->window_op(label, op); }
  void destroy_window(std::string_view label) override { inner_->destroy_window(label); }
  Result<void> eval_script(std::string_view label, const std::string& script) override {
    return inner_->eval_script(label, script);
  }
  bool post(std::function<void()> task) override { return inner_->post(std::move(task)); }
  void run_loop() override { inner_->run_loop(); }
  void quit_loop() override { inner_->quit_loop(); }
  Result<std::filesystem::path> app_data_dir() override { return inner_->app_data_dir(); }

  Result<void> notify(std::string_view title, std::string_view body) override {
    Result<void> outcome = inner_->notify(title, body);
    std::lock_guard lock(mutex_);
    notifications_.push_back(json{{"title", std::string(title)},
                                  {"body", std::string(body)},
                                  {"shown", outcome.has_value()},
                                  {"error", outcome ? std::string() : outcome.error().text()}});
    return outcome;
  }

  json notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

  shell::GtkWindowProbe* probe() const { return probe_; }

 private:
  std::unique_ptr<shell::Backend> inner_;
  shell::GtkWindowProbe* probe_;
  std::optional<std::filesystem::path> control_;
  mutable std::mutex mutex_;
  json notifications_ = json::array();
};

// One answer handed from the main thread to the socket's thread.
class Answer {
 public:
  void set(json value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = std::move(value);
    ready_.notify_all();
  }
  std::optional<json> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, kOperationBound, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<json> value_;
};

json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }
json failed(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// On the main thread: starts the operation; `answer` is set when it ends.
void start_operation(ControlledBackend& backend, const json& request, const std::shared_ptr<Answer>& answer) {
  shell::GtkWindowProbe* probe = backend.probe();
  const std::string op = request.value("op", "");
  if (op == "notifications") return answer->set(ok(backend.notifications()));
  if (probe == nullptr) return answer->set(failed("the window is not a WebKitGTK window"));
  if (op == "visible") return answer->set(ok(probe->is_visible(kMainWindow)));
  if (op == "close") {
    auto closed = probe->request_close(kMainWindow);
    return answer->set(closed ? ok(nullptr) : failed(closed.error().text()));
  }
  if (op == "click" && request.contains("x") && request["x"].is_number() && request.contains("y") &&
      request["y"].is_number()) {
    auto clicked = probe->click_at(kMainWindow, request["x"].get<double>(), request["y"].get<double>());
    return answer->set(clicked ? ok(nullptr) : failed(clicked.error().text()));
  }
  if (op == "resize" && request.contains("width") && request["width"].is_number_integer() &&
      request.contains("height") && request["height"].is_number_integer()) {
    auto resized = probe->resize(kMainWindow, request["width"].get<int>(), request["height"].get<int>());
    return answer->set(resized ? ok(nullptr) : failed(resized.error().text()));
  }
  if (op == "eval" && request.contains("script") && request["script"].is_string()) {
    probe->evaluate(kMainWindow, request["script"].get<std::string>(), [answer](Result<std::string> result) {
      if (!result) return answer->set(failed(result.error().text()));
      json value = json::parse(*result, nullptr, false);
      answer->set(value.is_discarded() ? failed("the page answered no JSON") : ok(std::move(value)));
    });
    return;
  }
  if (op == "snapshot" && request.contains("path") && request["path"].is_string()) {
    probe->snapshot(kMainWindow, request["path"].get<std::string>(),
                    [answer](Result<std::filesystem::path> written) {
                      answer->set(written ? ok(written->string()) : failed(written.error().text()));
                    });
    return;
  }
  answer->set(failed("unknown request"));
}

bool same_user_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void serve_connection(ControlledBackend& backend, int fd) {
  std::string text;
  char buffer[4096];
  while (text.find('\n') == std::string::npos && text.size() < kMaxRequest) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  json reply;
  const json request = json::parse(text.substr(0, text.find('\n')), nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    reply = failed("the request is not a JSON object");
  } else {
    auto answer = std::make_shared<Answer>();
    if (!backend.post([&backend, request, answer] { start_operation(backend, request, answer); })) {
      reply = failed("the event loop has ended");
    } else {
      reply = answer->wait().value_or(failed("no answer in time"));
    }
  }
  const std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

void start_control_socket(ControlledBackend& backend, const std::filesystem::path& path) {
  struct stat folder{};
  if (::stat(path.parent_path().c_str(), &folder) != 0 || folder.st_uid != ::geteuid() ||
      (folder.st_mode & 077) != 0)
    die("the control socket's folder must be this user's alone (0700): " + path.parent_path().string());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) die("control socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0)
    die("cannot listen on " + path.string() + ": " + std::strerror(errno));
  std::thread([&backend, listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (same_user_peer(fd)) {
        // Each request on its own thread: an evaluation may await the page
        // while another request reads the window.
        std::thread([&backend, fd] {
          serve_connection(backend, fd);
          ::close(fd);
        }).detach();
      } else {
        ::close(fd);
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::filesystem::path> ca;
  std::optional<std::filesystem::path> control;
  while (args.size() >= 3 && (args[1] == "--e2e-ca" || args[1] == "--e2e-control")) {
    (args[1] == "--e2e-ca" ? ca : control) = args[2];
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  if (ca && !calmhand::desktop::install_process_https_client(std::make_unique<calmhand::CurlHttpsClient>(*ca)))
    die("the HTTPS client was already in use");

  calmhand::desktop::linux_program::ProgramHooks hooks;
  hooks.wrap_backend = [control](std::unique_ptr<shell::Backend> window) -> std::unique_ptr<shell::Backend> {
    // Never destroyed: the socket's threads use it until the process ends.
    auto* backend = new ControlledBackend(std::move(window), control);
    // The program owns a forwarding front; the backend itself stays.
    struct Front final : shell::Backend {
      explicit Front(ControlledBackend& b) : b_(b) {}
      Result<void> start(shell::PageHost& host) override { return b_.start(host); }
      Result<void> create_window(const shell::WindowConfig& c, const std::filesystem::path& d) override {
        return b_.create_window(c, d);
      }
      bool has_window(std::string_view l) const override { return b_.has_window(l); }
      Result<void> window_op(std::string_view l, shell::WindowOp op) override { return b_.window_op(l, op); }
      void destroy_window(std::string_view l) override { b_.destroy_window(l); }
      Result<void> eval_script(std::string_view l, const std::string& s) override { return b_.eval_script(l, s); }
      bool post(std::function<void()> task) override { return b_.post(std::move(task)); }
      void run_loop() override { b_.run_loop(); }
      void quit_loop() override { b_.quit_loop(); }
      Result<void> notify(std::string_view t, std::string_view body) override { return b_.notify(t, body); }
      Result<std::filesystem::path> app_data_dir() override { return b_.app_data_dir(); }
      ControlledBackend& b_;
    };
    return std::make_unique<Front>(*backend);
  };
  calmhand::desktop::linux_program::run_program(std::move(args), std::move(hooks));
}
