/*
 * Makes a throwaway key and a certificate signed with that same key, and runs the server's half of
 * a TLS handshake. make_test_certificate fills in the fields, adds the extensions, signs and
 * returns both as PEM text; a step checked by require throws when it fails, so no half-made
 * certificate is returned. accept_tls does not depend on it: it takes a stream whose TLS context
 * is already set up and reports a failed handshake as an empty optional, not as an exception.
 */
#include "test_certificate.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrelo::testing_support {
namespace {

// The OpenSSL free function is a template argument, so the pointers below carry no function
// pointer and free their object even when require throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, since it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so this extension still has to be freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Whether both halves of the certificate's ECDSA signature take the curve's whole 32
// bytes. Wine's certificate chain check refuses a signature whose r or s is shorter (about
// one certificate in a hundred), so a fake signed that way would be untrusted there at
// random.
bool signature_halves_are_whole(const X509* certificate) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, certificate);
  // d2i_ECDSA_SIG moves the pointer it is given past what it reads, hence a local one.
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>> halves(
      d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)));
  require(halves != nullptr, "signature halves");
  // BN_num_bytes leaves out leading zero bytes: a half whose top byte is zero counts at most 31.
  return BN_num_bytes(ECDSA_SIG_get0_r(halves.get())) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(halves.get())) == 32;
}

// Signs until both halves are whole: each signature draws a fresh nonce.
void sign_with_whole_halves(X509* certificate, EVP_PKEY* key) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    require(X509_sign(certificate, key, EVP_sha256()) > 0, "signature");
    if (signature_halves_are_whole(certificate)) return;
  }
  throw std::runtime_error("test certificate: no signature with whole halves in 64 attempts");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The bytes have no closing null and stay the BIO's, so the length comes from the BIO and the
  // string is a copy.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate make_test_certificate(const std::string& host) {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  CertPtr certificate(X509_new());
  require(certificate != nullptr, "certificate");
  // Versions count from zero: 2 stands for X.509 v3, which extensions need.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key.get());
  // Points into the certificate: the entry is added to the subject in place, and the issuer is
  // then copied from it.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(certificate.get(), NID_subject_alt_name, "DNS:" + host);
  // Signing comes last because the signature covers the fields and extensions set above.
  sign_with_whole_halves(certificate.get(), key.get());

  BioPtr certificate_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(certificate_bio.get(), certificate.get()) == 1, "certificate PEM");
  require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  return TestCertificate{bio_text(certificate_bio.get()), bio_text(key_bio.get())};
}

boost::asio::awaitable<std::optional<std::string>> accept_tls(
    boost::asio::ssl::stream<boost::beast::tcp_stream>& stream) {
  namespace ssl = boost::asio::ssl;
  // One deadline for the whole handshake, not one for each read or write.
  boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // The name belongs to the TLS session, so it is returned as a copy.
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_return name == nullptr ? std::string() : std::string(name);
}

}  // namespace ostrelo::testing_support
