/*
 * Gives C++ code typed access to the WebView2 engine through hand-declared COM interfaces, with no
 * code of its own beyond constants. Control starts at one of the entry-point types at the end,
 * whose completion handler receives an environment; the environment creates a controller, again
 * through a completion handler, and the controller hands out the web view. From there the host
 * sets options through the settings chain and registers event handlers, whose Invoke receives an
 * args object to read and answer through. Because calls are dispatched by position in a virtual
 * table, declaration order, parameter sizes and calling convention must stay exactly as they are.
 */
#pragma once
// The few WebView2 interfaces this window uses, declared here from
// Microsoft's published interface definitions because the SDK is not part
// of this build. Only what the window calls is spelled out with its real
// parameter types; the other members keep their place in the table (the
// order is the binary interface) with pointer-sized stand-ins. A later
// interface (ICoreWebView2Settings3, ...) extends the one before it, so its
// members follow the earlier ones in the same table.
//
// Everything lives in calmhand::shell::wv2 so nothing clashes with a
// header of the toolchain that declares some of these names.

#include <windows.h>
// Named one by one: the build may define WIN32_LEAN_AND_MEAN, which keeps
// COM out of <windows.h>.
#include <oaidl.h>
#include <objbase.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace calmhand::shell::wv2 {

// COM objects are released through Release, never deleted through these
// interfaces, so they have no virtual destructor.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// Identifies one event registration: an add_ method writes it and the matching remove_ method
// takes it back by value. It must stay a plain 64-bit value, since its size and layout are part of
// both calls. Keep the token for as long as the handler may need to be removed, because the
// handler pointer alone cannot unregister it.
struct Token {
  std::int64_t value;
};

// Passed by value to put_DefaultBackgroundColor, so the byte order of the fields is part of the
// call. Alpha comes first: {255, 0x12, 0x34, 0x56} lies in memory as FF 12 34 56. A Win32 COLORREF
// keeps red in its lowest byte and has no alpha there, so it has to be split into channels, not
// cast.
struct Color {
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// The fixed underlying type int keeps this the size of the engine's own enum, which matters
// because get_ResourceContext writes through a pointer to it. It also makes values without a name
// here legal to hold, so a switch over a received context needs a default branch.
enum WebResourceContext : int { kResourceContextAll = 0 };
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0, kMoveFocusNext = 1, kMoveFocusPrevious = 2 };
enum BoundsMode : int { kBoundsUseRawPixels = 0, kBoundsUseRasterizationScale = 1 };

// Interfaces passed through without being called.
struct ICoreWebView2;
// Declared ahead because the completion handler's Invoke names it before its full definition
// further down. A pointer to an incomplete type is enough there, but calling a method or
// converting to IUnknown needs the full definition.
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
using OpaqueInterface = IUnknown;

// Root of the settings chain and the type get_Settings returns. The three IUnknown methods take
// table positions 0 to 2, so the 18 methods here fill 3 to 20 and Settings2 continues at 21.
// Adding a method here, even at the end, would shift the whole chain behind it.
struct ICoreWebView2Settings : IUnknown {
  // A static member takes no room in the object or its table, so the id can sit inside the
  // interface. It lets generic code write T::kIid when it calls QueryInterface for T.
  static constexpr IID kIid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // The getters write a BOOL, which is a four-byte int, so the receiving variable must be a BOOL
  // and not a C++ bool. STDMETHODCALLTYPE matters on 32-bit x86, where the called method removes
  // its arguments from the stack and a mismatch in convention or argument size would corrupt it.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  // Hides the id inherited from the base. A derived interface without its own kIid would still
  // compile, but T::kIid would then name the older interface: QueryInterface could succeed with a
  // shorter table, and a call to a newer method would read past its end.
  static constexpr IID kIid = {0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
  // The engine allocates the returned string and the caller frees it with CoTaskMemFree. The same
  // holds for the other LPWSTR* results in these interfaces, while LPCWSTR parameters remain the
  // caller's property.
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) = 0;
};

// Reach this and the later settings interfaces with QueryInterface from the object get_Settings
// returned, never with a plain cast. An older runtime answers E_NOINTERFACE for an interface it
// does not know, so the caller must be ready to go on without that option.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  static constexpr IID kIid = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

// Adds two independent switches, one for saving passwords and one for general form autofill.
// Turning off one leaves the other as it was, so a host that wants neither has to set both.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  static constexpr IID kIid = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) = 0;
};

struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  static constexpr IID kIid = {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL value) = 0;
};

struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  static constexpr IID kIid = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
  virtual HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL value) = 0;
};

struct ICoreWebView2Settings7 : ICoreWebView2Settings6 {
  static constexpr IID kIid = {0x488dc902, 0x35ef, 0x42d2, {0xbc, 0x7d, 0x94, 0xb6, 0x5c, 0x4b, 0xc4, 0x9c}};
  // The item set travels as a plain int, which has the same size as the engine's enum. The values
  // are bit flags, so several items are combined with a bitwise or, and 0 hides none.
  virtual HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(int value) = 0;
};

