/*
 * Parses URL text into a normalized form, prints it back and resolves references. parse_url()
 * cleans the input, takes the scheme, cuts off fragment and query, then hands the authority to
 * parse_authority() and the remainder to parse_path(); href() joins the pieces again. Whether the
 * scheme is special selects the host parser, makes a backslash count as a slash and lets an
 * authority follow without slashes. Unusable input gives nullopt or false. The one state kept
 * between calls is an ICU handle.
 */
#include "src/net/url.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <unicode/uidna.h>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"

namespace quorvel {
namespace {

// Also decides which schemes are special: one added here gets the special host, slash and query
// rules too, not just a default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- percent-encoding ------------------------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// SpecialQuery is Query plus the apostrophe; Path is Query plus five other characters, and
// Userinfo is Path plus the delimiters of an authority. Fragment stands apart, with a backtick but
// no '#'. '%' is in no set, so an escape already in the input, such as %20, is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  const auto any_of = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (set == EncodeSet::Fragment) return any_of(" \"<>`");
  if (any_of(" \"#<>")) return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (any_of("?^`{}")) return true;
  if (set == EncodeSet::Path) return false;
  return any_of("/:;=@[\\]|");
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes every valid "%XX"; anything else is kept as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::hex_digit(s[i + 1]) >= 0 && text::hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts -------------------------------------------------------------------------------------------

bool forbidden_host_code_point(char c) {
  // The length is given because the list begins with a NUL byte; without it the view would be
  // empty.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, octal with a leading zero, or hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, but a bare "0x" is 0, since nothing is left to read after the
  // prefix. "010" is 8, and "08" fails.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = text::hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The cap keeps the next step, at most 16 times 2^40 plus 15, within 64 bits, and still
    // exceeds the highest limit in parse_ipv4(), 2^32.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);  // large enough to fail
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back(). A trailing separator
// gives an empty last part.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even where ipv4_number() refuses them: "example.09" counts as numeric
  // and then fails in parse_ipv4(), so it does not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave, so with n parts it must be below
  // 256^(5-n). For "127.1" n is 2 and the limit 2^24; the sum is 1 + 127 * 2^24, which prints as
  // 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  const auto parsed = boost::urls::parse_ipv6_address(inside);
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Starting at length 1 leaves a lone zero piece uncompressed, and a best_start of 8 means no run
  // was found. The strict comparison keeps the first of equal runs: pieces 1 0 0 2 0 0 3 4 give
  // [1::2:0:0:3:4].
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After another piece one colon is enough, because that piece has already written its own
      // separator; at the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Non-transitional UTS #46 processing with bidi and joiner checks, no STD3 rules, no hyphen or DNS
// length checks: what browsers apply to a host name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once, on first use, and shared by later calls. If ICU cannot open it, the null stays
  // and every call returns nullopt.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? handle : nullptr, &uidna_close);
  }();
  if (!idna) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    // ICU reports the length it needs, so one retry at that size is enough. The status must be
    // fresh for each attempt, because ICU does nothing when it is handed a failed one.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The order matters: escapes are decoded before ICU maps the name, and the checks run on the
  // mapped result. "a%2Fb" is refused for its slash, and "%3127.1" becomes 127.1 and then
  // 127.0.0.1. Decoding can produce broken UTF-8 from valid input, hence the check that follows.
  const std::string decoded = percent_decode(input);
  if (!text::valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Used for schemes that are not special. Apart from a bracketed IPv6 literal, the host is neither
// decoded, lower-cased nor read as IPv4, so "%41B" stays as it is.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) return std::nullopt;
  return percent_encode(input, EncodeSet::C0Control);
}

// ---- paths -------------------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || text::equals_ignore_ascii_case(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") || text::equals_ignore_ascii_case(s, "%2e.") ||
         text::equals_ignore_ascii_case(s, "%2e%2e");
}

// A hierarchical path: segments split at "/" (and "\" for special schemes), dot segments resolved.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The leading slash is skipped because the output puts one before each segment. An empty path
  // becomes "/" for a special scheme and stays empty otherwise.
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  else if (input.empty() && !special) return {};
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      // Going above the root is ignored, not refused. A dot segment in last place leaves an empty
      // segment, which keeps the trailing slash: "/a/b/.." gives "/a/", while "/a/../c" gives
      // "/c".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += '/' + segment;
  return out;
}

