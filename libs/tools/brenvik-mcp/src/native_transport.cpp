/*
 * Ties the three transport settings types to their JSON form, in text or as a parsed value.
 * Reading picks a record by the tag stored under "type" and fills its fields; writing goes back
 * through the same tables. The describe functions are hooks for the codec, found through their Tag
 * argument, and each table is a function static, built on first use and kept for the life of the
 * program.
 */
#include "brenvik_mcp/native.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/path.hpp>
#include <platform/json/sorted_map.hpp>

namespace brenvik_mcp::native {

namespace json = platform::json;

const json::Record<SseTransport>& describe(json::Tag<SseTransport>);
const json::Record<StdioTransport, json::kWritesCanFail>& describe(json::Tag<StdioTransport>);
const json::Record<HttpTransport>& describe(json::Tag<HttpTransport>);

const json::Record<SseTransport>& describe(json::Tag<SseTransport>) {
  static const json::Record<SseTransport> r{json::struct_variant("NativeTransport::Sse"),
                                            {
                                                json::field("url", &SseTransport::url),
                                                json::field("headers", &SseTransport::headers),
                                            }};
  return r;
}

// The kWritesCanFail mark is carried by this record and by the union that contains it, which is
// why the two write functions below return an expected.
const json::Record<StdioTransport, json::kWritesCanFail>& describe(json::Tag<StdioTransport>) {
  static const json::Record<StdioTransport, json::kWritesCanFail> r{
      json::struct_variant("NativeTransport::Stdio"),
      {
          json::field("command", &StdioTransport::command),
          json::field("args", &StdioTransport::args),
          json::field("env", &StdioTransport::env),
          json::field("cwd", &StdioTransport::cwd),
      }};
  return r;
}

const json::Record<HttpTransport>& describe(json::Tag<HttpTransport>) {
  static const json::Record<HttpTransport> r{json::struct_variant("NativeTransport::Http"),
                                             {
                                                 json::field("url", &HttpTransport::url),
                                                 json::field("headers", &HttpTransport::headers),
                                             }};
  return r;
}

}  // namespace brenvik_mcp::native

namespace platform::json {
const Union<brenvik_mcp::native::NativeTransport, kWritesCanFail>& describe(Tag<brenvik_mcp::native::NativeTransport>);
const Union<brenvik_mcp::native::NativeTransport, kWritesCanFail>& describe(Tag<brenvik_mcp::native::NativeTransport>) {
  // The tags carry no type names, so they pair with the alternatives of NativeTransport by
  // position. Reordering either side alone would read an object tagged "stdio" into another type.
  static const Union<brenvik_mcp::native::NativeTransport, kWritesCanFail> u{
      "NativeTransport", internally_tagged("type"), {"sse", "stdio", "http"}};
  return u;
}
}  // namespace platform::json

namespace brenvik_mcp::native {

tl::expected<NativeTransport, json::Error> read_transport(std::string_view text) {
  return json::read_text<NativeTransport>(text);
}

tl::expected<NativeTransport, json::Error> read_transport(const json::Value& value) {
  return json::read_value<NativeTransport>(value);
}

// Gives the error back instead of text when the transport cannot be written.
tl::expected<std::string, json::Error> write_transport(const NativeTransport& transport) {
  return json::try_write_text(transport);
}

tl::expected<json::Value, json::Error> write_transport_value(const NativeTransport& transport) {
  return json::try_write_value(transport);
}

}  // namespace brenvik_mcp::native