struct ICoreWebView2Settings8 : ICoreWebView2Settings7 {
  static constexpr IID kIid = {0x9e6b0e8f, 0x86ad, 0x4e81, {0x81, 0x47, 0xa9, 0xb5, 0xed, 0xb6, 0x86, 0x50}};
  virtual HRESULT STDMETHODCALLTYPE get_IsReputationCheckingRequired(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsReputationCheckingRequired(BOOL value) = 0;
};

// End of the settings chain declared here. Its two methods sit at table positions 37 and 38, after
// the 36 positions from 1 to 36 and position 0 that the bases occupy, which is why none of the
// intermediate interfaces can be left out even if its own options are unused.
struct ICoreWebView2Settings9 : ICoreWebView2Settings8 {
  static constexpr IID kIid = {0x0528a73b, 0xe92d, 0x49f4, {0x92, 0x7a, 0xe5, 0x47, 0xdd, 0xda, 0xa3, 0x7d}};
  virtual HRESULT STDMETHODCALLTYPE get_IsNonClientRegionSupportEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsNonClientRegionSupportEnabled(BOOL value) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  static constexpr IID kIid = {0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;
  // The request body arrives as a COM stream that the caller releases. Reading moves the stream's
  // position, and one Read may return fewer bytes than asked for, so a reader loops until the
  // stream is exhausted.
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  // Typed as IUnknown, so through this pointer the headers can only be queried, referenced and
  // released. Reading a header first needs the real headers interface declared with its id and
  // full table.
  virtual HRESULT STDMETHODCALLTYPE get_Headers(OpaqueInterface** headers) = 0;
};

struct ICoreWebView2WebResourceResponse : IUnknown {
  static constexpr IID kIid = {0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(OpaqueInterface** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* phrase) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR phrase) = 0;
};

// Carries one intercepted request to the handler and its answer back. The handler reads
// get_Request, builds a response with the environment's CreateWebResourceResponse and hands it
// over with put_Response; if no response is set, the engine loads the resource in its usual way.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  static constexpr IID kIid = {0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  // Needed when the response cannot be set before Invoke returns: the deferral keeps the request
  // pending until it is completed. It is opaque here, so completing one requires declaring the
  // deferral interface first; taking one without completing it leaves the request waiting.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(OpaqueInterface** deferral) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* context) = 0;
};

// Delivers one message posted by page script. If the page posts the string hi,
// TryGetWebMessageAsString gives hi, while get_WebMessageAsJson gives it with its JSON quotes. If
// the page posts an object, the JSON getter returns its text and the string getter fails, so its
// HRESULT has to be checked before the pointer is used.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr IID kIid = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  // Gives the URI of the document that posted the message, which lets a handler tell its own page
  // from another one before it acts on the content.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// Serves both top-level and frame navigations, since add_NavigationStarting and
// add_FrameNavigationStarting take the same handler type. Nothing in these members says which of
// the two raised the event, so a host that treats them differently registers separate handler
// objects.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr IID kIid = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(OpaqueInterface** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // Must be set to TRUE before Invoke returns to stop the navigation, as this event has no
  // deferral to extend the decision. Left alone, the navigation goes ahead.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr IID kIid = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // For NewWindow and Handled the setter comes before the getter, the reverse of the other
  // property pairs in these interfaces. Swapping them to look uniform would make a put call land
  // on the engine's get method.
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  // Setting TRUE tells the engine that the host has dealt with the request, so it does not open a
  // popup of its own. A host that sends links elsewhere reads get_Uri and then sets this without
  // supplying a new window.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(OpaqueInterface** deferral) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(OpaqueInterface** features) = 0;
};

// ------------------------------------------------------------ handlers
// Implemented by the window; the engine calls Invoke.

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The implementing class answers QueryInterface for this id as well as for IUnknown's, and keeps
  // its own reference count. The engine holds a reference until the asynchronous operation has
  // finished, so the handler must not live on the stack or be deleted directly.
  static constexpr IID kIid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // Check error before touching environment, which is not usable after a failure. The pointer is
  // only lent for the call: the handler calls AddRef if it keeps it, or the environment may be
  // gone once Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr IID kIid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // The same rules apply as for the environment: test error first, then AddRef the controller to
  // keep it. The controller owns the web view's presence in the window, so dropping the last
  // reference ends the view as well.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr IID kIid = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  // Runs only for requests that match a filter set with AddWebResourceRequestedFilter, so
  // registering the handler alone intercepts nothing.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr IID kIid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr IID kIid = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr IID kIid = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr IID kIid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // The id is what RemoveScriptToExecuteOnDocumentCreated expects later. The string belongs to the
  // engine and is lent for the call, so a handler that needs it afterwards copies the characters
  // and not the pointer.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  static constexpr IID kIid = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  // The script's value arrives JSON-encoded: the string hi comes with quotes around it, the number
  // 3 as 3, and undefined as null. A caller that expects plain text has to decode it first.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_as_json) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr IID kIid = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
  // The kind is received as an int of the same size as the engine's enum. New kinds can appear
  // with newer runtimes, so treat an unknown number as a failure of unspecified kind.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr IID kIid = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// ------------------------------------------------------------ engine objects

