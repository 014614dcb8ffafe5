/*
 * Turns unusable JSON text into an empty optional: one reader builds the whole tree through the
 * strict parser, the other follows parse events and stops at the wanted member, leaving the syntax
 * behind it unchecked.
 */
#include "base/json_readers.hpp"

namespace quorvel::json {

std::optional<Value> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Failure&) { return std::nullopt; }
}

namespace {

// Stops at the wanted member of the outermost object, or at the first thing that rules it out.
class LeadingMember final : public nlohmann::json_sax<Value> {
 public:
  explicit LeadingMember(std::string_view key) : key_(key) {}
  std::optional<std::string> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  // A non-string value clears the flag and reading goes on, so for key "a" the text
  // {"a":1,"a":"x"} yields "x".
  bool string(string_t& value) override {
    if (depth_ == 1 && at_key_) {
      found = std::move(value);
      return false;  // found: stop reading
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& key) override {
    // Depth 1 keeps nested namesakes out: for "id", {"o":{"id":"x"},"id":"y"} yields "y".
    at_key_ = depth_ == 1 && key == key_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }  // the text must be an object
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    if (depth_ == 0) return false;
    at_key_ = false;
    return true;
  }
  bool open() {
    at_key_ = false;
    // 128 nested levels pass and the 129th stops the reading, the same limit as in `parse`.
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return depth_ > 0;  // the outer object ended without the member
  }
  std::string_view key_;
  int depth_ = 0;
  bool at_key_ = false;
};

}  // namespace

std::optional<std::string> leading_string_member(std::string_view text, std::string_view key) {
  // Covers the whole text, so even a NUL behind the member gives no result.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  LeadingMember reader(key);
  // The returned bool is ignored because a match also ends with false; `found` alone tells.
  Value::sax_parse(text, &reader);
  return std::move(reader.found);
}

}  // namespace quorvel::json
