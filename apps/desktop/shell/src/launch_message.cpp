// The message a second launch sends to the running instance, the same on
// every platform: {"argv": [...], "cwd": "..."}, invalid UTF-8 replaced so
// that a broken argument can never match a switch. Also the ways to acquire
// the instance that are the same on every platform.
#include "calmhand/shell/single_instance.hpp"
#include "calmhand/support/json.hpp"
#include "text.hpp"

namespace calmhand::shell {

namespace {

constexpr char kTaken = 'A';
constexpr char kEnding = 'E';  // not taken: try again, then start once it has gone
constexpr char kBusy = 'B';    // not taken just now: try again

}  // namespace

char launch_answer_byte(LaunchAnswer answer) {
  switch (answer) {
    case LaunchAnswer::taken: return kTaken;
    case LaunchAnswer::ending: return kEnding;
    case LaunchAnswer::busy: return kBusy;
  }
  return kEnding;
}

std::optional<LaunchAnswer> launch_answer_of(char byte) {
  switch (byte) {
    case kTaken: return LaunchAnswer::taken;
    case kEnding: return LaunchAnswer::ending;
    case kBusy: return LaunchAnswer::busy;
    default: return std::nullopt;
  }
}

std::string encode_launch(const SecondLaunch& launch) {
  std::string out;
  json::ObjectWriter w(out);
  w.array_field("argv", [&](json::ArrayWriter& a) {
    for (const auto& arg : launch.argv) a.value(detail::utf8_lossy(arg));
  });
  w.field("cwd", detail::utf8_lossy(launch.cwd));
  w.close();
  return out;
}

namespace {

bool is_kept_switch(std::string_view arg, std::string_view& which) {
  if (arg == "--quit") {
    which = "--quit";
    return true;
  }
  constexpr std::string_view minimized = "--minimized";
  if (arg.size() != minimized.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i] >= 'A' && arg[i] <= 'Z' ? static_cast<char>(arg[i] - 'A' + 'a') : arg[i];
    if (c != minimized[i]) return false;
  }
  which = minimized;
  return true;
}

// The bytes one argument takes in the list, without its separator.
std::size_t quoted_size(const std::string& arg) {
  std::string quoted;
  json::append_string(quoted, detail::utf8_lossy(arg));
  return quoted.size();
}

}  // namespace

SecondLaunch fit_launch(const SecondLaunch& launch, std::size_t limit) {
  if (encode_launch(launch).size() <= limit) return launch;
  SecondLaunch cut;
  cut.cwd = launch.cwd;
  // The switches first: each kind once, wherever it stood.
  std::size_t quoted = 0;  // the kept arguments' texts
  std::size_t kept = 0;
  bool quit_seen = false;
  bool minimized_seen = false;
  std::vector<bool> keep(launch.argv.size(), false);
  for (std::size_t i = 0; i < launch.argv.size(); ++i) {
    std::string_view which;
    if (!is_kept_switch(launch.argv[i], which)) continue;
    bool& seen = which == "--quit" ? quit_seen : minimized_seen;
    if (seen) continue;
    seen = true;
    keep[i] = true;
    quoted += quoted_size(launch.argv[i]);
    ++kept;
  }
  // The message with `n` arguments of `q` bytes: a comma between two.
  std::size_t frame = encode_launch(SecondLaunch{{}, cut.cwd}).size();
  const auto size_with = [&frame](std::size_t q, std::size_t n) { return frame + q + (n > 0 ? n - 1 : 0); };
  if (size_with(quoted, kept) > limit) {
    cut.cwd.clear();
    frame = encode_launch(SecondLaunch{{}, {}}).size();
  }
  bool cutting = false;
  for (std::size_t i = 0; i < launch.argv.size(); ++i) {
    if (keep[i]) {
      cut.argv.push_back(launch.argv[i]);
      continue;
    }
    if (cutting) continue;
    const std::size_t size = quoted_size(launch.argv[i]);
    if (size_with(quoted + size, kept + 1) > limit) {
      cutting = true;
      continue;
    }
    quoted += size;
    ++kept;
    cut.argv.push_back(launch.argv[i]);
  }
  return cut;
}

Result<SecondLaunch> decode_launch(std::string_view text) {
  SecondLaunch launch;
  auto ok = json::parse_object(text, "struct SecondLaunch",
                               {json::required("argv", launch.argv), json::required("cwd", launch.cwd)});
  if (!ok) return fail(ok.error());
  return launch;
}

// One bound for reaching the instance, for its answer and for its end,
// whatever the transport.
Result<InstanceAttempt> acquire_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                         std::chrono::milliseconds bound) {
  ForwardOptions options;
  options.reach_bound = bound;
  options.answer_bound = bound;
  options.ending_bound = bound;
  return acquire_instance(folder, launch, options);
}

}  // namespace calmhand::shell
