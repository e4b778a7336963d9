// Single instance, the same on every transport: a second launch reaches the
// first with its arguments and folder, oversized or malformed messages are
// refused unanswered, arguments past the limit are cut, the running
// instance may take the foreground first, a late answer is waited for, an
// instance that never answers ends the launch without a second program, and
// one that is ending is waited for, as long as a real exit takes, until the
// launch can be the first, as is one that cuts the launch off before it
// answers; a launch turned away tries again every 50 ms.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "instance_cases.hpp"

namespace calmhand::shell::instance_cases {

std::string framed(std::uint32_t len, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out + body;
}

SecondLaunch launch_of_size(std::size_t bytes, std::string cwd) {
  SecondLaunch launch{{"calmhand", ""}, std::move(cwd)};
  launch.argv[1].assign(bytes - encode_launch(launch).size(), 'x');
  return launch;
}

namespace {

using namespace std::chrono_literals;

// The first instance on `key`, handing the second launches to `deliver`;
// null when it did not become the first.
std::unique_ptr<InstanceGuard> serve_first(const std::filesystem::path& key, InstanceGuard::Receiver deliver) {
  auto first = acquire_instance(key, {{"calmhand"}, kFolders.root});
  if (!first || first->forwarded || !first->guard) return nullptr;
  first->guard->serve(std::move(deliver));
  return std::move(first->guard);
}

const std::string kHuge(70 * 1024, 'x');  // past the message limit on its own

// Whether a launch that waited for an instance to go became the first
// instance itself: neither handed over nor given up.
::testing::AssertionResult is_the_first(const std::optional<Result<InstanceAttempt>>& attempt) {
  if (!attempt) return ::testing::AssertionFailure() << "the launch never ended";
  if (!*attempt) return ::testing::AssertionFailure() << "the launch failed: " << attempt->error().message;
  const InstanceAttempt& a = **attempt;
  if (a.forwarded || a.unanswered || !a.guard)
    return ::testing::AssertionFailure() << "forwarded " << a.forwarded << ", unanswered " << a.unanswered
                                         << ", ending " << a.ending << ", busy " << a.busy << ", guard " << (a.guard != nullptr);
  return ::testing::AssertionSuccess();
}

// A test's own folder and the first instance it starts, which hands the
// second launches to the inbox unless the test gives a receiver of its own.
class InstanceTransport : public ::testing::Test {
 protected:
  // Starts it on the test's key named `what`; false when it did not become
  // the first.
  bool start_first(const char* what, InstanceGuard::Receiver deliver = {}) {
    key = test_key(dir, what);
    first = serve_first(key, deliver ? std::move(deliver) : inbox.receiver());
    return first != nullptr;
  }

  // A launch on `key` with an instance that stays and never takes it: it
  // must end by its ending bound, so it is given that and `room` more on a
  // thread of its own. One still trying then never gives up: the test
  // fails, saying so, and `release` takes the instance away so that the
  // launch, and the test, end. Null then.
  std::optional<Result<InstanceAttempt>> launch_against_one_that_stays(const ForwardOptions& options,
                                                                       const std::function<void()>& release) {
    constexpr auto kRoom = std::chrono::seconds(10);  // a try's work on a loaded machine, many times over
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<InstanceAttempt>> attempt;
    const auto since = std::chrono::steady_clock::now();
    std::thread launch([&] {
      auto outcome = acquire_instance(key, {{"calmhand"}, kFolders.root}, options);
      std::lock_guard lock(m);
      attempt = std::move(outcome);
      cv.notify_all();
    });
    bool ended = false;
    {
      std::unique_lock lock(m);
      ended = cv.wait_for(lock, options.ending_bound + kRoom, [&] { return attempt.has_value(); });
    }
    if (!ended) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      ADD_FAILURE() << "the launch was still trying " << waited.count() << " ms after it began, with an ending bound of "
                    << options.ending_bound.count() << " ms: it never gives up on an instance that stays";
      release();
    }
    launch.join();
    if (!ended) return std::nullopt;
    return attempt;
  }

