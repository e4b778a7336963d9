/*
 * Plays both the window engine and the page in memory, without a display, and records what the
 * shell does so that another thread can inspect it. Page calls travel as JSON text through the
 * loop to the PageHost, and the reply is published in the state a PendingAnswer shares. Events
 * come the other way: eval_script parses the delivery script and records it for handlers
 * registered by listen. start must run before the loop processes a message, reload or close
 * request, because those tasks use host_. One mutex guards the recorded state, and each answer has
 * its own.
 */
#include "calmhand/shell/headless.hpp"

#include "calmhand/shell/bridge.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::shell {

namespace {

const char* op_name(WindowOp op) {
  switch (op) {
    case WindowOp::show: return "show";
    case WindowOp::hide: return "hide";
    case WindowOp::unminimize: return "unminimize";
    case WindowOp::set_focus: return "set_focus";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace

// An answer that is already there returns at once. An empty result means the bound passed, whereas
// a rejected call is an Answer with ok false.
std::optional<HeadlessBackend::Answer> HeadlessBackend::PendingAnswer::wait(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, bound, [&] { return state_->answer.has_value(); })) return std::nullopt;
  return state_->answer;
}

HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)) {}

HeadlessBackend::PendingAnswer HeadlessBackend::send(nlohmann::json message, const CallOptions& options) {
  PendingAnswer pending;
  auto state = pending.state_;
  std::string text = json::dump(message);
  MessageSource source{options.window_label, options.webview_label, options.page_url};
  const bool posted = post([this, state, text = std::move(text), source] {
    host_->on_page_message(source, text, [state](std::string reply) {
      auto parsed = json::parse_value(reply);
      Answer answer;
      answer.text = reply;
      // {"ok":true,"value":3} gives ok true and value 3; {"ok":false,"error":"x"} gives value "x".
      // A missing ok counts as false, and a reply that is no object leaves only the raw text.
      if (parsed && parsed->is_object()) {
        answer.ok = parsed->value("ok", false);
        answer.value = answer.ok ? parsed->value("value", nlohmann::json()) : parsed->value("error", nlohmann::json());
      }
      std::lock_guard lock(state->mutex);
      state->answer = std::move(answer);
      state->cv.notify_all();
    });
  });
  // A refused task never runs its reply callback, so the answer is filled in here; otherwise wait
  // would use up its whole bound.
  if (!posted) {
    std::lock_guard lock(state->mutex);
    state->answer = Answer{false, nlohmann::json("the event loop has ended")};
  }
  return pending;
}

HeadlessBackend::PendingAnswer HeadlessBackend::invoke(std::string command, nlohmann::json args,
                                                       CallOptions options) {
  nlohmann::json message = {{"cmd", command}, {"args", std::move(args)}};
  if (options.with_key) {
    // The script is only searched, not run, so the transport expression does not matter. Without a
    // host the marker is not found and the message goes out without a key.
    std::string script = host_ ? host_->bridge_script("null") : std::string();
    // The page's bridge carries the key from its injected script.
    const std::string marker = "const key = ";
    auto at = script.find(marker);
    if (at != std::string::npos) {
      auto end = script.find(';', at);
      // For const key = "ab"; with at 0, the marker takes 12 characters and the semicolon is at
      // 16, so 4 characters remain: the quoted literal, which the JSON parser unquotes.
      auto literal = json::parse_value(std::string_view(script).substr(at + marker.size(), end - at - marker.size()));
      if (literal && literal->is_string()) message["key"] = *literal;
    }
  }
  return send(std::move(message), options);
}

HeadlessBackend::PendingAnswer HeadlessBackend::listen(std::string event, CallOptions options) {
  std::uint64_t handler = 0;
  {
    // The handler is registered before the command is sent, so an event delivered right after the
    // shell accepts the listener is not dropped by record_event.
    std::lock_guard lock(mutex_);
    handler = next_callback_++;
    callbacks_[handler] = event;
  }
  return invoke("plugin:event|listen",
                {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}}, std::move(options));
}

std::vector<HeadlessBackend::RecordedEvent> HeadlessBackend::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Counts everything recorded so far, not just what arrives after the call: with two events
// present, n = 3 waits for one more.
bool HeadlessBackend::wait_for_events(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, bound, [&] { return events_.size() >= n; });
}

void HeadlessBackend::reload_page() {
  run_on_loop([this] {
    {
      // The lock ends before the host is called, so the host can call back into methods that take
      // it. Handler numbers are not restarted, so a late delivery to the old page matches no new
      // listener.
      std::lock_guard lock(mutex_);
      callbacks_.clear();
    }
    host_->on_page_reset("main");
  });
}

std::optional<bool> HeadlessBackend::request_close(std::chrono::milliseconds bound) {
  // Shared with the task, which may still run after the wait has timed out. An empty result means
  // no answer in time or a refused post; false means the close was refused.
  auto result = std::make_shared<std::optional<bool>>();
  if (!run_on_loop([this, result] { *result = host_->on_close_requested("main"); }, bound)) return std::nullopt;
  return *result;
}

