// A stand-in for the WebView2 runtime in the Wine runs, built twice: as the
// installed runtime's client library (EmbeddedBrowserWebView.dll) and, with
// CALMHAND_FAKE_LOADER, as WebView2Loader.dll. Each call appends one line to
// the file named by CALMHAND_FAKE_WEBVIEW2_LOG: which entry point ran, the
// library's own path and the arguments it got. Like the runtime, it fails
// at once unless its caller's thread is in a single-threaded COM apartment
// (CO_E_NOTINITIALIZED without one, RPC_E_CHANGED_MODE in the
// multi-threaded one). It never makes a browser: it answers a failure,
// returned at once, or through the completion handler when
// CALMHAND_FAKE_WEBVIEW2_ANSWER is "handler".
//
// With CALMHAND_FAKE_WEBVIEW2_ANSWER "failing-process:K" the client library
// instead makes an environment, controllers and views that do nothing,
// records each controller, navigation, report and reload (the last two
// with the time) and what each controller is told of its visibility, and
// reports a failed process of kind K after a view's navigation: a runtime
// whose browser (K 0) or renderer (K 1) ends, or whose renderer stops
// answering (K 2).
// How, from the environment:
// - CALMHAND_FAKE_WEBVIEW2_BURST: how many reports each failure makes at
//   once (1 when unset), as an engine whose queue was behind.
// - CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS: only the first this many views
//   fail (every view when unset); the later ones are sound.
// - CALMHAND_FAKE_WEBVIEW2_AFTER_MS: the failure comes this many
//   milliseconds after the navigation, from a timer of the thread's message
//   loop, instead of during it; an unresponsive renderer is then reported
//   again at that interval until its page is reloaded.
// - CALMHAND_FAKE_WEBVIEW2_MESSAGE_AFTER: with the timer, the page sends
//   one message (recorded with its time) right after this many failures,
//   and the reports go on: a page that answered between two hangs.
// - CALMHAND_FAKE_WEBVIEW2_RELOAD: "fail" makes every reload fail; the
//   page stays as it was (an unresponsive one goes on being reported).
// - CALMHAND_FAKE_WEBVIEW2_OLD_VIEW_MESSAGE_MS: the first view whose
//   message handler is removed keeps it, as an engine that had a message of
//   that page queued, and sends that message (recorded with its time) this
//   many milliseconds later.
// - CALMHAND_FAKE_WEBVIEW2_FOLDER_HELD_MS: after a browser exit (kind 0),
//   an environment on that browser's data folder is refused through its
//   completion handler for this many milliseconds, as the runtime does
//   while the old browser's processes still hold the folder. The time runs
//   from the first environment asked for after the exit, so a program that
//   comes to it late on a loaded machine still meets the held folder once.
// A view stops reporting once its handler is removed.
//
// No C++ library is used, so the DLL needs nothing beside it.

#include <windows.h>

namespace {

// A slot of a COM object's table. The engine's callbacks are called by
// their slot numbers; Invoke is the slot after IUnknown's three.
using Slot = void (*)();
constexpr int kInvoke = 3;
using InvokeFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, HRESULT error, IUnknown* result);
using InvokeTextFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, HRESULT error, LPCWSTR result);
using InvokeEventFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, IUnknown* sender, IUnknown* args);

Slot slot_of(IUnknown* object, int index) { return (*reinterpret_cast<Slot**>(object))[index]; }

constexpr HRESULT kReturned = static_cast<HRESULT>(0x80004005L);  // E_FAIL
constexpr HRESULT kThroughHandler = static_cast<HRESULT>(0x80004004L);  // E_ABORT
// What a folder another process holds is answered with.
constexpr HRESULT kFolderInUse = static_cast<HRESULT>(0x80070020L);  // ERROR_SHARING_VIOLATION

HMODULE self() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&self), &module);
  return module;
}

void append(wchar_t* line, int capacity, const wchar_t* text) {
  int at = lstrlenW(line);
  for (int i = 0; text && text[i] && at + 1 < capacity; ++i) line[at++] = text[i];
  line[at] = L'\0';
}

