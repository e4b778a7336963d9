#pragma once
// What a launch learns from one try at handing itself to the running
// instance, the same over the socket and the named pipe.

#include <chrono>

#include "calmhand/shell/single_instance.hpp"

namespace calmhand::shell::detail {

// Unreachable: nobody of this user took the connection. Ending or busy:
// the instance answered that it did not take the launch, and why. Cut: the
// instance closed the connection before it answered, as one whose listener
// stops while the launch connects does. Unanswered: an instance of this
// user took the connection but gave no answer (in time, or one that is no
// answer).
enum class Forwarded { answered, ending, busy, cut, unanswered, unreachable };

// What a listener that is stopping answers every launch.
inline LaunchAnswer answer_ending(SecondLaunch) { return LaunchAnswer::ending; }

inline Forwarded forwarded_by(char byte) {
  const auto answer = launch_answer_of(byte);
  if (!answer) return Forwarded::unanswered;
  switch (*answer) {
    case LaunchAnswer::taken: return Forwarded::answered;
    case LaunchAnswer::ending: return Forwarded::ending;
    case LaunchAnswer::busy: return Forwarded::busy;
  }
  return Forwarded::unanswered;
}

// The tries at an instance that did not take the launch: turned away
// (ending, or busy) or cut off before the answer. Such an instance is tried
// again until it takes the launch or has gone, within the ending bound,
// counted from the first such try. A cut is no answer that could act on the
// launch later: the instance's end of the connection is gone.
class TurnedAway {
 public:
  explicit TurnedAway(std::chrono::milliseconds bound) : bound_(bound) {}

  // Notes one try that neither reached a taking instance nor went unanswered.
  void note(Forwarded forwarded) {
    if (forwarded != Forwarded::ending && forwarded != Forwarded::busy && forwarded != Forwarded::cut) return;
    ending_ = ending_ || forwarded == Forwarded::ending;
    busy_ = busy_ || forwarded == Forwarded::busy;
    if (!any_) deadline_ = std::chrono::steady_clock::now() + bound_;
    any_ = true;
  }
  // Whether any try was turned away or cut off.
  bool any() const { return any_; }
  bool over() const { return any_ && std::chrono::steady_clock::now() >= deadline_; }
  // The launch ends without a second program beside the instance still
  // there, saying what the instance said.
  InstanceAttempt given_up() const { return InstanceAttempt{nullptr, false, true, ending_, busy_ && !ending_}; }

 private:
  std::chrono::milliseconds bound_;
  std::chrono::steady_clock::time_point deadline_{};
  bool any_ = false;
  bool ending_ = false;
  bool busy_ = false;
};

}  // namespace calmhand::shell::detail