  test::TempDir dir;
  std::filesystem::path key;
  Inbox inbox;
  std::unique_ptr<InstanceGuard> first;  // gone before the inbox it serves
};

TEST_F(InstanceTransport, SecondLaunchIsForwardedWithArgumentsAndFolder) {
  // A key as the program passes it: a folder (on Windows it names a pipe).
  key = dir / "instance";
  first = serve_first(key, inbox.receiver());
  ASSERT_TRUE(first);

  const SecondLaunch launch{{kFolders.program, "--quit", "with space", "\xff bad utf-8"}, kFolders.work};
  auto second = acquire_instance(key, launch);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  // Invalid UTF-8 is replaced, so that it cannot match any switch.
  EXPECT_EQ(inbox.launches[0].argv,
            (std::vector<std::string>{kFolders.program, "--quit", "with space", "\xEF\xBF\xBD bad utf-8"}));
  EXPECT_EQ(inbox.launches[0].cwd, kFolders.work);

  // Another key is another instance.
  auto other = acquire_instance(dir / "other", launch);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->guard);

  // Once the first instance has gone, the next launch is the first one.
  first.reset();
  auto third = acquire_instance(key, launch);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->forwarded);
  EXPECT_TRUE(third->guard);
}

TEST_F(InstanceTransport, OversizedAndMalformedMessagesAreRefusedUnanswered) {
  ASSERT_TRUE(start_first("limits"));
  const std::string ok = encode_launch({{"calmhand", "--minimized"}, kFolders.root});
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"too long", framed(static_cast<std::uint32_t>(kMaxInstanceMessage + 1), std::string(64, 'x'))},
           {"not json", framed(5, "hello")},
           {"wrong shape", framed(12, R"({"argv":"x"})")},
           {"cut short", framed(static_cast<std::uint32_t>(ok.size()), ok.substr(0, 5))},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(send_raw(key, c.bytes));
  }
  EXPECT_TRUE(send_raw(key, framed(static_cast<std::uint32_t>(ok.size()), ok)));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand", "--minimized"}));
}

TEST_F(InstanceTransport, AnArgumentPastTheLimitStillReachesTheRunningInstance) {
  ASSERT_TRUE(start_first("huge"));
  for (const auto& argv : {std::vector<std::string>{"calmhand", kHuge},
                           std::vector<std::string>{"calmhand", kHuge, "--quit"}}) {
    auto second = acquire_instance(key, {argv, kFolders.work});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->forwarded);
    EXPECT_FALSE(second->unanswered);
    EXPECT_FALSE(second->guard);
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand"}));
  EXPECT_EQ(inbox.launches[1].argv, (std::vector<std::string>{"calmhand", "--quit"}));
  EXPECT_EQ(inbox.launches[1].cwd, kFolders.work);
}

TEST_F(InstanceTransport, TheRunningInstanceMayTakeTheForegroundBeforeTheLaunchIsSent) {
  std::mutex m;
  std::vector<std::string> order;
  key = test_key(dir, "foreground");
  // Its own instance, gone before what its receiver holds.
  auto running = serve_first(key, [&, deliver = inbox.receiver()](SecondLaunch l) {
    {
      std::lock_guard lock(m);
      order.push_back("received");
    }
    return deliver(std::move(l));
  });
  ASSERT_TRUE(running);
  ForwardOptions options;
  options.before_send = [&](std::uint32_t pid) {
    std::lock_guard lock(m);
    order.push_back("allow " + std::to_string(pid));
    allow_foreground_to(pid);
  };
  auto second = acquire_instance(key, {{"calmhand"}, kFolders.root}, options);
  ASSERT_TRUE(second && second->forwarded);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"allow " + std::to_string(this_process_id()), "received"}));
}

TEST_F(InstanceTransport, AnInstanceThatAnswersAfterTheReachBoundStillTakesTheLaunch) {
  ForwardOptions options;
  options.reach_bound = 100ms;
  options.answer_bound = 20s;
  // The answer comes well after the reach bound: the delay is the case.
  ASSERT_TRUE(start_first("late", [delay = options.reach_bound * 5, deliver = inbox.receiver()](SecondLaunch l) {
    std::this_thread::sleep_for(delay);
    return deliver(std::move(l));
  }));
  auto second = acquire_instance(key, {{"calmhand", "--minimized"}, kFolders.root}, options);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
}

