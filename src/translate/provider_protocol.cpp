/*
 * Turns a text and a language pair into the HTTP request of a translation service, and the body of
 * that service's answer back into the translated text; nothing is sent from here. Settings are
 * read once into ProviderSettings, from which the DeepL and Baidu builders take address and keys,
 * while the Google, MyMemory and local builders get the address or port as an argument. Each
 * request builder has a matching reader, which parses the body and walks to the text through
 * shared helpers. Answers of the wrong shape raise ProviderError, but an empty translation is an
 * error only for DeepL and Baidu: the other readers return "".
 */
#include "translate/provider_protocol.hpp"

#include <initializer_list>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/echo.hpp"
#include "core/json_parse.hpp"
#include "core/json_text.hpp"
#include "core/unicode.hpp"
#include "translate/languages.hpp"

namespace ostrelo::translate {
namespace {

// MyMemory translates at most this many code points of a line.
constexpr std::size_t kMyMemoryMaxCodePoints = 450;

// A setting that is null or "" takes the fallback. The value is not checked here: one that is no
// address fails later, when with_query parses it.
std::string address_setting(const Config& config, std::string_view key, std::string_view fallback) {
  const std::string value = setting_text(config, key);
  return value.empty() ? std::string(fallback) : value;
}

// `base` with the query members appended in order. Names and values are UTF-8 with
// every byte outside the unreserved set percent-encoded, so that no service can read a
// "+" of the text as a space.
std::string with_query(std::string_view base,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // The parse result only views `base`, so it is copied into an owning url before members are
  // added. A query already in `base` stays in front of them.
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) throw std::invalid_argument("not an address: " + std::string(base));
  boost::urls::url url(*parsed);
  for (const auto& [name, value] : members) {
    const std::string encoded_name = boost::urls::encode(name, boost::urls::unreserved_chars);
    const std::string encoded_value = boost::urls::encode(value, boost::urls::unreserved_chars);
    // The members are already encoded, so they go through encoded_params: "a+b c" is sent as
    // "a%2Bb%20c". The plain params view would encode the percent signs again and give "%252B".
    url.encoded_params().append(
        {boost::urls::pct_string_view(encoded_name), boost::urls::pct_string_view(encoded_value)});
  }
  return std::string(url.buffer());
}

// The result views either the literal or the caller's text, so that text must outlive its use.
std::string_view source_or_auto(std::string_view source) { return source.empty() ? "auto" : source; }

// The value as the failure messages show it: a text as it is, null as None.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return json_text::dump_compact(value);
}

// JSON's idea of "nothing there": null, false, 0, "", [] and {}.
bool is_falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

// A body that is not JSON already fails in the parser; the ProviderError is for valid JSON of
// another kind, such as a list.
Json parse_object(std::string_view body, std::string_view provider) {
  Json answer = json_parse::parse(body);
  if (!answer.is_object()) throw ProviderError(fmt::format("{} 返回的不是 JSON 对象", provider));
  return answer;
}

// The member of an object, or null when it is missing.
const Json& member(const Json& object, std::string_view name) {
  // The null is static so that a reference to it can be returned. A found member lives inside
  // `object`, which must therefore outlast the result; the readers keep the answer in a local for
  // this.
  static const Json kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// The first element of a list member ("translations", "trans_result"); an empty object
// when the member is missing, null or an empty list.
Json first_entry(const Json& answer, std::string_view name, std::string_view provider) {
  const Json& list = member(answer, name);
  if (list.is_null() || (list.is_array() && list.empty())) return Json::object();
  if (!list.is_array() || !list.front().is_object()) {
    throw ProviderError(fmt::format("{} 返回格式异常: {} 不是对象列表", provider, name));
  }
  // Only the first element is checked and copied; later ones are ignored. The empty object
  // returned above for a missing list makes optional_text yield "", which non_empty then reports
  // as an empty result.
  return list.front();
}

// A text member that may be missing or null ("").
std::string optional_text(const Json& object, std::string_view name, std::string_view provider) {
  const Json& value = member(object, name);
  if (value.is_null()) return {};
  if (!value.is_string()) throw ProviderError(fmt::format("{} 返回格式异常: {} 不是文本", provider, name));
  return value.get<std::string>();
}

std::string non_empty(std::string result, std::string_view provider) {
  if (result.empty()) throw ProviderError(fmt::format("{} 返回空结果", provider));
  return result;
}

}  // namespace

// Text is taken out directly because dumping it would add JSON quotes. Other kinds are dumped, so
// an id stored as the number 1234 becomes "1234".
std::string setting_text(const Config& config, std::string_view key) {
  const Json value = config.get(key);
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_text::dump_compact(value);
}

