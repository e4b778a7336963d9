#include "calmhand/platform-windows/echo_gate.hpp"

namespace calmhand::host {

// The slot is emptied before its send time is rewritten, so a hook that read
// the previous send time of a reused slot cannot claim it (its compare-and-
// swap finds 0 or the new stamp): each send time is consumed at most once and
// always with its own sequence.
void EchoTable::record_send(std::uint16_t seq, std::uint64_t sent_us) noexcept {
  EchoSlot& slot = slots_[seq % kSlots];
  slot.stamp.store(0, std::memory_order_relaxed);
  // Release: whoever reads this send time also sees the slot emptied above.
  slot.sent_us.store(sent_us, std::memory_order_release);
  slot.stamp.store(static_cast<std::uint32_t>(seq) + 1u, std::memory_order_release);
}

void EchoTable::cancel_send(std::uint16_t seq) noexcept {
  EchoSlot& slot = slots_[seq % kSlots];
  std::uint32_t expected = static_cast<std::uint32_t>(seq) + 1u;
  slot.stamp.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
}

std::optional<std::uint64_t> EchoTable::claim(std::uint16_t seq) noexcept {
  EchoSlot& slot = slots_[seq % kSlots];
  std::uint32_t expected = static_cast<std::uint32_t>(seq) + 1u;
  if (slot.stamp.load(std::memory_order_acquire) != expected) return std::nullopt;
  const std::uint64_t sent = slot.sent_us.load(std::memory_order_acquire);
  if (!slot.stamp.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return sent;
}

void PendingEchoQueue::push_back(const PendingEcho& e) noexcept {
  if (size_ >= kCapacity) return;  // unreachable: the overflow rule empties the queue first
  items_[(head_ + size_) % kCapacity] = e;
  ++size_;
}

std::optional<std::size_t> PendingEchoQueue::find(std::uint32_t seq) const noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    if ((*this)[i].seq == seq) return i;
  }
  return std::nullopt;
}

void PendingEchoQueue::drop_front(std::size_t n) noexcept {
  if (n >= size_) {
    clear();
    return;
  }
  head_ = (head_ + n) % kCapacity;
  size_ -= n;
}

void PendingEchoQueue::remove_first(std::uint32_t seq) noexcept {
  const auto at = find(seq);
  if (!at) return;
  // Close the gap by moving the newer entries one place towards the front.
  for (std::size_t i = *at; i + 1 < size_; ++i) {
    items_[(head_ + i) % kCapacity] = items_[(head_ + i + 1) % kCapacity];
  }
  --size_;
}

}  // namespace calmhand::host
