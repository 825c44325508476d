#pragma once
// The HTTP client of a provider and the one way its requests are sent.
//
// Every provider client follows no redirect: a 3xx answer reaches the caller
// as a refused status, so a credential header never travels to another
// address. A native client also limits setting up a connection to 30 seconds.

#include <chrono>

#include <tl/expected.hpp>

#include "brenvik_provider/error.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider::connectivity {

inline constexpr std::chrono::seconds kNativeConnectLimit{30};

// A client that sends `headers` with every request. Fails with `Internal`
// ("Provider error: " and the client library's text).
tl::expected<ostrel_http::Client, error::ProviderError> client(ostrel_http::Headers headers, bool native);

// Sends `request` and waits for the response headers: through the watched
// wait when `native` (a system sleep interrupts it), as they come otherwise.
// `token` abandons the wait (the client's cancelled error).
tl::expected<ostrel_http::Response, ostrel_http::native_watch::WatchError> send(
    const ostrel_http::Client& client, ostrel_http::Request request, bool native,
    const platform::async::CancellationToken& token, const ostrel_http::native_watch::WatchOptions& watch = {});

}  // namespace brenvik_provider::connectivity
