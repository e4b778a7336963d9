// The WebView2 window: one Win32 top-level window per configured window,
// the engine's controller filling its client area, and a Win32 message loop
// on the main thread. The rules (what is served, which addresses are the
// page's own, the bridge's envelopes) are the portable ones of
// webview2_rules; this file only moves bytes between them and the engine.
#include "calmhand/shell/webview2.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calmhand/shell/app_data.hpp"
#include "calmhand/shell/webview2_rules.hpp"
#include "calmhand/shell/windowless.hpp"
#include "webview2_abi.hpp"

namespace calmhand::shell {

namespace {

using namespace wv2;

constexpr wchar_t kWindowClass[] = L"CalmHandWebViewWindow";
constexpr wchar_t kTaskClass[] = L"CalmHandWebViewTasks";
constexpr UINT kTaskMessage = WM_APP + 1;
// The task window's timer that asks for a refused environment again.
constexpr UINT_PTR kEnvironmentTimer = 1;
// Tasks run per wake-up before input gets its turn again.
constexpr int kTasksPerWake = 64;
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ------------------------------------------------------------- text

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Unpaired surrogates from the page become U+FFFD.
std::string to_utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

// Takes a string the engine allocated with CoTaskMemAlloc.
std::string take_string(LPWSTR text) {
  std::string out = to_utf8(text);
  if (text) CoTaskMemFree(text);
  return out;
}

std::string hresult_text(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lx", static_cast<unsigned long>(hr));
  return buffer;
}

// ------------------------------------------------------------- COM plumbing

// An owned interface pointer (one reference).
template <typename T>
class Com {
 public:
  Com() = default;
  explicit Com(T* adopted) : p_(adopted) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() { reset(); }
  static Com retain(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  template <typename U>
  Com<U> query() const {
    Com<U> out;
    if (p_) p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// One handler object of the engine's callback interfaces, calling a
// function. The engine holds references; the last Release deletes it.
template <typename I, typename... Args>
class Handler final : public I {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  static Com<I> make(Fn fn) { return Com<I>(new Handler(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, I::kIid) || IsEqualIID(iid, kIidUnknown)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // Nothing may unwind into the engine's frames.
    try {
      return fn_(args...);
    } catch (...) {
      std::fprintf(stderr, "shell: a web view callback failed\n");
      return E_FAIL;
    }
  }

 private:
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  ~Handler() = default;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

using EnvironmentDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>;
using ControllerDone =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptRan = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using ProcessFailed =
    Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// Creates an environment whose browser keeps its profile in the folder.
using EnvironmentFactory =
    std::function<HRESULT(LPCWSTR data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

// A function of a system library, when this Windows has it.
template <typename Fn>
Fn system_function(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (!module) return nullptr;
  FARPROC proc = GetProcAddress(module, name);
  if (!proc) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// ------------------------------------------------------------- DPI

using SetDpiContextFn = BOOL(WINAPI*)(HANDLE);
using DpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

void become_per_monitor_dpi_aware() {
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2; a manifest that already
  // chose an awareness wins, and older systems keep the system's scaling.
  if (auto set = system_function<SetDpiContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext"))
    (void)set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

UINT dpi_of(HWND hwnd) {
  static const auto for_window = system_function<DpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  const UINT dpi = for_window ? for_window(hwnd) : 0;
  return dpi ? dpi : 96;
}

// The outer size of a window whose content area is width x height logical
// pixels at the given DPI.
SIZE frame_size(int width, int height, DWORD style, DWORD ex_style, UINT dpi) {
  static const auto adjust = system_function<AdjustForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  const int scale = static_cast<int>(dpi);
  RECT rect{0, 0, MulDiv(width, scale, 96), MulDiv(height, scale, 96)};
  if (!adjust || !adjust(&rect, style, FALSE, ex_style, dpi)) AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// ------------------------------------------------------------- the backend

struct WindowParts {
  std::string label;
  WindowConfig config;
  HWND hwnd = nullptr;
  DWORD style = 0;
  DWORD ex_style = 0;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> webview;
  Token navigation{};
  Token frame_navigation{};
  Token new_window{};
  Token resources{};
  Token messages{};
  Token process_failed{};
  bool subscribed = false;
  // The number of the view in place (each view made gets the next), so a
  // report from a view made again since is known for what it is.
  std::uint64_t view = 0;
  WebView2Hang hang;  // of the view in place
  // What the view was last told: whether its window is on screen; none
  // before the view in place was first told.
  std::optional<bool> on_screen;
};

class WebView2Backend final : public Backend {
 public:
  WebView2Backend(WebView2Options options, HMODULE loader, EnvironmentFactory create_environment,
                  bool com_initialized)
      : options_(std::move(options)),
        loader_(loader),
        create_environment_(std::move(create_environment)),
        com_initialized_(com_initialized),
        recoveries_(options_.clock ? *options_.clock : real_clock()) {}

  ~WebView2Backend() override {
    life_.reset();
    while (!windows_.empty()) destroy_window(std::string(windows_.begin()->first));
    for (auto& old : retired_) old.reset();
    environment_.reset();
    if (task_window_) DestroyWindow(task_window_);
    // The loader goes last: the engine's objects above came through it.
    if (loader_) FreeLibrary(loader_);
    if (com_initialized_) CoUninitialize();
  }

  // Main thread, from make_webview2_backend.
  Result<void> init() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WebView2Backend::window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(32512)));
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail(Error::other("the window class cannot be registered: error " + std::to_string(GetLastError())));

    WNDCLASSEXW task_class{};
    task_class.cbSize = sizeof task_class;
    task_class.lpfnWndProc = &WebView2Backend::task_proc;
    task_class.hInstance = instance;
    task_class.lpszClassName = kTaskClass;
    if (!RegisterClassExW(&task_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail(Error::other("the task window class cannot be registered: error " + std::to_string(GetLastError())));
    // A message-only window (HWND_MESSAGE): posted tasks reach it even while
    // a modal loop (moving or sizing a window) runs instead of ours.
    task_window_ = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)),
                                   nullptr, instance, this);
    if (!task_window_)
      return fail(Error::other("the task window cannot be created: error " + std::to_string(GetLastError())));
    SetWindowLongPtrW(task_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return {};
  }

  Result<void> start(PageHost& host) override {
    host_ = &host;
    return {};
  }

  Result<void> create_window(const WindowConfig& config, const std::filesystem::path& data_dir) override {
    if (!host_) return fail(Error::other("the window backend was not started"));
    if (windows_.count(config.label)) return fail(Error::other("the window " + config.label + " exists already"));
    WindowParts parts;
    parts.label = config.label;
    parts.config = config;
    parts.style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) parts.style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!config.maximizable) parts.style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    // Created without WS_VISIBLE: the desktop side shows it.
    const std::wstring title = to_wide(config.title);
    HWND hwnd = CreateWindowExW(parts.ex_style, kWindowClass, title.c_str(), parts.style, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return fail(Error::other("the window cannot be created: error " + std::to_string(GetLastError())));
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    parts.hwnd = hwnd;
    const SIZE size = frame_size(config.width, config.height, parts.style, parts.ex_style, dpi_of(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    {
      std::lock_guard lock(mutex_);
      labels_.insert(config.label);
    }
    windows_.emplace(config.label, std::move(parts));

    if (environment_) {
      create_controller(config.label);
      return {};
    }
    if (windowless_) return {};
    profile_dir_ = profile_folder(data_dir);
    waiting_.push_back(config.label);
    request_environment();
    return {};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return labels_.count(std::string(label)) != 0;
  }

  Result<void> window_op(std::string_view label, WindowOp op) override {
    WindowParts* parts = find(label);
    if (!parts || !parts->hwnd) return fail(Error::not_found("no window " + std::string(label)));
    HWND hwnd = parts->hwnd;
    if (windowless_) {
      // No view: the window stays hidden, and bringing it forward is where
      // the user learns why, once.
      if (op == WindowOp::hide) ShowWindow(hwnd, SW_HIDE);
      else tell_windowless();
      return {};
    }
    switch (op) {
      case WindowOp::show: ShowWindow(hwnd, SW_SHOW); break;
      case WindowOp::hide: ShowWindow(hwnd, SW_HIDE); break;
      case WindowOp::unminimize:
        if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
        break;
      case WindowOp::set_focus:
        if (!IsWindowVisible(hwnd)) return fail(Error::other("the window is hidden"));
        if (!SetForegroundWindow(hwnd)) return fail(Error::other("the window could not take the focus"));
        if (parts->controller) parts->controller->MoveFocus(kMoveFocusProgrammatic);
        break;
    }
    return {};
  }

  void destroy_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return;
    {
      std::lock_guard lock(mutex_);
      labels_.erase(std::string(label));
    }
    WindowParts parts = std::move(it->second);
    windows_.erase(it);
    std::erase(waiting_, parts.label);
    detach(parts);
    if (parts.hwnd) {
      SetWindowLongPtrW(parts.hwnd, GWLP_USERDATA, 0);
      DestroyWindow(parts.hwnd);
    }
  }

  Result<void> eval_script(std::string_view label, const std::string& script) override {
    WindowParts* parts = find(label);
    if (!parts) return fail(Error::not_found("no window " + std::string(label)));
    if (!parts->webview) return fail(Error::other("the page of " + std::string(label) + " is not loaded"));
    std::weak_ptr<int> life = life_;
    auto ran = ScriptRan::make([this, life, label = parts->label, view = parts->view](HRESULT error, LPCWSTR) -> HRESULT {
      // A script that ran is a renderer that answers.
      if (!life.expired() && SUCCEEDED(error)) answered(label, view);
      return S_OK;
    });
    const HRESULT hr = parts->webview->ExecuteScript(to_wide(script).c_str(), ran.get());
    if (FAILED(hr)) return fail(Error::other("the script cannot run: " + hresult_text(hr)));
    return {};
  }

  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    if (!wake_pending_ && PostMessageW(task_window_, kTaskMessage, 0, 0)) wake_pending_ = true;
    return true;
  }

  void run_loop() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = false;
    }
    MSG message;
    while (!quit_requested()) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(tasks_);
    }
    // Dropped outside the lock: their captures may answer calls.
  }

  void quit_loop() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    // Wakes GetMessage; no WM_QUIT is left behind for a later loop of this
    // thread to trip over.
    PostMessageW(task_window_, kTaskMessage, 0, 0);
  }

  Result<void> notify(std::string_view title, std::string_view body) override {
    if (!options_.notify) return fail(Error::other("notifications are unavailable"));
    if (!options_.notify(title, body)) return fail(Error::other("the notification could not be shown"));
    return {};
  }

  Result<std::filesystem::path> app_data_dir() override {
    if (options_.app_data) return *options_.app_data;
    return resolve_app_data_dir(kIdentifier);
  }

 private:
  // The browser's data folder: under the user's local application data, never
  // the roaming folder, which may be synchronised or redirected to a share
  // and breaks the profile (the records stay in the roaming app data
  // folder). The shell's folder is the fallback when no local one is known.
  std::filesystem::path profile_folder(const std::filesystem::path& shell_folder) const {
    if (options_.profile_dir) return *options_.profile_dir;
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::filesystem::path local;
    if (SUCCEEDED(hr) && folder) local = std::filesystem::path(folder);
    CoTaskMemFree(folder);
    if (local.empty() || !local.is_absolute()) return shell_folder;
    // The runtime keeps the profile in an "EBWebView" folder of its own
    // inside the folder it is given.
    return local / std::string(kIdentifier);
  }

  void request_environment() {
    if (environment_requested_ || environment_ || windowless_ || environment_due_) return;
    environment_requested_ = true;
    std::error_code ec;
    std::filesystem::create_directories(profile_dir_, ec);
    if (ec) std::fprintf(stderr, "shell: the web view data folder cannot be created: %s\n", ec.message().c_str());
    std::weak_ptr<int> life = life_;
    auto done = EnvironmentDone::make([this, life](HRESULT error, ICoreWebView2Environment* environment) -> HRESULT {
      if (life.expired()) return S_OK;
      environment_requested_ = false;
      if (FAILED(error) || !environment) {
        environment_refused(FAILED(error) ? error : E_FAIL);
        return S_OK;
      }
      if (remaking_browser_ && recoveries_.environment_refusals() > 0)
        std::fprintf(stderr, "shell: the web view environment was made on try %zu\n",
                     recoveries_.environment_refusals() + 1);
      remaking_browser_ = false;
      recoveries_.start_environment_round();
      environment_ = Com<ICoreWebView2Environment>::retain(environment);
      std::vector<std::string> labels;
      labels.swap(waiting_);
      for (const auto& label : labels) create_controller(label);
      return S_OK;
    });
    const std::wstring folder = profile_dir_.wstring();
    const HRESULT hr = create_environment_(folder.c_str(), done.get());
    if (FAILED(hr)) {
      environment_requested_ = false;
      environment_refused(hr);
    }
  }

  // An environment was refused. At start-up that ends the window at once.
  // For a browser made again the old browser may still hold the data
  // folder (it is released only once all of its processes are gone), so
  // the environment is asked for again after each of the retry delays; one
  // refused still is one more failure, and the budget decides whether the
  // tries start over or the window is given up.
  void environment_refused(HRESULT hr) {
    const std::string why = "the web view environment cannot be created: " + hresult_text(hr);
    if (!remaking_browser_) {
      go_windowless(why);
      return;
    }
    const WebView2EnvironmentRetry retry = recoveries_.on_environment_refused();
    if (retry.action == WebView2Recovery::wait) {
      std::fprintf(stderr, "shell: %s; it is asked for again in %u ms\n", why.c_str(),
                   static_cast<unsigned>(retry.delay_ms));
      ask_again_in(retry.delay_ms);
      return;
    }
    if (retry.action == WebView2Recovery::give_up) {
      go_windowless(why + " after every try (" + std::to_string(kWebView2FailureLimit) + " failures in ten minutes)");
      return;
    }
    std::fprintf(stderr, "shell: %s after every try; the tries start over%s\n", why.c_str(), budget_text().c_str());
    ask_again_in(retry.delay_ms);
  }

  void ask_again_in(std::uint32_t delay_ms) {
    environment_due_ = true;
    if (SetTimer(task_window_, kEnvironmentTimer, delay_ms, nullptr)) return;
    // Without a timer the next try comes on a turn of its own.
    std::weak_ptr<int> life = life_;
    if (!post([this, life] {
          if (life.expired()) return;
          environment_due_ = false;
          request_environment();
        }))
      environment_due_ = false;
  }

  // The task window's timer: a refused environment is due again.
  void environment_due() {
    KillTimer(task_window_, kEnvironmentTimer);
    if (!environment_due_) return;
    environment_due_ = false;
    request_environment();
  }

  // The budget as the diagnostic lines give it.
  std::string budget_text() const {
    return " (failure " + std::to_string(recoveries_.recent()) + " in ten minutes; failure " +
           std::to_string(kWebView2FailureLimit) + " ends the window)";
  }

  // Takes the view out of the window: its handlers off, its controller
  // closed. The window itself stays.
  void detach(WindowParts& parts) {
    if (parts.webview && parts.subscribed) {
      parts.webview->remove_NavigationStarting(parts.navigation);
      parts.webview->remove_FrameNavigationStarting(parts.frame_navigation);
      parts.webview->remove_NewWindowRequested(parts.new_window);
      parts.webview->remove_WebResourceRequested(parts.resources);
      parts.webview->remove_WebMessageReceived(parts.messages);
      parts.webview->remove_ProcessFailed(parts.process_failed);
    }
    parts.subscribed = false;
    parts.webview.reset();
    if (parts.controller) parts.controller->Close();
    parts.controller.reset();
  }

  // From here on the program runs without its window, as it does without
  // a runtime: one line says why; a window that was on screen goes and the
  // user is told at once, otherwise when the window is next asked for.
  void go_windowless(const std::string& reason) {
    if (windowless_) return;
    windowless_ = true;
    std::fprintf(stderr, "no WebView2 window: %s\n", reason.c_str());
    waiting_.clear();
    bool was_visible = false;
    for (auto& [label, parts] : windows_) {
      detach(parts);
      if (parts.hwnd && IsWindowVisible(parts.hwnd)) {
        was_visible = true;
        ShowWindow(parts.hwnd, SW_HIDE);
      }
    }
    // The environment may be the caller's frame: released on a later turn.
    if (environment_) retired_.push_back(std::move(environment_));
    if (was_visible) tell_windowless();
  }

  void tell_windowless() {
    if (told_) return;
    told_ = true;
    if (!options_.notify || !options_.notify(kWindowlessTitle, kWindowlessBody))
      std::fprintf(stderr, "calmhand: %.*s\n", static_cast<int>(kWindowlessBody.size()), kWindowlessBody.data());
  }

  // The page of a view showed that its renderer answers.
  void answered(const std::string& label, std::uint64_t view) {
    WindowParts* parts = find(label);
    if (parts && parts->view == view) parts->hang.answered();
  }

  // Main thread, on a turn of its own (never inside the engine's event).
  // `view` is the view that reported: a report of a view made again since
  // (the rest of a burst that was queued, another window's view of a
  // browser that ended) was already dealt with.
  void on_process_failed(const std::string& label, std::uint64_t view, int kind) {
    if (windowless_) return;
    WindowParts* parts = find(label);
    if (!parts || !parts->webview || parts->view != view) {
      std::fprintf(stderr, "shell: a failed process (kind %d) of a view of %s made again since is passed over\n", kind,
                   label.c_str());
      return;
    }
    const WebView2Recovery action = recoveries_.on_process_failed(kind, parts->hang);
    const std::string budget = budget_text();
    switch (action) {
      case WebView2Recovery::none:
        std::fprintf(stderr, "shell: a web view process of %s failed (kind %d); the engine restarts it\n",
                     label.c_str(), kind);
        return;
      case WebView2Recovery::wait:
        if (parts->hang.since_us == parts->hang.last_us)
          std::fprintf(stderr, "shell: the page of %s is not answering; it is given %d s\n", label.c_str(),
                       static_cast<int>(kWebView2HangBoundUs / 1'000'000));
        return;
      case WebView2Recovery::give_up:
        go_windowless("the web view kept failing (process kind " + std::to_string(kind) + ", " +
                      std::to_string(kWebView2FailureLimit) + " failures in ten minutes)");
        return;
      case WebView2Recovery::reload_page: {
        std::fprintf(stderr, "shell: the page of %s stayed unresponsive; it is reloaded%s\n", label.c_str(),
                     budget.c_str());
        const HRESULT hr = parts->webview->Reload();
        if (SUCCEEDED(hr)) return;
        std::fprintf(stderr, "shell: the reload failed: %s; the view is made again\n", hresult_text(hr).c_str());
        break;
      }
      case WebView2Recovery::recreate_view:
      case WebView2Recovery::recreate_browser:
        std::fprintf(stderr, "shell: the web view's %s process failed; the view is made again%s\n",
                     action == WebView2Recovery::recreate_browser ? "browser" : "renderer", budget.c_str());
        break;
    }
    if (action != WebView2Recovery::recreate_browser && environment_) {
      detach(*parts);
      create_controller(label);
      return;
    }
    // The browser is gone, and with it every view of its environment.
    for (auto& [name, window] : windows_) {
      detach(window);
      if (std::find(waiting_.begin(), waiting_.end(), name) == waiting_.end()) waiting_.push_back(name);
    }
    if (environment_) retired_.push_back(std::move(environment_));
    remaking_browser_ = true;
    recoveries_.start_environment_round();
    request_environment();
  }

  WindowParts* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }

  WindowParts* find(HWND hwnd) {
    for (auto& [label, parts] : windows_)
      if (parts.hwnd == hwnd) return &parts;
    return nullptr;
  }

  bool quit_requested() {
    std::lock_guard lock(mutex_);
    return quit_;
  }

  void run_tasks() {
    for (int done = 0;; ++done) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (quit_ || tasks_.empty()) {
          wake_pending_ = false;
          return;
        }
        if (done == kTasksPerWake) {
          // Let input in, and come back for the rest.
          wake_pending_ = PostMessageW(task_window_, kTaskMessage, 0, 0) != FALSE;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        std::fprintf(stderr, "shell: a task of the main loop failed\n");
      }
    }
  }

