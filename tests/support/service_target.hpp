// Which build of the service the process tests run: the Linux executables of this build,
// or the Windows executables under Wine. The same tests and the same loopback fakes
// serve both; Wine's sockets are the host's.
//
// The Windows build is chosen by two variables (scripts/test-wine.sh sets them):
//   OSTRELO_TEST_WINDOWS_BUILD  the folder that holds OstreloService.exe and ostrelo-console.exe
//   OSTRELO_TEST_WINE           the Wine loader that runs them (wine64)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace ostrelo::testing_support {

struct ServiceTarget {
  platform::Os os = platform::Os::other;
  std::filesystem::path service;  // the executables to install (see Installation)
  std::filesystem::path console;
  std::string runner;             // runs a Windows program; empty for a native one
  bool windows() const { return os == platform::Os::windows; }
};

const ServiceTarget& service_target();

// The command that starts `program` with `arguments`: a Windows program (".exe") through
// the runner of the Windows target.
std::vector<std::string> command_for(const std::string& program,
                                     const std::vector<std::string>& arguments);

// A path of this machine as the service under test names it: unchanged for the Linux
// build; for Windows, on the drive Z: that Wine maps to the root ("Z:\tmp\...").
std::string service_path_text(const std::filesystem::path& path);

// The part of a path after its last slash or backslash, whichever system wrote it.
std::string_view last_path_part(std::string_view path);

}  // namespace ostrelo::testing_support
