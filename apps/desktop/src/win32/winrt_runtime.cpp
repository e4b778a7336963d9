// The thin layer under the Windows Runtime calls: entry points of
// combase.dll looked up once at run time (so the program still starts where
// the runtime is missing, as on old systems and under Wine), strings,
// apartments, error texts and the bounded wait for asynchronous operations.

#include "win32/winrt_abi.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::desktop::winrt {
namespace {

// Reaches the Windows Runtime through one shared table of function pointers, filled on first use,
// so strings, apartments and object creation can fail softly where an entry is missing. An
// Apartment enters the runtime on the calling thread and leaves it on destruction, so it should
// outlive the runtime objects used there. Class names travel as HString values into the two
// creation functions. An asynchronous operation goes to await_operation, which blocks the caller
// until a handler sets an event or the bound runs out.
constexpr int kRoInitMultithreaded = 1;

struct Combase {
  using RoInitializeFn = HRESULT(WINAPI*)(int);
  using RoUninitializeFn = void(WINAPI*)();
  using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
  using RoActivateInstanceFn = HRESULT(WINAPI*)(HSTRING, IInspectable**);
  using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, HSTRING*);
  using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING);

  RoInitializeFn ro_initialize = nullptr;
  RoUninitializeFn ro_uninitialize = nullptr;
  RoGetActivationFactoryFn get_activation_factory = nullptr;
  RoActivateInstanceFn activate_instance = nullptr;
  WindowsCreateStringFn create_string = nullptr;
  WindowsDeleteStringFn delete_string = nullptr;

  // All six entries or nothing: one missing name makes the whole runtime count as unavailable, so
  // callers test this once and then call through the pointers without a null check.
  bool complete() const {
    return ro_initialize && ro_uninitialize && get_activation_factory && activate_instance && create_string &&
           delete_string;
  }
};

template <typename Fn>
Fn entry(HMODULE module, const char* name) {
  // The step through void* avoids a direct cast between unrelated function pointer types, which
  // GCC can warn about.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loaded once and kept for the life of the process.
const Combase& combase() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed load is remembered too and is not tried again.
  static const Combase loaded = [] {
    Combase c;
    // The flag limits the search to the system directory, so a combase.dll in the program's own
    // folder is not picked up.
    HMODULE module = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return c;
    c.ro_initialize = entry<Combase::RoInitializeFn>(module, "RoInitialize");
    c.ro_uninitialize = entry<Combase::RoUninitializeFn>(module, "RoUninitialize");
    c.get_activation_factory = entry<Combase::RoGetActivationFactoryFn>(module, "RoGetActivationFactory");
    c.activate_instance = entry<Combase::RoActivateInstanceFn>(module, "RoActivateInstance");
    c.create_string = entry<Combase::WindowsCreateStringFn>(module, "WindowsCreateString");
    c.delete_string = entry<Combase::WindowsDeleteStringFn>(module, "WindowsDeleteString");
    return c;
  }();
  return loaded;
}

bool same_guid(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// Signals an event when the operation completes. It may be called on any
// thread (it is agile) and may outlive the wait: the event closes with the
// last reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM objects end in Release
class CompletionSignal final : public IAsyncOperationCompletedHandler {
 public:
  CompletionSignal(HANDLE event, const GUID& iid) : event_(event), iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // The handler's interface id depends on the operation's result type, so it is passed in and
    // compared at run time. The agile id is a marker without methods of its own, so the same
    // pointer can answer for it.
    if (same_guid(iid, kIidUnknown) || same_guid(iid, iid_) || same_guid(iid, kIidAgileObject)) {
      AddRef();
      *out = static_cast<IAsyncOperationCompletedHandler*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object, refs_ included, may be gone after the
    // delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The status argument is ignored; the waiting thread reads the status again after it wakes.
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, AsyncStatus) override {
    SetEvent(event_);
    return S_OK;
  }

 private:
  // Private, so the object can't live on the stack and ends only through Release.
  ~CompletionSignal() { CloseHandle(event_); }

  // Starts at one, the reference that belongs to the creator.
  std::atomic<ULONG> refs_{1};
  HANDLE event_;
  GUID iid_;
};
#pragma GCC diagnostic pop

}  // namespace

HString::~HString() {
  // owned_ is set only after a successful create, so the table is known to be complete here.
  if (owned_ && h_ != nullptr) combase().delete_string(h_);
}

