// trust_certificates PEM_FILE: adds the certificates of the file to the current user's
// Root store, for the process tests that run the Windows executables under Wine against
// a loopback TLS fake (scripts/test-wine.sh builds it). Exit code 0 when they are trusted.
// The file's path is read from the wide command line: it may lie outside the code page.
#include <windows.h>

#include <shellapi.h>

#include <exception>
#include <iostream>

#include "root_store.hpp"

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 2) {
    std::cerr << "usage: trust_certificates PEM_FILE\n";
    return 2;
  }
  try {
    ostrelo::win32_testing::trust_certificates(arguments[1]);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
