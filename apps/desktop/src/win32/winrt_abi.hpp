#pragma once
// The few Windows Runtime interfaces the desktop uses, declared from their
// published interface definitions (Debian's mingw-w64 headers have
// IInspectable and HSTRING but none of these classes), and the thin layer
// that calls them: the runtime entry points of combase.dll looked up at run
// time, HSTRING and interface ownership, the apartment of the calling
// thread and a bounded wait for an asynchronous operation.
//
// Each interface lists its methods in vtable order after IInspectable's;
// methods the program never calls are declared only to keep the order.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <inspectable.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "calmhand/support/result.hpp"

namespace calmhand::desktop::winrt {

// --- interface identifiers -------------------------------------------------

inline constexpr GUID kIidAsyncInfo{0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidAgileObject{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Windows.ApplicationModel.IAppInstanceStatics
inline constexpr GUID kIidAppInstanceStatics{0x9d11e77f, 0x9ea6, 0x47af, {0xa6, 0xec, 0x46, 0x78, 0x4c, 0x5b, 0xa2, 0x54}};
// Windows.ApplicationModel.Activation.IActivatedEventArgs
inline constexpr GUID kIidActivatedEventArgs{0xcf651713, 0xcd08, 0x4fd8, {0xb6, 0x97, 0xa2, 0x81, 0xb6, 0x54, 0x4e, 0x2e}};
// Windows.ApplicationModel.IStartupTaskStatics
inline constexpr GUID kIidStartupTaskStatics{0xee5b60bd, 0xa148, 0x41a7, {0xb2, 0x6e, 0xe8, 0xb8, 0x8a, 0x1e, 0x62, 0xf8}};
// Windows.ApplicationModel.IStartupTask
inline constexpr GUID kIidStartupTask{0xf75c23c8, 0xb5f2, 0x4f6c, {0x88, 0xdd, 0x36, 0xcb, 0x1d, 0x59, 0x9d, 0x17}};
// The completion handlers of IAsyncOperation<StartupTask> and
// IAsyncOperation<StartupTaskState>: the parameterized identifiers of
//   pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.ApplicationModel.StartupTask;{f75c23c8-b5f2-4f6c-88dd-36cb1d599d17}))
//   pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.ApplicationModel.StartupTaskState;i4))
inline constexpr GUID kIidStartupTaskCompleted{0x741f7697, 0x2452, 0x5c80, {0x83, 0xc6, 0x3b, 0x6f, 0x82, 0x2b, 0x90, 0x4c}};
inline constexpr GUID kIidStartupTaskStateCompleted{0x70a0bf67, 0x19e8, 0x5a86, {0xa3, 0x2e, 0x3c, 0x98, 0x63, 0x82, 0x5a, 0x04}};
// Windows.UI.Notifications.IToastNotificationManagerStatics
inline constexpr GUID kIidToastNotificationManagerStatics{
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
// Windows.UI.Notifications.IToastNotificationFactory
inline constexpr GUID kIidToastNotificationFactory{
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
// Windows.Data.Xml.Dom.IXmlDocument, the default interface of XmlDocument
inline constexpr GUID kIidXmlDocument{0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
// Windows.Data.Xml.Dom.IXmlDocumentIO
inline constexpr GUID kIidXmlDocumentIO{0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};

inline constexpr std::wstring_view kClassAppInstance = L"Windows.ApplicationModel.AppInstance";
inline constexpr std::wstring_view kClassStartupTask = L"Windows.ApplicationModel.StartupTask";
inline constexpr std::wstring_view kClassToastNotificationManager = L"Windows.UI.Notifications.ToastNotificationManager";
inline constexpr std::wstring_view kClassToastNotification = L"Windows.UI.Notifications.ToastNotification";
inline constexpr std::wstring_view kClassXmlDocument = L"Windows.Data.Xml.Dom.XmlDocument";

// --- interfaces ------------------------------------------------------------

// COM interfaces have no destructor in their vtable: the warning about a
// non-virtual destructor does not apply to them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

enum class AsyncStatus : std::int32_t { started = 0, completed = 1, canceled = 2, error = 3 };

struct IAsyncInfo : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// AsyncOperationCompletedHandler<T>: a delegate, based on IUnknown.
struct IAsyncOperationCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* operation, AsyncStatus status) = 0;
};

// IAsyncOperation<T>; its layout is the same for every T. T is an interface
// pointer (StartupTask) or a 32-bit enum (StartupTaskState): GetResults
// writes one of them through `result`.
struct IAsyncOperation : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(void* result) = 0;
};

struct IActivatedEventArgs : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Kind(std::int32_t* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PreviousExecutionState(std::int32_t* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SplashScreen(IInspectable** screen) = 0;
};

struct IAppInstanceStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_RecommendedInstance(IInspectable** instance) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetActivatedEventArgs(IActivatedEventArgs** args) = 0;
  // FindOrRegisterInstanceForKey, Unregister, GetInstances follow; unused.
};

struct IStartupTask : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestEnableAsync(IAsyncOperation** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disable() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(std::int32_t* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TaskId(HSTRING* id) = 0;
};

struct IStartupTaskStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetForCurrentPackageAsync(IAsyncOperation** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAsync(HSTRING task_id, IAsyncOperation** operation) = 0;
};

struct IXmlDocumentIO : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  // LoadXmlWithSettings, SaveToFileAsync follow; unused.
};

struct IToastNotifier : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* notification) = 0;
  // Hide, get_Setting, AddToSchedule, RemoveFromSchedule,
  // GetScheduledToastNotifications follow; unused.
};

struct IToastNotificationFactory : public IInspectable {
  // The document is an XmlDocument (its default interface, IXmlDocument).
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** notification) = 0;
};

