#pragma once
// `NativeToolConfig`: the profile-wide part of the application's own tools.
// It knows the profile's document store (saved MCP servers are private
// documents under "rezu_vod", one per server, named by its id), the
// "chat-context" folder that conversations without a chosen folder work in,
// and checks a conversation's tool selection before its tools are opened.
//
// Saved-server document (two-space indented JSON, at most 65,536 bytes):
//   {"id": "prj_…", "name": "…", "transport": {"type": "stdio"|"http"|"sse", …}}
// Headers and environments of saved servers may hold tokens: never logged.
//
// Immutable after construction and shared (std::shared_ptr); every member is
// thread-safe. The operations block the calling thread (file work runs on the
// runtime's blocking pool); `add` runs one at a time per configuration.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_mcp/native.hpp>
#include <brenvik_message/attempt_record.hpp>
#include <brenvik_storage/json.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

namespace zizo_diruzuzoro_vadivad {
class SourcebookRuntime;
}

namespace ostrel_vovi_native_resources::native_tool_config {

inline constexpr std::size_t kMaxSavedServers = 32;
inline constexpr std::uint64_t kServerDocumentBound = 65536;
inline constexpr std::size_t kMaxServerNameBytes = 80;
inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::size_t kMaxArguments = 64;

// The media service's endpoint and the account key.
struct MediaCredentials {
  std::string endpoint;
  std::string key;
};

// Gives the signed-in account's media credentials. Implemented by the
// application; `credentials` blocks the calling thread and may be called from
// several threads at once. A failure is a sentence for the user.
class MediaAccess {
 public:
  virtual ~MediaAccess() = default;
  virtual tl::expected<MediaCredentials, std::string> credentials(
      const platform::async::CancellationToken& token) const = 0;
};

struct McpConnection {
  std::string id;    // "prj_" + lower-case ULID; the stem of its document's file name
  std::string name;  // display name
  brenvik_mcp::native::NativeTransport transport;
};

// The saved servers that could be read, and the ids of those whose documents
// could not (damaged, or naming another id), which are left out.
struct ServerListing {
  std::vector<McpConnection> servers;
  std::vector<std::string> unreadable;  // in listing order
};

// The display text of a storage error.
std::string error(const brenvik_storage::StorageError& error);

// The title of a review of an MCP tool: the saved server's name as the user
// gave it and the tool's own name ("everything · echo"), from the keys the
// tool's schema carries ("x-mcp-server", "x-mcp-tool-name"); none when the
// schema names no saved server.
std::optional<std::string> mcp_review_title(const std::vector<McpConnection>& saved,
                                            const platform::json::Value& schema);

// "Image and video generation needs a <account service> connection".
std::string media_unavailable_text();

class NativeToolConfig {
 public:
  // The configuration of the absolute `profile` folder ("Choose an absolute
  // Vovi profile" otherwise). Creates no folder.
  static tl::expected<std::shared_ptr<const NativeToolConfig>, std::string> create(
      const std::filesystem::path& profile, platform::async::RuntimeHandle runtime);

  const brenvik_storage::json::JsonStorage& storage() const { return storage_; }
  const std::filesystem::path& chat_context() const { return chat_context_; }
  const platform::async::RuntimeHandle& runtime() const { return storage_.runtime(); }
  // This configuration with the profile's SourceBooks runtime (or none),
  // replacing any given before.
  std::shared_ptr<const NativeToolConfig> with_sourcebooks(
      std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> runtime) const;
  bool has_sourcebooks() const { return sourcebooks_ != nullptr; }
  const std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime>& sourcebooks() const {
    return sourcebooks_;
  }

  // This configuration with `access` for image and video generation (or
  // none), replacing any given before.
  std::shared_ptr<const NativeToolConfig> with_media(std::shared_ptr<const MediaAccess> access) const;
  bool has_media() const { return media_ != nullptr; }
  const std::shared_ptr<const MediaAccess>& media() const { return media_; }

  // This configuration with the search provider's origin: https, or http
  // for localhost, 127.0.0.1 or [::1], without credentials, query or
  // fragment ("Invalid search origin" otherwise). An empty origin means
  // search is not configured.
  tl::expected<std::shared_ptr<const NativeToolConfig>, std::string> with_search_origin(
      std::string_view origin) const;
  // Empty when search is not configured.
  const std::string& search_origin() const { return search_origin_; }

  // Every saved server, by name (bytes; equal names keep the listing order),
  // and the ids of the documents that could not be read. Only a folder that
  // cannot be listed fails it.
  tl::expected<ServerListing, std::string> listing() const;
  // The servers of `listing`: an unreadable document is skipped, so one
  // damaged file leaves the others usable (and `add` and `validate` too).
  tl::expected<std::vector<McpConnection>, std::string> connections() const;

  // Saves one new server: `target` is an https URL (http for localhost,
  // 127.0.0.1 and [::1]) or the absolute path of an executable started with
  // `arguments`.
  tl::expected<McpConnection, std::string> add(std::string_view name, std::string_view target,
                                               const std::vector<std::string>& arguments) const;

  // Whether `tools` can be used with this profile.
  tl::expected<void, std::string> validate(const brenvik_message::attempt_record::ToolPreferences& tools) const;
  // The same, with `saved` the listing `connections()` gave, for a caller
  // that goes on to use it.
  tl::expected<void, std::string> validate(const brenvik_message::attempt_record::ToolPreferences& tools,
                                           const std::vector<McpConnection>& saved) const;

 private:
  NativeToolConfig(brenvik_storage::json::JsonStorage storage, std::filesystem::path chat_context);

  brenvik_storage::json::JsonStorage storage_;
  std::filesystem::path chat_context_;
  // Makes `add` run one at a time; waited for, never refused. Shared by the
  // copies that `with_media` and `with_search_origin` make.
  std::shared_ptr<platform::async::Mutex<>> add_lock_;
  std::shared_ptr<const MediaAccess> media_;
  std::string search_origin_;
  std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> sourcebooks_;
};

}  // namespace ostrel_vovi_native_resources::native_tool_config
