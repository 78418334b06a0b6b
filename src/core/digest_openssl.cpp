#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/digest.hpp"

namespace ostrelo::digest {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Looking an algorithm up by name takes a lock in OpenSSL's provider tables. It is done
// once per process instead of once per digest; the result lives until the process ends.
const EVP_MD* algorithm(const char* name) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const EVP_MD* found = EVP_MD_fetch(nullptr, name, nullptr);
#else
  const EVP_MD* found = EVP_get_digestbyname(name);
#endif
  if (found == nullptr) throw std::runtime_error(std::string("no digest algorithm ") + name);
  return found;
}

const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const instance = algorithm("SHA256");
  return instance;
}

const EVP_MD* md5_algorithm() {
  static const EVP_MD* const instance = algorithm("MD5");
  return instance;
}

// Each thread keeps one digest context, so that a digest allocates nothing.
EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context) throw std::runtime_error("no memory for a digest");
  return context.get();
}

std::string digest_of(std::string_view data, const EVP_MD* md, const char* name) {
  EVP_MD_CTX* context = thread_context();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context, md, nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, out, &length) != 1) {
    throw std::runtime_error(std::string(name) + " digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string sha256(std::string_view data) { return digest_of(data, sha256_algorithm(), "SHA-256"); }

std::string md5(std::string_view data) { return digest_of(data, md5_algorithm(), "MD5"); }

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return bytes;
}

}  // namespace ostrelo::digest
