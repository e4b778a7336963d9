// The platform thread call behind run_on_thread_with_stack: std::thread
// cannot set a stack size, _beginthreadex can (reserved, not committed).
#include <windows.h>
#include <process.h>

#include <string>

#include "calmhand/shell/context.hpp"

namespace calmhand::shell {

namespace {

struct ThreadStart {
  const std::function<void()>* work;
};

unsigned __stdcall thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Nothing may escape a thread's entry: a failure inside the work is its
  // own to report.
  try {
    (*start->work)();
  } catch (...) {
  }
  return 0;
}

// SetThreadDescription exists from Windows 10 1607 on; looked up so the
// program still starts on older systems and under Wine.
void name_thread(HANDLE thread, std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  set(thread, wide.c_str());
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::string_view name,
                                      const std::function<void()>& work) {
  if (stack_size > 0xffffffffu) return fail(Error::invalid_input("stack size out of range"));
  ThreadStart start{&work};
  const uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), &thread_main, &start,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return fail(Error::other("_beginthreadex failed: error " + std::to_string(::GetLastError())));
  auto* thread = reinterpret_cast<HANDLE>(handle);
  name_thread(thread, name);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace calmhand::shell
