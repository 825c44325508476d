// A child process for the crash tests: one sync pass of the profile folder
// argv[1] against the account service at argv[2]; prints "synced" or the
// pass's failure text.
#include <cstdio>

#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>

#include "testing_support/memory_sync/service_runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::async::Runtime runtime;
  auto service = testing_support::memory_sync::ServiceRuntime::make_service(argv[1], runtime.handle());
  if (!service) return 3;
  testing_support::memory_sync::ServiceRuntime sync(service);
  const auto identity = memory_sync_codec::DeviceIdentity::generate();
  auto transport = memory_sync::http_transport::HttpSyncTransport::create(argv[2], "device-key");
  if (!transport) return 4;
  auto pass = memory_sync::sync_all(sync, **transport, identity, platform::async::CancellationToken::none());
  std::puts(pass ? "synced" : pass.error().c_str());
  return pass ? 0 : 1;
}
