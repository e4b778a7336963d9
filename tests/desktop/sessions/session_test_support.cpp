/*
 * Replaces the network and the surrounding program so that session tests need no sockets or
 * background threads. A test queues answers with script(), hands the client to make_context() and
 * reads back what was sent through calls(); one mutex guards both the queue and the record.
 * Uploads launched through the context finish before the launching call returns, so results can be
 * checked straight away. The context keeps bare pointers to the clock, client and files, which
 * must outlive it.
 */
#include "session_test_support.hpp"

#include "calmhand/support/gzip.hpp"

namespace calmhand::desktop::test_support {

void ScriptedHttps::script(std::vector<Result<HttpResponse>> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

std::vector<PostCall> ScriptedHttps::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<HttpResponse> ScriptedHttps::post(const std::string& url, const std::string& content_type, ByteView body,
                                         const HttpHeaders&, std::chrono::milliseconds timeout) {
  std::function<void()> hook;
  Result<HttpResponse> answer = HttpResponse{200};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({url, content_type, to_text(body), timeout});
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    hook = hook_;
  }
  // Runs after the lock is released, so a hook may use calls() or script() without deadlocking on
  // mutex_.
  if (hook) hook();
  return answer;
}

Result<HttpResponse> ScriptedHttps::del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) {
  return HttpResponse{200};
}

Result<HttpResponse> status(int code) { return HttpResponse{code}; }

SessionContext make_context(const std::filesystem::path& sessions_dir, Clock& clock, HttpsClient* https,
                            std::optional<std::string> endpoint, Files& files) {
  SessionContext c;
  c.app_version = "0.4.4";
  c.os_build = "10.0.22631.4460 x86_64";
  c.platform_kind = "windows";
  c.sessions_dir = sessions_dir;
  c.files = &files;
  c.clock = &clock;
  c.https = https;
  if (endpoint) c.telemetry_endpoint = std::make_shared<const std::string>(*endpoint);
  c.launch_upload = [](std::function<void()> job) { job(); };
  return c;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string gunzip(const std::string& bytes) {
  auto out = gzip_decompress(as_bytes(bytes));
  // A failed decompression comes back as readable text, so a comparison in a test fails and shows
  // the reason.
  return out ? to_text(*out) : std::string("<not gzip: ") + out.error().text() + ">";
}

}  // namespace calmhand::desktop::test_support
