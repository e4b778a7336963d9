// The Windows services of the desktop: each method is the system call of
// the same shape, with wide strings converted to and from UTF-8.

#include "calmhand/desktop/program/win32_windows_services.hpp"

#include "win32/winrt_abi.hpp"  // windows.h first, then the shell's header
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::desktop {
namespace {

std::wstring wide(std::string_view utf8) {
  // wchar_t is 16 bits on Windows, so the UTF-16 units are copied one for one.
  const std::u16string text = host::to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string utf8(std::wstring_view text) {
  return host::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Errors that mean "no such key or value".
bool is_not_found(LSTATUS code) {
  // This choice decides the error kind in os_error, and through it what callers treat as absence:
  // read_run_value reports an empty value and delete_run_value reports success.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

// "<the system's message> (os error N)", as the registry and file errors
// read everywhere in the program.
Error os_error(LSTATUS code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the odd cast of &buffer; LocalFree must release it. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) message = utf8(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would split the text before the suffix. Code 2 thus
  // reads "The system cannot find the file specified. (os error 2)" on an English system.
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error";
  std::string text = message + " (os error " + std::to_string(code) + ")";
  if (is_not_found(code)) return Error::not_found(std::move(text));
  return Error::other(std::move(text));
}

// GetModuleHandleW neither loads the module nor takes a reference, so this suits modules that stay
// loaded, such as kernel32.dll and ntdll.dll. A null result means the module or the function is
// absent, and callers must test for it.
template <typename Fn>
Fn system_entry(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Reads one registry value with RegGetValueW, growing the buffer while the
// value grows between the size query and the read.
struct RawValue {
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};
Result<RawValue> read_value(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD flags) {
  RawValue value;
  DWORD size = 0;
  // Each round asks for the size, allocates and reads. If the query says 20 bytes and the value
  // grows to 40 before the read, the read gives ERROR_MORE_DATA and the next round asks again; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    LSTATUS status = RegGetValueW(root, subkey, name, flags, &value.type, nullptr, &size);
    // A value of a type the flags leave out reads as no value.
    if (status == ERROR_UNSUPPORTED_TYPE) return fail(Error::not_found("the registry value has another type"));
    if (status != ERROR_SUCCESS) return fail(os_error(status));
    value.data.assign(size, 0);
    // For a value of zero bytes the null pointer makes this a second size query instead of a read.
    status = RegGetValueW(root, subkey, name, flags, &value.type, value.data.empty() ? nullptr : value.data.data(),
                          &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return fail(os_error(status));
    // The query may report more bytes than the read then copies, so the unused zeros at the end
    // are cut off.
    value.data.resize(size);
    return value;
  }
  return fail(Error::other("the registry value kept changing while it was read"));
}

const std::wstring& run_key() {
  // Converted once, on first use, and kept for the life of the process, so c_str() stays valid for
  // each registry call.
  static const std::wstring key = wide(kRunKeyPath);
  return key;
}
const std::wstring& run_value_name() {
  static const std::wstring name = wide(kRunValueName);
  return name;
}

Result<StartupTaskState> state_of(winrt::IStartupTask* task) {
  std::int32_t state = 0;
  if (HRESULT hr = task->get_State(&state); FAILED(hr)) return fail(winrt::hresult_error(hr));
  // The number comes from Windows, so it is checked before it becomes an enum value; -1 turns into
  // the error "startup_task_state_-1". The check relies on enabled_by_policy being the highest
  // enumerator.
  if (state < 0 || state > static_cast<std::int32_t>(StartupTaskState::enabled_by_policy)) {
    return fail(Error::other("startup_task_state_" + std::to_string(state)));
  }
  return static_cast<StartupTaskState>(state);
}

// StartupTask.GetAsync("CalmHandStartup"), awaited.
Result<winrt::Ref<winrt::IStartupTask>> startup_task(std::chrono::milliseconds bound) {
  // The caller must hold an Apartment that outlives the returned reference. The steps build on
  // each other: factory, asynchronous lookup, bounded wait, then the result.
  winrt::Ref<winrt::IStartupTaskStatics> statics;
  if (HRESULT hr = winrt::activation_factory(winrt::kClassStartupTask, winrt::kIidStartupTaskStatics,
                                             statics.put_void());
      FAILED(hr)) {
    return fail(winrt::hresult_error(hr));
  }
  auto id = winrt::HString::make(wide(kStartupTaskId));
  if (!id) return fail(id.error());
  winrt::Ref<winrt::IAsyncOperation> operation;
  if (HRESULT hr = statics->GetAsync(id->get(), operation.put()); FAILED(hr)) return fail(winrt::hresult_error(hr));
  if (auto done = winrt::await_operation(operation.get(), winrt::kIidStartupTaskCompleted, bound); !done) {
    return fail(done.error());
  }
  winrt::Ref<winrt::IStartupTask> task;
  if (HRESULT hr = operation->GetResults(task.put()); FAILED(hr)) return fail(winrt::hresult_error(hr));
  // A successful call can still hand back a null pointer, so this is tested apart from the
  // HRESULT.
  if (!task) return fail(Error::not_found("the startup task was not found"));
  return task;
}

}  // namespace

// Asks for the name with no buffer, because only the return code matters: a packaged process gets
// "insufficient buffer", an unpackaged one the no-package code.
std::int32_t Win32WindowsServices::package_full_name_probe() {
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  static const Fn probe = system_entry<Fn>(L"kernel32.dll", "GetCurrentPackageFullName");
  // A system without this function has no package identity to offer, so it gives the same answer
  // as an unpackaged process.
  if (probe == nullptr) return kAppModelErrorNoPackage;
  UINT32 length = 0;
  return static_cast<std::int32_t>(probe(&length, nullptr));
}

std::optional<std::int32_t> Win32WindowsServices::activation_kind() {
  // Declared first so that it is destroyed last: the interface references below are released while
  // the runtime is still held for this thread.
  winrt::Apartment apartment;
  if (!apartment.ok()) return std::nullopt;
  winrt::Ref<winrt::IAppInstanceStatics> statics;
  if (FAILED(winrt::activation_factory(winrt::kClassAppInstance, winrt::kIidAppInstanceStatics, statics.put_void()))) {
    return std::nullopt;
  }
  winrt::Ref<winrt::IActivatedEventArgs> args;
  // Null arguments with a success code count as "unknown", like any failure here.
  if (FAILED(statics->GetActivatedEventArgs(args.put())) || !args) return std::nullopt;
  std::int32_t kind = 0;
  if (FAILED(args->get_Kind(&kind))) return std::nullopt;
  return kind;
}

Result<StartupTaskState> Win32WindowsServices::startup_task_state() {
  winrt::Apartment apartment;
  if (!apartment.ok()) return fail(apartment.error());
  auto task = startup_task(options_.startup_task_bound);
  if (!task) return fail(task.error());
  return state_of(task->get());
}

// Success does not mean the task is in the state asked for: enabling is a request that the user or
// a policy can refuse, so callers must look at the returned state. Enabling waits twice, for the
// lookup and for the request, each with its own startup_task_bound.
Result<StartupTaskState> Win32WindowsServices::set_startup_task(bool enabled) {
  winrt::Apartment apartment;
  if (!apartment.ok()) return fail(apartment.error());
  auto task = startup_task(options_.startup_task_bound);
  if (!task) return fail(task.error());
  if (!enabled) {
    if (HRESULT hr = (*task)->Disable(); FAILED(hr)) return fail(winrt::hresult_error(hr));
    // Disable returns no state, so it is read back from the task.
    return state_of(task->get());
  }
  winrt::Ref<winrt::IAsyncOperation> operation;
  if (HRESULT hr = (*task)->RequestEnableAsync(operation.put()); FAILED(hr)) return fail(winrt::hresult_error(hr));
  // The handler identifier differs from the one in startup_task because it depends on the
  // operation's result type, here the state enum rather than the task interface.
  if (auto done =
          winrt::await_operation(operation.get(), winrt::kIidStartupTaskStateCompleted, options_.startup_task_bound);
      !done) {
    return fail(done.error());
  }
  // For this operation GetResults writes a 32-bit number, not an interface pointer, so it needs a
  // plain integer and gets the same range check as in state_of.
  std::int32_t state = 0;
  if (HRESULT hr = operation->GetResults(&state); FAILED(hr)) return fail(winrt::hresult_error(hr));
  if (state < 0 || state > static_cast<std::int32_t>(StartupTaskState::enabled_by_policy)) {
    return fail(Error::other("startup_task_state_" + std::to_string(state)));
  }
  return static_cast<StartupTaskState>(state);
}

Result<std::optional<std::string>> Win32WindowsServices::read_run_value() {
  // RRF_NOEXPAND returns text such as %USERPROFILE% as it is stored. A binary or numeric value
  // falls outside these types and comes back from read_value as not_found.
  constexpr DWORD kTextTypes = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_MULTI_SZ | RRF_NOEXPAND;
  auto value = read_value(HKEY_CURRENT_USER, run_key().c_str(), run_value_name().c_str(), kTextTypes);
  if (!value) {
    // No key, no value, or a value of another type: nothing is set.
    if (value.error().is(ErrorKind::not_found)) return std::optional<std::string>{};
    return fail(value.error());
  }
  // Bytes become UTF-16 units, and an odd last byte is dropped: 7 bytes give 3 units, and 6 bytes
  // are copied.
  std::u16string data(value->data.size() / 2, u'\0');
  std::memcpy(data.data(), value->data.data(), data.size() * 2);
  return registry_text(value->type, data);
}

Result<void> Win32WindowsServices::write_run_value(std::string_view command) {
  const std::wstring data = wide(command);
  // The registry counts bytes, not characters: "abc" needs (3 + 1) * 2 = 8.
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the terminating NUL
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, run_key().c_str(), run_value_name().c_str(), REG_SZ, data.c_str(), bytes);
  if (status != ERROR_SUCCESS) return fail(os_error(status));
  return {};
}

Result<void> Win32WindowsServices::delete_run_value() {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key().c_str(), run_value_name().c_str());
  // A key or value that is already gone counts as deleted, so the call can be repeated.
  if (status != ERROR_SUCCESS && !is_not_found(status)) return fail(os_error(status));
  return {};
}

std::optional<OsVersion> Win32WindowsServices::os_version() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion reports the real system version, whereas the answer of GetVersionExW depends on
  // the application's manifest.
  static const Fn get_version = system_entry<Fn>(L"ntdll.dll", "RtlGetVersion");
  if (get_version == nullptr) return std::nullopt;
  OSVERSIONINFOW info{};
  // The structure's size must be set before the call, since the system uses it to tell which
  // layout it was given.
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return std::nullopt;
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

// Hands on the type and the raw bytes without decoding them, whatever the type. A missing value
// and a failed read both give nullopt.
std::optional<RegistryValue> Win32WindowsServices::ubr_value() {
  auto value = read_value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                          RRF_RT_ANY | RRF_NOEXPAND);
  if (!value) return std::nullopt;
  return RegistryValue{value->type, std::move(value->data)};
}

Result<std::filesystem::path> Win32WindowsServices::executable_path() {
  // Paths may be longer than MAX_PATH; the buffer grows until the whole
  // path fits (a full buffer means it was cut).
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(os_error(static_cast<LSTATUS>(GetLastError())));
    if (length < buffer.size()) {
      // Through UTF-8, so that an unpaired surrogate becomes U+FFFD rather
      // than a path that cannot be turned into text.
      const std::string text = utf8(std::wstring_view(buffer.data(), length));
      // The char8_t string marks the bytes as UTF-8; from a plain std::string, path would read
      // them in the system's narrow code page on Windows.
      return std::filesystem::path(std::u8string(text.begin(), text.end()));
    }
    // From MAX_PATH (260) the size doubles through 520, 1040 and so on to 33280, the first one to
    // reach 32768. If the path fills even that, the loop ends here with an error.
    if (buffer.size() >= 32768) return fail(Error::other("the executable's path is longer than 32767 characters"));
    buffer.resize(buffer.size() * 2);
  }
}

bool Win32WindowsServices::open_url(std::string_view url) {
  const std::wstring target = wide(url);
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // The HINSTANCE is really a number: above 32 means success, lower values are error codes, such
  // as 2 for a file not found. True says that the launch was accepted, not that a page was loaded.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool Win32WindowsServices::show_toast(std::string_view title, std::string_view body) {
  // Without a package there is no identity for the notifier created below, so the method gives up
  // before it touches the runtime.
  if (!is_packaged(*this)) return false;
  winrt::Apartment apartment;
  if (!apartment.ok()) return false;

  // One XML document is used through two interfaces: IXmlDocumentIO to load the text, then
  // IXmlDocument to pass it on as the toast's content.
  winrt::Ref<IInspectable> document;
  if (FAILED(winrt::activate_instance(winrt::kClassXmlDocument, document.put()))) return false;
  winrt::Ref<winrt::IXmlDocumentIO> io;
  if (FAILED(document->QueryInterface(winrt::kIidXmlDocumentIO, io.put_void()))) return false;
  auto xml = winrt::HString::make(wide(toast_xml(title, body)));
  // LoadXml fails on malformed XML, so the text from toast_xml has to be well formed for a toast
  // to appear.
  if (!xml || FAILED(io->LoadXml(xml->get()))) return false;
  winrt::Ref<IInspectable> content;
  // The factory expects exactly the IXmlDocument pointer. Its parameter is declared as plain
  // IInspectable, so the compiler would not notice if `io` or another interface were passed
  // instead.
  if (FAILED(document->QueryInterface(winrt::kIidXmlDocument, content.put_void()))) return false;

  winrt::Ref<winrt::IToastNotificationFactory> factory;
  if (FAILED(winrt::activation_factory(winrt::kClassToastNotification, winrt::kIidToastNotificationFactory,
                                       factory.put_void()))) {
    return false;
  }
  winrt::Ref<IInspectable> notification;
  if (FAILED(factory->CreateToastNotification(content.get(), notification.put())) || !notification) return false;

  winrt::Ref<winrt::IToastNotificationManagerStatics> manager;
  if (FAILED(winrt::activation_factory(winrt::kClassToastNotificationManager,
                                       winrt::kIidToastNotificationManagerStatics, manager.put_void()))) {
    return false;
  }
  // The notifier of the calling application: a packaged process is bound
  // to its package's application identity.
  winrt::Ref<winrt::IToastNotifier> notifier;
  if (FAILED(manager->CreateToastNotifier(notifier.put())) || !notifier) return false;
  // True means Windows accepted the notification; the user's settings may still keep it off the
  // screen.
  return SUCCEEDED(notifier->Show(notification.get()));
}

}  // namespace calmhand::desktop