void HeadlessBackend::user_minimize() {
  std::lock_guard lock(mutex_);
  window_.minimized = true;
  window_.focused = false;
}

// False covers both a refused post and a timeout, and after a timeout the task can still run, so
// its captures must outlive this call. Called on the loop's own thread, it would block the task it
// waits for.
bool HeadlessBackend::run_on_loop(std::function<void()> task, std::chrono::milliseconds bound) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  if (!post([task = std::move(task), done] {
        task();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      }))
    return false;
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, bound, [&] { return done->done; });
}

HeadlessBackend::WindowState HeadlessBackend::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

std::vector<std::string> HeadlessBackend::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

void HeadlessBackend::fail(WindowOp op, bool failing) {
  std::lock_guard lock(mutex_);
  failing_[op] = failing;
}

void HeadlessBackend::fail_notifications(bool failing) {
  std::lock_guard lock(mutex_);
  notifications_fail_ = failing;
}

std::vector<HeadlessBackend::Notification> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::filesystem::path HeadlessBackend::website_data_dir() const {
  std::lock_guard lock(mutex_);
  return website_data_;
}

bool HeadlessBackend::wait_until_running(std::chrono::milliseconds bound) const {
  return loop_.wait_until_running(bound);
}

Result<void> HeadlessBackend::start(PageHost& host) {
  // Only the pointer is kept, so the host must outlive the tasks that use it.
  host_ = &host;
  return {};
}

Result<void> HeadlessBackend::create_window(const WindowConfig& config, const std::filesystem::path& data_dir) {
  std::lock_guard lock(mutex_);
  operations_.push_back("create " + config.label);
  window_ = WindowState{};
  window_.exists = true;
  window_.visible = config.visible;
  window_.config = config;
  website_data_ = data_dir;
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return window_.exists && window_.config.label == label;
}

Result<void> HeadlessBackend::window_op(std::string_view label, WindowOp op) {
  std::lock_guard lock(mutex_);
  // Logged before the checks, so failed attempts also appear, as in "show main".
  operations_.push_back(std::string(op_name(op)) + " " + std::string(label));
  if (!window_.exists || window_.config.label != label) return calmhand::fail(Error::not_found("no window " + std::string(label)));
  if (failing_[op]) return calmhand::fail(Error::other(std::string("injected failure of ") + op_name(op)));
  switch (op) {
    case WindowOp::show: window_.visible = true; break;
    case WindowOp::hide:
      window_.visible = false;
      window_.focused = false;
      break;
    case WindowOp::unminimize: window_.minimized = false; break;
    case WindowOp::set_focus:
      // Focusing a hidden or minimized window succeeds but changes nothing. After user_minimize,
      // unminimize has to come before set_focus for focused to become true.
      if (window_.visible && !window_.minimized) window_.focused = true;
      break;
  }
  return {};
}

void HeadlessBackend::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  operations_.push_back("destroy " + std::string(label));
  if (window_.config.label == label) window_ = WindowState{};
}

Result<void> HeadlessBackend::eval_script(std::string_view label, const std::string& script) {
  (void)label;
  // The script is not executed; text that does not parse as an event delivery is returned as an
  // error.
  auto delivery = parse_event_script(script);
  if (!delivery) return calmhand::fail(delivery.error());
  record_event(nlohmann::json{{"event", delivery->event}, {"payload", delivery->payload},
                              {"handlers", [&] {
                                 nlohmann::json list = nlohmann::json::array();
                                 for (const auto& t : delivery->targets) list.push_back(t.handler);
                                 return list;
                               }()}});
  return {};
}

void HeadlessBackend::record_event(const nlohmann::json& delivery) {
  const std::uint64_t now = options_.clock ? options_.clock->unix_ms() : real_clock().unix_ms();
  std::lock_guard lock(mutex_);
  // One record per delivery to a live callback of the scripted page.
  for (const auto& handler : delivery.at("handlers")) {
    // With handlers 1 and 2 live, a delivery to 1, 2 and 9 adds two records with the same time.
    if (callbacks_.count(handler.get<std::uint64_t>()) == 0) continue;
    events_.push_back({delivery.at("event").get<std::string>(), delivery.at("payload"), now});
  }
  cv_.notify_all();
}

bool HeadlessBackend::post(std::function<void()> task) {
  // Checked first, so posts can be refused while the loop still runs; tasks already queued are
  // unaffected.
  if (refuse_posts_.load()) return false;
  return loop_.post(std::move(task));
}

void HeadlessBackend::refuse_posts(bool refusing) { refuse_posts_.store(refusing); }

void HeadlessBackend::run_loop() { loop_.run(); }

void HeadlessBackend::quit_loop() { loop_.quit(); }

Result<void> HeadlessBackend::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (notifications_fail_) return calmhand::fail(Error::other("notifications are switched off"));
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

Result<std::filesystem::path> HeadlessBackend::app_data_dir() {
  if (!options_.app_data) return calmhand::fail(Error::not_found("the app data folder cannot be resolved"));
  return *options_.app_data;
}

}  // namespace calmhand::shell
