// Reading the table that "netstat -ano" prints on Windows, to find the processes that
// listen on a TCP port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::platform {

// The process ids (decimal digits, each once, in order of appearance) of the lines of
// `output` that contain ":{port} " and "LISTENING" and whose last field is made of
// digits only. `output` is the program's bytes as Windows writes them, GBK on a Chinese
// system: double-byte characters are read as such, bytes that do not decode are
// dropped, and only the ASCII text of a line is looked at.
std::vector<std::string> netstat_listening_pids(std::string_view output, std::uint16_t port);

}  // namespace ostrelo::platform
