// The in-memory client behaves like the real one where callers rely on it.

#include <gtest/gtest.h>

#include "calmhand/test/fake_https_client.hpp"

namespace calmhand {
namespace {

using namespace std::chrono_literals;

TEST(FakeHttpsClient, ScriptedOutcomesThenFallbackAndHttpRefusedUnsent) {
  test::FakeHttpsClient client;
  // Outcomes are used up in the order they were pushed: the first post gets 503, the second the
  // error. The delete finds the queue empty and gets the fallback, 200.
  client.push_status(503);
  client.push_error();
  EXPECT_EQ(client.post("https://h/a", "application/json", as_bytes("{}"), {}, 15s)->status, 503);
  auto refused = client.post("https://h/a", "application/json", as_bytes("{}"), {}, 15s);
  ASSERT_FALSE(refused);
  // An error pushed without arguments counts as a failed connection.
  EXPECT_EQ(transport_failure_of(refused.error()), TransportFailure::connect);
  EXPECT_EQ(client.del("https://h/t/1", {}, 15s)->status, 200);
  auto plain = client.post("http://h/a", "application/json", {}, {}, 15s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(transport_failure_of(plain.error()), TransportFailure::refused_url);
  const auto calls = client.calls();
  // Four requests were made but three recorded, because the http one is refused before it is
  // logged.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[2].method, "DELETE");
}

}  // namespace
}  // namespace calmhand
