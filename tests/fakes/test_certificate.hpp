// Certificates made on the spot for loopback TLS fakes, and the server side of their
// handshake.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace ostrelo::testing_support {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate (its own authority) for the DNS name `host`, valid from an
// hour ago for a day, with a fresh P-256 key.
TestCertificate make_test_certificate(const std::string& host);

// The server side of a fake's TLS handshake, 30 seconds at most: the host name the client
// asked for (SNI; empty when it named none), or nothing when the client gave up on the
// certificate.
boost::asio::awaitable<std::optional<std::string>> accept_tls(
    boost::asio::ssl::stream<boost::beast::tcp_stream>& stream);

}  // namespace ostrelo::testing_support
