#pragma once
// The application's own tools for memory chats: `with_sourcebooks` gives a
// freshly built memory connection the native tool host (tool configuration
// with the account's media access, the settings' search origin and, when it
// opens, the profile's SourceBooks runtime); `bind_sourcebooks` points that
// SourceBooks runtime at the model the memory chats use (the observer stage's
// model and effort under the connection's execution binding).
//
// `with_sourcebooks` blocks (it opens the SourceBooks folder): call it from
// the task that opens the profile. `bind_sourcebooks` is quick and may run on
// any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <sb_embed/embedder.hpp>
#include <tl/expected.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_live {

// The name under which the SourceBooks model calls are traced.
inline constexpr std::string_view kSourcebooksProviderName = "ostrel";

// `connection` with the native host attached, then bound. Fails only when the
// tool configuration cannot be made for `profile_folder` (not absolute) or
// the settings' search origin is refused ("Invalid search origin"); a
// SourceBooks runtime that does not open leaves the tools without SourceBooks,
// silently. `runtime` and `clock` serve the SourceBooks work; `clock` must
// outlive the connection's tools.
tl::expected<memory_ui::MemoryConnection, std::string> with_sourcebooks(
    memory_ui::MemoryConnection connection, std::shared_ptr<native_access::AccessProfile> profile,
    const std::filesystem::path& profile_folder, platform::async::RuntimeHandle runtime,
    const platform::async::Clock& clock, std::string_view embedder = sb_embed::kDefaultSetting);

// Binds the connection's SourceBooks runtime to its execution binding and its
// observer stage's model and effort. Nothing without a tool configuration,
// without SourceBooks or without execution settings; a refused binding is
// ignored (the SourceBooks keep their earlier model).
void bind_sourcebooks(const memory_ui::MemoryConnection& connection);

}  // namespace ostrel_vovi::memory_live
