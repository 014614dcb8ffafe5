// The update endpoint's manifest: the offered "version", its "notes" and "pub_date", and the
// package's "url" and minisign "signature", per platform under "platforms" ("<target>-<arch>") or
// once at the top level. An update is offered when the version is a higher Semantic Version than
// the running one. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::update {

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// What the running program fills into the endpoint template.
struct Platform {
  std::string target;  // the operating system ("linux")
  std::string arch;    // the processor ("x86_64", "aarch64")
  std::string current_version;
};

// This machine: "linux" and the processor `uname` names, with `current_version`.
Platform this_machine(std::string_view current_version);

// The template with "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string endpoint_address(std::string_view endpoint_template, const Platform& platform);

// The offer of a manifest, or nothing when it offers no newer version. Throws
// "UPDATE_MANIFEST_INVALID" for a body that is no manifest or has no package for this platform.
std::optional<Offer> read_manifest(std::string_view body, const Platform& platform);

}  // namespace quorvel::update
