// The order in which the server received its requests: each request is numbered when its
// header is complete, whatever time its body takes after that, so that a store can apply
// the operations of requests in the order they arrived rather than in the order their
// bodies happened to be read and parsed.
#pragma once

#include <cstdint>

namespace ostrelo {

// The requests a server is still receiving or answering.
class OpenRequests {
 public:
  virtual ~OpenRequests() = default;
  // The number of the oldest request still open; while none is, a number above every
  // one given so far. No request older than it can reach a handler any more.
  virtual std::uint64_t oldest_open() const = 0;
};

// Where a request stands in that order.
struct Arrival {
  // Greater for a request that arrived later; 0 for a call made outside a server, whose
  // operations take effect in the order they are made.
  std::uint64_t number = 0;
  // The server that numbered the request; valid while the request is handled.
  const OpenRequests* open = nullptr;
};

}  // namespace ostrelo
