/*
 * Turns a kind, a seed and a length into a scenario: a planned path with its button presses, plus
 * the parameters of the tremor that goes with it. make_scenario() picks one builder, which keeps
 * adding movements to the path until its duration reaches the asked seconds. Apart from hover, the
 * builders finish the movement they are in, so a path can run past that length. Presses are placed
 * by absolute path time, which is why builders read path.duration() before adding the segments a
 * press belongs to.
 */
#include "calmhand/synthetic-hand/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "calmhand/synthetic-hand/random.hpp"

namespace calmhand::synthetic_hand {

namespace {

constexpr double kMargin = 40.0;
constexpr Vec2 kMiddle{kDesktopWidth / 2, kDesktopHeight / 2};

bool on_desktop(Vec2 p, double margin) {
  return p.x >= margin && p.x <= kDesktopWidth - margin && p.y >= margin &&
         p.y <= kDesktopHeight - margin;
}

// A point `distance` away from `from` that stays on the desktop; after many
// misses the direction turns towards the middle.
Vec2 pick_target(Vec2 from, double distance, Rng& rng) {
  // The limit on attempts makes the search end even when no direction at this distance fits, as
  // can happen for long moves.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const double a = rng.uniform(0.0, 2.0 * std::numbers::pi);
    const Vec2 p = from + distance * Vec2{std::cos(a), std::sin(a)};
    if (on_desktop(p, kMargin)) return p;
  }
  const Vec2 towards = kMiddle - from;
  const double len = norm(towards);
  // This close to the middle the direction is nearly undefined and the division below could blow
  // up, so the move simply goes right.
  if (len < 1.0) return from + Vec2{distance, 0.0};
  // The length stays exactly `distance`, so the point passes the middle when that is nearer.
  // Callers rely on the length to work out durations.
  return from + (distance / len) * towards;
}

// Movement time grows with the log of the distance (Fitts-like), with some
// spread from reach to reach.
double reach_duration(double distance, Rng& rng) {
  // At 300 px the logarithm is log2(16) = 4, so the base is 0.25 + 0.72 = 0.97 s and the result
  // lies between about 0.87 and 1.07 s.
  const double base = 0.25 + 0.18 * std::log2(1.0 + distance / 20.0);
  return base * rng.uniform(0.9, 1.1);
}

void build_hover(VoluntaryPath& path, double seconds) { path.hold(seconds); }

void build_drift(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.5);
  while (path.duration() < seconds) {
    const double speed = rng.uniform(8.0, 30.0);
    const double leg_s = rng.uniform(1.5, 3.0);
    // The length is speed times time, so the leg runs at the drawn speed: 20 px/s for 2 s gives a
    // target 40 px away.
    path.line_to(pick_target(path.end_position(), speed * leg_s, rng), leg_s);
  }
}

void build_circles(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.5);
  while (path.duration() < seconds) {
    const double radius = rng.uniform(60.0, 200.0);
    const double period = rng.uniform(2.5, 5.0);
    const double turns = rng.uniform(1.0, 2.0);
    // The centre lies towards the middle of the desktop so the circle stays on it.
    const Vec2 here = path.end_position();
    const Vec2 away = here - kMiddle;
    // circle() puts the centre opposite to start_angle as seen from the current point. Taking the
    // angle from the middle to that point therefore places the centre on the middle's side, and up
    // to 0.5 rad either way varies it. Within 1 px of the middle there is no useful direction, so
    // 0 stands in.
    const double start_angle =
        (norm(away) > 1.0 ? std::atan2(away.y, away.x) : 0.0) + rng.uniform(-0.5, 0.5);
    path.circle(radius, period, turns, start_angle, rng.uniform() < 0.5);
  }
}

void build_reaches(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    const double distance = rng.uniform(100.0, 1000.0);
    const Vec2 target = pick_target(path.end_position(), distance, rng);
    path.reach_to(target, reach_duration(distance, rng), rng.uniform(0.6, 1.0));
  }
}

