/*
 * Publishes the service values through one atomic pointer: while it is null `current` serves the
 * build's values, afterwards those of the latest `install`, and readers take no lock of their own.
 */
#include "ostrel_services/services.hpp"

#include <atomic>
#include <list>
#include <mutex>

#include "ostrel_services/defaults.hpp"

namespace ostrel_services {
namespace {

std::atomic<const Services*> g_installed{nullptr};

}  // namespace

Services built_in() {
  Services services;
  services.hosted_endpoint = defaults::kHostedEndpoint;
  services.signin_base = defaults::kSigninBase;
  services.display_domain = defaults::kDisplayDomain;
  services.api_host = defaults::kApiHost;
  services.account_web = defaults::kAccountWeb;
  services.search_origin = defaults::kSearchOrigin;
  services.model_hub = defaults::kModelHub;
  services.video_origin = defaults::kVideoOrigin;
  return services;
}

const Services& current() {
  // Acquire pairs with the release in `install`, so a reader that sees the pointer also sees the
  // completed strings behind it.
  if (const Services* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  static const Services kBuiltIn = built_in();
  return kBuiltIn;
}

void install(Services services) {
  // Every installed value is kept: a reader may still hold the previous one.
  static std::mutex mutex;
  // A list never moves its elements; a vector could, and would leave earlier references dangling.
  static std::list<Services> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(services));
  g_installed.store(&kept.back(), std::memory_order_release);
}

}  // namespace ostrel_services
