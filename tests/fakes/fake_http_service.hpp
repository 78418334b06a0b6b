// A loopback stand-in of outside HTTP services (the translation providers, the local
// translation server, an engine's health endpoint): an HTTP/1.1 server on 127.0.0.1 at
// an ephemeral port, with keep-alive, that records every request and answers as the
// test scripts it. Optionally it speaks HTTPS with a given certificate.
//
//   FakeHttpService fake;
//   fake.on("/get", [](const RecordedRequest&) { return ScriptedAnswer::json(R"({"responseStatus":200})"); });
//   config.set("mymemory_url", fake.url("/get"));
//   ... the code under test sends its request ...
//   EXPECT_EQ(fake.requests().at(0).query_value("langpair"), "en|zh-CN");
//
// A path without a responder is answered with 404. ScriptedAnswer::silent() takes the
// request and never answers (the connection stays open until the fake ends).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrelo::testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;              // lower-case names
  std::string body;
  std::string server_name;  // TLS server name (SNI), if any
  int connection = 0;       // which connection it came on, counted from 1

  std::string query_value(const std::string& name) const;
  std::string header(const std::string& lower_name) const;
};

struct ScriptedAnswer {
  enum class Kind { answer, silent };

  Kind kind = Kind::answer;
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool chunked = false;                // without Content-Length

  static ScriptedAnswer json(std::string body, unsigned status = 200);
  static ScriptedAnswer text(std::string body, unsigned status = 200);
  static ScriptedAnswer silent();
};

using Responder = std::function<ScriptedAnswer(const RecordedRequest&)>;

struct FakeHttpOptions {
  // With a certificate and key (PEM), the fake speaks HTTPS.
  std::string certificate_pem;
  std::string private_key_pem;
};

class FakeHttpService {
 public:
  explicit FakeHttpService(FakeHttpOptions options = {});
  ~FakeHttpService();

  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  std::uint16_t port() const;
  // "http://{host}:{port}{path}" ("https://" with a certificate).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // Answers requests for `path` from now on.
  void on(const std::string& path, Responder responder);
  // Answers every request for `path` alike.
  void on(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  // Requests for one path, in order of arrival.
  std::vector<RecordedRequest> requests(const std::string& path) const;
  std::size_t request_count() const;
  int connections() const;
  // Waits until at least `count` requests have arrived or the time is up.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrelo::testing_support