TEST_F(InstanceTransport, AnInstanceThatNeverAnswersEndsTheLaunchWithoutASecondProgram) {
  key = test_key(dir, "silent");
  auto silent = hold_silently(key);
  ASSERT_TRUE(silent);
  ForwardOptions options;
  options.reach_bound = 2s;
  options.answer_bound = 300ms;
  auto attempt = acquire_instance(key, {{"calmhand", "secret"}, kFolders.root}, options);
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->forwarded);
  EXPECT_FALSE(attempt->guard);
  // It took the connection: never a second program beside it.
  EXPECT_TRUE(attempt->unanswered);
  // Once it has gone, the next launch is the first one.
  silent.reset();
  auto fresh = acquire_instance(key, {{"calmhand"}, kFolders.root});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->guard);
}

TEST_F(InstanceTransport, AMessageOfExactlyTheLimitArrivesWholeAndOneByteMoreIsCut) {
  ASSERT_TRUE(start_first("exact"));
  const SecondLaunch exact = launch_of_size(65536, kFolders.work);
  const SecondLaunch over = launch_of_size(65537, kFolders.work);
  ASSERT_EQ(encode_launch(exact).size(), 65536u);
  ASSERT_EQ(encode_launch(over).size(), 65537u);
  for (const SecondLaunch* launch : {&exact, &over}) {
    auto second = acquire_instance(key, *launch);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->forwarded);
    EXPECT_FALSE(second->unanswered);
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.launches[0].argv, exact.argv);
  EXPECT_EQ(inbox.launches[1].argv, (std::vector<std::string>{"calmhand"}));
  EXPECT_EQ(inbox.launches[1].cwd, kFolders.work);
}

TEST_F(InstanceTransport, TheListenerTakesAMessageOfExactlyTheLimitAndRefusesOneByteMore) {
  ASSERT_TRUE(start_first("listener-limit"));
  const std::string exact = encode_launch(launch_of_size(65536, kFolders.root));
  const std::string over = encode_launch(launch_of_size(65537, kFolders.root));
  EXPECT_FALSE(send_raw(key, framed(65537, over)));
  EXPECT_TRUE(send_raw(key, framed(65536, exact)));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(encode_launch(inbox.launches[0]), exact);
}

// A running instance still starting up answers only once it serves, which
// may be well after the reach bound: the launch waits with the program's
// own answer bound, not a case's.
TEST_F(InstanceTransport, ALaunchWaitsForAnInstanceStillStartingUpWithTheDefaultBound) {
  key = test_key(dir, "starting");
  auto running = acquire_instance(key, {{"calmhand"}, kFolders.root});
  ASSERT_TRUE(running && running->guard);
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  ForwardOptions options;  // the program's bounds
  options.before_send = [&](std::uint32_t) {
    std::lock_guard lock(m);
    reached = true;
    cv.notify_all();
  };
  std::optional<Result<InstanceAttempt>> attempt;
  std::thread second([&] { attempt = acquire_instance(key, {{"calmhand", "--minimized"}, kFolders.root}, options); });
  bool was_reached = false;
  {
    std::unique_lock lock(m);
    was_reached = cv.wait_for(lock, 5s, [&] { return reached; });
  }
  // A start-up longer than a couple of seconds: the delay is the case.
  std::this_thread::sleep_for(2500ms);
  running->guard->serve(inbox.receiver());
  second.join();
  ASSERT_TRUE(was_reached);
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_TRUE((*attempt)->forwarded);
  EXPECT_FALSE((*attempt)->unanswered);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"calmhand", "--minimized"}));
}

// An instance that is ending takes no launch; the launch waits for it to go
// and is then the first instance itself: never a hand-over nobody sees, and
// never a second program beside the ending one.
TEST_F(InstanceTransport, ALaunchAnEndingInstanceDidNotTakeWaitsForItToGoThenIsTheFirst) {
  ASSERT_TRUE(start_first("ending", inbox.ending()));
  ForwardOptions options;
  options.ending_bound = 20s;
  std::optional<Result<InstanceAttempt>> attempt;
  std::thread second([&] { attempt = acquire_instance(key, {{"calmhand"}, kFolders.root}, options); });
  // Told it was not taken, and trying again.
  const bool tried_again = inbox.wait_for(2);
  first.reset();  // the ending instance has gone
  second.join();
  ASSERT_TRUE(tried_again);
  EXPECT_TRUE(is_the_first(attempt));
}