void record(const wchar_t* entry, const wchar_t* arguments) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CALMHAND_FAKE_WEBVIEW2_LOG", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  wchar_t module[MAX_PATH] = L"";
  GetModuleFileNameW(self(), module, MAX_PATH);
  wchar_t line[4096] = L"";
  append(line, 4096, entry);
  append(line, 4096, L" module=");
  append(line, 4096, module);
  append(line, 4096, L" ");
  append(line, 4096, arguments);
  append(line, 4096, L"\n");
  char utf8[8192];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (bytes <= 1) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, utf8, static_cast<DWORD>(bytes - 1), &written, nullptr);
  CloseHandle(file);
}

// What the runtime answers a caller outside a single-threaded apartment:
// S_OK when the thread is in one.
HRESULT apartment_refusal() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (hr == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  if (FAILED(hr)) return hr;
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return S_OK;
  // A thread that never entered an apartment itself, in a process that has
  // a multi-threaded one.
  if (type == APTTYPE_MTA && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return CO_E_NOTINITIALIZED;
  return RPC_E_CHANGED_MODE;
}

#ifndef CALMHAND_FAKE_LOADER

// A number from the environment; `otherwise` when unset or not a number.
int setting(const wchar_t* name, int otherwise) {
  wchar_t text[16] = L"";
  const DWORD length = GetEnvironmentVariableW(name, text, 16);
  if (length == 0 || length >= 16) return otherwise;
  int value = 0;
  for (int i = 0; text[i]; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > 100000000) return otherwise;
    value = value * 10 + static_cast<int>(text[i] - L'0');
  }
  return value;
}

#endif

HRESULT answer(IUnknown* handler) {
  wchar_t how[16] = L"";
  GetEnvironmentVariableW(L"CALMHAND_FAKE_WEBVIEW2_ANSWER", how, 16);
  if (handler && lstrcmpW(how, L"handler") == 0) {
    reinterpret_cast<InvokeFn>(slot_of(handler, kInvoke))(handler, kThroughHandler, nullptr);
    return S_OK;
  }
  return kReturned;
}

}  // namespace

#ifndef CALMHAND_FAKE_LOADER

// ------------------------------------------------------------ a failing engine
//
// Objects whose tables answer S_OK to everything and write nothing, but for
// the few slots the window relies on. Under the x64 calling convention the
// caller clears its own arguments, so one do-nothing function serves every
// slot whatever arguments it is called with. Nothing is ever freed: a run
// makes a handful of them.

struct FakeObject {
  Slot* table;
  int kind;                    // the failed process kind a view reports
  IUnknown* process_failed;    // the view's handler of failed processes
  FakeObject* view;            // a controller's view
  bool fails;                  // a view that fails
  bool reloaded;               // a view whose page was reloaded
  IUnknown* message_received;  // the view's handler of the page's messages
  int failures;                // of the view, from its timer
};

HRESULT STDMETHODCALLTYPE do_nothing(FakeObject*) { return S_OK; }
HRESULT STDMETHODCALLTYPE no_interface(FakeObject*, REFIID, void** out) {
  if (out) *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE one_reference(FakeObject*) { return 1; }

Slot* make_table(int slots) {
  auto* table = static_cast<Slot*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Slot) * static_cast<SIZE_T>(slots)));
  for (int i = 0; i < slots; ++i) table[i] = reinterpret_cast<Slot>(&do_nothing);
  table[0] = reinterpret_cast<Slot>(&no_interface);
  table[1] = reinterpret_cast<Slot>(&one_reference);
  table[2] = reinterpret_cast<Slot>(&one_reference);
  return table;
}

FakeObject* make_object(Slot* table, int kind) {
  auto* object = static_cast<FakeObject*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(FakeObject)));
  object->table = table;
  object->kind = kind;
  return object;
}

IUnknown* as_unknown(FakeObject* object) { return reinterpret_cast<IUnknown*>(object); }

// Slots of the engine's interfaces that the fake fills.
constexpr int kViewNavigate = 5;
constexpr int kViewAddProcessFailed = 25;
constexpr int kViewRemoveProcessFailed = 26;
constexpr int kViewAddScript = 27;
constexpr int kViewReload = 31;
constexpr int kViewAddMessageReceived = 34;
constexpr int kViewRemoveMessageReceived = 35;
constexpr int kViewSlots = 61;
constexpr int kControllerPutIsVisible = 4;
constexpr int kControllerGetView = 25;
constexpr int kControllerSlots = 26;
constexpr int kEnvironmentCreateController = 3;
constexpr int kEnvironmentSlots = 8;
constexpr int kArgsGetKind = 3;
constexpr int kArgsSlots = 4;
constexpr int kMessageArgsSlots = 6;
constexpr int kRenderProcessUnresponsive = 2;

