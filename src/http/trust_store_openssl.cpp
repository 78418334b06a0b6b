/*
 * Fills an OpenSSL store from three sources in turn: the default paths, the DER roots the platform
 * returns, then the caller's PEM text. Only the caller's text is checked for having added
 * something.
 */
#include "http/trust_store.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/tls_roots.hpp"

namespace ostrelo::http {

void add_trusted_roots(X509_STORE* store, std::string_view extra_pem) {
  X509_STORE_set_default_paths(store);
  for (const auto& der : platform::system_root_certificates()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves `bytes` past what it parsed, so the loop hands it a separate pointer. The
    // store holds its own reference, so this one is freed.
    if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  if (extra_pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
  if (bio == nullptr) throw std::runtime_error("cannot read the trusted certificates");
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, certificate) == 1 ? 1 : 0;
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves a "no start line" error behind
  if (added == 0) throw std::runtime_error("no certificate among the trusted certificates given");
}

}  // namespace ostrelo::http
