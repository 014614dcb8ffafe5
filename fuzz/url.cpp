// The URL parser and the endpoints built on it, on any text. A parsed URL's serialisation parses to
// the same URL and serialises to itself; an endpoint fails only with its two codes, never allows a
// plain scheme off loopback, and the URL it sends to parses back to the same endpoint.
#include <cstddef>
#include <cstdint>

#include "fuzz/contract.hpp"
#include "src/net/endpoint.hpp"
#include "src/net/url.hpp"

using namespace quorvel;

namespace {

// Compares the parts one by one rather than the two serialised texts, so a reparse that moves text
// from one part to another is caught even when both print alike.
bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

bool same(const net::Endpoint& a, const net::Endpoint& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port && a.target == b.target &&
         a.host_header == b.host_header;
}

void check_url(std::string_view input) {
  std::optional<Url> url;
  // The list of allowed codes is empty, so text that is no URL has to come back as an empty
  // optional and not as a failure.
  fuzz::only_codes({}, "parse_url", [&] { url = parse_url(input); });
  if (!url) return;
  fuzz::require(!url->scheme.empty(), "a URL has a scheme");
  for (const char c : url->scheme) fuzz::require(!(c >= 'A' && c <= 'Z'), "the scheme is lower case", url->scheme);
  if (url->special()) fuzz::require(url->path.starts_with('/'), "a special URL's path is hierarchical", url->path);
  const std::string href = url->href();
  const std::optional<Url> again = parse_url(href);
  fuzz::require(again.has_value(), "a URL's serialisation parses", href);
  fuzz::require(same(*url, *again), "a URL's serialisation parses to the same URL", href);
  // Equal parts were required first, now equal text: href, parsed and written again, must give
  // href once more.
  fuzz::require(again->href() == href, "serialising is stable", href);
}

void check_endpoint(std::string_view input, net::Protocol protocol) {
  net::Endpoint endpoint;
  const bool ok = fuzz::only_codes({"NET_URL_INVALID", "NET_PLAIN_NOT_LOOPBACK"}, "parse_endpoint",
                                   [&] { endpoint = net::parse_endpoint(input, protocol); });
  if (!ok) return;
  fuzz::require(!endpoint.host.empty() && endpoint.port != 0, "an endpoint names a host and a port");
  fuzz::require(endpoint.target.starts_with('/'), "the target starts with /", endpoint.target);
  fuzz::require(endpoint.tls || net::is_loopback_host(endpoint.host), "plain schemes only to loopback", endpoint.host);
  // The fields compared by same() hold tls but no scheme, so the scheme is worked out again from
  // the protocol: WebSocket without tls gives "ws", Http with tls gives "https".
  const std::string scheme =
      protocol == net::Protocol::Http ? (endpoint.tls ? "https" : "http") : (endpoint.tls ? "wss" : "ws");
  // Needs no separator before the target, which was just required to start with '/'.
  const std::string sent = scheme + "://" + endpoint.host_header + endpoint.target;
  net::Endpoint again;
  fuzz::require(
      fuzz::only_codes({}, "parse_endpoint of a sent URL", [&] { again = net::parse_endpoint(sent, protocol); }),
      "the URL an endpoint sends to parses", sent);
  fuzz::require(same(endpoint, again), "the URL an endpoint sends to gives the same endpoint", sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both checks take the whole input; no byte is spent on choosing between them, so a seed can be
  // a plain URL.
  const std::string_view input = fuzz::as_text(data, size);
  check_url(input);
  check_endpoint(input, net::Protocol::Http);
  check_endpoint(input, net::Protocol::WebSocket);
  return 0;
}