// User information, host and port of an authority, into `url`; false when they are unusable.
bool parse_authority(std::string_view authority, bool special, Url& url) {
  // The last '@' ends the user information, so "a@b@host" has the user "a%40b". The first ':'
  // inside it starts the password; later ones are encoded.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto split_at = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, split_at), EncodeSet::Userinfo);
    if (split_at != std::string_view::npos)
      url.password = percent_encode(userinfo.substr(split_at + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }

  std::size_t port_start = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      port_start = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, port_start);
  if (special && host_text.empty()) return false;
  if (!special && host_text.empty() && port_start != std::string_view::npos) return false;
  auto host =
      special ? parse_special_host(host_text) : (host_text.empty() ? std::string() : parse_opaque_host(host_text));
  if (!host) return false;
  url.host = std::move(*host);

  if (port_start != std::string_view::npos) {
    const auto digits = authority.substr(port_start + 1);
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (!ascii_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so port stays below 655,360 and cannot wrap, however many digits
      // follow.
      if (port > 65535) return false;
    }
    // A bare ':' and the default port both leave url.port unset, so https with port 443 prints
    // without it. This needs url.scheme to be set already.
    if (!digits.empty() && port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }

  return true;
}

}  // namespace

bool Url::special() const noexcept { return is_special(scheme); }

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//p" would be read back as an authority. parse_path() drops
    // the added dot segment again.
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  if (!text::valid_utf8(raw)) return std::nullopt;
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme.
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::string_view rest(input);
  if (rest.empty() || !ascii_alpha(rest[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < rest.size() && (ascii_alpha(rest[colon]) || ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  url.scheme = text::ascii_lowercase(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = url.special();

  // Fragment and query come off the end first; neither takes part in the rest of the parse.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // A '?' after the '#' belongs to the fragment, so the fragment is cut first: "a?b#c?d" has the
    // query "b" and the fragment "c?d".
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool has_authority_slashes = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);

  if (url.scheme == "file") {
    url.host = "";
    if (has_authority_slashes) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      if (end > 0) {
        auto host = parse_special_host(rest.substr(0, end));
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? "" : *host;
      }
      rest.remove_prefix(end);
    }
    url.path = parse_path(rest, true);
    return url;
  }

  if (!special && !has_authority_slashes) {
    // A path that starts with '/' has its dot segments resolved. Any other, as in "mailto:a@b", is
    // opaque and keeps its text, with only control and non-ASCII bytes encoded.
    if (!rest.empty() && rest[0] == '/') url.path = parse_path(rest, false);
    else url.path = percent_encode(rest, EncodeSet::C0Control);
    return url;
  }

  // Special schemes ignore any number of slashes before the authority; others need exactly "//".
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (!parse_authority(authority, special, url)) return std::nullopt;
  url.path = parse_path(rest, special);
  return url;
}

// Boost merges the reference into the base, and parse_url() then normalizes the result. Both texts
// must fit Boost's stricter grammar: a reference with a raw space gives nullopt here, while
// parse_url() would encode it.
std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  const std::string base_text = base.href();
  // The parsed base is a view into base_text, which has to outlive it.
  const auto parsed_base = boost::urls::parse_uri(base_text);
  const auto parsed_reference = boost::urls::parse_uri_reference(reference);
  if (!parsed_base || !parsed_reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*parsed_base, *parsed_reference, target)) return std::nullopt;
  return parse_url(target.buffer());
}

}  // namespace quorvel
