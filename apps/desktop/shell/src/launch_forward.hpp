#pragma once
// What a launch learns from one try at handing itself to the running
// instance, the same over the socket and the named pipe.

#include "calmhand/shell/single_instance.hpp"

namespace calmhand::shell::detail {

// Unreachable: nobody of this user took the connection. Ending or busy:
// the instance answered that it did not take the launch, and why.
// Unanswered: an instance of this user took the connection but gave no
// answer (in time, or one that is no answer).
enum class Forwarded { answered, ending, busy, unanswered, unreachable };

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

}  // namespace calmhand::shell::detail
