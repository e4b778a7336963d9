#include "calmhand/platform-windows/win_api.hpp"

#include <array>

#include "calmhand/support/utf8.hpp"

namespace calmhand::host {

namespace {

struct CallInfo {
  std::string_view name;
  bool pumps;
};

// Indexed by WinCall. The pumping calls are the ones that retrieve messages,
// run window procedures, or wait on another thread or the shell.
constexpr std::array<CallInfo, kWinCallCount> kCalls = {{
    {"set_mouse_hook", false},
    {"unhook_mouse_hook", false},
    {"call_next_hook", false},
    {"send_input", false},
    {"last_error", false},
    {"post_thread_message", false},
    {"post_message", false},
    {"post_quit_message", false},
    {"get_message", true},
    {"peek_message", true},
    {"translate_message", false},
    {"dispatch_message", true},
    {"send_message", true},
    {"current_thread_id", false},
    {"set_timer", false},
    {"kill_timer", false},
    {"register_hotkey", false},
    {"unregister_hotkey", false},
    {"async_key_state", false},
    {"cursor_pos", false},
    {"set_cursor_pos", false},
    {"clip_cursor_rect", false},
    {"clip_cursor", false},
    {"display_device", false},
    {"display_mode", false},
    {"system_metric", false},
    {"set_dpi_awareness_per_monitor_v2", false},
    {"module_handle", false},
    {"register_window_class", false},
    {"create_window", true},
    {"destroy_window", true},
    {"default_window_proc", false},
    {"register_window_message", false},
    {"set_foreground_window", true},
    {"notify_icon", true},
    {"create_icon_from_rgba", false},
    {"load_system_icon", false},
    {"destroy_icon", false},
    {"create_popup_menu", false},
    {"append_menu", false},
    {"set_menu_item_text", false},
    {"check_menu_item", false},
    {"destroy_menu", false},
    {"track_popup_menu", true},
    {"message_box", true},
    {"shell_open", true},
    {"exit_process", false},
    {"performance_frequency", false},
    {"performance_counter", false},
    {"tick_count64", false},
    {"system_time_file_time", false},
    {"set_thread_priority", false},
    {"set_thread_description", false},
    {"last_input_tick", false},
    {"set_window_timer", false},
    {"kill_window_timer", false},
    {"set_thread_dpi_awareness_per_monitor_v2", false},
    {"thread_is_per_monitor_aware", false},
}};

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    const char32_t v = c - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string_view win_call_name(WinCall call) {
  const auto i = static_cast<std::size_t>(call);
  return i < kCalls.size() ? kCalls[i].name : std::string_view{"unknown"};
}

bool call_can_pump(WinCall call) {
  const auto i = static_cast<std::size_t>(call);
  return i < kCalls.size() && kCalls[i].pumps;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Each byte of an invalid sequence becomes one replacement character.
    const support::Utf8Sequence seq = support::decode_utf8(utf8, i);
    if (seq.length == 0) {
      append_utf16(out, kReplacement);
      ++i;
    } else {
      append_utf16(out, seq.value);
      i += seq.length;
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (is_high_surrogate(u) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      support::append_utf8(out, c);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      support::append_utf8(out, kReplacement);
    } else {
      support::append_utf8(out, u);
    }
  }
  return out;
}

std::u16string cut_utf16(std::u16string_view text, std::size_t max_units) {
  if (text.size() <= max_units) return std::u16string(text);
  std::size_t n = max_units;
  if (n > 0 && is_high_surrogate(text[n - 1]) && is_low_surrogate(text[n])) --n;
  return std::u16string(text.substr(0, n));
}

}  // namespace calmhand::host
