#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace quorvel::json {

void fail(std::string_view detail) { throw Failure(std::string(kInvalid), detail); }

namespace {

// The parser takes a NUL byte for the end of the text and accepts whatever came before it; JSON
// never holds a raw NUL (inside a string it must be escaped), so a text with one is refused whole.
void refuse_nul(std::string_view text) {
  if (const auto at = text.find('\0'); at != std::string_view::npos)
    fail("parse error at byte " + std::to_string(at) + ": NUL byte in the text");
}

// The parser's message without its excerpt of the text ("; last read: '...'"): the text may be a
// token reply or dictated words, and the message travels on into log lines.
[[noreturn]] void parse_failed(const Value::exception& error) {
  const std::string_view message = error.what();
  fail(message.substr(0, message.find("; last read: ")));
}

std::optional<std::uint16_t> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint16_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = static_cast<std::uint16_t>(unit * 16 + digit);
  }
  return unit;
}

bool high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A page's text may hold a lone UTF-16 surrogate, which JSON.stringify writes as its escape; the web
// platform reads such a unit as U+FFFD wherever it becomes UTF-8, and so does this: the text with each
// lone surrogate escape in a string replaced by "\ufffd", or nothing when it has none. Whatever else
// is wrong with the text is left to the parser.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a one-character escape, the escaped quote or backslash among them
      continue;
    }
    const auto unit = hex_unit(text, i + 2);
    if (!unit) continue;
    if (high_surrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
      if (const auto next = hex_unit(text, i + 8); next && low_surrogate(*next)) {
        i += 11;  // a pair
        continue;
      }
    }
    if (high_surrogate(*unit) || low_surrogate(*unit)) {
      out.append(text.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
      changed = true;
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  return out.append(text.substr(copied));
}

}  // namespace

Value parse(std::string_view text) {
  refuse_nul(text);
  std::vector<std::unordered_set<std::string>> open_objects;
  const auto check = [&](int depth, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        if (depth >= kMaxDepth) fail("recursion limit exceeded");
        open_objects.emplace_back();
        break;
      case Value::parse_event_t::array_start:
        if (depth >= kMaxDepth) fail("recursion limit exceeded");
        break;
      case Value::parse_event_t::key: {
        auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) fail("duplicate field `" + key + "`");
        break;
      }
      case Value::parse_event_t::object_end: open_objects.pop_back(); break;
      default: break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), check);
  } catch (const Value::exception& error) { parse_failed(error); }
}

Value parse_last_key_wins(std::string_view text) {
  refuse_nul(text);
  const std::optional<std::string> mended = without_lone_surrogates(text);
  if (mended) text = *mended;
  const auto check = [](int depth, Value::parse_event_t event, Value&) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      fail("recursion limit exceeded");
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), check);
  } catch (const Value::exception& error) { parse_failed(error); }
}

namespace {

template <class J>
std::string dump(const J& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) { fail(error.what()); }
}

}  // namespace

std::string write(const Ordered& value) { return dump(value); }
std::string write(const Value& value) { return dump(value); }

Value sorted(const Ordered& value) {
  switch (value.type()) {
    case Ordered::value_t::object: {
      Value out = Value::object();
      for (const auto& [key, item] : value.items()) out[key] = sorted(item);
      return out;
    }
    case Ordered::value_t::array: {
      Value out = Value::array();
      for (const auto& item : value) out.push_back(sorted(item));
      return out;
    }
    case Ordered::value_t::string: return value.get<std::string>();
    case Ordered::value_t::boolean: return value.get<bool>();
    case Ordered::value_t::number_integer: return value.get<std::int64_t>();
    case Ordered::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Ordered::value_t::number_float: return value.get<double>();
    case Ordered::value_t::binary: return Value::binary(value.get_binary());
    case Ordered::value_t::null:
    case Ordered::value_t::discarded: return nullptr;
  }
  return nullptr;
}

const Value* find_at(const Value& value, const char* pointer) {
  const Value::json_pointer path(pointer);
  return value.contains(path) ? &value.at(path) : nullptr;
}

std::string_view type_name(const Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

namespace detail {

void wrong_type(const Value& value, std::string_view expected) {
  fail("invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected));
}

void out_of_range(const Value& value, std::string_view expected) {
  fail("invalid value: " + value.dump() + ", expected " + std::string(expected) + " in range");
}

void unknown_variant(const Value& value, const std::string_view* names, std::size_t count) {
  std::string detail = "unknown variant " + value.dump() + ", expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) detail += ", ";
    detail += '`';
    detail += names[i];
    detail += '`';
  }
  fail(detail);
}

void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }

void in_field(std::string_view key) {
  try {
    throw;
  } catch (const Failure& inner) { fail(std::string(inner.detail()) + " at `" + std::string(key) + "`"); }
}

void invalid_length(std::size_t got, std::size_t expected) {
  fail("invalid length " + std::to_string(got) + ", expected at most " + std::to_string(expected) + " elements");
}

}  // namespace detail
}  // namespace quorvel::json
