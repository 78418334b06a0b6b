// The system's trusted root certificates, handed to the TLS library of the voice
// service's connection: read from the ROOT store of the current user.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincrypt.h>

#include <set>

#include "platform/tls_roots.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

TEST(SystemRootCertificates, AreReadWholeFromTheRootStore) {
  const std::vector<std::string> certificates = platform::system_root_certificates();
  // Wine fills its ROOT store from the host's certificate bundle (ca-certificates).
  if (certificates.empty()) GTEST_SKIP() << "the ROOT store of this system is empty";

  std::set<std::string> subjects;
  for (const std::string& der : certificates) {
    const PCCERT_CONTEXT certificate = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    ASSERT_NE(certificate, nullptr) << "not a DER certificate: " << der.size() << " bytes";
    wchar_t name[512] = {};
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
    subjects.insert(utf8(name));
    CertFreeCertificateContext(certificate);
  }
  EXPECT_GT(subjects.size(), 1u) << "every certificate has the same subject";
}

}  // namespace
}  // namespace ostrelo::win32_testing
