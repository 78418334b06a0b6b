#include "core/json_parse.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace ostrelo::json_parse {
namespace {

using ObjectStorage = Json::object_t;
using Grant = MemoryBudget::Grant;

// What the allocator hands out for a request of `bytes`: a header, rounded up to 16,
// at least 32.
constexpr std::size_t allocation_bytes(std::size_t bytes) {
  const std::size_t rounded = (bytes + 8 + 15) / 16 * 16;
  return rounded < 32 ? 32 : rounded;
}

// Longer strings than this keep their characters outside the string object.
constexpr std::size_t kInlineStringCapacity = 15;

// A string as a value holds: the string object, and its characters when they do not fit
// inside it.
std::size_t string_bytes(const std::string& text) {
  std::size_t bytes = allocation_bytes(sizeof(Json::string_t));
  if (text.capacity() > kInlineStringCapacity) bytes += allocation_bytes(text.capacity() + 1);
  return bytes;
}

// A member name as an object or an index holds it: a copy, outside the name's object
// when it is long.
std::size_t name_bytes(const std::string& name) {
  return name.size() > kInlineStringCapacity ? allocation_bytes(name.size() + 1) : 0;
}

// One entry of an object's name index: its node, and its share of the buckets.
constexpr std::size_t kIndexEntryBytes = allocation_bytes(sizeof(void*) + sizeof(std::string) +
                                                          sizeof(std::size_t) + sizeof(std::size_t)) +
                                         2 * sizeof(void*);

// Dropping a value moves every value inside it onto a list of its own first, so that no
// nesting recurses: that list may hold them all, and grows by doubling.
constexpr std::size_t kDropBytes = 3 * sizeof(Json);

// The reader keeps the text of its longest token twice (as read and as decoded), each in
// a buffer that grows by doubling, and holds both a buffer and its successor while one
// grows.
constexpr std::size_t kTokenCopies = 3;

// The budget is asked for memory ahead, in steps of this much, so that a large value
// asks a few hundred times rather than once per element.
constexpr std::size_t kBudgetStep = 1024 * 1024;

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
  bool number_float(Json::number_float_t value, const std::string& token) {
    return token_of(token.capacity()) && put(Json(value));
  }
  bool string(std::string& value) {
    return token_of(value.capacity()) && spend(string_bytes(value)) && put(Json(std::move(value)));
  }
  bool binary(Json::binary_t& value) {
    return spend(allocation_bytes(sizeof(Json::binary_t)) + allocation_bytes(value.capacity())) &&
           put(Json::binary(std::move(value)));
  }

  bool start_object(std::size_t) {
    return spend(allocation_bytes(sizeof(ObjectStorage))) && open(Json::object());
  }
  bool start_array(std::size_t) { return spend(allocation_bytes(sizeof(Json::array_t))) && open(Json::array()); }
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
    if (!token_of(name.capacity()) || !room_for_one_more(members) || !spend(name_bytes(name))) return false;
    members.emplace_back(name, Json());
    if (!spend(frame.remember(members.back().first, members.size() - 1))) return false;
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
  // Set when the memory budget stopped the reader.
  const std::optional<Grant>& memory_refusal() const { return memory_refusal_; }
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

