# quorvel_application_config(JSON OUTPUT): the application's configuration (identity, the window,
# the page's security policy, the opener's schemes, the updater's endpoint and key, the package
# information) read from one JSON file when the build is configured and written as a header of
# constants. The updater's origin and key are the build's QUORVEL_SERVICE_ORIGIN and
# QUORVEL_UPDATE_PUBLIC_KEY.
function(quorvel_application_config json output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json})
  file(READ ${json} config)
  string(JSON version GET "${config}" version)
  if(NOT version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${json}: version ${version} differs from the project's ${PROJECT_VERSION}")
  endif()
  string(JSON window_count LENGTH "${config}" windows)
  if(NOT window_count EQUAL 1)
    message(FATAL_ERROR "${json}: the application has exactly one window")
  endif()
  foreach(key productName identifier)
    string(JSON ${key} GET "${config}" ${key})
  endforeach()
  foreach(key label page title width height minWidth minHeight center)
    string(JSON window_${key} GET "${config}" windows 0 ${key})
  endforeach()
  string(JSON directive_count LENGTH "${config}" security csp)
  set(csp "")
  math(EXPR last "${directive_count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${config}" security csp ${i} 0)
    string(JSON value GET "${config}" security csp ${i} 1)
    if(csp)
      string(APPEND csp "; ")
    endif()
    string(APPEND csp "${name} ${value}")
  endforeach()
  string(JSON opener_count LENGTH "${config}" opener allow)
  set(schemes "")
  math(EXPR last "${opener_count} - 1")
  foreach(i RANGE ${last})
    string(JSON pattern GET "${config}" opener allow ${i})
    if(NOT pattern MATCHES "^([a-z]+):(//)?\\*$")
      message(FATAL_ERROR "${json}: opener pattern ${pattern} is not SCHEME:* or SCHEME://*")
    endif()
    string(APPEND schemes "\"${CMAKE_MATCH_1}\", ")
  endforeach()
  string(JSON endpoint_path GET "${config}" updater endpointPath)
  foreach(key name version authors description packageName)
    string(JSON package_${key} GET "${config}" package ${key})
  endforeach()
  if(window_center)
    set(window_center true)
  else()
    set(window_center false)
  endif()
  file(WRITE ${output}.tmp "// Generated from shell/application.json when the build was configured; do not edit.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::shell::config {

inline constexpr std::string_view kProductName = \"${productName}\";
inline constexpr std::string_view kVersion = \"${version}\";
inline constexpr std::string_view kIdentifier = \"${identifier}\";

struct Window {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
};
inline constexpr Window kMainWindow{\"${window_label}\", \"${window_page}\", \"${window_title}\", ${window_width},
                                    ${window_height}, ${window_minWidth}, ${window_minHeight}, ${window_center}};

// The page's content security policy; each shell puts its asset source for {asset} and its command
// channel for {ipc}, and {startup-script} is the hash of the shell's own start-up script.
inline constexpr std::string_view kContentSecurityPolicy = \"${csp}\";

// The URL schemes the page may hand to the opener; any other (a file URL, a local path) is refused.
inline constexpr std::array kOpenerSchemes = {${schemes}};

inline constexpr std::string_view kUpdaterEndpoint = \"${QUORVEL_SERVICE_ORIGIN}${endpoint_path}\";
inline constexpr std::string_view kUpdaterPublicKey = \"${QUORVEL_UPDATE_PUBLIC_KEY}\";

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
inline constexpr PackageInfo kPackage{\"${package_name}\", \"${package_version}\", \"${package_authors}\",
                                      \"${package_description}\", \"${package_packageName}\"};

}  // namespace quorvel::shell::config
")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
endfunction()
