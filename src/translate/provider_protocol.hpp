// What each translation provider is sent and how its answer is read: the requests of the
// six providers and the rules that turn an answer body into a translation, an empty
// result ("") or a failure. No input or output happens here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "http/client.hpp"

namespace ostrelo::translate {

inline constexpr std::string_view kLocalMt = "local_mt";
inline constexpr std::string_view kDeepl = "deepl";
inline constexpr std::string_view kBaidu = "baidu";
inline constexpr std::string_view kGoogleClients5 = "google_clients5";
inline constexpr std::string_view kGoogleGtx = "google_gtx";
inline constexpr std::string_view kMyMemory = "mymemory";

inline constexpr std::string_view kDefaultBaiduApiUrl = "https://fanyi-api.baidu.com/api/trans/vip/translate";
inline constexpr std::string_view kDefaultGoogleClients5Url = "https://clients5.google.com/translate_a/single";
inline constexpr std::string_view kDefaultGoogleGtxUrl = "https://translate.googleapis.com/translate_a/single";
inline constexpr std::string_view kDefaultMyMemoryUrl = "https://api.mymemory.translated.net/get";
inline constexpr std::uint16_t kDefaultLocalMtPort = 8791;

// A provider refused the text or gave an answer it cannot use; the message is the one
// logged and passed on ("deepl 返回空结果").
class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings the providers need, read afresh for every line.
struct ProviderSettings {
  std::string deepl_api_key;
  std::string deepl_url;  // the text translation endpoint, from deepl_api_host
  std::string baidu_app_id;
  std::string baidu_app_key;
  std::string baidu_api_url;
  std::string google_clients5_url;
  std::string google_gtx_url;
  std::string mymemory_url;

  static ProviderSettings read(const Config& config);

  bool deepl_configured() const { return !deepl_api_key.empty(); }
  bool baidu_configured() const { return !baidu_app_id.empty() && !baidu_app_key.empty(); }
};

// A setting as text: a text as it is, a number as its digits, absent or null as "".
std::string setting_text(const Config& config, std::string_view key);

// The endpoint of deepl_api_host: a value beginning with http:// or https:// is a base
// address, anything else a host name reached over HTTPS; empty means DeepL's free tier.
std::string deepl_endpoint(std::string_view host_setting);

// MD5 of app id, text, salt and key joined, as 32 lower-case hex digits.
std::string baidu_sign(std::string_view app_id, std::string_view text, std::string_view salt,
                       std::string_view key);

// Requests. A target outside the provider's table throws ProviderError, before anything
// is sent; an address setting that is no address throws std::invalid_argument.
http::ClientRequest deepl_request(const ProviderSettings& settings, std::string_view text,
                                  std::string_view target);
http::ClientRequest baidu_request(const ProviderSettings& settings, std::string_view text,
                                  std::string_view target, std::string_view source,
                                  std::int64_t salt_ms);
// `client` is "dict-chrome-ex" or "gtx".
http::ClientRequest google_request(std::string_view url, std::string_view client, std::string_view text,
                                   std::string_view target, std::string_view source);
http::ClientRequest mymemory_request(std::string_view url, std::string_view text, std::string_view target,
                                     std::string_view source);
http::ClientRequest local_mt_request(std::uint16_t port, std::string_view text, std::string_view target);

// Answers (bodies of 2xx answers). A body that is not JSON throws json_parse::ParseError;
// the other failures throw ProviderError. DeepL and Baidu fail on an empty result, the
// others give "".
std::string read_deepl_answer(std::string_view body);
std::string read_baidu_answer(std::string_view body);
std::string read_google_answer(std::string_view body);
std::string read_mymemory_answer(std::string_view body);
std::string read_local_mt_answer(std::string_view body);

}  // namespace ostrelo::translate
