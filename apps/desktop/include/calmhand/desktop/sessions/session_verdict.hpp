#pragma once
// The page-level verdict the status pump derives from each host status. The
// session file records its changes by name.

#include <string_view>

namespace calmhand::desktop {

enum class Verdict { helping, ready, partial, paused, cant_confirm };

constexpr std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::helping: return "helping";
    case Verdict::ready: return "ready";
    case Verdict::partial: return "partial";
    case Verdict::paused: return "paused";
    case Verdict::cant_confirm: return "cant_confirm";
  }
  return "cant_confirm";
}

}  // namespace calmhand::desktop
