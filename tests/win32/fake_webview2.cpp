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
// records each controller and navigation, and reports a failed process of
// kind K right after every navigation: a runtime whose browser (K 0) or
// renderer (K 1) keeps ending.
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
  int kind;  // the failed process kind a view reports
  IUnknown* process_failed;  // the view's handler of failed processes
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
constexpr int kViewAddScript = 27;
constexpr int kViewSlots = 61;
constexpr int kControllerGetView = 25;
constexpr int kControllerSlots = 26;
constexpr int kEnvironmentCreateController = 3;
constexpr int kEnvironmentSlots = 8;
constexpr int kArgsGetKind = 3;
constexpr int kArgsSlots = 4;

HRESULT STDMETHODCALLTYPE args_kind(FakeObject* self, int* kind) {
  if (kind) *kind = self->kind;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_process_failed(FakeObject* self, IUnknown* handler, void*) {
  self->process_failed = handler;
  if (handler) handler->AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_script(FakeObject*, LPCWSTR, IUnknown* handler) {
  if (handler) reinterpret_cast<InvokeTextFn>(slot_of(handler, kInvoke))(handler, S_OK, L"script-1");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_navigate(FakeObject* self, LPCWSTR uri) {
  wchar_t arguments[1024] = L"uri=";
  append(arguments, 1024, uri);
  record(L"navigate", arguments);
  if (self->process_failed) {
    static Slot* args_table = [] {
      Slot* table = make_table(kArgsSlots);
      table[kArgsGetKind] = reinterpret_cast<Slot>(&args_kind);
      return table;
    }();
    FakeObject* args = make_object(args_table, self->kind);
    reinterpret_cast<InvokeEventFn>(slot_of(self->process_failed, kInvoke))(self->process_failed, as_unknown(self),
                                                                            as_unknown(args));
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_get_view(FakeObject* self, IUnknown** view) {
  static Slot* view_table = [] {
    Slot* table = make_table(kViewSlots);
    table[kViewNavigate] = reinterpret_cast<Slot>(&view_navigate);
    table[kViewAddProcessFailed] = reinterpret_cast<Slot>(&view_add_process_failed);
    table[kViewAddScript] = reinterpret_cast<Slot>(&view_add_script);
    return table;
  }();
  if (!view) return E_POINTER;
  *view = as_unknown(make_object(view_table, self->kind));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_create_controller(FakeObject* self, HWND, IUnknown* handler) {
  static Slot* controller_table = [] {
    Slot* table = make_table(kControllerSlots);
    table[kControllerGetView] = reinterpret_cast<Slot>(&controller_get_view);
    return table;
  }();
  record(L"controller", L"");
  FakeObject* controller = make_object(controller_table, self->kind);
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
  if (const int kind = failing_kind(); kind >= 0) return make_environment(kind, handler);
  return answer(handler);
}

#endif
