/*
 * Pins the arithmetic of the retry schedule and the mapping from HTTP answers to upload outcomes.
 * A base delay is picked by attempt count, then scaled by a factor in ten-thousandths drawn from
 * two id bytes, and a retry step adds the result to the current time. These are plain calls on
 * values, with no files, clock or network.
 */
#include "calmhand/desktop/outbox/backoff.hpp"

#include <gtest/gtest.h>

#include "calmhand/desktop/outbox/delivery.hpp"

namespace calmhand::desktop {
namespace {

TEST(Backoff, TableThenDailyFallback) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {1, 60'000},     {2, 300'000},    {3, 1'800'000},  {4, 7'200'000},
      {5, 43'200'000}, {6, 86'400'000}, {7, 86'400'000}, {UINT32_MAX, 86'400'000},
  };
  for (auto [count, base] : cases) EXPECT_EQ(backoff_base_ms(count), base) << count;
}

TEST(Backoff, FactorFromFirstTwoIdBytesLittleEndian) {
  // 0x0a, 0x1b: n = 0x1b0a = 6922, 6922 mod 2001 = 919.
  EXPECT_EQ(retry_factor(0x0a, 0x1b), 9919u);
  EXPECT_EQ(scaled_delay_ms(60'000, 9919), 59'514u);
  EXPECT_EQ(scaled_delay_ms(86'400'000, 9919), 85'700'160u);
  // Both ends of the range are reached: n mod 2001 runs 0..2000.
  EXPECT_EQ(retry_factor(0, 0), 9000u);
  // 2000 splits into low byte 208 and high byte 7, giving the largest remainder; 2001 wraps to
  // remainder 0 and the lowest factor.
  EXPECT_EQ(retry_factor(2000 % 256, 2000 / 256), 11000u);
  EXPECT_EQ(retry_factor(2001 % 256, 2001 / 256), 9000u);
  EXPECT_EQ(retry_factor(0xff, 0xff), 9000u + 65535u % 2001u);
}

// The base is looked up with the raised count: from 5 attempts the step goes to 6 and uses the
// daily delay.
TEST(Backoff, RetryStepSaturatesCountAndTime) {
  EXPECT_EQ(retry_step(0, 9919, 1'000).attempt_count, 1u);
  EXPECT_EQ(retry_step(0, 9919, 1'000).next_attempt_ms, 1'000u + 59'514u);
  EXPECT_EQ(retry_step(5, 9919, 0).attempt_count, 6u);
  EXPECT_EQ(retry_step(5, 9919, 0).next_attempt_ms, 85'700'160u);
  EXPECT_EQ(retry_step(UINT32_MAX, 10'000, 0).attempt_count, UINT32_MAX);
  // Adding 300,000 here would wrap round to 299,994, a time long past, so the sum stops at the
  // maximum.
  EXPECT_EQ(retry_step(1, 10'000, UINT64_MAX - 5).next_attempt_ms, UINT64_MAX);
}

TEST(UploadOutcomeTable, StatusesClassify) {
  const std::pair<int, UploadOutcome> cases[] = {
      {200, UploadOutcome::delivered}, {201, UploadOutcome::delivered}, {204, UploadOutcome::delivered},
      {299, UploadOutcome::delivered},
      // A redirect to a POST is not followed: the service never got the event.
      {301, UploadOutcome::retry},     {302, UploadOutcome::retry},     {307, UploadOutcome::retry},
      {308, UploadOutcome::retry},     {100, UploadOutcome::retry},     {0, UploadOutcome::retry},
      {400, UploadOutcome::rejected},  {401, UploadOutcome::rejected},  {404, UploadOutcome::rejected},
      {422, UploadOutcome::rejected},  {499, UploadOutcome::rejected},  {408, UploadOutcome::retry},
      {429, UploadOutcome::retry},     {500, UploadOutcome::retry},     {503, UploadOutcome::retry},
      {599, UploadOutcome::retry},
  };
  for (auto [status, outcome] : cases) EXPECT_EQ(classify_http_status(status), outcome) << status;
  // A failure with no HTTP status at all is also a retry.
  EXPECT_EQ(classify_response(fail(Error::other("connect: refused"))), UploadOutcome::retry);
}

}  // namespace
}  // namespace calmhand::desktop
