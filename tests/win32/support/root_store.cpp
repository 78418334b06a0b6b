#include "root_store.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelo::win32_testing {
namespace {

std::vector<std::string> pem_blocks(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  for (auto begin = text.find(kBegin); begin != std::string::npos; begin = text.find(kBegin, begin + 1)) {
    const auto end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(begin, end + kEnd.size() - begin));
  }
  return blocks;
}

}  // namespace

void trust_certificates(const std::filesystem::path& pem_path) {
  std::ifstream file(pem_path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read the certificate file");
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<std::string> blocks = pem_blocks(text.str());
  if (blocks.empty()) throw std::runtime_error("no certificate in the certificate file");
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) throw std::runtime_error("cannot open the current user's Root store");
  for (const std::string& block : blocks) {
    DWORD size = 0;
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                         &size, nullptr, nullptr);
    std::vector<BYTE> der(size);
    if (size == 0 || !CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                           der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      CertCloseStore(store, 0);
      throw std::runtime_error("cannot add a test certificate to the Root store");
    }
  }
  CertCloseStore(store, 0);
}

}  // namespace ostrelo::win32_testing