// An exit may take about 8 s (the session upload and the last delivery pass,
// 3 s each, then the host's teardown). A launch behind such an exit, with the
// program's own bounds, waits for it all the way and is then the first
// instance itself: giving up sooner would leave no program running at all.
// The case lasts as long as that exit.
TEST_F(InstanceTransport, ALaunchBehindAnExitAsLongAsARealOneWaitsForItWithTheProgramsOwnBounds) {
  constexpr auto kExit = 8s;
  ASSERT_TRUE(start_first("long-exit", inbox.ending()));
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<InstanceAttempt>> attempt;
  std::thread second([&] {
    auto outcome = acquire_instance(key, {{"calmhand"}, kFolders.root});  // the program's bounds
    std::lock_guard lock(m);
    attempt = std::move(outcome);
    cv.notify_all();
  });
  const bool reached = inbox.wait_for(1);
  const auto since = std::chrono::steady_clock::now();
  bool gave_up = false;
  {
    // Still trying while the instance ends.
    std::unique_lock lock(m);
    gave_up = cv.wait_until(lock, since + kExit, [&] { return attempt.has_value(); });
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  first.reset();  // the ending instance has gone
  second.join();
  ASSERT_TRUE(reached);
  EXPECT_FALSE(gave_up) << "the launch ended " << waited.count() << " ms after the instance first turned it away";
  EXPECT_TRUE(is_the_first(attempt));
}

// An instance whose listener stops while a launch connects closes that
// connection before it answers: the launch tries again, as one turned away
// does, and is the first once the instance has gone. Giving up there would
// leave no program running at all. The launch meets the close wherever it
// is: writing its message into a connection closed before (a broken pipe),
// as it writes (a reset, or the broken pipe), or waiting for the answer
// once the instance has read the message (the end of the connection).
TEST_F(InstanceTransport, ALaunchCutOffBeforeTheAnswerTriesAgainAndIsTheFirstOnceTheInstanceHasGone) {
  struct Case {
    const char* name;
    CutOff when;
    bool closed_before_the_launch_writes;  // each try waits for its cut before it sends
  };
  const Case cases[] = {
      {"closed unread as the launch writes", CutOff::unread, false},
      {"closed before the launch writes", CutOff::unread, true},
      {"closed once the message is read", CutOff::after_the_message, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key = test_key(dir, c.name);
    auto cutting = cut_off_each(key, c.when);
    ASSERT_TRUE(cutting);
    // The first two tries are the case; the launch touches the stand-in no
    // more once both have passed this point, so it may go.
    std::mutex m;
    std::condition_variable cv;
    std::size_t reached = 0;
    std::size_t passed = 0;
    ForwardOptions options;
    options.ending_bound = 20s;
    options.before_send = [&](std::uint32_t) {
      std::size_t n = 0;
      {
        std::lock_guard lock(m);
        n = ++reached;
      }
      if (c.closed_before_the_launch_writes && n <= 2) (void)cutting->wait_for_cuts(n);
      std::lock_guard lock(m);
      ++passed;
      cv.notify_all();
    };
    std::optional<Result<InstanceAttempt>> attempt;
    bool ended = false;
    std::thread second([&] {
      auto outcome = acquire_instance(key, {{"calmhand"}, kFolders.root}, options);
      std::lock_guard lock(m);
      attempt = std::move(outcome);
      ended = true;
      cv.notify_all();
    });
    std::size_t tries = 0;
    {
      // Two tries, or a launch that ended before its second.
      std::unique_lock lock(m);
      cv.wait_for(lock, 5s, [&] { return passed >= 2 || ended; });
      tries = passed;
    }
    cutting.reset();  // the instance has gone
    second.join();
    EXPECT_TRUE(is_the_first(attempt));
    EXPECT_GE(tries, 2u) << "the launch did not try again while the instance was there";
  }
}

// One that cuts every launch off and stays is still there: the launch ends
// at the ending bound, with no second program beside it, and says it was
// not answered rather than that the instance was ending or busy.
TEST_F(InstanceTransport, AnInstanceThatCutsEveryLaunchOffEndsItWithoutASecondProgram) {
  key = test_key(dir, "cut-always");
  auto cutting = cut_off_each(key);
  ASSERT_TRUE(cutting);
  ForwardOptions options;
  options.ending_bound = 300ms;
  auto bounded = launch_against_one_that_stays(options, [&] { cutting.reset(); });
  ASSERT_TRUE(bounded);
  auto& attempt = *bounded;
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(cutting->wait_for_cuts(2));
  EXPECT_FALSE(attempt->guard);
  EXPECT_FALSE(attempt->forwarded);
  EXPECT_TRUE(attempt->unanswered);
  EXPECT_FALSE(attempt->ending);
  EXPECT_FALSE(attempt->busy);
}

// A launch turned away tries again every 50 ms, so that it starts soon after
// an ending instance has gone. Counted over a span of 2 s that the launch
// may try for: 41 tries in all at that pace. The work of each try adds to
// the spacing, so a loaded machine gives fewer, never more (30 at the least
// on two cores shared with four busy loops); twice the spacing gives 21 at
// the most. Each pause lasts its 50 ms at the least however idle the
// machine, so more than 41 means shorter pauses; the bound leaves room for
// a timer that ends a pause a little early, while the 20 ms pace of a
// launch still looking for the instance gives about a hundred.
TEST_F(InstanceTransport, ALaunchTurnedAwayTriesAgainEvery50Milliseconds) {
  ASSERT_TRUE(start_first("pace", inbox.ending()));
  ForwardOptions options;
  options.ending_bound = 2s;
  auto bounded = launch_against_one_that_stays(options, [&] { first.reset(); });
  ASSERT_TRUE(bounded);
  auto& attempt = *bounded;
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->unanswered);
  EXPECT_GE(inbox.count(), 25u);
  EXPECT_LE(inbox.count(), 45u);
}

// An instance that stays there and never takes the launch ends it without a
// second program; the launch knows whether the instance said it was ending
// or only that it could not take it just now.
TEST_F(InstanceTransport, AnInstanceThatNeverTakesTheLaunchEndsItWithoutASecondProgram) {
  struct Case {
    const char* name;
    std::vector<LaunchAnswer> answers;  // the instance's, one per try, the last one repeated
    bool ending;
  };
  const Case cases[] = {
      {"ending", {LaunchAnswer::ending}, true},
      {"busy", {LaunchAnswer::busy}, false},
      {"busy, then ending", {LaunchAnswer::busy, LaunchAnswer::busy, LaunchAnswer::ending}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tries = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(start_first(c.name, [tries, answers = c.answers](SecondLaunch) {
      return answers[std::min(tries->fetch_add(1), answers.size() - 1)];
    }));
    ForwardOptions options;
    options.ending_bound = 1s;  // room for the three tries of the last case
    auto bounded = launch_against_one_that_stays(options, [&] { first.reset(); });
    ASSERT_TRUE(bounded);
    auto& attempt = *bounded;
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(attempt->forwarded);
    EXPECT_FALSE(attempt->guard);
    EXPECT_TRUE(attempt->unanswered);
    EXPECT_EQ(attempt->ending, c.ending);
    EXPECT_EQ(attempt->busy, !c.ending);
    EXPECT_GE(tries->load(), c.answers.size());
    first.reset();
  }
}

// Not taken now (its main thread was busy) is tried again, and taken then.
TEST_F(InstanceTransport, ALaunchNotTakenAtFirstIsTakenOnALaterTry) {
  auto refused = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(start_first("busy", [refused, deliver = inbox.receiver()](SecondLaunch l) {
    if (refused->fetch_add(1) == 0) return LaunchAnswer::busy;
    return deliver(std::move(l));
  }));
  auto attempt = acquire_instance(key, {{"calmhand", "--quit"}, kFolders.root});
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->forwarded);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(refused->load(), 2);
}

}  // namespace
}  // namespace calmhand::shell::instance_cases