    // Returns the memory of the index entries it made.
    std::size_t remember(const std::string& name, std::size_t position) {
      auto& all = members();
      if (all.size() < kIndexFrom) return 0;
      std::size_t bytes = 0;
      if (index.empty()) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          const std::string& each = (all.begin() + static_cast<std::ptrdiff_t>(i))->first;
          index.emplace(each, i);
          bytes += kIndexEntryBytes + name_bytes(each);
        }
      } else {
        index.emplace(name, position);
        bytes += kIndexEntryBytes + name_bytes(name);
      }
      return bytes;
    }
  };

  // Counts `bytes` more, and asks the budget for them (and some more) when what was
  // taken from it is spent.
  bool spend(std::size_t bytes) {
    spent_ += bytes;
    if (limits_.memory == nullptr || spent_ <= taken_) return true;
    if (!asked_expected_ && limits_.memory_expected > std::max(kBudgetStep, spent_)) {
      // What is expected may be more than the whole budget while the value itself is not:
      // then the value goes on in ordinary steps.
      asked_expected_ = true;
      const Grant grant = limits_.memory->take(limits_.memory_expected);
      if (grant == Grant::granted) {
        taken_ = limits_.memory_expected;
        return true;
      }
      if (grant == Grant::busy) return refused(grant);
    }
    const std::size_t more = std::max(kBudgetStep, spent_ - taken_);
    const Grant grant = limits_.memory->take(more);
    if (grant != Grant::granted) return refused(grant);
    taken_ += more;
    return true;
  }

  bool refused(Grant grant) {
    memory_refusal_ = grant;
    return false;
  }

  // Counts the reader's buffers for a token whose decoded text has that room: what they
  // hold beyond the longest token before.
  bool token_of(std::size_t capacity) {
    const std::size_t held = kTokenCopies * allocation_bytes(capacity + 1);
    if (held <= token_bytes_) return true;
    const std::size_t more = held - token_bytes_;
    token_bytes_ = held;
    return spend(more);
  }

  // Counts the new room of a list or an object that is full, before it grows: it grows
  // to twice its room, and holds both while it moves its elements.
  template <typename Elements>
  bool room_for_one_more(const Elements& elements) {
    if (elements.size() < elements.capacity()) return true;
    const std::size_t grown = elements.capacity() == 0 ? 1 : 2 * elements.capacity();
    return spend(allocation_bytes(grown * sizeof(typename Elements::value_type)));
  }

  // Where the next value goes: the root, the end of a list, or the pending member;
  // null when the budget refuses a list the room for it. A value inside another also
  // counts its place on the list that drops them.
  Json* slot() {
    if (frames_.empty()) return &root_;
    if (!spend(kDropBytes)) return nullptr;
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      auto& elements = frame.value->get_ref<Json::array_t&>();
      if (!room_for_one_more(elements)) return nullptr;
      elements.emplace_back();
      return &elements.back();
    }
    return &(frame.members().begin() + static_cast<std::ptrdiff_t>(frame.pending))->second;
  }

  bool put(Json value) {
    Json* target = slot();
    if (target == nullptr) return false;
    *target = std::move(value);
    return true;
  }

  bool open(Json container) {
    if (frames_.size() >= limits_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    Json* target = slot();
    if (target == nullptr) return false;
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
  std::size_t spent_ = 0;        // memory of what was built
  std::size_t taken_ = 0;        // memory taken from the budget
  std::size_t token_bytes_ = 0;  // the reader's buffers, as counted
  bool asked_expected_ = false;
  std::optional<Grant> memory_refusal_;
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

MemoryRefused::MemoryRefused(MemoryBudget::Grant grant)
    : std::runtime_error(grant == Grant::too_large ? "the value takes more memory than the whole budget"
                                                   : "the memory budget is spent for now"),
      too_large_(grant == Grant::too_large) {}

void take_memory(MemoryBudget& budget, std::size_t bytes) {
  const MemoryBudget::Grant grant = budget.take(bytes);
  if (grant != MemoryBudget::Grant::granted) throw MemoryRefused(grant);
}

Json parse(std::string_view text, const Limits& limits) {
  BoundedBuilder builder(limits);
  const char* reached = text.data();
  const TrackingIterator first(text.data(), &reached);
  const TrackingIterator last(text.data() + text.size(), nullptr);
  const bool complete = Json::sax_parse(first, last, &builder);
  if (complete) return builder.take_result();
  if (const auto& refusal = builder.memory_refusal()) throw MemoryRefused(*refusal);
  if (const auto& reason = builder.limit_reason()) {
    // The reader has taken the character that opened the refused container or member.
    const auto consumed = static_cast<std::size_t>(reached - text.data());
    throw ParseError(consumed > 0 ? consumed - 1 : 0, *reason);
  }
  const std::size_t position = builder.error_position();
  throw ParseError(position > 0 ? position - 1 : 0, builder.error_reason());
}

}  // namespace ostrelo::json_parse
