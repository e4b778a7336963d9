#include "calmhand/platform-windows/control.hpp"

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {

bool HostControl::offer_observer(std::unique_ptr<HostObserver> observer) {
  // When the slot is taken, `observer` is destroyed as this function returns.
  return observer_.set(std::move(observer));
}

HostObserver* HostControl::observer() const {
  const auto* slot = observer_.get();
  return slot ? slot->get() : nullptr;
}

void HostControl::request(std::atomic<std::uint8_t>& flag, std::uint8_t value) {
  flag.store(value);
  wake();
}

TakenRequests HostControl::take_requests() {
  const std::uint8_t preset = preset_request.exchange(kPresetNone);
  const std::uint8_t enabled = enabled_request.exchange(kEnabledNone);
  const std::uint8_t precision = precision_request.exchange(kPrecisionNone);
  const std::uint8_t stop = stop_requested.exchange(kStopNone);
  const std::uint8_t rearm = rearm_request.exchange(kRearmNone);

  TakenRequests taken;
  if (enabled <= 1) taken.enabled = enabled == 1;
  if (preset <= 6) taken.preset = preset;
  if (precision <= 1) taken.precision = precision == 1;
  taken.stop = stop != kStopNone;
  taken.rearm = rearm != kRearmNone;
  return taken;
}

bool HostControl::request_notice(std::string title, std::string body) {
  {
    std::lock_guard lock(notices_mutex_);
    if (notices_closed_ || notices_.size() >= kMaxPendingNotices) return false;
    notices_.push_back(HostNotice{std::move(title), std::move(body)});
  }
  wake();
  return true;
}

std::optional<HostNotice> HostControl::take_notice() {
  // The host thread also runs the mouse hook: it never waits for the lock.
  std::unique_lock lock(notices_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || notices_.empty()) return std::nullopt;
  HostNotice notice = std::move(notices_.front());
  notices_.pop_front();
  return notice;
}

void HostControl::close_notices() {
  std::lock_guard lock(notices_mutex_);
  notices_closed_ = true;
  notices_.clear();
}

void HostControl::wake() const {
  if (const auto* callback = wake_.get(); callback && *callback) (*callback)();
}

HostControl& process_host_control() {
  static HostControl* const instance = new HostControl();
  return *instance;
}

void wake_host(HostControl& control, WinApi& api) {
  const std::uint32_t thread = control.host_thread_id.load();
  if (thread == 0) return;
  if (const std::uintptr_t window = control.host_window.load(); window != 0) {
    (void)api.post_message(WindowHandle{window}, msg::kHostWake, 0, 0);
    return;
  }
  (void)api.post_thread_message(thread, msg::kHostWake, 0, 0);
}

void publish_host_thread(HostControl& control, WinApi& api, std::uintptr_t host_window) {
  control.host_window.store(host_window);
  control.host_thread_id.store(api.current_thread_id());
  if (!control.wake_is_set()) {
    control.set_wake([&control, &api] { wake_host(control, api); });
  }
}

void retire_host_thread(HostControl& control) {
  control.host_thread_id.store(0);
  control.host_window.store(0);
  control.close_notices();
}

}  // namespace calmhand::host