  void create_controller(const std::string& label) {
    WindowParts* parts = find(label);
    if (!parts || !environment_) return;
    std::weak_ptr<int> life = life_;
    auto done = ControllerDone::make([this, life, label](HRESULT error, ICoreWebView2Controller* controller) -> HRESULT {
      if (life.expired()) return S_OK;
      if (FAILED(error) || !controller) {
        go_windowless("the web view of " + label + " cannot be created: " + hresult_text(FAILED(error) ? error : E_FAIL));
        return S_OK;
      }
      if (windowless_) {
        controller->Close();
        return S_OK;
      }
      WindowParts* window = find(label);
      if (!window) {
        controller->Close();  // the window went while the view was made
        return S_OK;
      }
      attach(*window, Com<ICoreWebView2Controller>::retain(controller));
      return S_OK;
    });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(parts->hwnd, done.get());
    if (FAILED(hr)) go_windowless("the web view of " + label + " cannot be created: " + hresult_text(hr));
  }

  void configure(ICoreWebView2Settings* settings, const WindowConfig& config) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(config.zoom_hotkeys ? TRUE : FALSE);
    auto base = Com<ICoreWebView2Settings>::retain(settings);
    // Later settings exist only on newer runtimes; each is applied when the
    // runtime has it.
    if (auto s3 = base.query<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto s6 = base.query<ICoreWebView2Settings6>()) s6->put_IsSwipeNavigationEnabled(FALSE);
    if (auto s9 = base.query<ICoreWebView2Settings9>()) s9->put_IsNonClientRegionSupportEnabled(FALSE);
  }