void build_clicks(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    // The press starts now and the hold below outlasts it by at least 0.4 s, so the click happens
    // at rest and is over before the next one starts.
    const double press_at = path.duration();
    const double held = rng.uniform(0.08, 0.16);
    path.press(press_at, press_at + held);
    path.hold(held + rng.uniform(0.4, 0.8));
  }
}

void build_drags(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    const double distance = rng.uniform(100.0, 400.0);
    const Vec2 target = pick_target(path.end_position(), distance, rng);
    const double grab_s = 0.25;
    const double move_s = reach_duration(distance, rng);
    const double dwell_s = 0.3;
    // Taken before the hold, so the button is down through grab, move and dwell: a 0.97 s move
    // gives a press of 0.25 + 0.97 + 0.3 = 1.52 s.
    const double press_at = path.duration();
    // Pressed before the reach starts, so the reach knows it is a drag.
    path.press(press_at, press_at + grab_s + move_s + dwell_s);
    path.hold(grab_s);
    path.reach_to(target, move_s, dwell_s);
    path.hold(rng.uniform(0.4, 0.7));
  }
}

void build_targets(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    const double distance = rng.uniform(100.0, 1000.0);
    const Vec2 target = pick_target(path.end_position(), distance, rng);
    const double move_s = reach_duration(distance, rng);
    const double aim_s = rng.uniform(0.25, 0.5);  // from arrival to the press
    const double held = rng.uniform(0.08, 0.16);
    // The press is timed from the end of a reach that is added only afterwards. Starting at 0.8 s
    // with a 1.0 s move, arrival is at 1.8 s; an aim of 0.3 s and a press of 0.1 s put the click
    // at 2.1 to 2.2 s. The dwell then lasts until 2.4 to 2.6 s, so the click stays inside it.
    const double arrive = path.duration() + move_s;
    path.press(arrive + aim_s, arrive + aim_s + held);
    path.reach_to(target, move_s, aim_s + held + rng.uniform(0.2, 0.4));
  }
}

// Fast reaches: Fitts-like movement time, but with the spread people show
// from one reach to the next (a 460 px reach takes 0.25 to 0.5 s), kept
// within 0.15 to 0.6 s; then a short dwell with a click on the target.
double fast_reach_duration(double distance, Rng& rng) {
  // At 460 px the base is about 0.36 s, which spreads to 0.25 to 0.49 s. Both limits can take
  // effect: 100 px times 0.7 comes to 0.14 s and is raised to 0.15, while 1000 px times 1.35 comes
  // to 0.607 s and is cut to 0.6.
  const double base = 0.081 * std::log2(1.0 + distance / 20.0) - 0.01;
  return std::clamp(base * rng.uniform(0.7, 1.35), 0.15, 0.6);
}

void build_fast(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    const double distance = rng.uniform(100.0, 1000.0);
    const Vec2 target = pick_target(path.end_position(), distance, rng);
    const double move_s = fast_reach_duration(distance, rng);
    const double aim_s = rng.uniform(0.1, 0.25);  // from the stop to the press
    const double held = rng.uniform(0.08, 0.16);
    const double arrive = path.duration() + move_s;
    path.press(arrive + aim_s, arrive + aim_s + held);
    path.reach_to(target, move_s, aim_s + held + rng.uniform(0.1, 0.3));
  }
}

