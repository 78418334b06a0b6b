/*
 * Copies the encoded bytes of the X.509 certificates in the ROOT system store into strings; a
 * store that cannot be opened gives an empty list.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/tls_roots.hpp"

namespace ostrelo::platform {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> certificates;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certificates;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context passed in, so an early exit would have to free it.
  while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (context->dwCertEncodingType & X509_ASN_ENCODING) {
      certificates.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded),
                                context->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return certificates;
}

}  // namespace ostrelo::platform
