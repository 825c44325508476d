#pragma once
// The application's own tools for memory chats: `with_sourcebooks` gives a
// freshly built memory connection the native tool host (tool configuration
// with the account's media access, the settings' search origin and, when it
// opens, the profile's SourceBooks runtime); `bind_sourcebooks` points that
// SourceBooks runtime at the model the memory chats use (the observer stage's
// model and effort under the connection's execution binding).
//
// The runtime opened here is the profile's only one: the window's native
// conversations take it from the connection's tool configuration.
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
#include <sb_embed/hub.hpp>
#include <tl/expected.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_live {

// The name under which the SourceBooks model calls are traced.
inline constexpr std::string_view kSourcebooksProviderName = "ostrel";

// How the SourceBooks are opened. The model hub they fetch the embedding model
// from is the access profile's `ServiceSettings::model_hub`.
struct SourcebookSetup {
  // The extraction program web pages and PDFs are read in (installed beside
  // the application).
  std::filesystem::path extract_program;
  std::string embedder = std::string(sb_embed::kDefaultSetting);
  // The files pinned on the hub for each model; null: the product's own.
  std::shared_ptr<const sb_embed::hub::Pins> model_pins;
};

// `connection` with the native host attached, then bound. Fails only when the
// tool configuration cannot be made for `profile_folder` (not absolute) or
// the settings' search origin is refused ("Invalid search origin"); a
// SourceBooks runtime that does not open leaves the tools without SourceBooks
// (logged). `runtime` and `clock` serve the SourceBooks work; `clock` must
// outlive the connection's tools.
tl::expected<memory_ui::MemoryConnection, std::string> with_sourcebooks(
    memory_ui::MemoryConnection connection, std::shared_ptr<native_access::AccessProfile> profile,
    const std::filesystem::path& profile_folder, platform::async::RuntimeHandle runtime,
    const platform::async::Clock& clock, const SourcebookSetup& setup = {});

// Binds the connection's SourceBooks runtime to its execution binding and its
// observer stage's model and effort. Nothing without a tool configuration,
// without SourceBooks or without execution settings; a refused binding is
// ignored (the SourceBooks keep their earlier model).
void bind_sourcebooks(const memory_ui::MemoryConnection& connection);

}  // namespace ostrel_vovi::memory_live
