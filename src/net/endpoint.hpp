// Where a request goes: the scheme, host, port and target of an http(s) or ws(s) URL, and the rule
// that plain (unencrypted) schemes are only for loopback hosts. Pure functions; no shared state.
// Failures throw quorvel::Failure "NET_URL_INVALID" or "NET_PLAIN_NOT_LOOPBACK".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::net {

enum class Protocol { Http, WebSocket };

struct Endpoint {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as sent in the Host header
};

// Parses an absolute URL of the protocol ("http"/"https" or "ws"/"wss"). A plain scheme is accepted
// only for loopback hosts; the refusal happens here, before anything is sent.
Endpoint parse_endpoint(std::string_view url, Protocol protocol);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace quorvel::net
