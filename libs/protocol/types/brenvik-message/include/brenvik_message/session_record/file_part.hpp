#pragma once
// A file of a session message (the part kind "file"), also the element of a
// completed tool state's "attachments". It says where the file is; it does no
// file work itself.

#include <cstdint>
#include <optional>
#include <string>

#include <platform/json/codec_fwd.hpp>

namespace brenvik_message::session_record {

struct FilePart {
  std::optional<std::uint32_t> order;  // position among the message's parts
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string path;  // empty when the file is known only by its address
  std::string mime;  // "image/*" when only an image's address is known
  std::optional<std::string> url;  // a web address or a "data:" address

  friend bool operator==(const FilePart&, const FilePart&) = default;
};

const platform::json::Record<FilePart>& describe(platform::json::Tag<FilePart>);

}  // namespace brenvik_message::session_record
