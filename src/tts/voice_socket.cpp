#include "tts/voice_socket.hpp"

#include <fmt/format.h>

namespace ostrelo::tts {

HandshakeRefused::HandshakeRefused(unsigned status, std::string_view reason,
                                   std::optional<edge::Clock::time_point> server_date)
    : TtsRuntimeError(fmt::format("the voice service refused the connection: HTTP {} {}", status, reason)),
      status_(status),
      server_date_(server_date) {}

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

}  // namespace ostrelo::tts
