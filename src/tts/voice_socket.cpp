/*
 * Builds the refused-handshake error and the failure texts that the voice transports share, so
 * that the same failure reads alike whichever transport met it.
 */
#include "tts/voice_socket.hpp"

#include <fmt/format.h>

namespace ostrelo::tts {

HandshakeRefused::HandshakeRefused(unsigned status, std::string_view reason,
                                   std::optional<edge::Clock::time_point> server_date)
    : TtsRuntimeError(fmt::format("the voice service refused the connection: HTTP {} {}", status, reason)),
      status_(status),
      server_date_(server_date) {}

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  // The general format drops trailing zeros, and the conversion to double keeps fractions: 1500 ms
  // gives "1.5 s".
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

std::string send_failed_text(std::string_view why) {
  return fmt::format("sending the request to the voice service failed: {}", why);
}

std::string broke_off_text(std::string_view why) {
  return fmt::format("the connection to the voice service broke off: {}", why);
}

std::string silence_text(std::chrono::steady_clock::duration limit) {
  return "no message from the voice service for " + seconds_text(limit);
}

std::string closed_by_service_text(unsigned code, std::string_view reason) {
  // An empty reason takes its colon with it: code 1000 alone gives "(close code 1000)", and 1011
  // with "busy" gives "(close code 1011: busy)".
  return fmt::format("the voice service closed the connection before the end of the speech (close code {}{}{})",
                     code, reason.empty() ? "" : ": ", reason);
}

}  // namespace ostrelo::tts
