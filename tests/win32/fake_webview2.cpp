// A stand-in for the WebView2 runtime in the Wine runs, built twice: as the
// installed runtime's client library (EmbeddedBrowserWebView.dll) and, with
// CALMHAND_FAKE_LOADER, as WebView2Loader.dll. Each call appends one line to
// the file named by CALMHAND_FAKE_WEBVIEW2_LOG: which entry point ran, the
// library's own path and the arguments it got. It never makes a browser: it
// answers a failure, returned at once, or through the completion handler
// when CALMHAND_FAKE_WEBVIEW2_ANSWER is "handler".
//
// No C++ library is used, so the DLL needs nothing beside it.

#include <windows.h>

namespace {

// The completion handler's Invoke(error, environment): the slot after
// IUnknown's three.
using InvokeFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, HRESULT error, IUnknown* environment);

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

HRESULT answer(IUnknown* handler) {
  wchar_t how[16] = L"";
  GetEnvironmentVariableW(L"CALMHAND_FAKE_WEBVIEW2_ANSWER", how, 16);
  if (handler && lstrcmpW(how, L"handler") == 0) {
    InvokeFn* slots = *reinterpret_cast<InvokeFn**>(handler);
    slots[3](handler, kThroughHandler, nullptr);
    return S_OK;
  }
  return kReturned;
}

}  // namespace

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
  return answer(handler);
}

#endif