  // The view renders only while its window is on screen. Hidden (closed to
  // the tray) or minimized, it is made invisible: the engine then throttles
  // the page's timers and animations and frees caches, while the page, its
  // state and the events it is sent stay as they are. Shown or restored, it
  // is made visible again.
  void rest_or_wake(WindowParts& parts) {
    if (!parts.controller) return;
    const bool on_screen = IsWindowVisible(parts.hwnd) && !IsIconic(parts.hwnd);
    if (parts.on_screen == on_screen) return;
    // Told once per change, whatever it answers: a refusal is not asked
    // again on every resize.
    parts.on_screen = on_screen;
    const HRESULT hr = parts.controller->put_IsVisible(on_screen ? TRUE : FALSE);
    if (FAILED(hr))
      std::fprintf(stderr, "shell: the view of %s cannot be made %s: %s\n", parts.label.c_str(),
                   on_screen ? "visible" : "invisible", hresult_text(hr).c_str());
  }

  void fit(WindowParts& parts) {
    if (!parts.controller) return;
    RECT client{};
    GetClientRect(parts.hwnd, &client);
    parts.controller->put_Bounds(client);
  }

  void attach(WindowParts& parts, Com<ICoreWebView2Controller> controller) {
    Com<ICoreWebView2> webview;
    if (FAILED(controller->get_CoreWebView2(webview.put())) || !webview) {
      std::fprintf(stderr, "shell: the web view of %s has no page\n", parts.label.c_str());
      controller->Close();
      return;
    }
    parts.controller = controller;
    parts.webview = webview;
    parts.view = ++views_made_;
    parts.hang = {};
    // Drops never navigate: the view takes no files dropped on it.
    if (auto c4 = controller.query<ICoreWebView2Controller4>()) c4->put_AllowExternalDrop(FALSE);
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview->get_Settings(settings.put())) && settings) configure(settings.get(), parts.config);
    fit(parts);
    parts.on_screen.reset();
    rest_or_wake(parts);

