#pragma once
// The addresses of the services this process talks to: the build's values
// (ostrel_services/defaults.hpp), which a test build may replace at start from
// an override file (ostrel_services/overrides.hpp).
//
// `install` is called at most once or twice at start, before other threads
// read the values; `current` may be called from any thread at any time, and
// what it returns stays valid for the life of the process.

#include <string>

namespace ostrel_services {

struct Services {
  // The hosted model endpoint, "<origin>/v1"; memory sync uses it too.
  std::string hosted_endpoint;
  // The sign-in client's base URL.
  std::string signin_base;
  // The account service's domain as users know it.
  std::string display_domain;
  // The hosted API's host (and port) as the settings page names it.
  std::string api_host;
  // The account's web page (credits), opened in the browser.
  std::string account_web;
  // The web search provider's MCP origin.
  std::string search_origin;
  // The model hub's base URL the embedding models come from.
  std::string model_hub;
  // Where the video site's watch pages, player and oEmbed requests go.
  std::string video_origin;
  // A PEM file of certificates the HTTP clients trust beside the system's;
  // empty: none (only an override file sets one).
  std::string ca_file;
  // Seconds from start to the first background update check, in decimal
  // digits; empty: the updater's own delay (only an override file sets one).
  std::string first_update_check_seconds;

  bool operator==(const Services&) const = default;
};

// The build's values.
Services built_in();

// The process's values: `built_in()` until `install` replaces them.
const Services& current();

// Makes `services` the process's values.
void install(Services services);

}  // namespace ostrel_services
