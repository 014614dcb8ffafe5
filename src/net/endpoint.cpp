/*
 * Splits a URL into what a connection and its request need, refusing it with a Failure as soon as
 * one rule is broken. The scheme decides tls first, because the default port and the loopback rule
 * both depend on it. The host is kept in two forms, one for connecting and one for the Host
 * header.
 */
#include "src/net/endpoint.hpp"

#include <boost/url/ipv4_address.hpp>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/net/url.hpp"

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
  const auto parsed = parse_url(url);
  if (!parsed) throw Failure(std::string(kUrlInvalid), "not an absolute URL");

  const SchemeRule rule = rule_of(protocol);
  Endpoint endpoint;
  if (parsed->scheme == rule.secure) endpoint.tls = true;
  else if (parsed->scheme == rule.plain) endpoint.tls = false;
  else throw Failure(std::string(kUrlInvalid), "unsupported scheme " + parsed->scheme);

  if (!parsed->host || parsed->host->empty()) throw Failure(std::string(kUrlInvalid), "no host");
  if (!parsed->username.empty() || !parsed->password.empty())
    throw Failure(std::string(kUrlInvalid), "user information in URL");
  const std::string& host = *parsed->host;
  // "[::1]" becomes "::1" here, while host_header below keeps the brackets.
  endpoint.host = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  // An absent port does not compare equal to 0, so only a written port 0 is refused.
  if (parsed->port == 0) throw Failure(std::string(kUrlInvalid), "port 0");
  endpoint.port = parsed->port.value_or(endpoint.tls ? 443 : 80);
  if (!endpoint.tls && !is_loopback_host(endpoint.host))
    throw Failure("NET_PLAIN_NOT_LOOPBACK", "plain " + parsed->scheme + " to a host that is not loopback");

  endpoint.target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) endpoint.target += "?" + *parsed->query;
  // The port appears only if the URL spelled it out, even when it equals the default.
  endpoint.host_header = host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  return endpoint;
}

}  // namespace quorvel::net