    const std::string label = parts.label;
    const std::uint64_t view = parts.view;
    std::weak_ptr<int> life = life_;
    bool ok = true;
    auto check = [&](HRESULT hr, const char* what) {
      if (SUCCEEDED(hr)) return;
      ok = false;
      std::fprintf(stderr, "shell: %s failed: %s\n", what, hresult_text(hr).c_str());
    };
    const std::wstring filter = to_wide(kWebView2ResourceFilter);
    check(webview->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll), "the resource filter");
    check(webview->add_WebResourceRequested(
              ResourceRequested::make([this, life](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return life.expired() ? S_OK : on_resource(args);
              }).get(),
              &parts.resources),
          "the resource handler");
    check(webview->add_NavigationStarting(
              NavigationStarting::make([this, life, label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                return life.expired() ? S_OK : on_navigation(label, args, true);
              }).get(),
              &parts.navigation),
          "the navigation handler");
    check(webview->add_FrameNavigationStarting(
              NavigationStarting::make([this, life, label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                return life.expired() ? S_OK : on_navigation(label, args, false);
              }).get(),
              &parts.frame_navigation),
          "the frame navigation handler");
    check(webview->add_NewWindowRequested(
              NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                // Handled without a new web view: window.open answers null.
                args->put_Handled(TRUE);
                std::fprintf(stderr, "shell: a new window was refused\n");
                return S_OK;
              }).get(),
              &parts.new_window),
          "the new window handler");
    check(webview->add_WebMessageReceived(
              MessageReceived::make(
                  [this, life, label, view](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                    return life.expired() ? S_OK : on_message(label, view, args);
                  })
                  .get(),
              &parts.messages),
          "the message handler");
    check(webview->add_ProcessFailed(
              ProcessFailed::make([this, life, label, view](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                if (life.expired() || !args) return S_OK;
                int kind = -1;
                if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                // The view is torn down on a turn of its own, not inside
                // the engine's event.
                post([this, life, label, view, kind] {
                  if (!life.expired()) on_process_failed(label, view, kind);
                });
                return S_OK;
              }).get(),
              &parts.process_failed),
          "the process failure handler");
    parts.subscribed = true;
    if (!ok) {
      // A page without its guards is not shown at all.
      std::fprintf(stderr, "shell: the page of %s is not loaded\n", label.c_str());
      return;
    }

    // The bridge is in place before the first document starts, so the page
    // never runs without it (and never falls back to its stand-in host).
    const std::wstring script = to_wide(webview2_document_script(host_->bridge_script(webview2_transport())));
    const std::wstring start = to_wide(webview2_start_url(parts.config.url));
    const HRESULT hr = webview->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), ScriptAdded::make([this, life, label, start](HRESULT error, LPCWSTR) -> HRESULT {
                          if (life.expired()) return S_OK;
                          WindowParts* window = find(label);
                          if (!window || !window->webview) return S_OK;
                          if (FAILED(error)) {
                            std::fprintf(stderr, "shell: the bridge cannot be added: %s; the page is not loaded\n",
                                         hresult_text(error).c_str());
                            return S_OK;
                          }
                          const HRESULT navigated = window->webview->Navigate(start.c_str());
                          if (FAILED(navigated))
                            std::fprintf(stderr, "shell: the page cannot be loaded: %s\n",
                                         hresult_text(navigated).c_str());
                          return S_OK;
                        }).get());
    if (FAILED(hr))
      std::fprintf(stderr, "shell: the bridge cannot be added: %s; the page is not loaded\n", hresult_text(hr).c_str());
  }

  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!environment_) return S_OK;
    Com<ICoreWebView2WebResourceRequest> request;
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&raw))) return S_OK;
    const std::string uri = take_string(raw);
    AssetResponse answer;
    if (auto path = webview2_request_path(uri)) {
      answer = host_->serve(*path);
    } else {
      // The filter names only our origin; anything else is answered here
      // too, so it never goes to the network in our name.
      const std::string_view text = "not on the asset origin";
      answer.status = 404;
      answer.media_type = "text/plain";
      answer.body.assign(reinterpret_cast<const std::byte*>(text.data()),
                         reinterpret_cast<const std::byte*>(text.data()) + text.size());
    }
    // SHCreateMemStream copies the bytes into the stream it makes.
    Com<IStream> stream(SHCreateMemStream(answer.body.empty() ? nullptr : reinterpret_cast<const BYTE*>(answer.body.data()),
                                          static_cast<UINT>(answer.body.size())));
    if (!stream) return E_OUTOFMEMORY;
    const std::wstring reason = to_wide(http_reason_phrase(answer.status));
    const std::wstring headers = to_wide(webview2_response_headers(answer));
    Com<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment_->CreateWebResourceResponse(stream.get(), answer.status, reason.c_str(),
                                                               headers.c_str(), response.put());
    if (FAILED(hr) || !response) return FAILED(hr) ? hr : E_FAIL;
    return args->put_Response(response.get());
  }

  HRESULT on_navigation(const std::string& label, ICoreWebView2NavigationStartingEventArgs* args, bool top_level) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Uri(&raw))) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    const std::string uri = take_string(raw);
    auto shell_url = webview2_to_shell_url(uri);
    if (!shell_url || !host_->allow_navigation(*shell_url)) {
      std::fprintf(stderr, "shell: navigation to %s refused\n", uri.c_str());
      args->put_Cancel(TRUE);
      return S_OK;
    }
    // A new document of the window: its listeners are gone.
    if (top_level) host_->on_page_reset(label);
    return S_OK;
  }

  HRESULT on_message(const std::string& label, std::uint64_t view, ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Whatever it says, a page that sends a message is one that answers.
    answered(label, view);
    LPWSTR raw_source = nullptr;
    if (FAILED(args->get_Source(&raw_source))) return S_OK;
    const std::string source = take_string(raw_source);
    // The engine's address of the sending document decides, never the
    // message: pages of other origins get no answer at all.
    auto shell_url = webview2_to_shell_url(source);
    if (!shell_url) return S_OK;
    LPWSTR raw_text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw_text)) || !raw_text) return S_OK;
    auto call = parse_web_message(take_string(raw_text));
    if (!call) return S_OK;
    std::weak_ptr<int> life = life_;
    MessageSource from{label, label, *shell_url};
    host_->on_page_message(from, call->message, [this, life, label, id = call->call](std::string envelope) {
      if (life.expired()) return;
      WindowParts* window = find(label);
      if (!window || !window->webview) return;
      window->webview->PostWebMessageAsString(to_wide(web_message_reply(id, envelope)).c_str());
    });
    return S_OK;
  }

  LRESULT on_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    WindowParts* parts = find(hwnd);
    if (!parts) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case WM_CLOSE: {
        // The host decides; when it lets the window close it destroys it.
        const std::string label = parts->label;
        host_->on_close_requested(label);
        return 0;
      }
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE least =
            frame_size(parts->config.min_width, parts->config.min_height, parts->style, parts->ex_style, dpi_of(hwnd));
        info->ptMinTrackSize.x = least.cx;
        info->ptMinTrackSize.y = least.cy;
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        // Minimized and restored come here (SIZE_MINIMIZED, SIZE_RESTORED
        // or SIZE_MAXIMIZED): the view, a child of the window, is not told.
        fit(*parts);
        rest_or_wake(*parts);
        break;
      case WM_WINDOWPOSCHANGED:
        // Sent once a show or a hide took effect, whichever way it was
        // asked for (WM_SHOWWINDOW comes before, and not for every kind of
        // show).
        rest_or_wake(*parts);
        break;
      case WM_MOVE:
      case WM_MOVING:
        if (parts->controller) parts->controller->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        if (parts->controller) parts->controller->MoveFocus(kMoveFocusProgrammatic);
        break;
      default: break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    try {
      return self->on_window_message(hwnd, message, wparam, lparam);
    } catch (...) {
      std::fprintf(stderr, "shell: a window message failed\n");
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  static LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTaskMessage) {
      auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (self) self->run_tasks();
      return 0;
    }
    if (message == WM_TIMER && wparam == kEnvironmentTimer) {
      auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (self) self->environment_due();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  WebView2Options options_;
  HMODULE loader_ = nullptr;
  EnvironmentFactory create_environment_;
  bool com_initialized_ = false;
  PageHost* host_ = nullptr;
  // Callbacks of the engine hold a weak view of this: once it is gone they
  // do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // Main thread only.
  HWND task_window_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  bool environment_requested_ = false;
  // A browser is being made again after its process ended: a refused
  // environment is asked for again (on the schedule of recoveries_), and is
  // due again while the timer runs.
  bool remaking_browser_ = false;
  bool environment_due_ = false;
  std::vector<std::string> waiting_;  // windows waiting for the environment
  std::filesystem::path profile_dir_;
  std::vector<Com<ICoreWebView2Environment>> retired_;  // environments of failed browsers
  bool windowless_ = false;  // the view failed for good: no window this run
  bool told_ = false;        // the windowless notice was given
  WebView2Recoveries recoveries_;  // after failed processes, on the run's clock
  std::uint64_t views_made_ = 0;
  std::map<std::string, WindowParts, std::less<>> windows_;

  // Any thread.
  mutable std::mutex mutex_;
  std::set<std::string> labels_;
  std::deque<std::function<void()>> tasks_;
  bool wake_pending_ = false;
  bool quit_ = false;
  bool ended_ = false;
};