// Missing keys stay empty, whereas missing addresses get their defaults. The DeepL address is
// stored as the complete endpoint, ready for deepl_request.
ProviderSettings ProviderSettings::read(const Config& config) {
  ProviderSettings settings;
  settings.deepl_api_key = setting_text(config, "deepl_api_key");
  settings.deepl_url = deepl_endpoint(setting_text(config, "deepl_api_host"));
  settings.baidu_app_id = setting_text(config, "baidu_app_id");
  settings.baidu_app_key = setting_text(config, "baidu_app_key");
  settings.baidu_api_url = address_setting(config, "baidu_api_url", kDefaultBaiduApiUrl);
  settings.google_clients5_url = address_setting(config, "google_clients5_url", kDefaultGoogleClients5Url);
  settings.google_gtx_url = address_setting(config, "google_gtx_url", kDefaultGoogleGtxUrl);
  settings.mymemory_url = address_setting(config, "mymemory_url", kDefaultMyMemoryUrl);
  return settings;
}

std::string deepl_endpoint(std::string_view host_setting) {
  std::string_view host = unicode::trim(host_setting);
  if (host.empty()) host = kDefaultDeeplApiHost;
  const std::string lower = unicode::ascii_lower(host.substr(0, 8));
  std::string base = lower.starts_with("http://") || lower.starts_with("https://")
                         ? std::string(host)
                         : "https://" + std::string(host);
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes are gone by now, so "host//" does not end in "//v2/translate".
  return base + "/v2/translate";
}

// The order id, text, salt, key, with nothing between them, is what Baidu digests on its side; any
// change makes the signature fail.
std::string baidu_sign(std::string_view app_id, std::string_view text, std::string_view salt,
                       std::string_view key) {
  std::string joined;
  joined.reserve(app_id.size() + text.size() + salt.size() + key.size());
  joined.append(app_id).append(text).append(salt).append(key);
  return digest::md5_hex(joined);
}

http::ClientRequest deepl_request(const ProviderSettings& settings, std::string_view text,
                                  std::string_view target) {
  const auto code = deepl_language(target);
  if (!code) throw ProviderError("deepl 不支持的目标语言: " + echoed(target));
  Json body = Json::object();
  // A list of one text, matching read_deepl_answer, which reads only the first translation.
  body["text"] = Json::array({std::string(text)});
  body["target_lang"] = *code;
  http::ClientRequest request;
  request.method = "POST";
  request.url = settings.deepl_url;
  request.headers = {{"Authorization", "DeepL-Auth-Key " + settings.deepl_api_key},
                     {"Content-Type", "application/json"}};
  request.body = json_text::dump_compact(body);
  return request;
}

http::ClientRequest baidu_request(const ProviderSettings& settings, std::string_view text,
                                  std::string_view target, std::string_view source, std::int64_t salt_ms) {
  const auto code = baidu_language(target);
  if (!code) throw ProviderError("baidu 不支持的目标语言: " + echoed(target));
  const std::string salt = std::to_string(salt_ms);
  // The signature covers the raw text, before with_query percent-encodes it, and the same salt
  // string that is sent as "salt".
  const std::string sign = baidu_sign(settings.baidu_app_id, text, salt, settings.baidu_app_key);
  http::ClientRequest request;
  request.url = with_query(settings.baidu_api_url, {{"q", text},
                                                    {"from", source_or_auto(source)},
                                                    {"to", *code},
                                                    {"appid", settings.baidu_app_id},
                                                    {"salt", salt},
                                                    {"sign", sign}});
  return request;
}

http::ClientRequest google_request(std::string_view url, std::string_view client, std::string_view text,
                                   std::string_view target, std::string_view source) {
  http::ClientRequest request;
  request.url = with_query(
      url, {{"client", client}, {"sl", source_or_auto(source)}, {"tl", target}, {"dt", "t"}, {"q", text}});
  return request;
}

http::ClientRequest mymemory_request(std::string_view url, std::string_view text, std::string_view target,
                                     std::string_view source) {
  // The cut falls between code points, so no character is split. Of a text of 451 code points the
  // last is dropped, not sent separately.
  const std::string_view cut = unicode::first_code_points(text, kMyMemoryMaxCodePoints);
  const std::string_view from = source.empty() || source == "auto" ? "en" : source;
  // An empty or "auto" source counts as English: with target "ja" the pair is "en|ja".
  const std::string pair = std::string(from) + "|" + std::string(target);
  http::ClientRequest request;
  request.url = with_query(url, {{"q", cut}, {"langpair", pair}});
  return request;
}

