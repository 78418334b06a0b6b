#include "translate/provider_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "core/json_parse.hpp"
#include "translate/languages.hpp"

namespace ostrelo::translate {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The decoded query members of an address, in order.
Query query_of(const std::string& url) {
  Query query;
  const auto parsed = boost::urls::parse_uri(url);
  // An address that cannot be parsed gives an empty list, so the comparison that follows fails
  // instead of reading an invalid result.
  if (!parsed) return query;
  for (const auto& param : parsed->params()) query.emplace_back(param.key, param.value);
  return query;
}

// Without a question mark find() returns npos and the whole address comes back.
std::string address_of(const std::string& url) { return url.substr(0, url.find('?')); }

// The Baidu identifier and key equal those passed to baidu_sign in its own test, so a request for
// "apple" with the same salt must carry the same signature. Changing either one here breaks the
// expected sign in the request test.
ProviderSettings settings() {
  ProviderSettings s;
  s.deepl_api_key = "deepl-key";
  s.deepl_url = deepl_endpoint("");
  s.baidu_app_id = "2015063000000001";
  s.baidu_app_key = "12345678";
  s.baidu_api_url = std::string(kDefaultBaiduApiUrl);
  s.google_clients5_url = std::string(kDefaultGoogleClients5Url);
  s.google_gtx_url = std::string(kDefaultGoogleGtxUrl);
  s.mymemory_url = std::string(kDefaultMyMemoryUrl);
  return s;
}

// ---- Language tables -------------------------------------------------------------------

struct LanguageRow {
  std::string code;
  std::optional<std::string_view> deepl;
  std::optional<std::string_view> baidu;
  std::optional<std::string_view> name;
};

void PrintTo(const LanguageRow& row, std::ostream* os) { *os << row.code; }

// An empty optional in a row means that the table has no entry for the code.
class LanguageTables : public testing::TestWithParam<LanguageRow> {};

// Each code is looked up in three separate tables, whose results differ: Japanese is "JA" for
// DeepL but "jp" for Baidu. The lookup is exact, so "EN" finds nothing although "en" does, and
// zh-TW is not replaced by zh-CN.
TEST_P(LanguageTables, MapTheExtensionsCodes) {
  EXPECT_EQ(deepl_language(GetParam().code), GetParam().deepl);
  EXPECT_EQ(baidu_language(GetParam().code), GetParam().baidu);
  EXPECT_EQ(language_name(GetParam().code), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanguageTables,
    testing::Values(LanguageRow{"zh-CN", "ZH", "zh", "简体中文"}, LanguageRow{"en", "EN", "en", "English"},
                    LanguageRow{"ja", "JA", "jp", "日本語"}, LanguageRow{"ko", "KO", "kor", "한국어"},
                    LanguageRow{"fr", "FR", "fra", "Français"}, LanguageRow{"de", "DE", "de", "Deutsch"},
                    LanguageRow{"es", "ES", "spa", "Español"}, LanguageRow{"ru", "RU", "ru", "Русский"},
                    LanguageRow{"pt", "PT-BR", "pt", "Português"}, LanguageRow{"it", "IT", "it", "Italiano"},
                    LanguageRow{"zh-TW", std::nullopt, std::nullopt, std::nullopt},
                    LanguageRow{"EN", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) {
      std::string name = info.param.code;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "zh-CN"
      // has to become "zh_CN".
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// ---- Requests --------------------------------------------------------------------------

TEST(BaiduSign, MatchesThePublishedExampleAndHashesUtf8Bytes) {
  EXPECT_EQ(baidu_sign("2015063000000001", "apple", "1435660288", "12345678"),
            "f89f9594663708c1605f3d736d01d2d4");
  // The Chinese text pins the encoding: hashing anything but its UTF-8 bytes would give another
  // digest.
  EXPECT_EQ(baidu_sign("2015063000000001", "你好", "1435660288", "key"), "cbbe36e452f089ae8666e7c4f0d33381");
}

TEST(DeeplEndpoint, HostNameOrBaseAddress) {
  EXPECT_EQ(deepl_endpoint(""), "https://api-free.deepl.com/v2/translate");
  EXPECT_EQ(deepl_endpoint("api.deepl.com"), "https://api.deepl.com/v2/translate");
  EXPECT_EQ(deepl_endpoint("http://127.0.0.1:9000/"), "http://127.0.0.1:9000/v2/translate");
  EXPECT_EQ(deepl_endpoint("HTTPS://proxy.corp/deepl"), "HTTPS://proxy.corp/deepl/v2/translate");
}

// The target "pt" goes out as the table's "PT-BR". The body is compact JSON that escapes the
// quotes but leaves the accented letter as UTF-8, unlike the local service's body, which is pure
// ASCII.
TEST(DeeplRequest, JsonBodyWithTheTableCodeAndTheKeyHeader) {
  const auto request = deepl_request(settings(), "Olá \"mundo\"", "pt");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api-free.deepl.com/v2/translate");
  EXPECT_EQ(request.body, R"({"text":["Olá \"mundo\""],"target_lang":"PT-BR"})");
  EXPECT_EQ(request.headers,
            (Query{{"Authorization", "DeepL-Auth-Key deepl-key"}, {"Content-Type", "application/json"}}));
}

// The last argument serves as the salt, so the test can pass a fixed number and expect a fixed
// signature. Source and target are both "ja" to show that only one of them is mapped.
TEST(BaiduRequest, QueryInOrderWithSaltAndSign) {
  const auto request = baidu_request(settings(), "apple", "ja", "ja", 1435660288);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(address_of(request.url), kDefaultBaiduApiUrl);
  EXPECT_EQ(query_of(request.url), (Query{{"q", "apple"},
                                          {"from", "ja"},  // only the target goes through the table
                                          {"to", "jp"},
                                          {"appid", "2015063000000001"},
                                          {"salt", "1435660288"},
                                          {"sign", "f89f9594663708c1605f3d736d01d2d4"}}));
}

// An empty source means automatic detection: Baidu and Google then get "auto". MyMemory gets a
// concrete language in its pair instead, so both "auto" and an empty source become "en". The
// target zh-TW is in none of the tables and still passes, because these Google and MyMemory
// requests do not map it.
TEST(FreeRequests, SourceDefaultsAndTheTargetUnchanged) {
  struct Row {
    std::string source;
    std::string google_sl;
    std::string mymemory_pair;
  };
  for (const Row& row :
       {Row{"auto", "auto", "en|zh-TW"}, Row{"", "auto", "en|zh-TW"}, Row{"ja", "ja", "ja|zh-TW"}}) {
    SCOPED_TRACE(row.source);
    // Index 1 is "from", the second member of the Baidu query.
    EXPECT_EQ(query_of(baidu_request(settings(), "x", "en", row.source, 1).url).at(1).second,
              row.source.empty() ? "auto" : row.source);
    const auto google = google_request(kDefaultGoogleGtxUrl, "gtx", "a+b c&d=é", "zh-TW", row.source);
    EXPECT_EQ(address_of(google.url), kDefaultGoogleGtxUrl);
    EXPECT_EQ(
        query_of(google.url),
        (Query{{"client", "gtx"}, {"sl", row.google_sl}, {"tl", "zh-TW"}, {"dt", "t"}, {"q", "a+b c&d=é"}}));
    // The decoded comparison above cannot show how the text was escaped, so the raw ending is
    // checked too. A literal plus must be sent as %2B, since form decoding reads a bare plus as a
    // blank, and the blank itself goes out as %20.
    EXPECT_TRUE(google.url.ends_with("&q=a%2Bb%20c%26d%3D%C3%A9")) << google.url;
    const auto mymemory = mymemory_request(kDefaultMyMemoryUrl, "Hello", "zh-TW", row.source);
    EXPECT_EQ(query_of(mymemory.url), (Query{{"q", "Hello"}, {"langpair", row.mymemory_pair}}));
  }
}

// The text alternates a three-byte and a one-byte character, so the first 450 code points hold 225
// of each: 225 * 3 + 225 = 900 bytes. A limit counted in bytes would stop far earlier, possibly
// inside a character.
TEST(MyMemoryRequest, SendsTheFirst450CodePointsOnly) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += i % 2 == 0 ? "字" : "a";
  const auto query = query_of(mymemory_request(kDefaultMyMemoryUrl, text, "en", "zh-CN").url);
  EXPECT_EQ(query.at(0).second, text.substr(0, 225 * 3 + 225));
  // The others send it whole.
  EXPECT_EQ(
      query_of(google_request(kDefaultGoogleClients5Url, "dict-chrome-ex", text, "en", "").url).at(4).second,
      text);
}

struct OutsideTargetCase {
  std::string target;
  std::string named;  // as the failure repeats it
};

TEST(TargetsOutsideTheTables, FailBeforeAnythingIsSentOrNameThemselves) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "\u5b57";
  const std::vector<OutsideTargetCase> cases = {
      {"zh-TW", "zh-TW"},
      {std::string(200, 't'), std::string(200, 't')},
      // A long received value is cut, in code points.
      {std::string(300, 't'), std::string(200, 't') + "..."},
      {cjk, cjk.substr(0, 600) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.size());
    try {
      deepl_request(settings(), "Hi", c.target);
      ADD_FAILURE() << "deepl accepted the target";
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), "deepl 不支持的目标语言: " + c.named);
    }
    try {
      baidu_request(settings(), "Hi", c.target, "auto", 1);
      ADD_FAILURE() << "baidu accepted the target";
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), "baidu 不支持的目标语言: " + c.named);
    }
  }
  const auto local = local_mt_request(8791, "Hi", "zh-TW");
  EXPECT_EQ(json_parse::parse(local.body)["messages"][0]["content"],
            "将以下内容翻译成zh-TW，只输出译文：\nHi");
}