struct IToastNotificationManagerStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING app_id, IToastNotifier** notifier) = 0;
  // GetTemplateContent follows; unused.
};

#pragma GCC diagnostic pop

// --- ownership ---------------------------------------------------------------

// Owns one reference to an interface.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: releases what it held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// A Windows Runtime string made from UTF-16 text, deleted with it.
class HString {
 public:
  HString() = default;
  ~HString();
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& other) noexcept
      : h_(std::exchange(other.h_, nullptr)), owned_(std::exchange(other.owned_, false)) {}
  HString& operator=(HString&&) = delete;
  static Result<HString> make(std::wstring_view text);
  HSTRING get() const { return h_; }

 private:
  HSTRING h_ = nullptr;
  bool owned_ = false;
};

// --- the runtime ---------------------------------------------------------------

// The Windows Runtime on the calling thread for the guard's life: joins the
// multithreaded apartment unless the thread already has one (then it keeps
// that one). ok() is false when combase.dll or its entry points are missing
// or the runtime refuses.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  bool ok() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  bool ok_ = false;
  bool joined_ = false;
  Error error_;
};

// RoGetActivationFactory for the class and interface.
HRESULT activation_factory(std::wstring_view class_name, const GUID& iid, void** factory);
// RoActivateInstance for the class (its default interface).
HRESULT activate_instance(std::wstring_view class_name, IInspectable** instance);

// The text of a failed HRESULT: the system's message, a blank and the code
// in parentheses ("... (0x80070490)"), or the code alone without a message.
std::string hresult_text(HRESULT hr);
inline Error hresult_error(HRESULT hr) { return Error::other(hresult_text(hr)); }

// Waits until `operation` completes, at most `bound`: a completion handler
// (for the operation's handler interface `handler_iid`) signals an event,
// and the thread sleeps on it. A timed-out operation is cancelled. Success
// means GetResults may be called.
Result<void> await_operation(IAsyncOperation* operation, const GUID& handler_iid, std::chrono::milliseconds bound);

}  // namespace calmhand::desktop::winrt
