// Requests, options and a body sink for the tests of the outgoing HTTP client, shared by
// the Linux suite and the Windows test program (header only: nothing else of
// tests/support is built for Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/client.hpp"

namespace ostrelo::testing_support {

inline http::ClientRequest get(std::string url) {
  http::ClientRequest request;
  request.url = std::move(url);
  return request;
}

// Options that differ from the defaults in what `change` sets.
template <typename Change>
http::ClientOptions options_with(Change change) {
  http::ClientOptions options;
  change(options);
  return options;
}

// Collects what a sink is given.
struct CollectingSink final : http::BodySink {
  int begun = 0;
  std::optional<std::uint64_t> announced;
  std::string body;

  void begin(std::optional<std::uint64_t> length) override {
    ++begun;
    announced = length;
  }
  void write(std::string_view piece) override { body += piece; }
};

}  // namespace ostrelo::testing_support
