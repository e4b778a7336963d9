#pragma once
// Shared helpers of the session suites: a scripted HTTPS client that records
// every call, and a session context over a temporary folder and a fake clock
// whose uploads run on the caller's thread.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop::test_support {

struct PostCall {
  std::string url;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds timeout{0};
};

class ScriptedHttps final : public HttpsClient {
 public:
  // Each call takes the next scripted answer; when none is left, 200.
  void script(std::vector<Result<HttpResponse>> answers);
  // Called inside each post before it answers (e.g. to move a clock).
  void on_post(std::function<void()> hook) { hook_ = std::move(hook); }
  std::vector<PostCall> calls() const;

  Result<HttpResponse> post(const std::string& url, const std::string& content_type, ByteView body,
                            const HttpHeaders& headers, std::chrono::milliseconds timeout) override;
  Result<HttpResponse> del(const std::string& url, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<HttpResponse>> answers_;
  std::vector<PostCall> calls_;
  std::function<void()> hook_;
};

Result<HttpResponse> status(int code);

// A context whose uploads run at once on the calling thread.
SessionContext make_context(const std::filesystem::path& sessions_dir, Clock& clock, HttpsClient* https,
                            std::optional<std::string> endpoint, Files& files = real_files());

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Decompresses a gzip member (test check only).
std::string gunzip(const std::string& bytes);

}  // namespace calmhand::desktop::test_support
