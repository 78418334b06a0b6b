// Which build of the service the process tests run: the Linux executables of this build,
// or the Windows executables under Wine. The same tests and the same loopback fakes
// serve both; Wine's sockets are the host's.
//
// The Windows build is chosen by two variables (scripts/test-wine.sh sets them):
//   OSTRELO_TEST_WINDOWS_BUILD  the folder that holds OstreloService.exe and ostrelo-console.exe
//   OSTRELO_TEST_WINE           the Wine loader that runs them (wine64)
//   OSTRELO_TEST_WINE_TRUST     trust_certificates.exe, for TrustedByTheService
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "test_support.hpp"

namespace ostrelo::testing_support {

struct ServiceTarget {
  platform::Os os = platform::Os::other;
  std::filesystem::path service;  // the executables to install (see Installation)
  std::filesystem::path console;
  std::filesystem::path ocr_runtime;  // the OCR runtime and models the build puts beside them
  std::filesystem::path ocr_models;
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

// Makes the service under test trust the certificates of a PEM text for its outgoing TLS,
// for the services started while the object lives. For the Linux build, through
// SSL_CERT_FILE: OpenSSL's file of trusted roots, which then stands for the system's.
// For the Windows build, added to the current user's Root store of the Wine prefix by
// the program that OSTRELO_TEST_WINE_TRUST names (trust_certificates.exe of tests/win32),
// where they stay until the prefix is removed. `folder` takes the PEM file.
class TrustedByTheService {
 public:
  TrustedByTheService(const std::string& certificate_pem, const std::filesystem::path& folder);

 private:
  std::optional<ScopedEnvironmentVariable> certificate_file_;
};

// The part of a path after its last slash or backslash, whichever system wrote it.
std::string_view last_path_part(std::string_view path);

}  // namespace ostrelo::testing_support
