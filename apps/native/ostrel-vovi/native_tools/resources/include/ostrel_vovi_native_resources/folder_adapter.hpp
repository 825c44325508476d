#pragma once
// The working folder of a conversation: a chosen folder in canonical form, or
// the profile's chat-context folder when none was chosen.
//
// Blocking calls; the file-system work runs on the runtime's blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <platform/async/runtime.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace ostrel_vovi_native_resources::resources::folder_adapter {

// The canonical form of a folder the user chose: "Enter an absolute folder
// path", "Folder is unavailable" (it cannot be resolved) or "Choose an
// existing folder" (it resolves to something else than a folder).
tl::expected<std::filesystem::path, std::string> selected_folder(const std::filesystem::path& path,
                                                                 const platform::async::RuntimeHandle& runtime);

// A folder typed by the user: trimmed; empty is no folder; otherwise as
// `selected_folder`.
tl::expected<std::optional<std::filesystem::path>, std::string> typed_folder(
    std::string_view text, const platform::async::RuntimeHandle& runtime);

// The run's working folder: the attempt's folder, which must still resolve to
// itself ("The working folder has changed"), or the chat-context folder,
// created (0700) when missing.
tl::expected<std::filesystem::path, std::string> tool_context(
    const native_tool_config::NativeToolConfig& config, const brenvik_message::attempt_record::Attempt& attempt);

// The folder as a "file" URL of a directory (percent-encoded, ending in "/"),
// or none for a path that is not absolute.
std::optional<std::string> directory_url(const std::filesystem::path& folder);

}  // namespace ostrel_vovi_native_resources::resources::folder_adapter
