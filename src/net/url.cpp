#include "src/net/url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::net {
namespace {

constexpr std::string_view kUrlInvalid = "NET_URL_INVALID";

struct SchemeRule {
  std::string_view plain;
  std::string_view secure;
};

SchemeRule rule_of(Protocol protocol) {
  return protocol == Protocol::Http ? SchemeRule{"http", "https"} : SchemeRule{"ws", "wss"};
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (text::equals_ignore_ascii_case(host, "localhost")) return true;
  if (host == "::1" || host == "[::1]") return true;
  const auto v4 = boost::urls::parse_ipv4_address(host);
  return v4 && v4->is_loopback();
}

Endpoint parse_endpoint(std::string_view url, Protocol protocol) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw Failure(std::string(kUrlInvalid), "not an absolute URL");
  const boost::urls::url_view& view = *parsed;

  const SchemeRule rule = rule_of(protocol);
  const std::string scheme = text::ascii_lowercase(view.scheme());
  Endpoint endpoint;
  if (scheme == rule.secure) endpoint.tls = true;
  else if (scheme == rule.plain) endpoint.tls = false;
  else throw Failure(std::string(kUrlInvalid), "unsupported scheme " + scheme);

  if (!view.has_authority() || view.host().empty()) throw Failure(std::string(kUrlInvalid), "no host");
  if (view.has_userinfo()) throw Failure(std::string(kUrlInvalid), "user information in URL");
  endpoint.host = view.host_type() == boost::urls::host_type::ipv6 ? std::string(view.host_address())
                                                                     : std::string(view.host());
  if (view.has_port()) {
    if (view.port().empty() || view.port_number() == 0) throw Failure(std::string(kUrlInvalid), "bad port");
    endpoint.port = view.port_number();
  } else {
    endpoint.port = endpoint.tls ? 443 : 80;
  }
  if (!endpoint.tls && !is_loopback_host(endpoint.host))
    throw Failure("NET_PLAIN_NOT_LOOPBACK", "plain " + scheme + " to a host that is not loopback");

  endpoint.target = std::string(view.encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  endpoint.host_header = std::string(view.encoded_host_and_port());
  return endpoint;
}

}  // namespace quorvel::net
