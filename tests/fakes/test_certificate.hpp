// Certificates made on the spot for loopback TLS fakes.
#pragma once

#include <string>

namespace ostrelo::testing_support {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate (its own authority) for the DNS name `host`, valid from an
// hour ago for a day, with a fresh P-256 key.
TestCertificate make_test_certificate(const std::string& host);

}  // namespace ostrelo::testing_support
