// The root certificates that outgoing TLS connections trust: OpenSSL's default paths
// (the system's roots on Linux), the system's root store where OpenSSL does not read it
// (Windows), and any PEM certificates a caller adds (a local authority in tests).
#pragma once

#include <string_view>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace ostrelo::http {

// Adds the trusted roots to `store`. Reads files and the system store: call it off the
// event loop. Throws std::runtime_error when `extra_pem` holds no readable certificate.
void add_trusted_roots(x509_store_st* store, std::string_view extra_pem);

}  // namespace ostrelo::http
