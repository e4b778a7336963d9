/*
 * Reads and changes whether the program starts with Windows, by one of two routes. When
 * is_packaged holds, the startup task's state decides; otherwise a Run value with the quoted
 * program path and a suffix does. Reading compares the stored path with the running executable's,
 * and writing takes its path from the same helper, so a value written here is recognised later.
 */
#include "calmhand/desktop/commands/autostart.hpp"

#include "calmhand/support/unicode_trim.hpp"

namespace calmhand::desktop {

namespace {

bool is_on(StartupTaskState s) { return s == StartupTaskState::enabled || s == StartupTaskState::enabled_by_policy; }

std::string state_error(StartupTaskState s) {
  return "startup_task_state_" + std::to_string(static_cast<std::int32_t>(s));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> exe_path_for_autostart(WindowsServices& services) {
  auto path = services.executable_path();
  if (!path) return fail(path.error());
  std::string text = path->string();
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix must be tested first, since the shorter one matches it too and would leave
  // "UNC\server\share". Here "\\?\UNC\server\share" becomes "\\server\share".
  if (starts_with(text, unc)) {
    text = "\\\\" + text.substr(unc.size());
  } else if (text.size() > 3 && starts_with(text, verbatim)) {
    text.erase(0, verbatim.size());
  }
  return text;
}

std::string_view run_value_program(std::string_view command) {
  command = support::trim_unicode_white_space(command);
  if (!command.empty() && command.front() == '"') {
    command.remove_prefix(1);
    // Without a closing quote find gives npos, and the whole rest is taken as the path.
    return command.substr(0, command.find('"'));
  }
  std::size_t end = 0;
  while (end < command.size() && !is_ascii_space(command[end])) ++end;
  return command.substr(0, end);
}

bool same_program_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool read_autostart(WindowsServices& services) {
  if (is_packaged(services)) {
    auto state = services.startup_task_state();
    return state && is_on(*state);
  }
  auto path = exe_path_for_autostart(services);
  if (!path) return false;
  auto value = services.read_run_value();
  if (!value || !*value) return false;
  return same_program_path(run_value_program(**value), *path);
}

Result<bool> apply_autostart(WindowsServices& services, bool wanted) {
  if (is_packaged(services)) {
    auto state = services.set_startup_task(wanted);
    if (!state) return fail(state.error());
    // A call that succeeds can still leave the task in another state, so the state that came back
    // is compared with the wish.
    if (is_on(*state) != wanted) return fail(Error::other(state_error(*state)));
    return wanted;
  }
  if (!wanted) {
    if (auto deleted = services.delete_run_value(); !deleted) return fail(deleted.error());
    return false;
  }
  auto path = exe_path_for_autostart(services);
  if (!path) return fail(path.error());
  // The quotes keep a path with spaces whole: unquoted, run_value_program would cut "C:\My
  // Apps\a.exe" to "C:\My".
  if (auto written = services.write_run_value("\"" + *path + "\"" + std::string(kRunValueSuffix)); !written) {
    return fail(written.error());
  }
  return true;
}

}  // namespace calmhand::desktop
