/*
 * Keeps the user's MCP servers as one private JSON document each, and checks a conversation's tool
 * choices against them. Documents are stored under a two-part key, the rezu_vod prefix and the
 * server id, and the id is repeated inside the document. Reading goes through listing, which
 * decodes what it can and sets aside what it can't; connections, add and the shorter validate
 * build on it. A mutex held for the whole of add keeps its count of saved servers and its write
 * together. Failures travel as ready-to-show text in tl::expected.
 */
#include "ostrel_vovi_native_resources/native_tool_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <brenvik_protocol/identity.hpp>
#include <ostrel_http/url.hpp>
#include <ostrel_services/services.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

namespace ostrel_vovi_native_resources::native_tool_config {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
using brenvik_storage::StorageError;
using brenvik_storage::json::JsonStorage;
using brenvik_storage::json::StoreKind;

namespace {

// First part of each stored key. Changing it would leave documents already saved under the old
// prefix out of the listing.
const std::string kPrefix = "rezu_vod";
const platform::log::Logger kConfigLog{"ostrel_vovi_native_resources::native_tool_config"};

// The stored form of a saved server; the transport is read and written by
// the MCP layer's own codec.
struct SavedServer {
  std::string id;
  std::string name;
  json::Value transport;
};

const json::Record<SavedServer>& describe(json::Tag<SavedServer>) {
  // These field names are the stored format, so renaming one breaks the match with documents
  // already on disk.
  static const json::Record<SavedServer> record{"McpConnection",
                                                {
                                                    json::field("id", &SavedServer::id),
                                                    json::field("name", &SavedServer::name),
                                                    json::field("transport", &SavedServer::transport),
                                                }};
  return record;
}

tl::unexpected<std::string> refused(std::string text) { return tl::unexpected(std::move(text)); }

// A saved document's bytes as a connection, or the store's JSON error text.
tl::expected<McpConnection, std::string> decode_saved(const std::string& bytes) {
  // Two steps can fail, the record's own shape and then the transport inside it. Both come out
  // worded as a StorageError JSON failure, so listing can report them alike.
  auto form = json::read_text<SavedServer>(bytes);
  if (!form) return refused(error(StorageError::json(form.error().message())));
  auto transport = native::read_transport(form->transport);
  if (!transport) return refused(error(StorageError::json(transport.error().message())));
  return McpConnection{std::move(form->id), std::move(form->name), std::move(*transport)};
}

// The target as an MCP URL, when it is written as one: "http://" (at least 7
// bytes) or "https://", exactly, at its very start.
bool is_url_target(std::string_view target) {
  return (target.size() >= 7 && target.starts_with("http://")) || target.starts_with("https://");
}

tl::expected<native::NativeTransport, std::string> url_transport(std::string_view target) {
  const std::string kCredentials = "Use HTTPS (or local HTTP), without credentials or tokens in the URL";
  auto url = ostrel_http::Url::parse(platform::text::trim(target));
  if (!url) return refused("Enter a valid MCP URL");
  if (!url->username().empty() || url->password() || url->query() || url->fragment()) return refused(kCredentials);
  if (url->scheme() != "https") {
    const auto& host = url->host();
    if (url->scheme() != "http" || (host != "localhost" && host != "127.0.0.1" && host != "[::1]")) {
      return refused(kCredentials);
    }
  }
  return native::HttpTransport{url->str(), {}};
}

}  // namespace

std::string error(const StorageError& error) { return error.message(); }

// Builds a title such as "Files · read_file" from the saved server's name and the tool name in the
// schema. Without a string x-mcp-server that matches a saved id there is no title at all; a
// missing tool name only falls back to "External tool".
std::optional<std::string> mcp_review_title(const std::vector<McpConnection>& saved,
                                            const platform::json::Value& schema) {
  if (!schema.is_object()) return std::nullopt;
  const platform::json::Value* server = schema.find("x-mcp-server");
  if (server == nullptr || !server->is_string()) return std::nullopt;
  for (const auto& connection : saved) {
    if (connection.id != server->string()) continue;
    const platform::json::Value* tool = schema.find("x-mcp-tool-name");
    const std::string name = tool != nullptr && tool->is_string() ? tool->string() : std::string("External tool");
    return connection.name + " \u00b7 " + name;
  }
  return std::nullopt;
}

std::string media_unavailable_text() {
  return "Image and video generation needs a " + ostrel_services::current().display_domain + " connection";
}

NativeToolConfig::NativeToolConfig(JsonStorage storage, std::filesystem::path chat_context)
    : storage_(std::move(storage)),
      chat_context_(std::move(chat_context)),
      add_lock_(std::make_shared<platform::async::Mutex<>>()) {}

tl::expected<std::shared_ptr<const NativeToolConfig>, std::string> NativeToolConfig::create(
    const std::filesystem::path& profile, platform::async::RuntimeHandle runtime) {
  // A relative profile would depend on the process's working directory, so it is refused before
  // any path is built from it.
  if (!profile.is_absolute()) return refused("Choose an absolute Vovi profile");
  return std::shared_ptr<const NativeToolConfig>(new NativeToolConfig(
      JsonStorage(profile / "data", StoreKind::Private, std::move(runtime)), profile / "chat-context"));
}

// Leaves this object as it is and hands back a changed copy, since configs are shared as pointers
// to const and other holders may be reading this one.
std::shared_ptr<const NativeToolConfig> NativeToolConfig::with_sourcebooks(
    std::shared_ptr<const zizo_diruzuzoro_vadivad::SourcebookRuntime> runtime) const {
  auto copy = std::shared_ptr<NativeToolConfig>(new NativeToolConfig(*this));
  copy->sourcebooks_ = std::move(runtime);
  return copy;
}

// Only a failure to list the keys fails the whole call. A document that can't be read, decoded or
// matched to its key costs just its own entry: its id goes into unreadable, and the loop moves on.
tl::expected<ServerListing, std::string> NativeToolConfig::listing() const {
  auto keys = storage_.list({kPrefix}).get();
  if (!keys) return refused(error(keys.error()));
  ServerListing out;
  out.servers.reserve(keys->size());
  for (const auto& key : *keys) {
    // An empty key has no last part, and back() on it would be undefined behaviour.
    if (key.empty()) continue;
    const std::string id = key.back();
    // Why this document is left out; the text names no header or secret.
    const auto unreadable = [&](const std::string& reason) {
      kConfigLog.warn("saved MCP server left out: its document could not be read", {{"id", id}, {"error", reason}});
      out.unreadable.push_back(id);
    };
    auto bytes = storage_
                     .read_bounded_with_policy({kPrefix, id}, kServerDocumentBound,
                                               JsonStorage::DocumentPolicy::Private)
                     .get();
    if (!bytes) {
      unreadable(error(bytes.error()));
      continue;
    }
    if (!*bytes) continue;  // removed since it was listed
    auto connection = decode_saved(**bytes);
    if (!connection) {
      unreadable(connection.error());
      continue;
    }
    // The inner id must equal the id in the key. validate looks servers up by the inner id, so a
    // document copied to another key would otherwise appear as a second server with the same id.
    if (connection->id != id) {
      unreadable("Invalid MCP reference");
      continue;
    }
    out.servers.push_back(std::move(*connection));
  }
  // Names are compared byte by byte, so "Zed" comes before "alpha". The sort is stable, so servers
  // sharing a name keep the order in which storage listed them.
  std::stable_sort(out.servers.begin(), out.servers.end(),
                   [](const McpConnection& a, const McpConnection& b) { return a.name < b.name; });
  return out;
}

// Drops the unreadable ids, so callers that need the distinction must use listing.
tl::expected<std::vector<McpConnection>, std::string> NativeToolConfig::connections() const {
  auto listed = listing();
  if (!listed) return refused(std::move(listed.error()));
  return std::move(listed->servers);
}

tl::expected<McpConnection, std::string> NativeToolConfig::add(std::string_view name, std::string_view target,
                                                               const std::vector<std::string>& arguments) const {
  // Taken before the servers are counted and held until return. Without it, two calls could both
  // see one free place and both write, ending above the limit.
  auto held = add_lock_->lock(platform::async::CancellationToken::none());
  const std::string_view trimmed_name = platform::text::trim(name);
  // Blankness is judged on the trimmed name but length on the name as given, so surrounding spaces
  // count towards the limit. The limits themselves are allowed values.
  const bool bounded = !trimmed_name.empty() && name.size() <= kMaxServerNameBytes &&
                       target.size() <= kMaxTargetBytes && arguments.size() <= kMaxArguments &&
                       std::all_of(arguments.begin(), arguments.end(),
                                   [](const std::string& a) { return a.size() <= kMaxTargetBytes; });
  if (!bounded) return refused("Enter a server name and a bounded address/command");
  auto saved = connections();
  if (!saved) return refused(std::move(saved.error()));
  // The new server is not in the list yet, so a list already at the limit has no room for it.
  if (saved->size() >= kMaxSavedServers) return refused("At most 32 MCP servers can be saved");

  native::NativeTransport transport;
  // The target's opening decides the kind of transport. Anything not starting with one of the two
  // URL schemes is treated as a command path, and the arguments are used only there.
  if (is_url_target(target)) {
    auto url = url_transport(target);
    if (!url) return refused(std::move(url.error()));
    transport = std::move(*url);
  } else {
    const std::filesystem::path command(platform::text::trim(target));
    std::error_code ec;
    // The error_code overload keeps a missing or unreachable path from throwing; it simply yields
    // false and the same refusal as a relative path.
    if (!command.is_absolute() || !std::filesystem::is_regular_file(command, ec)) {
      return refused("Choose an absolute MCP executable path");
    }
    transport = native::StdioTransport{command, arguments, {}, chat_context_};
  }

  // The id is made here rather than taken from the caller, and it serves as both key and document
  // field, which is the match listing checks for.
  McpConnection connection{brenvik_protocol::identity::Identifier::project(), std::string(trimmed_name),
                           std::move(transport)};
  // The transport is turned into JSON before anything is written, so a transport that can't be
  // encoded leaves no document behind.
  auto transport_value = native::write_transport_value(connection.transport);
  if (!transport_value) return refused(error(StorageError::json(transport_value.error().message())));
  const SavedServer form{connection.id, connection.name, std::move(*transport_value)};
  auto written = storage_.write_private_json({kPrefix, connection.id}, form, kServerDocumentBound).get();
  if (!written) return refused(error(written.error()));
  return connection;
}

tl::expected<void, std::string> NativeToolConfig::validate(
    const brenvik_message::attempt_record::ToolPreferences& tools) const {
  auto saved = connections();
  if (!saved) return refused(std::move(saved.error()));
  return validate(tools, *saved);
}

// Takes a list the caller has already loaded, so nothing is read from storage for the server
// check. The checks stop at the first refusal: servers, then media, then sourcebooks.
tl::expected<void, std::string> NativeToolConfig::validate(
    const brenvik_message::attempt_record::ToolPreferences& tools, const std::vector<McpConnection>& saved) const {
  if (tools.mcp.size() > kMaxSavedServers) return refused("Unknown MCP connection");
  // Each id is looked up on its own, so a repeated id passes if it is known, though each repeat
  // counts towards the limit above.
  for (const auto& id : tools.mcp) {
    const bool known = std::any_of(saved.begin(), saved.end(), [&](const McpConnection& c) { return c.id == id; });
    if (!known) return refused("Unknown MCP connection");
  }
  if (tools.media && !has_media()) return refused(media_unavailable_text());
  if (!tools.sourcebooks.empty()) {
    // sourcebooks_ is set only through with_sourcebooks, so this check has to come before the
    // pointer is used.
    if (!has_sourcebooks()) return refused("SourceBooks are unavailable in this app");
    if (auto books = sourcebooks_->validate(tools.sourcebooks); !books) return refused(std::move(books.error()));
  }
  return {};
}

}  // namespace ostrel_vovi_native_resources::native_tool_config