http::ClientRequest local_mt_request(std::uint16_t port, std::string_view text, std::string_view target) {
  // A code outside the table goes into the prompt as it is, where the DeepL and Baidu builders
  // throw.
  const std::string_view name = language_name(target).value_or(target);
  const std::string prompt = fmt::format("将以下内容翻译成{}，只输出译文：\n{}", name, text);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt;
  Json body = Json::object();
  body["messages"] = Json::array({std::move(message)});
  body["temperature"] = 0.1;
  // Caps the length of the answer; a translation that needs more tokens ends early.
  body["max_tokens"] = 2048;
  http::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_text::dump_spaced(body);  // ASCII only, \u escapes beyond it
  return request;
}

std::string read_deepl_answer(std::string_view body) {
  const Json answer = parse_object(body, kDeepl);
  const Json first = first_entry(answer, "translations", kDeepl);
  return non_empty(optional_text(first, "text", kDeepl), kDeepl);
}

std::string read_baidu_answer(std::string_view body) {
  const Json answer = parse_object(body, kBaidu);
  // Checked before "trans_result", since an error answer without that list would otherwise be
  // reported as merely empty. A missing member reads as null and passes.
  if (const Json& code = member(answer, "error_code"); !code.is_null()) {
    // Only the number 0 (and null, false, "") means no error; a text "0" is an error code.
    const bool no_error = (code.is_boolean() && !code.get<bool>()) ||
                          (code.is_number() && code.get<double>() == 0) ||
                          (code.is_string() && code.get_ref<const std::string&>().empty());
    if (!no_error) throw ProviderError("baidu error_code=" + echoed(value_text(code)));
  }
  const Json first = first_entry(answer, "trans_result", kBaidu);
  return non_empty(optional_text(first, "dst", kBaidu), kBaidu);
}

// Joins the first text of each segment: [[["Hal","Hel"],["lo","lo"],[null,null,"x"]]] gives
// "Hallo". An answer without segments gives "" rather than an error.
std::string read_google_answer(std::string_view body) {
  const Json answer = json_parse::parse(body);
  if (!answer.is_array() || answer.empty()) return {};
  const Json& segments = answer.front();
  if (is_falsy(segments)) return {};
  if (segments.is_number() || segments.is_boolean()) {
    throw ProviderError("google 返回格式异常: 译文段不是列表");
  }
  if (!segments.is_array()) return {};  // a text or an object holds no segment lists
  std::string result;
  for (const Json& segment : segments) {
    // Only segments that begin with text count; a transliteration entry begins with null.
    if (!segment.is_array() || segment.empty() || is_falsy(segment.front())) continue;
    // The falsy test above has already skipped null, "" and 0, so this refuses values such as 5 or
    // a non-empty list.
    if (!segment.front().is_string()) throw ProviderError("google 返回格式异常: 译文段不是文本");
    // No separator is added; spacing between sentences has to come from the segments themselves.
    result += segment.front().get_ref<const std::string&>();
  }
  return result;
}

std::string read_mymemory_answer(std::string_view body) {
  const Json answer = parse_object(body, kMyMemory);
  const Json& status = member(answer, "responseStatus");
  // The status is read from the body and must be a number: the text "200" is refused, and a
  // missing status is reported as "None".
  if (!status.is_number() || status.get<double>() != 200) {
    throw ProviderError("mymemory status=" + echoed(value_text(status)));
  }
  const Json& data = member(answer, "responseData");
  if (data.is_null()) return {};
  if (!data.is_object()) throw ProviderError("mymemory 返回格式异常: responseData 不是对象");
  return optional_text(data, "translatedText", kMyMemory);
}

std::string read_local_mt_answer(std::string_view body) {
  const Json answer = json_parse::parse(body);
  // Only builds the error; the throw stays at each check, so every check visibly ends the
  // function.
  const auto fail = [](std::string_view what) {
    return ProviderError(fmt::format("本地翻译服务返回格式异常: {}", what));
  };
  if (!answer.is_object()) throw fail("不是 JSON 对象");
  const Json& choices = member(answer, "choices");
  // The order matters: front() may be called only once the value is known to be a non-empty list.
  if (!choices.is_array() || choices.empty() || !choices.front().is_object()) throw fail("缺少 choices");
  const Json& message = member(choices.front(), "message");
  if (!message.is_object()) throw fail("缺少 message");
  const Json& content = member(message, "content");
  if (!content.is_string()) throw fail("缺少 content");
  // Whitespace around the model's reply is dropped; a reply of whitespace alone gives "", not an
  // error.
  return std::string(unicode::trim(content.get_ref<const std::string&>()));
}

}  // namespace ostrelo::translate
