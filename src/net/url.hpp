// Absolute URLs parsed the way web browsers parse them (the WHATWG URL rules, without a base URL):
// scheme, user information, host (domain through IDNA, IPv4 in all its numeric forms, IPv6, opaque
// hosts of other schemes), port, path, query and fragment, each in its serialised form.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // a domain, dotted IPv4, "[...]" IPv6 or an opaque host; may be empty
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // "/a/b" for hierarchical paths, the text itself for an opaque one
  std::optional<std::string> query;     // without the "?"; present (maybe empty) when a "?" was given
  std::optional<std::string> fragment;  // without the "#"

  // http, https, ws, wss, ftp and file.
  bool special() const noexcept;
  // The whole URL in its serialised form.
  std::string href() const;
};

// The URL `input` names, or nothing when it is not an absolute URL.
std::optional<Url> parse_url(std::string_view input);

// The URL a reference (a redirect's Location, absolute or relative) names from `base` (RFC 3986
// resolution), parsed as above; nothing when either does not parse.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace quorvel
