// The recorded output of "netstat -ano" on a Windows whose display language is
// Simplified Chinese: GBK text with Chinese column titles and CR LF line breaks, as the
// engines' port-owner lookup reads it. Wine's own netstat lists no connections and no
// process ids, so tests of that lookup read this sample. This test keeps the sample
// honest: GBK that the system's code page 936 decodes, never re-saved as UTF-8.
#include <gtest/gtest.h>

#include "win32_test_support.hpp"

namespace ostrelo::win32_testing {
namespace {

constexpr UINT kGbk = 936;

TEST(NetstatSample, IsGbkTextWithChineseTitles) {
  const std::string bytes = read_file(fixture_path(L"netstat-ano-zh-cn.gbk"));
  ASSERT_FALSE(is_utf8(bytes)) << "the sample was saved as UTF-8";

  const int size = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, bytes.data(),
                                       static_cast<int>(bytes.size()), nullptr, 0);
  ASSERT_GT(size, 0) << "not GBK: " << system_message(GetLastError());
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      text.data(), size);

  for (const wchar_t* title : {L"\u6D3B\u52A8\u8FDE\u63A5", L"\u534F\u8BAE", L"\u672C\u5730\u5730\u5740",
                               L"\u5916\u90E8\u5730\u5740", L"\u72B6\u6001"}) {
    EXPECT_NE(text.find(title), std::wstring::npos) << utf8(title);
  }
  EXPECT_NE(text.find(L"  TCP    [::]:8765              [::]:0                 LISTENING       13236\r\n"),
            std::wstring::npos);
  EXPECT_EQ(text.find(L'\n'), text.find(L"\r\n") + 1) << "line breaks are not CR LF";
}

}  // namespace
}  // namespace ostrelo::win32_testing