Result<HString> HString::make(std::wstring_view text) {
  HString s;
  if (text.empty()) return s;  // the null HSTRING is the empty string
  if (!combase().complete()) return fail(Error::not_found("the Windows Runtime is not available"));
  // The length is passed explicitly, so the view needs no terminating zero.
  const HRESULT hr = combase().create_string(text.data(), static_cast<UINT32>(text.size()), &s.h_);
  if (FAILED(hr)) return fail(hresult_error(hr));
  s.owned_ = true;
  return s;
}

Apartment::Apartment() {
  const Combase& c = combase();
  if (!c.complete()) {
    error_ = Error::not_found("the Windows Runtime is not available (combase.dll)");
    return;
  }
  const HRESULT hr = c.ro_initialize(kRoInitMultithreaded);
  // S_FALSE means the thread had already joined in the same mode. It still counts as a join and
  // needs its own uninitialize.
  if (hr == S_OK || hr == S_FALSE) {
    ok_ = joined_ = true;
  } else if (hr == RPC_E_CHANGED_MODE) {
    // joined_ stays false: this call added no reference, and an uninitialize would undo someone
    // else's.
    ok_ = true;  // the thread already lives in a single-threaded apartment
  } else {
    error_ = hresult_error(hr);
  }
}

Apartment::~Apartment() {
  if (joined_) combase().ro_uninitialize();
}

HRESULT activation_factory(std::wstring_view class_name, const GUID& iid, void** factory) {
  *factory = nullptr;
  if (!combase().complete()) return REGDB_E_CLASSNOTREG;
  auto name = HString::make(class_name);
  // With the table complete, only the string creation can have failed; its own code is replaced by
  // this one.
  if (!name) return E_OUTOFMEMORY;
  return combase().get_activation_factory(name->get(), iid, factory);
}

HRESULT activate_instance(std::wstring_view class_name, IInspectable** instance) {
  *instance = nullptr;
  if (!combase().complete()) return REGDB_E_CLASSNOTREG;
  auto name = HString::make(class_name);
  if (!name) return E_OUTOFMEMORY;
  return combase().activate_instance(name->get(), instance);
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  // Eight padded digits: E_ACCESSDENIED gives "0x80070005", ten characters and a zero, which fits
  // in the 16.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through the pointer argument,
  // hence the odd cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // supplied.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message = host::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    // System messages usually end in a line break, which would split the text from the code
    // appended below.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // Codes without a system text, or with a blank one, are shown as the bare number.
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

Result<void> await_operation(IAsyncOperation* operation, const GUID& handler_iid, std::chrono::milliseconds bound) {
  Ref<IAsyncInfo> info;
  if (HRESULT hr = operation->QueryInterface(kIidAsyncInfo, info.put_void()); FAILED(hr)) {
    return fail(hresult_error(hr));
  }
  AsyncStatus status = AsyncStatus::started;
  if (HRESULT hr = info->get_Status(&status); FAILED(hr)) return fail(hresult_error(hr));
  // An operation that has already ended skips the event and the wait.
  if (status == AsyncStatus::started) {
    // Manual reset and initially unset: a completion that arrives before the wait begins leaves
    // the event set, so it isn't lost.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return fail(hresult_error(HRESULT_FROM_WIN32(GetLastError())));
    // The signal owns the event from here on.
    Ref<CompletionSignal> signal(new CompletionSignal(event, handler_iid));
    if (HRESULT hr = operation->put_Completed(signal.get()); FAILED(hr)) return fail(hresult_error(hr));
    // The local signal reference keeps the event handle open during the wait, even if the
    // operation lets go of its handler.
    const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>(bound.count()));
    if (waited != WAIT_OBJECT_0) {
      // Cancel only requests the end. The handler may still run after this function returns, kept
      // alive by the operation's own reference.
      info->Cancel();
      return fail(Error::other("the Windows Runtime operation did not complete within " +
                               std::to_string(bound.count() / 1000) + " s"));
    }
    if (HRESULT hr = info->get_Status(&status); FAILED(hr)) return fail(hresult_error(hr));
  }
  if (status == AsyncStatus::completed) return {};
  if (status == AsyncStatus::canceled) return fail(hresult_error(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
  HRESULT code = E_FAIL;
  // If even the error code can't be read, the failure of that call is reported instead.
  if (HRESULT hr = info->get_ErrorCode(&code); FAILED(hr)) code = hr;
  return fail(hresult_error(code));
}

}  // namespace calmhand::desktop::winrt
