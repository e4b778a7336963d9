#include "calmhand/desktop/program/windows_services.hpp"

#include <algorithm>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::desktop {

// A buffer that is too small still proves that a package name exists, so it counts as packaged
// just as success does.
bool is_packaged(WindowsServices& services) {
  const std::int32_t probe = services.package_full_name_probe();
  return probe == kErrorSuccess || probe == kErrorInsufficientBuffer;
}

// Tries the toast first and the tray balloon only if that fails. The result tells the caller which
// one took the notice, or that neither did.
NoticeRoad show_notice(WindowsServices& services, host::HostControl& control, std::string_view title,
                       std::string_view body) {
  if (services.show_toast(title, body)) return NoticeRoad::toast;
  if (control.request_notice(std::string(title), std::string(body))) return NoticeRoad::balloon;
  return NoticeRoad::none;
}

bool launched_by_startup_task(WindowsServices& services) {
  // An unpackaged program returns here, so its activation kind is not even asked for.
  if (!is_packaged(services)) return false;
  const std::optional<std::int32_t> kind = services.activation_kind();
  return kind && *kind == kActivationKindStartupTask;
}

// Accepts exactly four bytes of one of the two DWORD types. The bytes 10 27 00 00 (hex) give
// 0x2710, or 10000, as the little-endian type, and 0x10270000 as the big-endian one.
std::optional<std::uint32_t> ubr_from_registry(const RegistryValue& value) {
  if (value.data.size() != 4) return std::nullopt;
  // Each byte is widened to unsigned 32 bits before it is shifted, so a top byte of 0x80 or more
  // does not run into the sign bit of an int.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(value.data[i]); };
  if (value.type == kRegDword) return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  if (value.type == kRegDwordBigEndian) return b(3) | (b(2) << 8) | (b(1) << 16) | (b(0) << 24);
  return std::nullopt;
}

// The build text is produced even when parts are unknown: a null pointer stands for a missing
// version or revision. The pointers lead to locals and are valid only during the call.
std::string os_build_text(WindowsServices& services) {
  const std::optional<OsVersion> version = services.os_version();
  if (!version) return format_os_build(nullptr, nullptr);
  std::optional<std::uint32_t> ubr;
  if (auto value = services.ubr_value()) ubr = ubr_from_registry(*value);
  return format_os_build(&*version, ubr ? &*ubr : nullptr);
}

// Types other than the three text types give nullopt. A multi-string of "a", NUL, "b", NUL, NUL
// first loses its trailing NULs and then becomes "a", newline, "b"; data of nothing but NULs gives
// an empty text.
std::optional<std::string> registry_text(std::uint32_t type, std::u16string_view data) {
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return std::nullopt;
  while (!data.empty() && data.back() == u'\0') data.remove_suffix(1);
  std::string text = host::to_utf8(data);
  // Works after the conversion because a NUL is a single zero byte in UTF-8 too, and no other
  // character contains one.
  if (type == kRegMultiSz) std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

// Title and body are escaped one character at a time, so the entities just written are not escaped
// again: "a<b" becomes "a&lt;b". Bytes of 0x80 and above pass through unchanged, which keeps UTF-8
// text whole; the unsigned cast stops them from looking like control characters.
std::string toast_xml(std::string_view title, std::string_view body) {
  const auto escaped = [](std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          // XML 1.0 has no place for the other control characters.
          out += static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r' ? ' ' : c;
      }
    }
    return out;
  };
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + escaped(title) + "</text><text>" +
         escaped(body) + "</text></binding></visual></toast>";
}

// Replaces all the answers at once, including states changed by earlier calls. The recorded calls
// are kept.
void SimWindowsServices::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// Returns a copy taken under the lock, so the caller sees one consistent script, with the changes
// made by calls so far.
SimWindowsServices::Script SimWindowsServices::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::vector<std::string> SimWindowsServices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matches the name alone or the name followed by a space and arguments. "set_startup_task"
// therefore counts "set_startup_task on", while a longer name that merely begins the same way is
// not counted.
std::size_t SimWindowsServices::count(std::string_view call_name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c == call_name || (c.size() > call_name.size() && c.starts_with(call_name) && c[call_name.size()] == ' ');
  }));
}

// Takes no lock itself: the caller must already hold mutex_, as each service method here does.
void SimWindowsServices::record(std::string call) { calls_.push_back(std::move(call)); }

std::int32_t SimWindowsServices::package_full_name_probe() {
  std::lock_guard lock(mutex_);
  record("package_full_name_probe");
  return script_.package_probe;
}

std::optional<std::int32_t> SimWindowsServices::activation_kind() {
  std::lock_guard lock(mutex_);
  record("activation_kind");
  return script_.activation_kind;
}

Result<StartupTaskState> SimWindowsServices::startup_task_state() {
  std::lock_guard lock(mutex_);
  record("startup_task_state");
  return script_.startup_task;
}

// A scripted error is returned and stays in place. Otherwise the new state is
// startup_task_after_request if set, which can imitate a system that refuses the change, or else
// the one asked for. It is stored, so startup_task_state reports it afterwards.
Result<StartupTaskState> SimWindowsServices::set_startup_task(bool enabled) {
  std::lock_guard lock(mutex_);
  record(enabled ? "set_startup_task on" : "set_startup_task off");
  if (!script_.startup_task) return script_.startup_task;
  script_.startup_task = script_.startup_task_after_request.value_or(enabled ? StartupTaskState::enabled
                                                                              : StartupTaskState::disabled);
  return script_.startup_task;
}

// One scripted registry_error fails reading, writing and deleting alike. The call is recorded
// before the check, so failed attempts can be counted too.
Result<std::optional<std::string>> SimWindowsServices::read_run_value() {
  std::lock_guard lock(mutex_);
  record("read_run_value");
  if (script_.registry_error) return fail(*script_.registry_error);
  return script_.run_value;
}

Result<void> SimWindowsServices::write_run_value(std::string_view command) {
  std::lock_guard lock(mutex_);
  record("write_run_value " + std::string(command));
  if (script_.registry_error) return fail(*script_.registry_error);
  // Stored in the script, so a later read_run_value returns what was written.
  script_.run_value = std::string(command);
  return {};
}

Result<void> SimWindowsServices::delete_run_value() {
  std::lock_guard lock(mutex_);
  record("delete_run_value");
  if (script_.registry_error) return fail(*script_.registry_error);
  // Succeeds even when there was no value to delete.
  script_.run_value.reset();
  return {};
}

std::optional<OsVersion> SimWindowsServices::os_version() {
  std::lock_guard lock(mutex_);
  record("os_version");
  return script_.version;
}

std::optional<RegistryValue> SimWindowsServices::ubr_value() {
  std::lock_guard lock(mutex_);
  record("ubr_value");
  return script_.ubr;
}

Result<std::filesystem::path> SimWindowsServices::executable_path() {
  std::lock_guard lock(mutex_);
  record("executable_path");
  return script_.executable;
}

bool SimWindowsServices::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  record("open_url " + std::string(url));
  return script_.open_url_ok;
}

bool SimWindowsServices::show_toast(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // Title and body are joined by "|" after the call name, so a recorded entry shows both texts.
  record("show_toast " + std::string(title) + "|" + std::string(body));
  return script_.toast_ok;
}

}  // namespace calmhand::desktop
