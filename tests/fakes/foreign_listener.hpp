// Another program on a local TCP port: it listens and then never answers, or closes
// every connection at once, or reads a request's header and sends fixed bytes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ostrelo::testing_support {

class ForeignListener {
 public:
  enum class Behaviour { silent, close_at_once, reply };

  // Port 0 picks a free port.
  explicit ForeignListener(Behaviour behaviour, std::string reply = {}, std::uint16_t port = 0);
  ~ForeignListener();

  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrelo::testing_support
