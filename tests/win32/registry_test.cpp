// The native host's registry writer: the default value of each browser's key under
// HKEY_CURRENT_USER names the manifest, as a REG_SZ that the browsers read back whole.
// Keys that were there before a test are put back as they were.
#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

const std::wstring kBrowserKeys[] = {
    L"SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.ostrelo.service",
    L"SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.ostrelo.service",
    L"SOFTWARE\\Chromium\\NativeMessagingHosts\\com.ostrelo.service",
    L"SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.ostrelo.service",
};

struct DefaultValue {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  DWORD bytes = 0;
  std::wstring text;
};

// The key's default value, accepted only as REG_SZ: REG_EXPAND_SZ is neither expanded
// nor taken for it.
DefaultValue read_default(const std::wstring& key) {
  DefaultValue value;
  std::wstring buffer(4096, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  value.status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr,
                              RRF_RT_REG_SZ | RRF_NOEXPAND, &value.type, buffer.data(), &size);
  if (value.status == ERROR_SUCCESS) value.text = buffer.c_str();
  return value;
}

// The raw size of the stored data, which must count one terminating null and no more.
DWORD stored_bytes(const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD size = 0;
  RegQueryValueExW(opened, nullptr, nullptr, nullptr, nullptr, &size);
  RegCloseKey(opened);
  return size;
}

// Remembers a key's default value and puts it back, or removes the key when it was not there.
class KeyRestorer {
 public:
  explicit KeyRestorer(std::wstring key) : key_(std::move(key)) {
    const DefaultValue before = read_default(key_);
    if (before.status == ERROR_SUCCESS) saved_ = before.text;
  }
  ~KeyRestorer() {
    if (saved_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), nullptr, REG_SZ, saved_->c_str(),
                      static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
    }
  }
  KeyRestorer(const KeyRestorer&) = delete;
  KeyRestorer& operator=(const KeyRestorer&) = delete;

 private:
  std::wstring key_;
  std::optional<std::wstring> saved_;
};

const PathCase kManifestPaths[] = {
    {"plain", L"C:\\Program Files\\Ostrelo\\com.ostrelo.service.json"},
    {"Chinese user", L"C:\\Users\\\u5F20\u4F1F\\AppData\\Local\\Ostrelo \u670D\u52A1\\com.ostrelo.service.json"},
    {"beyond the BMP", L"D:\\\U0001F600\\com.ostrelo.service.json"},
};

class BrowserKeys : public testing::TestWithParam<PathCase> {};

TEST_P(BrowserKeys, HoldTheManifestPathAsTheirDefaultValue) {
  for (const auto& key : kBrowserKeys) {
    SCOPED_TRACE(utf8(key));
    const KeyRestorer restorer(key);
    platform::set_user_registry_default(key, GetParam().path);

    const DefaultValue value = read_default(key);
    ASSERT_EQ(value.status, ERROR_SUCCESS) << system_message(static_cast<DWORD>(value.status));
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value.text, GetParam().path);
    EXPECT_EQ(stored_bytes(key), (GetParam().path.size() + 1) * sizeof(wchar_t));
  }
}

INSTANTIATE_TEST_SUITE_P(Manifests, BrowserKeys, testing::ValuesIn(kManifestPaths), ByCaseName());

// A registration after the installation moved replaces the old path, also a longer one.
TEST(BrowserKey, TakesTheNewPathOfARegistration) {
  const std::wstring& key = kBrowserKeys[0];
  const KeyRestorer restorer(key);
  platform::set_user_registry_default(key, L"C:\\Old place that was much longer\\com.ostrelo.service.json");
  platform::set_user_registry_default(key, L"C:\\New\\com.ostrelo.service.json");

  EXPECT_EQ(read_default(key).text, L"C:\\New\\com.ostrelo.service.json");
  EXPECT_EQ(stored_bytes(key), sizeof(L"C:\\New\\com.ostrelo.service.json"));
}

// A key that cannot be written: the system refuses a lasting key below a volatile one.
// The failure carries the system's reason, which the registration puts in its
// "FAIL: {key} - {reason}" line; the line goes into a JSON answer and the log, so it
// must be UTF-8 in every language of the system.
TEST(BrowserKey, ThatCannotBeWrittenGivesTheSystemsReason) {
  const std::wstring parent = L"SOFTWARE\\Ostrelo test volatile";
  HKEY volatile_key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &volatile_key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(volatile_key);

  const std::wstring key = parent + L"\\NativeMessagingHosts\\com.ostrelo.service";
  try {
    platform::set_user_registry_default(key, L"C:\\Ostrelo\\com.ostrelo.service.json");
    ADD_FAILURE() << "a lasting key was made below a volatile one";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_CHILD_MUST_BE_VOLATILE);
    const std::string what = failure.what();
    ASSERT_TRUE(is_utf8(what)) << "not UTF-8: " << what;
    EXPECT_EQ(what, "RegCreateKeyExW: " + system_message(ERROR_CHILD_MUST_BE_VOLATILE));
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, parent.c_str());
}

// What the start-up registration of a new copy and --unregister read back: the path
// as it was written, whatever its characters; nothing for a key or value that is not
// there, or a value that is no text.
TEST_P(BrowserKeys, ReadBackAsTheyWereWritten) {
  const std::wstring& key = kBrowserKeys[3];
  const KeyRestorer restorer(key);
  platform::set_user_registry_default(key, GetParam().path);
  EXPECT_EQ(platform::user_registry_default(key), std::optional<std::wstring>(GetParam().path));
}

TEST(BrowserKey, WithoutATextDefaultValueReadsAsNothing) {
  const std::wstring parent = L"SOFTWARE\\Ostrelo test read";
  const std::wstring key = parent + L"\\com.ostrelo.service";
  EXPECT_EQ(platform::user_registry_default(key), std::nullopt) << "a missing key";
  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::user_registry_default(key), std::nullopt) << "a key without a default value";
  const DWORD number = 7;
  RegSetValueExW(created, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(created);
  EXPECT_EQ(platform::user_registry_default(key), std::nullopt) << "a default value that is a number";
  RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, parent.c_str());
}

TEST(BrowserKey, IsRemovedOnceAndItsParentStays) {
  const std::wstring parent = L"SOFTWARE\\Ostrelo test remove\\NativeMessagingHosts";
  const std::wstring key = parent + L"\\com.ostrelo.service";
  platform::set_user_registry_default(key, L"C:\\Ostrelo\\com.ostrelo.service.json");
  EXPECT_TRUE(platform::remove_user_registry_key(key));
  EXPECT_EQ(read_default(key).status, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::remove_user_registry_key(key)) << "a key that is gone";
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_READ, &opened), ERROR_SUCCESS)
      << "the browser's own key stays";
  if (opened != nullptr) RegCloseKey(opened);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Ostrelo test remove");
  RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Ostrelo test remove");
}

}  // namespace
}  // namespace ostrelo::win32_testing