void build_trials(VoluntaryPath& path, double seconds, Rng& rng) {
  path.hold(0.8);
  while (path.duration() < seconds) {
    const double distance = rng.uniform(100.0, 1000.0);
    const Vec2 target = pick_target(path.end_position(), distance, rng);
    const Vec2 from = path.end_position();
    // pick_target() keeps the drawn distance of at least 100 px, so this does not divide by zero.
    const Vec2 dir = (1.0 / norm(target - from)) * (target - from);
    // Some reaches stop for a moment on the way.
    if (rng.uniform() < 0.4) {
      const double share = rng.uniform(0.5, 0.8);
      // The stop lies on the straight line to the target. The dwell is 0 because the pause is a
      // hold of its own on the next line.
      path.reach_to(from + share * (target - from), reach_duration(share * distance, rng), 0.0);
      path.hold(rng.uniform(0.15, 0.4));
    }
    // The reach falls a few pixels short, then the hand creeps onto the
    // target, pauses and clicks.
    const Vec2 short_of = target - rng.uniform(4.0, 12.0) * dir;
    // The time is based on what is left from the current end, which may be the stop: for 500 px
    // with a stop at 300 and a shortfall of 10, that is 190 px, not 490.
    path.reach_to(short_of, reach_duration(norm(short_of - path.end_position()), rng), rng.uniform(0.05, 0.2));
    path.line_to(target, rng.uniform(0.3, 0.7));
    // Read after the creep has been added, so the pause counts from the arrival on the target.
    const double press_at = path.duration() + rng.uniform(0.15, 0.4);
    const double held = rng.uniform(0.08, 0.16);
    path.press(press_at, press_at + held);
    // The difference is the pause plus the press, so the path rests on the target until 0.2 to 0.4
    // s after the release.
    path.hold(press_at + held - path.duration() + rng.uniform(0.2, 0.4));
  }
}

}  // namespace

std::string_view scenario_name(ScenarioKind kind) {
  switch (kind) {
    case ScenarioKind::hover: return "hover";
    case ScenarioKind::drift: return "drift";
    case ScenarioKind::circles: return "circles";
    case ScenarioKind::reaches: return "reaches";
    case ScenarioKind::clicks: return "clicks";
    case ScenarioKind::drags: return "drags";
    case ScenarioKind::targets: return "targets";
    case ScenarioKind::trials: return "trials";
    case ScenarioKind::fast: return "fast";
  }
  return "hover";
}

std::optional<ScenarioKind> scenario_from_name(std::string_view name) {
  // Searching through scenario_name() keeps the spelling in one place. The match is exact, and a
  // kind is found only if it is listed in kAllScenarios.
  for (ScenarioKind k : kAllScenarios) {
    if (scenario_name(k) == name) return k;
  }
  return std::nullopt;
}

Scenario make_scenario(ScenarioKind kind, std::uint64_t seed, double seconds,
                       double tremor_amplitude_px) {
  Scenario s;
  s.kind = kind;
  s.seed = seed;
  Rng root(seed);
  // Path and tremor draw from separate children, so the tremor parameters for a seed stay the same
  // whatever the kind and however many draws the path takes.
  Rng path_rng = root.fork(1);
  Rng tremor_rng = root.fork(2);
  switch (kind) {
    case ScenarioKind::hover: build_hover(s.path, seconds); break;
    case ScenarioKind::drift: build_drift(s.path, seconds, path_rng); break;
    case ScenarioKind::circles: build_circles(s.path, seconds, path_rng); break;
    case ScenarioKind::reaches: build_reaches(s.path, seconds, path_rng); break;
    case ScenarioKind::clicks: build_clicks(s.path, seconds, path_rng); break;
    case ScenarioKind::drags: build_drags(s.path, seconds, path_rng); break;
    case ScenarioKind::targets: build_targets(s.path, seconds, path_rng); break;
    case ScenarioKind::trials: build_trials(s.path, seconds, path_rng); break;
    case ScenarioKind::fast: build_fast(s.path, seconds, path_rng); break;
  }
  s.tremor.frequency_hz = tremor_rng.uniform(kTremorMinHz + 0.5, kTremorMaxHz - 0.5);
  s.tremor.amplitude_px = tremor_amplitude_px;
  s.tremor.minor_ratio = tremor_rng.uniform(0.2, 0.8);
  // Half a turn covers every tilt, since an ellipse turned by pi looks the same.
  s.tremor.orientation_rad = tremor_rng.uniform(0.0, std::numbers::pi);
  return s;
}

}  // namespace calmhand::synthetic_hand
