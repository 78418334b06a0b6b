// Native messaging on the standard streams: every message, in either direction, is a
// 4-byte little-endian length followed by that many bytes of UTF-8 JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrelo::service {

// Fills part of the buffer and returns how many bytes it filled; 0 at the end of input.
using ByteReader = std::function<std::size_t(std::span<char>)>;

// Reads one incoming message and discards it, without reading past its end. An input
// that ends early (even before the length is complete) or fails is taken as the end of
// the message; nothing is reported.
void consume_native_message(const ByteReader& read);

// The bytes of one message: its length, then the payload.
std::string native_frame(std::string_view payload);

// Writes the object as one message on standard output, with ": " and ", " between
// tokens ({"status": "started"}). Throws when it cannot be written.
void send_native_response(const Json& message);

}  // namespace ostrelo::service