TEST(LocalMtRequest, AsciiJsonBodyWithThePromptOnItsOwnLine) {
  const auto request = local_mt_request(8800, "你好\n\"世界\"", "en");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:8800/v1/chat/completions");
  EXPECT_EQ(request.headers, (Query{{"Content-Type", "application/json"}}));
  EXPECT_EQ(
      request.body,
      R"({"messages": [{"role": "user", "content": "\u5c06\u4ee5\u4e0b\u5185\u5bb9\u7ffb\u8bd1\u6210English)"
      R"(\uff0c\u53ea\u8f93\u51fa\u8bd1\u6587\uff1a\n\u4f60\u597d\n\"\u4e16\u754c\""}], "temperature": 0.1, )"
      R"("max_tokens": 2048})");
}

// ---- Answers ---------------------------------------------------------------------------

using Reader = std::string (*)(std::string_view);

// error decides how the case is checked: empty means that result is compared, anything else means
// that the reader must throw and result is ignored.
struct AnswerCase {
  std::string name;
  Reader reader;
  std::string body;
  std::string result;  // when `error` is empty
  std::string error;   // the failure's message; "*" for any ParseError
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Leaves error empty, which marks the case as a success even when the expected result is an empty
// string.
AnswerCase gives(std::string name, Reader reader, std::string body, std::string result) {
  return AnswerCase{std::move(name), reader, std::move(body), std::move(result), ""};
}

// The message must not be empty, or the case would be checked as a success with an empty result.
AnswerCase fails(std::string name, Reader reader, std::string body, std::string error) {
  return AnswerCase{std::move(name), reader, std::move(body), "", std::move(error)};
}

// One fixture serves all five providers; the reader is part of each case, so every group below
// runs through the same test body.
class Answers : public testing::TestWithParam<AnswerCase> {};

// A success calls the reader once and compares the string. For "*" only the exception type
// matters, because the parser's message is not fixed here. Otherwise the exact message is
// compared, which needs the explicit catch, as EXPECT_THROW checks the type alone.
TEST_P(Answers, GiveTheResultOrTheFailure) {
  const auto& c = GetParam();
  if (c.error.empty()) {
    EXPECT_EQ(c.reader(c.body), c.result);
  } else if (c.error == "*") {
    EXPECT_THROW(c.reader(c.body), json_parse::ParseError);
  } else {
    try {
      const std::string result = c.reader(c.body);
      ADD_FAILURE() << "no failure, result: " << result;
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The translation is the first element of each segment, joined without a separator: two segments
// give "你好，" + "世界", and the third adds nothing because its text is null. An empty or null first
// member gives an empty string and no failure. A number in place of a segment's text or of the
// segment list is an error.
INSTANTIATE_TEST_SUITE_P(
    Google, Answers,
    testing::Values(
        gives("google_segments_joined", read_google_answer,
              R"([[["你好，","Hello, ",null],["世界","world",null],[null,null,"Nǐ hǎo"]],null,"en"])",
              "你好，世界"),
        gives("google_empty_array", read_google_answer, "[]", ""),
        gives("google_first_null", read_google_answer, "[null, 1]", ""),
        gives("google_first_empty", read_google_answer, "[[]]", ""),
        gives("google_not_an_array", read_google_answer, R"({"sentences":[]})", ""),
        gives("google_only_transliteration", read_google_answer, R"([[[null,null,"x"],[],"ab"]])", ""),
        fails("google_number_segment_text", read_google_answer, R"([[[5,"x"]]])",
              "google 返回格式异常: 译文段不是文本"),
        fails("google_number_segments", read_google_answer, "[7]", "google 返回格式异常: 译文段不是列表"),
        fails("google_not_json", read_google_answer, "<html>", "*")),
    [](const auto& info) { return info.param.name; });

// Whether error_code counts as an error depends on the value and its type: the number 0, null, an
// empty string and false pass, but the text "0" fails because it is a non-empty string. Only the
// first entry of trans_result is used, so "乙" is not in the result. An empty list and an entry
// without dst give the same message.
INSTANTIATE_TEST_SUITE_P(
    Baidu, Answers,
    testing::Values(gives("baidu_result", read_baidu_answer,
                          R"({"trans_result":[{"src":"a","dst":"甲"},{"dst":"乙"}]})", "甲"),
                    gives("baidu_error_code_number_zero_passes", read_baidu_answer,
                          R"({"error_code":0,"trans_result":[{"dst":"甲"}]})", "甲"),
                    gives("baidu_error_code_null_passes", read_baidu_answer,
                          R"({"error_code":null,"trans_result":[{"dst":"甲"}]})", "甲"),
                    gives("baidu_error_code_empty_text_passes", read_baidu_answer,
                          R"({"error_code":"","trans_result":[{"dst":"甲"}]})", "甲"),
                    gives("baidu_error_code_false_passes", read_baidu_answer,
                          R"({"error_code":false,"trans_result":[{"dst":"甲"}]})", "甲"),
                    fails("baidu_error_code_text_zero_fails", read_baidu_answer,
                          R"({"error_code":"0","trans_result":[{"dst":"甲"}]})", "baidu error_code=0"),
                    fails("baidu_error_code_text", read_baidu_answer,
                          R"({"error_code":"54001","error_msg":"Invalid Sign"})", "baidu error_code=54001"),
                    fails("baidu_error_code_number", read_baidu_answer, R"({"error_code":52003})",
                          "baidu error_code=52003"),
                    fails("baidu_no_result", read_baidu_answer, R"({"trans_result":[]})", "baidu 返回空结果"),
                    fails("baidu_missing_dst", read_baidu_answer, R"({"trans_result":[{}]})",
                          "baidu 返回空结果"),
                    fails("baidu_not_an_object", read_baidu_answer, "[1]", "baidu 返回的不是 JSON 对象")),
    [](const auto& info) { return info.param.name; });

// A list that is empty, null or missing gives one and the same failure, so callers cannot tell
// these apart. A body that is plain text fails earlier, in the parser, and therefore with the
// other exception type.
INSTANTIATE_TEST_SUITE_P(
    DeepL, Answers,
    testing::Values(
        gives("deepl_result", read_deepl_answer,
              R"({"translations":[{"detected_source_language":"EN","text":"你好"}]})", "你好"),
        fails("deepl_empty_list", read_deepl_answer, R"({"translations":[]})", "deepl 返回空结果"),
        fails("deepl_null_list", read_deepl_answer, R"({"translations":null})", "deepl 返回空结果"),
        fails("deepl_missing_list", read_deepl_answer, "{}", "deepl 返回空结果"),
        fails("deepl_not_json", read_deepl_answer, "Forbidden", "*")),
    [](const auto& info) { return info.param.name; });

// The status must be the number 200. The text "200" fails, and its message looks as if the status
// were right, because the quotes are not shown. A missing status is reported as None. Once the
// status is right, missing data or a null text gives an empty string and not a failure.
INSTANTIATE_TEST_SUITE_P(
    MyMemory, Answers,
    testing::Values(
        gives("mymemory_result", read_mymemory_answer,
              R"({"responseData":{"translatedText":"你好"},"responseStatus":200})", "你好"),
        fails("mymemory_status_text_fails", read_mymemory_answer,
              R"({"responseData":{"translatedText":"你好"},"responseStatus":"200"})", "mymemory status=200"),
        fails("mymemory_status_403", read_mymemory_answer,
              R"({"responseData":{"translatedText":"LIMIT"},"responseStatus":403})", "mymemory status=403"),
        fails("mymemory_status_missing", read_mymemory_answer, R"({"responseData":{}})",
              "mymemory status=None"),
        gives("mymemory_no_data", read_mymemory_answer, R"({"responseStatus":200,"responseData":null})", ""),
        gives("mymemory_null_text", read_mymemory_answer,
              R"({"responseStatus":200,"responseData":{"translatedText":null}})", "")),
    [](const auto& info) { return info.param.name; });

// Stripping also removes the ideographic space U+3000, so content made only of blanks becomes an
// empty result and still counts as success. A missing content member or an empty choices list is a
// failure, and the message names which of the two was absent.
INSTANTIATE_TEST_SUITE_P(
    LocalMt, Answers,
    testing::Values(gives("local_content_stripped", read_local_mt_answer,
                          R"({"choices":[{"message":{"role":"assistant","content":"  你好\n"}}]})", "你好"),
                    gives("local_blank_content_is_empty", read_local_mt_answer,
                          R"({"choices":[{"message":{"content":" \u3000\n"}}]})", ""),
                    fails("local_no_choices", read_local_mt_answer, R"({"choices":[]})",
                          "本地翻译服务返回格式异常: 缺少 choices"),
                    fails("local_no_content", read_local_mt_answer, R"({"choices":[{"message":{}}]})",
                          "本地翻译服务返回格式异常: 缺少 content")),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrelo::translate