HRESULT STDMETHODCALLTYPE args_kind(FakeObject* self, int* kind) {
  if (kind) *kind = self->kind;
  return S_OK;
}

// " at=" and the milliseconds since the system started, for the record.
void append_time(wchar_t* line, int capacity) {
  wchar_t digits[24];
  int n = 0;
  for (ULONGLONG ms = GetTickCount64(); n == 0 || ms > 0; ms /= 10) digits[n++] = static_cast<wchar_t>(L'0' + ms % 10);
  append(line, capacity, L"at=");
  wchar_t text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = L'\0';
  append(line, capacity, text);
}

// The data folder of the last environment made, whether the browser of an
// environment on it has ended, and when the first environment after that
// end was asked for (0: not yet).
wchar_t environment_folder[MAX_PATH] = L"";
wchar_t held_folder[MAX_PATH] = L"";
bool browser_ended = false;
ULONGLONG held_since = 0;

// One failure of the view: its reports, as many as a burst makes, each
// recorded with its kind and time.
void report_failure(FakeObject* view) {
  static Slot* args_table = [] {
    Slot* table = make_table(kArgsSlots);
    table[kArgsGetKind] = reinterpret_cast<Slot>(&args_kind);
    return table;
  }();
  const int burst = setting(L"CALMHAND_FAKE_WEBVIEW2_BURST", 1);
  if (view->kind == 0) {
    lstrcpynW(held_folder, environment_folder, MAX_PATH);
    browser_ended = true;
    held_since = 0;
  }
  for (int i = 0; i < burst && view->process_failed; ++i) {
    wchar_t arguments[64] = L"kind=0 ";
    arguments[5] = static_cast<wchar_t>(L'0' + view->kind % 10);
    append_time(arguments, 64);
    record(L"failure", arguments);
    FakeObject* args = make_object(args_table, view->kind);
    reinterpret_cast<InvokeEventFn>(slot_of(view->process_failed, kInvoke))(view->process_failed, as_unknown(view),
                                                                            as_unknown(args));
  }
}

// The page sends a message. The arguments answer nothing (no source, no
// text), so the window takes it for no call; it only shows the page runs.
void send_message(FakeObject* view) {
  static Slot* args_table = make_table(kMessageArgsSlots);
  if (!view->message_received) return;
  wchar_t arguments[32] = L"";
  append_time(arguments, 32);
  record(L"message", arguments);
  FakeObject* args = make_object(args_table, view->kind);
  reinterpret_cast<InvokeEventFn>(slot_of(view->message_received, kInvoke))(view->message_received, as_unknown(view),
                                                                            as_unknown(args));
}

// Failures to come, by the thread timer that brings each.
struct Pending {
  UINT_PTR timer;
  FakeObject* view;
};
Pending pending[64];

void CALLBACK failure_due(HWND, UINT, UINT_PTR timer, DWORD) {
  for (Pending& entry : pending) {
    if (entry.timer != timer) continue;
    FakeObject* view = entry.view;
    // An unresponsive renderer is reported until its page is reloaded (or
    // nobody listens); an ended process once.
    const bool again = view->kind == kRenderProcessUnresponsive && !view->reloaded && view->process_failed;
    if (!again) {
      KillTimer(nullptr, timer);
      entry = Pending{};
    }
    if (view->reloaded) return;
    report_failure(view);
    if (++view->failures == setting(L"CALMHAND_FAKE_WEBVIEW2_MESSAGE_AFTER", -1)) send_message(view);
    return;
  }
  KillTimer(nullptr, timer);
}