std::filesystem::path program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

namespace {

// A library by its full path; its own dependencies come from its folder
// and System32 only, never the current folder or the search path.
HMODULE load_by_full_path(const std::filesystem::path& path) {
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Fn>
Fn library_function(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  return proc ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

struct Runtime {
  HMODULE module = nullptr;
  EnvironmentFactory create;
};

// WebView2Loader.dll beside the program, through its documented entry
// point. Not found when the file is not there.
Result<Runtime> load_beside(const std::filesystem::path& folder) {
  // Only a full path: a bare name would be searched for along the search
  // path, the current folder among it.
  if (folder.empty() || !folder.is_absolute())
    return fail(Error::invalid_input("the folder of " + to_utf8(kLoaderName) + " is not an absolute path"));
  const std::filesystem::path path = folder / kLoaderName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return fail(Error::not_found(to_utf8(kLoaderName) + " is not beside the program"));
  HMODULE module = load_by_full_path(path);
  if (!module)
    return fail(Error::other(to_utf8(kLoaderName) + " cannot be loaded: error " + std::to_string(GetLastError())));
  auto create = library_function<CreateEnvironmentWithOptionsFn>(module, kCreateEnvironmentWithOptionsName);
  if (!create) {
    FreeLibrary(module);
    return fail(Error::other(to_utf8(kLoaderName) + " lacks " + kCreateEnvironmentWithOptionsName));
  }
  // The loader knows best whether a runtime is there; one without the
  // version call is asked nothing.
  if (auto version_of =
          library_function<GetAvailableBrowserVersionStringFn>(module, kGetAvailableBrowserVersionStringName)) {
    LPWSTR version = nullptr;
    const HRESULT found = version_of(nullptr, &version);
    const bool have = SUCCEEDED(found) && version && *version;
    if (version) CoTaskMemFree(version);
    if (!have) {
      FreeLibrary(module);
      return fail(Error::not_found("the WebView2 runtime is not installed (" + to_utf8(kLoaderName) + " says " +
                                   hresult_text(found) + ")"));
    }
  }
  Runtime runtime;
  runtime.module = module;
  runtime.create = [create](LPCWSTR data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return create(nullptr, data_folder, nullptr, done);
  };
  return runtime;
}

std::optional<std::string> registry_text(HKEY key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0)
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return to_utf8(value.c_str());
}

// The runtime's registration under one root, in the 32-bit view (where the
// updater writes it on 64-bit Windows; the user's hive has one view). None
// when neither of its keys is there.
std::optional<WebView2Registration> read_registration(HKEY root) {
  std::optional<WebView2Registration> found;
  auto open = [&](std::string_view subkey, auto&& read) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, to_wide(subkey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
      return;
    if (!found) found.emplace();
    read(key);
    RegCloseKey(key);
  };
  open(kWebView2ClientKey, [&](HKEY key) {
    found->pv = registry_text(key, L"pv").value_or("");
    found->location = registry_text(key, L"location").value_or("");
  });
  open(kWebView2ClientStateKey, [&](HKEY key) { found->ebwebview = registry_text(key, L"EBWebView").value_or(""); });
  return found;
}

// The installed (Evergreen) runtime without the loader: its client library
// found through its registration and loaded by full path.
Result<Runtime> load_installed() {
  const auto machine = read_registration(HKEY_LOCAL_MACHINE);
  const auto user = read_registration(HKEY_CURRENT_USER);
  auto client = choose_webview2_client(machine, user, [](const std::string& path) {
    return GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  });
  if (!client) return fail(client.error());
  HMODULE module = load_by_full_path(std::filesystem::path(to_wide(client->library)));
  if (!module)
    return fail(Error::other("the WebView2 runtime library " + client->library + " cannot be loaded: error " +
                             std::to_string(GetLastError())));
  // Undocumented: see CreateEnvironmentInternalFn.
  auto create = library_function<CreateEnvironmentInternalFn>(module, kCreateEnvironmentInternalName);
  if (!create) {
    FreeLibrary(module);
    return fail(Error::other("the WebView2 runtime library " + client->library + " lacks " +
                             kCreateEnvironmentInternalName));
  }
  std::fprintf(stderr, "shell: the WebView2 runtime %s (%s) is used\n", client->version.c_str(),
               client->scope == WebView2Scope::machine ? "per machine" : "per user");
  Runtime runtime;
  runtime.module = module;
  runtime.create = [create](LPCWSTR data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return create(true, kInstalledRuntimeKind, data_folder, nullptr, done);
  };
  return runtime;
}

}  // namespace

Result<std::unique_ptr<Backend>> make_webview2_backend(WebView2Options options) {
  const std::filesystem::path folder = options.loader_dir.empty() ? program_folder() : options.loader_dir;
  auto runtime = load_beside(folder);
  if (!runtime) {
    // A loader that is there but unusable is said once; the installed
    // runtime may still serve.
    if (runtime.error().kind != ErrorKind::not_found)
      std::fprintf(stderr, "shell: %s; the installed runtime is looked for instead\n", runtime.error().text().c_str());
    runtime = load_installed();
  }
  if (!runtime) return fail(runtime.error());

  // The engine calls back on the thread that made it, which must be a
  // single-threaded apartment with a message loop.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    FreeLibrary(runtime->module);
    return fail(Error::other("the main thread cannot enter a single-threaded COM apartment: " + hresult_text(com)));
  }
  become_per_monitor_dpi_aware();
  auto backend = std::make_unique<WebView2Backend>(std::move(options), runtime->module, std::move(runtime->create), true);
  if (auto ready = backend->init(); !ready) return fail(ready.error());
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace calmhand::shell
