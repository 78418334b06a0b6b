// Trust in a test authority, as a user who trusts a local authority gives it: its
// certificates added to the current user's Root store (of the throw-away Wine prefix).
#pragma once

#include <filesystem>

namespace ostrelo::win32_testing {

// Adds each certificate of the PEM file to the current user's Root store. Throws
// std::runtime_error when the file cannot be read or holds no certificate the store takes.
void trust_certificates(const std::filesystem::path& pem_path);

}  // namespace ostrelo::win32_testing
