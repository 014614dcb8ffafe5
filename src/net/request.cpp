/*
 * Builds and checks outgoing requests, and looks up headers for requests and responses alike. The
 * setters of Request only fill its fields and return the request, so calls can be chained; they
 * refuse nothing. Refusal is left to validate(), which throws at the first broken rule and changes
 * nothing. Header names compare without regard to ASCII case.
 */
#include <random>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/net/endpoint.hpp"
#include "src/net/http.hpp"

namespace quorvel::net {
namespace {

bool is_token_char(char c) {
  if (text::is_ascii_alphanumeric(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, 0xC3 would be negative without the cast, count as below 0x20 and be
    // refused. CR and LF fall under that limit, so a value cannot start a header line of its own.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string random_boundary() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // Eight fixed and 24 random characters make 32, within the 70 that MIME allows, and none needs
  // quoting in the Content-Type parameter.
  std::string boundary = "quorvel-";
  for (int i = 0; i < 24; ++i) boundary += kAlphabet[pick(device)];
  return boundary;
}

// Quotes a form-data parameter; CR, LF and '"' are percent-encoded as browsers do.
std::string quoted_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

// The pointer refers into the vector and holds only until that vector changes; null means no
// match.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers)
    if (text::equals_ignore_ascii_case(header.name, name)) return &header;
  return nullptr;
}

Request& Request::set_header(std::string name, std::string value, bool sensitive) {
  // The erase reads name, so it must run before the push moves name away.
  std::erase_if(headers, [&](const Header& h) { return text::equals_ignore_ascii_case(h.name, name); });
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::json(std::string text) {
  body = std::move(text);
  content_type = "application/json";
  return *this;
}

Request& Request::multipart(const std::vector<Part>& parts) {
  const std::string boundary = random_boundary();
  body.clear();
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted_string(part.name);
    if (part.filename) body += "; filename=" + quoted_string(*part.filename);
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n";
    body += part.data;
    // This CRLF belongs to the delimiter that follows, not to the part's data.
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  return *this;
}

std::string Request::describe() const {
  std::string out = method + " " + url;
  for (const auto& header : headers)
    out += "\n" + header.name + ": " + (header.sensitive ? "<redacted>" : header.value);
  return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  if (const Header* found = find_header(headers, name)) return found->value;
  return std::nullopt;
}

void validate_headers(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (!is_token(header.name)) throw Failure(std::string(kRequestInvalid), "header name is not a token");
    // The message gives the name, already known to be a token, but not the value, which may be
    // sensitive.
    if (!is_valid_header_value(header.value))
      throw Failure(std::string(kRequestInvalid), "control byte in the value of header " + header.name);
  }
}

void validate(const Request& request) {
  parse_endpoint(request.url, Protocol::Http);
  if (!is_token(request.method)) throw Failure(std::string(kRequestInvalid), "method is not a token");
  validate_headers(request.headers);
  // content_type is a field outside headers, so validate_headers() does not see it. An empty one
  // passes.
  if (!is_valid_header_value(request.content_type))
    throw Failure(std::string(kRequestInvalid), "control byte in the content type");
}

}  // namespace quorvel::net
