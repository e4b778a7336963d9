// The small shared building blocks of the input road: histogram buckets, the echo tag
// in the extra-information word, the EchoTable hand-off, the pending queue
// and the mailbox word.

#include <gtest/gtest.h>

#include <limits>

#include "calmhand/platform-windows/echo_gate.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/latency_histogram.hpp"

namespace calmhand::host {
namespace {

TEST(LatencyHistogram, BucketBounds) {
  struct Case {
    std::uint64_t us;
    std::size_t bucket;
  };
  const Case cases[] = {{0, 0},     {125, 0},   {126, 1},   {250, 1},   {251, 2},    {500, 2},
                        {1000, 3},  {1001, 4},  {2000, 4},  {5000, 5},  {5001, 6},   {10000, 6},
                        {20000, 7}, {20001, 8}, {std::numeric_limits<std::uint64_t>::max(), 8}};
  for (const Case& c : cases) EXPECT_EQ(LatencyHistogram::bucket_of(c.us), c.bucket) << c.us << " us";
}

TEST(LatencyHistogram, CountsSaturate) {
  LatencyHistogram h;
  h.counts[8] = std::numeric_limits<std::uint64_t>::max() - 1;
  h.add(30000);
  h.add(30000);
  EXPECT_EQ(h.counts[8], std::numeric_limits<std::uint64_t>::max());
  h.add(1);
  EXPECT_EQ(h.counts[0], 1u);
}

TEST(EchoTag, IsNeitherZeroNorThePenAndTouchSignature) {
  EXPECT_NE(kEchoTag, 0u);
  EXPECT_NE(kEchoTag, 0xFF51u);
  // Pen and touch input carry 0xFF5157xx; untagged input carries 0.
  EXPECT_FALSE(own_event_sequence(0xFF515700u).has_value());
  EXPECT_FALSE(own_event_sequence(0xFF5157FFu).has_value());
  EXPECT_FALSE(own_event_sequence(0).has_value());
}

TEST(EchoTag, WordCarriesTagAndSequenceAndOnlyLow32BitsCount) {
  EXPECT_EQ(echo_extra_info(0x1234), (std::uintptr_t{kEchoTag} << 16) | 0x1234u);
  EXPECT_EQ(own_event_sequence(echo_extra_info(0)), 0u);
  EXPECT_EQ(own_event_sequence(echo_extra_info(kProbeSequence)), kProbeSequence);
  if constexpr (sizeof(std::uintptr_t) == 8) {
    const std::uintptr_t high = std::uintptr_t{0xDEADBEEF} << 32;
    EXPECT_EQ(own_event_sequence(high | echo_extra_info(7)), 7u);
  }
  // Another tag in bits 16 to 31 is not ours.
  EXPECT_FALSE(own_event_sequence((std::uintptr_t{kEchoTag ^ 1u} << 16) | 7u).has_value());
}

TEST(EchoTable, SendTimeIsConsumedOnceAndOnlyByItsSequence) {
  EchoTable t;
  EXPECT_FALSE(t.claim(3).has_value());
  t.record_send(3, 1234);
  EXPECT_EQ(t.stamp_of(3), 4u);
  EXPECT_FALSE(t.claim(35).has_value());  // same slot, other sequence
  EXPECT_EQ(t.claim(3), 1234u);
  EXPECT_FALSE(t.claim(3).has_value());
  EXPECT_EQ(t.stamp_of(3), 0u);
}

TEST(EchoTable, FailedSendAndReuseLeaveNoStaleTime) {
  EchoTable t;
  t.record_send(5, 100);
  t.cancel_send(5);
  EXPECT_FALSE(t.claim(5).has_value());

  t.record_send(6, 200);
  t.record_send(38, 900);  // 32 sequences later, before the echo of 6
  EXPECT_FALSE(t.claim(6).has_value());
  t.cancel_send(6);  // a cancel of the old sequence leaves the new one alone
  EXPECT_EQ(t.claim(38), 900u);

  t.record_send(0xFFFE, 7);
  EXPECT_EQ(t.stamp_of(0xFFFE), 0xFFFFu);
  EXPECT_EQ(t.claim(0xFFFE), 7u);
}

std::vector<std::uint32_t> seqs(const PendingEchoQueue& q) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < q.size(); ++i) out.push_back(q[i].seq);
  return out;
}

TEST(PendingEchoQueue, FindDropAndRemoveKeepPostingOrder) {
  PendingEchoQueue q;
  for (std::uint32_t s = 1; s <= 6; ++s) q.push_back({0, 0, s});
  q.push_back({0, 0, 3});  // a repeated sequence: the oldest is found first
  EXPECT_EQ(q.find(3), 2u);
  EXPECT_FALSE(q.find(9).has_value());
  q.remove_first(3);
  EXPECT_EQ(seqs(q), (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 3}));
  q.drop_front(2);
  EXPECT_EQ(seqs(q), (std::vector<std::uint32_t>{4, 5, 6, 3}));
  q.remove_first(42);
  EXPECT_EQ(q.size(), 4u);
  q.drop_front(10);
  EXPECT_TRUE(q.empty());
}

TEST(PendingEchoQueue, WrapsAroundItsFixedStorage) {
  PendingEchoQueue q;
  for (std::uint32_t round = 0; round < 5; ++round) {
    for (std::uint32_t i = 0; i < 20; ++i) q.push_back({static_cast<std::int32_t>(i), 0, round * 100 + i});
    q.drop_front(15);
    ASSERT_EQ(q[0].seq, round * 100 + 15);
    q.drop_front(5);
  }
  for (std::uint32_t i = 0; i < PendingEchoQueue::kCapacity; ++i) q.push_back({0, 0, i});
  EXPECT_EQ(q.size(), PendingEchoQueue::kCapacity);
  EXPECT_EQ(q[32].seq, 32u);
}

TEST(MailboxWord, RoundTripsAndMarksPending) {
  const InjectorTarget t{65535, 1, 0xFFFE};
  const std::uint64_t w = encode_mailbox_word(t);
  EXPECT_EQ(w, 65535ull | (1ull << 16) | (0xFFFEull << 32) | (1ull << 48));
  EXPECT_EQ(decode_mailbox_word(w), t);
  EXPECT_FALSE(decode_mailbox_word(0).has_value());
  EXPECT_FALSE(decode_mailbox_word(w & ~kMailboxPendingBit).has_value());
}

TEST(Mailbox, NewestWinsAndATargetIsTakenOnce) {
  InjectorMailbox m;
  EXPECT_FALSE(m.post({1, 1, 1}).has_value());
  EXPECT_EQ(m.post({2, 2, 2}), (InjectorTarget{1, 1, 1}));
  EXPECT_EQ(m.try_take(), (InjectorTarget{2, 2, 2}));
  EXPECT_FALSE(m.try_take().has_value());
  EXPECT_EQ(m.peek_word(), 0u);
  EXPECT_FALSE(m.post({3, 3, 3}).has_value());
  EXPECT_EQ(m.wait_take(), (InjectorTarget{3, 3, 3}));
}

}  // namespace
}  // namespace calmhand::host