struct ICoreWebView2 : IUnknown {
  // Members that are not called still count. After IUnknown's three, get_Settings is at position
  // 3, get_Source at 4 and Navigate at 5. If get_Source were deleted, a call to Navigate would go
  // to position 4, and the engine would treat the address of the URI text as the place to write
  // its result.
  static constexpr IID kIid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // The engine takes its own reference to the handler, so the caller may release its own after a
  // successful call. A handler that in turn holds the web view forms a reference cycle, which is
  // broken by removing the handler or closing the controller.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token token) = 0;
  // An OpaqueInterface handler accepts any COM object, so the compiler cannot tell whether it has
  // the right Invoke. Before using such an event, declare its handler and args interfaces and put
  // the real type in this parameter, keeping the position.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token token) = 0;
  // Affects documents created after the registration, where the script runs before the page's own
  // scripts. Register it before the first Navigate and wait for the handler if the first page
  // depends on it.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // Runs in the document that is current now and is lost with it on the next navigation, unlike a
  // script registered for document creation. The result comes later through the handler, so the
  // caller must not block the UI thread waiting for it.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, OpaqueInterface* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON, and the page receives the parsed value. PostWebMessageAsString
  // instead delivers its text unchanged as a string, so the two are not interchangeable for the
  // receiving script.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                               OpaqueInterface* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, OpaqueInterface** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(Token token) = 0;
  // The URI is a pattern in which * matches any run of characters. Set the filter and the handler
  // before navigating, or the first requests pass by unseen. Removal needs the same pattern and
  // context that were added.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(Token token) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  static constexpr IID kIid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The RECT goes by value and is relative to the parent window's client area. The view does not
  // follow its parent's size by itself, so the host sets the bounds again when the window is
  // resized.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // Moving the parent does not change the bounds, so the engine has to be told separately. Without
  // this call, things it places in screen coordinates can stay at the old position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down explicitly and does not wait for the last Release. Call it while the
  // parent window still exists, and make no further calls on the web view afterwards.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr IID kIid = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
  static constexpr IID kIid = {0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}};
  virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) = 0;
  // The scale is a ratio to 96 DPI: at 144 DPI it is 144 / 96 = 1.5. A host that sets it itself
  // also turns off ShouldDetectMonitorScaleChanges, or the engine replaces the value when the
  // window moves to a monitor with another scale.
  virtual HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BoundsMode(BoundsMode* mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BoundsMode(BoundsMode mode) = 0;
};

struct ICoreWebView2Controller4 : ICoreWebView2Controller3 {
  static constexpr IID kIid = {0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
  virtual HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  static constexpr IID kIid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  // Returns before the controller exists; S_OK only means that the request was accepted. The
  // handler is called on the same thread through its message loop, so that thread has to keep
  // pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Builds the object that put_Response takes, so a resource handler needs to keep the
  // environment. All headers go in one string, separated by line breaks, and the body is read from
  // the stream, whose position should be at the start of the data.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(OpaqueInterface* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(Token token) = 0;
};

// The environment options interface is only ever passed as null.
struct ICoreWebView2EnvironmentOptions;

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The two entry points of WebView2Loader.dll, found with GetProcAddress.
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPWSTR* version);

// Narrow text because GetProcAddress takes char names, which it matches with regard to case. The
// result is cast to CreateEnvironmentWithOptionsFn with no check by the compiler, so name and type
// have to be changed together.
inline constexpr const char* kCreateEnvironmentWithOptionsName = "CreateCoreWebView2EnvironmentWithOptions";

// The entry point of the installed runtime's client library
// (EmbeddedBrowserWebView.dll) that the loader itself calls. Microsoft does
// not document it; public libraries that embed WebView2 without the loader
// describe the same call: whether to join a running browser of the same
// data folder, the runtime's kind (0: the installed one), the data folder,
// the options (null) and the completion handler.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool join_running_browser, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Belongs to CreateEnvironmentInternalFn, which takes five parameters and starts with a bool and
// an int. It cannot share a function pointer with the loader's four-parameter call, although both
// report through the same completion handler.
inline constexpr const char* kCreateEnvironmentInternalName = "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr int kInstalledRuntimeKind = 0;
// Belongs to GetAvailableBrowserVersionStringFn. This call answers directly through its out
// parameter without a handler, so it can test for an installed runtime before an environment is
// requested; a returned string is freed with CoTaskMemFree.
inline constexpr const char* kGetAvailableBrowserVersionStringName = "GetAvailableCoreWebView2BrowserVersionString";

}  // namespace calmhand::shell::wv2
