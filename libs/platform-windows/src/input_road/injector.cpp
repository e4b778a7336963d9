#include "calmhand/platform-windows/injector.hpp"

#include <array>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/support/saturating.hpp"

namespace calmhand::host {

std::optional<InjectorTarget> InjectorMailbox::post(const InjectorTarget& t) {
  const std::uint64_t old = word_.exchange(encode_mailbox_word(t));
  if (auto replaced = decode_mailbox_word(old)) return replaced;
  // Taking the mutex orders this wake-up after the injector's last look
  // (made under the mutex) or after it is waiting; notifying once the mutex
  // is released spares the woken injector from blocking on it at once.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_one();
  return std::nullopt;
}

std::optional<InjectorTarget> InjectorMailbox::try_take() noexcept {
  return decode_mailbox_word(word_.exchange(0));
}

InjectorTarget InjectorMailbox::wait_take() {
  for (;;) {
    if (auto t = try_take()) return *t;
    if (wait_hook_) wait_hook_(MailboxWaitPoint::looked_without_lock);
    std::unique_lock<std::mutex> lock(mutex_);
    // Look once more under the mutex: a post that came after the first look
    // either is seen here or notifies after we wait.
    if (auto t = try_take()) return *t;
    if (wait_hook_) wait_hook_(MailboxWaitPoint::looked_under_lock);
    wake_.wait(lock);
  }
}

Injector::Injector(WinApi& api, const HostClock& clock) : api_(&api), clock_(clock) {}

void Injector::send(const InjectorTarget& t) {
  echo_table_.record_send(t.seq, clock_.now_micros());
  const std::array<MouseInput, 1> input{MouseInput{
      .dx = t.nx,
      .dy = t.ny,
      .mouse_data = 0,
      .flags = kMouseEventAbsoluteDesktopMove,
      .time = 0,
      .extra_info = echo_extra_info(t.seq),
  }};
  if (api_->send_input(input) != 1) {
    echo_table_.cancel_send(t.seq);
    counters_.send_input_last_error.store(api_->last_error());
    counters_.send_input_failures.fetch_add(1);
    counters_.send_input_failed.store(true);
  } else {
    counters_.send_input_failed.store(false);
  }
}

bool Injector::take_and_send() {
  const auto t = mailbox_.try_take();
  if (!t) return false;
  send(*t);
  return true;
}

void Injector::run() {
  api_->set_thread_description(u"calmhand-injector");
  // Its absolute moves are in the same physical pixels as the host's.
  api_->set_thread_dpi_awareness_per_monitor_v2();
  api_->set_thread_priority(kThreadPriorityHighest);  // a failure is ignored
  for (;;) send(mailbox_.wait_take());
}

Injector& spawn_injector(WinApi& api, const HostClock& clock) {
  // Made once and never destroyed: the detached thread uses it until the
  // process ends.
  static Injector& injector = [&]() -> Injector& {
    auto* made = new Injector(api, clock);
    try {
      std::thread([made] { made->run(); }).detach();
    } catch (const std::system_error&) {
      delete made;
      throw std::runtime_error("injector thread");
    }
    return *made;
  }();
  return injector;
}

PostResult post_to_injector(HookLoopState& s, Injector& injector, std::uint16_t nx, std::uint16_t ny,
                            std::int32_t lx, std::int32_t ly, Point expected) noexcept {
  InjectionCounters& counters = injector.counters();
  const auto seq = static_cast<std::uint16_t>(s.next_seq & 0xFFFFu);

  const auto raise_high_water = [&](std::uint32_t depth) {
    std::uint32_t seen = counters.mailbox_high_water.load();
    while (seen < depth && !counters.mailbox_high_water.compare_exchange_weak(seen, depth)) {
    }
  };

  std::optional<InjectorTarget> replaced;
  try {
    replaced = injector.mailbox().post({nx, ny, seq});
  } catch (...) {
    // Only the wake-up can fail (a broken mutex); the target is in the
    // mailbox and the injector finds it at its next look.
  }
  if (replaced) {
    raise_high_water(2);
    counters.mailbox_overwrites.fetch_add(1);
    s.pending_echoes.remove_first(replaced->seq);
    if (s.injects_issued > 0) --s.injects_issued;
  } else {
    raise_high_water(1);
  }

  if (counters.send_input_failed.load()) {
    s.send_failure_streak = support::saturating_add(s.send_failure_streak, 1);
    if (s.send_failure_streak >= kSendFailureStreakLimit) {
      ++s.send_input_suspensions;
      if (is_live(s.mode)) failure_restart(s);
    }
    return PostResult::refused;
  }

  s.send_failure_streak = 0;
  ++s.injects_issued;
  s.next_seq = (seq == kLastInjectorSequence) ? 0u : static_cast<std::uint32_t>(seq) + 1u;
  s.cursor_px = expected;
  if (s.mismatch_tripped) {
    disarm(s, HostMode::disarmed_echo_gate);
    return PostResult::accepted;
  }
  push_pending_echo(s, PendingEcho{lx, ly, seq});
  return PostResult::accepted;
}

PostResult post_pixel_target(HookLoopState& s, Injector& injector, Point q) noexcept {
  const NormalisedTarget n = pixel_to_normalised(s.geometry, q);
  const Point e{n.landing.x + s.last_echo_offset.dx, n.landing.y + s.last_echo_offset.dy};
  return post_to_injector(s, injector, static_cast<std::uint16_t>(n.nx), static_cast<std::uint16_t>(n.ny),
                          n.landing.x, n.landing.y, e);
}

}  // namespace calmhand::host
