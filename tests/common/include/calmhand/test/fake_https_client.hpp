#pragma once
// An in-memory HttpsClient for unit tests of delivery logic: each call
// takes the next scripted outcome (a status or a transport error) and is
// recorded. Thread-safe. Needs only calmhand::support's headers.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "calmhand/support/https.hpp"

namespace calmhand::test {

class FakeHttpsClient final : public HttpsClient {
 public:
  struct Call {
    std::string method;  // "POST" or "DELETE"
    std::string url;
    std::string content_type;
    std::string body;
    HttpHeaders headers;
    std::chrono::milliseconds timeout{0};
  };

  // Outcomes in order; once they run out every call gets `fallback`.
  void script(std::vector<Result<HttpResponse>> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
  }
  void push_status(int status) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(HttpResponse{status});
  }
  void push_error(std::string text = "connection failed: Couldn't connect to server") {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(fail(Error::other(std::move(text))));
  }
  void set_fallback(Result<HttpResponse> outcome) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(outcome);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  Result<HttpResponse> post(const std::string& url, const std::string& content_type, ByteView body,
                            const HttpHeaders& headers, std::chrono::milliseconds timeout) override {
    return take(Call{"POST", url, content_type, to_text(body), headers, timeout});
  }

  Result<HttpResponse> del(const std::string& url, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout) override {
    return take(Call{"DELETE", url, {}, {}, headers, timeout});
  }

  Result<HttpResponse> del_with_body(const std::string& url, const std::string& content_type, ByteView body,
                                     const HttpHeaders& headers, std::chrono::milliseconds timeout) override {
    return take(Call{"DELETE", url, content_type, to_text(body), headers, timeout});
  }

 private:
  Result<HttpResponse> take(Call call) {
    std::lock_guard lock(mutex_);
    // Like the real client: a URL that is not https is refused unsent.
    if (!is_https_url(call.url)) {
      return fail(Error::invalid_input("refused URL: only https URLs are allowed"));
    }
    calls_.push_back(std::move(call));
    if (outcomes_.empty()) return fallback_;
    auto next = std::move(outcomes_.front());
    outcomes_.pop_front();
    return next;
  }

  mutable std::mutex mutex_;
  std::deque<Result<HttpResponse>> outcomes_;
  Result<HttpResponse> fallback_ = HttpResponse{200};
  std::vector<Call> calls_;
};

}  // namespace calmhand::test
