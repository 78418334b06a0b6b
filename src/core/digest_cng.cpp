// Digests and random bytes from Windows' own cryptography (CNG, bcrypt.dll).
#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "core/digest.hpp"

namespace ostrelo::digest {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// An algorithm provider is opened once per process and shared by every thread (CNG's
// providers may be used from several threads at once); it lives until the process ends.
BCRYPT_ALG_HANDLE open_algorithm(const wchar_t* name) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0))) {
    throw std::runtime_error("the system offers no digest algorithm " +
                             std::string(name, name + std::char_traits<wchar_t>::length(name)));
  }
  return algorithm;
}

std::string digest_of(std::string_view data, BCRYPT_ALG_HANDLE algorithm, ULONG size, const char* name) {
  if (data.size() > std::numeric_limits<ULONG>::max()) {
    throw std::runtime_error(std::string(name) + " digest of more than 4 GiB");
  }
  std::string out(size, '\0');
  // BCryptHash does not write to its input; the cast only meets its signature.
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  if (!succeeded(BCryptHash(algorithm, nullptr, 0, input, static_cast<ULONG>(data.size()),
                            reinterpret_cast<PUCHAR>(out.data()), size))) {
    throw std::runtime_error(std::string(name) + " digest failed");
  }
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  static const BCRYPT_ALG_HANDLE algorithm = open_algorithm(BCRYPT_SHA256_ALGORITHM);
  return digest_of(data, algorithm, 32, "SHA-256");
}

std::string md5(std::string_view data) {
  static const BCRYPT_ALG_HANDLE algorithm = open_algorithm(BCRYPT_MD5_ALGORITHM);
  return digest_of(data, algorithm, 16, "MD5");
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > std::numeric_limits<ULONG>::max() ||
      !succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("no random bytes available");
  }
  return bytes;
}

}  // namespace ostrelo::digest
