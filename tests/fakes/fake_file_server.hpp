// A loopback stand-in of a download site: plain HTTP/1.1 GET of files put up by the test,
// one request per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrelo::testing_support {

class FakeFileServer {
 public:
  FakeFileServer();
  ~FakeFileServer();

  FakeFileServer(const FakeFileServer&) = delete;
  FakeFileServer& operator=(const FakeFileServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{folder}".
  std::string url(const std::string& folder = "") const;

  // Serves `content` at `path` ("/models/a.bin"); every other path answers 404.
  void put(const std::string& path, std::string content);
  // The answer at `path` announces the whole content but ends after `bytes` of it.
  void cut_short(const std::string& path, std::size_t bytes);
  // Answers `path` with a 302 redirect to `location`.
  void redirect(const std::string& path, const std::string& location);

  // The request target of every request, in order.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrelo::testing_support
