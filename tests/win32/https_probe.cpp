// Runs WinHttpsClient requests for the Linux-side HTTPS suite under Wine.
//
//   calmhand-https-probe CA_FILE|- METHOD URL TIMEOUT_MS [--type=B64]
//       [--header=B64NAME:B64VALUE]... [--body=FILE] [--limit=N]
//       [--repeat=N] [--threads=N]
//
// METHOD is POST, DELETE, DELETE_BODY or GET; texts that may hold any byte
// come base64-encoded. Each request prints one line:
//   result ok STATUS B64(FINAL_URL) B64(BODY) OVER_LIMIT
//   result error CLASS KIND B64(MESSAGE)
// With several threads each runs the requests of --repeat; the lines are
// printed once all are done.

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calmhand/support/crypto.hpp"
#include "calmhand/support/https.hpp"

namespace {

using namespace calmhand;

// Malformed base64 gives an empty string, not an error, so a bad argument reaches the request as
// empty text.
std::string decoded(std::string_view b64) {
  auto bytes = base64_decode(b64);
  return bytes ? to_text(*bytes) : std::string();
}

const char* class_name(TransportFailure f) {
  switch (f) {
    case TransportFailure::refused_url: return "refused_url";
    case TransportFailure::connect: return "connect";
    case TransportFailure::tls: return "tls";
    case TransportFailure::timeout: return "timeout";
    case TransportFailure::other: return "other";
  }
  // Reached only by a value outside the enumerators; the switch has no default case, and this
  // keeps every path returning a name.
  return "other";
}

// Three outcomes only: "else" covers every kind but the two named, and is distinct from the kind
// called "other".
const char* kind_name(ErrorKind k) { return k == ErrorKind::invalid_input ? "invalid_input" : k == ErrorKind::other ? "other" : "else"; }

// The message is encoded so that spaces or line breaks in it cannot split the result line or shift
// its fields.
std::string line_for(const Error& e) {
  return std::string("result error ") + class_name(transport_failure_of(e)) + " " + kind_name(e.kind) + " " +
         base64_encode(as_bytes(e.message)) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: calmhand-https-probe CA_FILE|- METHOD URL TIMEOUT_MS [options]\n", stderr);
    return 2;
  }
  const std::string ca = argv[1];
  const std::string method = argv[2];
  const std::string url = argv[3];
  const auto timeout = std::chrono::milliseconds(std::stoll(argv[4]));
  std::string content_type;
  HttpHeaders headers;
  std::string body;
  // Only GET is given the limit; the type and body go only to POST and DELETE_BODY.
  std::size_t limit = 0;
  int repeat = 1;
  int threads = 1;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    // Without a "=", find gives npos, and npos + 1 wraps to 0, so value is the whole argument;
    // such an argument matches no prefix below and ends as an unknown option.
    const auto value = arg.substr(arg.find('=') + 1);
    if (arg.rfind("--type=", 0) == 0) {
      content_type = decoded(value);
    } else if (arg.rfind("--header=", 0) == 0) {
      const auto colon = value.find(':');
      headers.emplace_back(decoded(value.substr(0, colon)), decoded(value.substr(colon + 1)));
    } else if (arg.rfind("--body=", 0) == 0) {
      std::FILE* in = std::fopen(value.c_str(), "rb");
      if (in == nullptr) return 2;
      char chunk[4096];
      // Appending by the count read keeps zero bytes and takes just the filled part of a short
      // last chunk.
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) body.append(chunk, n);
      std::fclose(in);
    } else if (arg.rfind("--limit=", 0) == 0) {
      limit = std::stoull(value);
    } else if (arg.rfind("--repeat=", 0) == 0) {
      repeat = std::stoi(value);
    } else if (arg.rfind("--threads=", 0) == 0) {
      threads = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  // One client serves all the threads, so their requests run through the same object at once.
  std::unique_ptr<HttpsClient> client;
  if (ca == "-") {
    client = std::make_unique<WinHttpsClient>();
  } else {
    client = std::make_unique<WinHttpsClient>(std::filesystem::path(ca));
  }

  std::mutex mutex;
  std::string out;
  const auto run = [&] {
    for (int r = 0; r < repeat; ++r) {
      std::string line;
      if (method == "GET") {
        auto got = client->get(url, headers, timeout, limit);
        line = got ? "result ok " + std::to_string(got->status) + " " + base64_encode(as_bytes(got->final_url)) +
                         " " + base64_encode(as_bytes(got->body)) + " " + (got->body_over_limit ? "1" : "0") + "\n"
                   : line_for(got.error());
      } else {
        // Starts as a failure, which stays when no method below matches; an unknown method thus
        // prints an error line per repeat.
        Result<HttpResponse> done = fail(Error::other("unknown method"));
        if (method == "POST") done = client->post(url, content_type, as_bytes(body), headers, timeout);
        if (method == "DELETE") done = client->del(url, headers, timeout);
        if (method == "DELETE_BODY") done = client->del_with_body(url, content_type, as_bytes(body), headers, timeout);
        // The dashes and 0 fill the URL, body and over-limit fields, so a success line has the
        // same number of fields as for GET.
        line = done ? "result ok " + std::to_string(done->status) + " - - 0\n" : line_for(done.error());
      }
      // Locked only after the request has finished, so requests overlap while whole lines are
      // appended, in order of completion.
      std::lock_guard lock(mutex);
      out += line;
    }
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the main thread runs a share too: --threads=4 --repeat=5 starts
  // three workers and prints 20 lines.
  for (int t = 1; t < threads; ++t) workers.emplace_back(run);
  run();
  for (auto& w : workers) w.join();
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  // Failed requests also end here with 0; their outcome is told only by the printed lines.
  return 0;
}
