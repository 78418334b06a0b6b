#include "core/json_parse.hpp"

#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace ostrelo::json_parse {
namespace {

using ObjectStorage = Json::object_t;

// Builds the value from the reader's events. Members are appended to the ordered
// object directly; names already seen are found through a hash index once an object
// grows past a few members, instead of the ordered object's member-by-member search.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(const Limits& limits) : limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = frames_.back();
    if (auto index = frame.find(name)) {
      frame.pending = *index;
      return true;
    }
    if (frame.value->size() >= limits_.max_members) {
      return fail(fmt::format("an object has more than {} members", limits_.max_members));
    }
    auto& members = frame.members();
    members.emplace_back(name, Json());
    frame.remember(members.back().first, members.size() - 1);
    frame.pending = members.size() - 1;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    position_ = position;
    reason_ = e.what();
    return false;
  }

  Json take_result() { return std::move(root_); }
  // Set when a limit stopped the reader (the reader's own errors come through parse_error).
  const std::optional<std::string>& limit_reason() const { return limit_reason_; }
  std::size_t error_position() const { return position_; }
  const std::string& error_reason() const { return reason_; }

 private:
  struct Frame {
    static constexpr std::size_t kIndexFrom = 16;

    Json* value = nullptr;
    std::size_t pending = 0;  // member that receives the next value
    std::unordered_map<std::string, std::size_t> index;

    ObjectStorage& members() { return value->get_ref<ObjectStorage&>(); }

    std::optional<std::size_t> find(const std::string& name) {
      if (!value->is_object()) return std::nullopt;
      auto& all = members();
      if (all.size() < kIndexFrom) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          if ((all.begin() + static_cast<std::ptrdiff_t>(i))->first == name) return i;
        }
        return std::nullopt;
      }
      if (auto found = index.find(name); found != index.end()) return found->second;
      return std::nullopt;
    }

    void remember(const std::string& name, std::size_t position) {
      auto& all = members();
      if (all.size() < kIndexFrom) return;
      if (index.empty()) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          index.emplace((all.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        }
      } else {
        index.emplace(name, position);
      }
    }
  };

  // Where the next value goes: the root, the end of a list, or the pending member.
  Json* slot() {
    if (frames_.empty()) return &root_;
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      auto& elements = frame.value->get_ref<Json::array_t&>();
      elements.emplace_back();
      return &elements.back();
    }
    return &(frame.members().begin() + static_cast<std::ptrdiff_t>(frame.pending))->second;
  }

  bool put(Json value) {
    *slot() = std::move(value);
    return true;
  }

  bool open(Json container) {
    if (frames_.size() >= limits_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    Json* target = slot();
    *target = std::move(container);
    frames_.push_back(Frame{target, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool fail(std::string reason) {
    limit_reason_ = std::move(reason);
    return false;
  }

  const Limits& limits_;
  Json root_;
  std::vector<Frame> frames_;
  std::optional<std::string> limit_reason_;
  std::size_t position_ = 0;
  std::string reason_;
};

// A character pointer that records how far the reader has come, so that a refusal by
// a limit can name its byte offset like a syntax error does.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (reached_ != nullptr) *reached_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** reached_ = nullptr;
};

}  // namespace

ParseError::ParseError(std::size_t position, const std::string& reason)
    : std::runtime_error(reason), position_(position) {}

Json parse(std::string_view text, const Limits& limits) {
  BoundedBuilder builder(limits);
  const char* reached = text.data();
  const TrackingIterator first(text.data(), &reached);
  const TrackingIterator last(text.data() + text.size(), nullptr);
  const bool complete = Json::sax_parse(first, last, &builder);
  if (complete) return builder.take_result();
  if (const auto& reason = builder.limit_reason()) {
    // The reader has taken the character that opened the refused container or member.
    const auto consumed = static_cast<std::size_t>(reached - text.data());
    throw ParseError(consumed > 0 ? consumed - 1 : 0, *reason);
  }
  const std::size_t position = builder.error_position();
  throw ParseError(position > 0 ? position - 1 : 0, builder.error_reason());
}

}  // namespace ostrelo::json_parse
