// The bounded wait for a Windows Runtime operation, against a scripted
// operation (Wine has none of the classes the program awaits): completion
// from another thread, an operation that never completes (cancelled at the
// bound), a failed one, and one that was done before the wait.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "win32/winrt_abi.hpp"

namespace calmhand::desktop::winrt {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// One object with the operation's and its status interface's vtables.
class ScriptedOperation final : public IAsyncOperation, public IAsyncInfo {
 public:
  explicit ScriptedOperation(AsyncStatus status, HRESULT error = S_OK) : status_(status), error_(error) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, kIidAsyncInfo)) {
      *out = static_cast<IAsyncInfo*>(this);
      return S_OK;
    }
    *out = static_cast<IAsyncOperation*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler* handler) override {
    void* checked = nullptr;
    // The handler answers for the interface it was made for.
    if (FAILED(handler->QueryInterface(kIidStartupTaskCompleted, &checked))) return E_NOINTERFACE;
    handler->Release();
    std::lock_guard lock(mutex_);
    handler->AddRef();
    handler_ = handler;
    changed_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(void*) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE get_Id(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    std::lock_guard lock(mutex_);
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = error_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    cancelled = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

  // Waits for the handler, then completes with `status` and calls it.
  void complete_once_awaited(AsyncStatus status) {
    IAsyncOperationCompletedHandler* handler = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return handler_ != nullptr; })) return;
      status_ = status;
      handler = std::exchange(handler_, nullptr);
    }
    handler->Invoke(static_cast<IAsyncOperation*>(this), status);
    handler->Release();
  }

  ~ScriptedOperation() {
    if (handler_ != nullptr) handler_->Release();
  }

  std::atomic<bool> cancelled{false};
  bool registered() {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  AsyncStatus status_;
  HRESULT error_;
  IAsyncOperationCompletedHandler* handler_ = nullptr;
};
#pragma GCC diagnostic pop

constexpr auto kLongBound = std::chrono::milliseconds(60'000);

TEST(AwaitOperation, CompletionOnAnotherThreadEndsTheWait) {
  ScriptedOperation operation(AsyncStatus::started);
  std::thread completer([&] { operation.complete_once_awaited(AsyncStatus::completed); });
  const auto done = await_operation(&operation, kIidStartupTaskCompleted, kLongBound);
  completer.join();
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  EXPECT_FALSE(operation.cancelled);
}

TEST(AwaitOperation, AnOperationThatNeverCompletesIsCancelledAtTheBound) {
  ScriptedOperation operation(AsyncStatus::started);
  const auto done = await_operation(&operation, kIidStartupTaskCompleted, std::chrono::milliseconds(200));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("did not complete"), std::string::npos) << done.error().text();
  EXPECT_TRUE(operation.cancelled);
  // A late completion still finds its handler alive.
  operation.complete_once_awaited(AsyncStatus::completed);
}

TEST(AwaitOperation, FailedAndCancelledOperationsAreErrorsWithTheirCode) {
  ScriptedOperation failed(AsyncStatus::error, static_cast<HRESULT>(0x80070005));  // access denied
  auto done = await_operation(&failed, kIidStartupTaskCompleted, kLongBound);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("(0x80070005)"), std::string::npos) << done.error().text();
  EXPECT_FALSE(failed.registered());  // finished before the wait: no handler

  ScriptedOperation cancelled(AsyncStatus::started);
  std::thread completer([&] { cancelled.complete_once_awaited(AsyncStatus::canceled); });
  done = await_operation(&cancelled, kIidStartupTaskCompleted, kLongBound);
  completer.join();
  EXPECT_FALSE(done);
}

TEST(AwaitOperation, AlreadyCompletedNeedsNoHandler) {
  ScriptedOperation operation(AsyncStatus::completed);
  EXPECT_TRUE(await_operation(&operation, kIidStartupTaskCompleted, kLongBound));
  EXPECT_FALSE(operation.registered());
}

TEST(HresultText, CodeInUpperCaseHexWithOrWithoutTheSystemsMessage) {
  const std::string known = hresult_text(static_cast<HRESULT>(0x80070005));
  EXPECT_TRUE(known.ends_with(" (0x80070005)")) << known;
  EXPECT_GT(known.size(), std::string(" (0x80070005)").size());
  EXPECT_EQ(hresult_text(static_cast<HRESULT>(0xA0FEDCBA)), "0xA0FEDCBA");  // no message for it
}

}  // namespace
}  // namespace calmhand::desktop::winrt
