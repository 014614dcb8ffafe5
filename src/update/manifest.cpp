/*
 * Turns the endpoint template into a request address and the endpoint's JSON reply into an Offer.
 * The version is judged first, so a manifest with nothing newer returns before its package fields
 * are read. For a newer version the package fields come from this platform's entry or, when
 * "platforms" is absent, from the top level.
 */
#include "src/update/manifest.hpp"

#include <sys/utsname.h>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "src/gateway/bootstrap.hpp"

namespace quorvel::update {
namespace {

[[noreturn]] void invalid_manifest(std::string_view why) { throw Failure("UPDATE_MANIFEST_INVALID", why); }

std::string text_member(const json::Value& object, const char* key) {
  const auto found = object.find(key);
  // A missing member, a non-string and an empty string fail alike, so callers never get an empty
  // text.
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    invalid_manifest(std::string("no text at ") + key);
  return found->get<std::string>();
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the placeholder itself
  // is not expanded again and the loop ends.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

Platform this_machine(std::string_view current_version) {
  utsname names{};
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return {"linux", std::move(arch), std::string(current_version)};
}

std::string endpoint_address(std::string_view endpoint_template, const Platform& platform) {
  std::string address(endpoint_template);
  replace_all(address, "{{target}}", platform.target);
  replace_all(address, "{{arch}}", platform.arch);
  replace_all(address, "{{current_version}}", platform.current_version);
  return address;
}

std::optional<Offer> read_manifest(std::string_view body, const Platform& platform) {
  json::Value manifest;
  try {
    manifest = json::parse(body);
  } catch (const std::exception&) { invalid_manifest("not JSON"); }
  if (!manifest.is_object()) invalid_manifest("not an object");
  Offer offer;
  offer.version = text_member(manifest, "version");
  const auto offered = gateway::parse_semantic_version(offer.version);
  const auto running = gateway::parse_semantic_version(platform.current_version);
  if (!offered) invalid_manifest("version");
  // An equal version is no offer either. If the running version does not parse, the comparison is
  // skipped and a well-formed offered version counts as newer.
  if (running && gateway::compare_versions(*offered, *running) <= 0) return std::nullopt;
  if (const auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
    offer.notes = notes->get<std::string>();
  const json::Value* package = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) invalid_manifest("platforms");
    // Target "linux" and arch "x86_64" look up "linux-x86_64". Once "platforms" is present, a
    // missing entry is an error and the top-level fields are not tried.
    const auto entry = platforms->find(platform.target + "-" + platform.arch);
    if (entry == platforms->end() || !entry->is_object()) invalid_manifest("no package for this platform");
    package = &*entry;
  }
  offer.url = text_member(*package, "url");
  offer.signature = text_member(*package, "signature");
  return offer;
}

}  // namespace quorvel::update
