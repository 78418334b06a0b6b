#include "http/request_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace ostrelo::http {

void WireRequest::clear() {
  verb = bhttp::verb::unknown;
  method.clear();
  target.clear();
  version = 11;
  body.clear();
  fields_.clear();
  bytes_.clear();
}

void WireRequest::add_field(bhttp::field known, std::string_view name, std::string_view value) {
  // The parser's header limit keeps the offsets far below 4 GiB.
  const auto offset = [this] { return static_cast<std::uint32_t>(bytes_.size()); };
  Field entry{known, offset(), static_cast<std::uint32_t>(name.size()), 0, static_cast<std::uint32_t>(value.size())};
  bytes_.append(name);
  entry.value_at = offset();
  bytes_.append(value);
  fields_.push_back(entry);
}

std::optional<std::string_view> WireRequest::find(bhttp::field known) const {
  for (const Field& field : fields_) {
    if (field.known == known) return value_of(field);
  }
  return std::nullopt;
}

std::optional<std::string_view> WireRequest::find(std::string_view name) const {
  const bhttp::field known = bhttp::string_to_field(name);
  if (known != bhttp::field::unknown) return find(known);
  for (const Field& field : fields_) {
    if (field.known == bhttp::field::unknown && boost::beast::iequals(name_of(field), name)) return value_of(field);
  }
  return std::nullopt;
}

std::vector<std::string_view> WireRequest::find_all(bhttp::field known) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (field.known == known) values.push_back(value_of(field));
  }
  return values;
}

RequestReader::RequestReader(WireRequest& request) : request_(request) { request_.clear(); }

void RequestReader::on_request_impl(bhttp::verb method, boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version, boost::beast::error_code& ec) {
  request_.verb = method;
  request_.method.assign(method_text.data(), method_text.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
  ec = {};
}

void RequestReader::on_field_impl(bhttp::field known, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  request_.add_field(known, name, value);
  ec = {};
}

void RequestReader::on_header_impl(boost::beast::error_code& ec) { ec = {}; }

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::beast::error_code& ec) {
  // A stated length is within the body limit by now: the parser refuses a larger one.
  if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
  ec = {};
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  request_.body.append(body.data(), body.size());
  ec = {};
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                                         boost::beast::error_code& ec) {
  ec = {};
  if (chunk_hook_) chunk_hook_(size, std::string_view(extensions.data(), extensions.size()), ec);
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestReader::on_finish_impl(boost::beast::error_code& ec) { ec = {}; }

}  // namespace ostrelo::http