HRESULT STDMETHODCALLTYPE view_add_process_failed(FakeObject* self, IUnknown* handler, void*) {
  self->process_failed = handler;
  if (handler) handler->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_remove_process_failed(FakeObject* self, INT64) {
  if (IUnknown* handler = self->process_failed) {
    self->process_failed = nullptr;
    handler->Release();
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_message_received(FakeObject* self, IUnknown* handler, void*) {
  self->message_received = handler;
  if (handler) handler->AddRef();
  return S_OK;
}

// The one message of a view whose handler was removed, still to come.
struct OldViewMessage {
  UINT_PTR timer;
  FakeObject* view;
  IUnknown* handler;
};
OldViewMessage old_view_message{};
bool old_view_message_taken = false;

void CALLBACK old_view_message_due(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  if (timer != old_view_message.timer) return;
  static Slot* args_table = make_table(kMessageArgsSlots);
  const OldViewMessage due = old_view_message;
  old_view_message = OldViewMessage{};
  wchar_t arguments[32] = L"";
  append_time(arguments, 32);
  record(L"old-view-sends", arguments);
  FakeObject* args = make_object(args_table, due.view->kind);
  reinterpret_cast<InvokeEventFn>(slot_of(due.handler, kInvoke))(due.handler, as_unknown(due.view), as_unknown(args));
  due.handler->Release();
}

HRESULT STDMETHODCALLTYPE view_remove_message_received(FakeObject* self, INT64) {
  IUnknown* handler = self->message_received;
  if (!handler) return S_OK;
  self->message_received = nullptr;
  const int after = setting(L"CALMHAND_FAKE_WEBVIEW2_OLD_VIEW_MESSAGE_MS", -1);
  if (after >= 0 && !old_view_message_taken) {
    old_view_message_taken = true;
    old_view_message = OldViewMessage{SetTimer(nullptr, 0, static_cast<UINT>(after), &old_view_message_due), self,
                                      handler};
    if (old_view_message.timer) return S_OK;  // released once it has been sent
    old_view_message = OldViewMessage{};
  }
  handler->Release();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_script(FakeObject*, LPCWSTR, IUnknown* handler) {
  if (handler) reinterpret_cast<InvokeTextFn>(slot_of(handler, kInvoke))(handler, S_OK, L"script-1");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_reload(FakeObject* self) {
  wchar_t how[16] = L"";
  GetEnvironmentVariableW(L"CALMHAND_FAKE_WEBVIEW2_RELOAD", how, 16);
  const bool fails = lstrcmpW(how, L"fail") == 0;
  wchar_t arguments[48] = L"";
  append(arguments, 48, fails ? L"result=failed " : L"result=done ");
  append_time(arguments, 48);
  record(L"reload", arguments);
  if (fails) return kReturned;
  self->reloaded = true;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_navigate(FakeObject* self, LPCWSTR uri) {
  wchar_t arguments[1024] = L"uri=";
  append(arguments, 1024, uri);
  record(L"navigate", arguments);
  if (!self->fails || !self->process_failed) return S_OK;
  const int after = setting(L"CALMHAND_FAKE_WEBVIEW2_AFTER_MS", -1);
  if (after < 0) {
    report_failure(self);
    return S_OK;
  }
  for (Pending& entry : pending) {
    if (entry.timer) continue;
    entry.view = self;
    entry.timer = SetTimer(nullptr, 0, static_cast<UINT>(after), &failure_due);
    return S_OK;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_is_visible(FakeObject*, BOOL visible) {
  record(L"visible", visible ? L"value=1" : L"value=0");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_get_view(FakeObject* self, IUnknown** view) {
  if (!view) return E_POINTER;
  *view = as_unknown(self->view);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_create_controller(FakeObject* self, HWND, IUnknown* handler) {
  static Slot* controller_table = [] {
    Slot* table = make_table(kControllerSlots);
    table[kControllerPutIsVisible] = reinterpret_cast<Slot>(&controller_put_is_visible);
    table[kControllerGetView] = reinterpret_cast<Slot>(&controller_get_view);
    return table;
  }();
  static Slot* view_table = [] {
    Slot* table = make_table(kViewSlots);
    table[kViewNavigate] = reinterpret_cast<Slot>(&view_navigate);
    table[kViewAddProcessFailed] = reinterpret_cast<Slot>(&view_add_process_failed);
    table[kViewRemoveProcessFailed] = reinterpret_cast<Slot>(&view_remove_process_failed);
    table[kViewAddScript] = reinterpret_cast<Slot>(&view_add_script);
    table[kViewReload] = reinterpret_cast<Slot>(&view_reload);
    table[kViewAddMessageReceived] = reinterpret_cast<Slot>(&view_add_message_received);
    table[kViewRemoveMessageReceived] = reinterpret_cast<Slot>(&view_remove_message_received);
    return table;
  }();
  static int views_made = 0;
  record(L"controller", L"");
  FakeObject* controller = make_object(controller_table, self->kind);
  controller->view = make_object(view_table, self->kind);
  const int failing = setting(L"CALMHAND_FAKE_WEBVIEW2_FAILING_VIEWS", -1);
  controller->view->fails = failing < 0 || views_made < failing;
  ++views_made;
  if (handler) reinterpret_cast<InvokeFn>(slot_of(handler, kInvoke))(handler, S_OK, as_unknown(controller));
  return S_OK;
}

// "failing-process:K": the kind K; -1 for any other answer.
int failing_kind() {
  wchar_t how[32] = L"";
  GetEnvironmentVariableW(L"CALMHAND_FAKE_WEBVIEW2_ANSWER", how, 32);
  const wchar_t prefix[] = L"failing-process:";
  for (int i = 0; prefix[i]; ++i)
    if (how[i] != prefix[i]) return -1;
  const wchar_t digit = how[lstrlenW(prefix)];
  return digit >= L'0' && digit <= L'9' ? static_cast<int>(digit - L'0') : -1;
}

HRESULT make_environment(int kind, IUnknown* handler) {
  static Slot* environment_table = [] {
    Slot* table = make_table(kEnvironmentSlots);
    table[kEnvironmentCreateController] = reinterpret_cast<Slot>(&environment_create_controller);
    return table;
  }();
  if (!handler) return E_POINTER;
  FakeObject* environment = make_object(environment_table, kind);
  reinterpret_cast<InvokeFn>(slot_of(handler, kInvoke))(handler, S_OK, as_unknown(environment));
  return S_OK;
}

#endif

#ifdef CALMHAND_FAKE_LOADER

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR data_folder, IUnknown* options, IUnknown* handler) {
  wchar_t arguments[2048] = L"browser=";
  append(arguments, 2048, browser_folder ? browser_folder : L"(null)");
  append(arguments, 2048, L" data=");
  append(arguments, 2048, data_folder ? data_folder : L"(null)");
  append(arguments, 2048, options ? L" options=set" : L" options=null");
  append(arguments, 2048, handler ? L" handler=set" : L" handler=null");
  record(L"loader", arguments);
  if (const HRESULT refused = apartment_refusal(); refused != S_OK) return refused;
  return answer(handler);
}

#else

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool join_running_browser, int runtime_kind, LPCWSTR data_folder, IUnknown* options, IUnknown* handler) {
  wchar_t arguments[2048] = L"join=";
  append(arguments, 2048, join_running_browser ? L"1" : L"0");
  append(arguments, 2048, runtime_kind == 0 ? L" kind=0" : L" kind=other");
  append(arguments, 2048, L" data=");
  append(arguments, 2048, data_folder ? data_folder : L"(null)");
  append(arguments, 2048, options ? L" options=set" : L" options=null");
  append(arguments, 2048, handler ? L" handler=set" : L" handler=null");
  record(L"runtime", arguments);
  if (const HRESULT refused = apartment_refusal(); refused != S_OK) return refused;
  if (const int kind = failing_kind(); kind >= 0) {
    const int held_ms = setting(L"CALMHAND_FAKE_WEBVIEW2_FOLDER_HELD_MS", -1);
    const bool on_held_folder =
        held_ms >= 0 && browser_ended && data_folder && lstrcmpiW(data_folder, held_folder) == 0;
    if (on_held_folder && held_since == 0) held_since = GetTickCount64();
    if (on_held_folder && GetTickCount64() - held_since < static_cast<ULONGLONG>(held_ms)) {
      wchar_t refusal[32] = L"";
      append_time(refusal, 32);
      record(L"refused", refusal);
      if (!handler) return E_POINTER;
      reinterpret_cast<InvokeFn>(slot_of(handler, kInvoke))(handler, kFolderInUse, nullptr);
      return S_OK;
    }
    lstrcpynW(environment_folder, data_folder ? data_folder : L"", MAX_PATH);
    return make_environment(kind, handler);
  }
  return answer(handler);
}

#endif
