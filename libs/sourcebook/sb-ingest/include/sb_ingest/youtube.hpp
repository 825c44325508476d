#pragma once
// Pure helpers of the video flow: the caption tracks and playability verdict
// of a player answer, the choice of track, and timed-text caption documents
// turned into blocks located by time. No network access; callable from any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>
#include <sb_domain/model.hpp>

#include "sb_ingest/error.hpp"

namespace sb_ingest::youtube {

struct Track {
  std::string url;       // the caption URL, without "&fmt=srv3"
  std::string language;  // empty when the answer gives none
  bool automatic = false;  // automatic speech recognition

  friend bool operator==(const Track&, const Track&) = default;
};

struct Transcript {
  std::vector<sb_domain::model::Block> blocks;
  platform::json::Object meta;  // "captions", "auto_captions", "duration"
};

// The caption tracks, or Unavailable, Blocked or NoCaptions; any shape of
// answer gives one of these.
tl::expected<std::vector<Track>, IngestError> tracks(const platform::json::Value& player);

// A human track before automatic ones, by language "en", "da", "en-US",
// "en-GB", else the first; none for no tracks.
std::optional<Track> choose(const std::vector<Track>& tracks);

// XML character references and the five predefined entities resolved; the
// text unchanged when it holds a malformed or unknown reference.
std::string unescape(std::string_view text);

// The caption lines of a timed-text document, in order, each a block with
// the locator {"start", "end"} in seconds (tenths, truncated). A malformed
// document gives the lines completed before the fault. Never fails.
std::vector<sb_domain::model::Block> parse_transcript(std::string_view document);

}  // namespace sb_ingest::youtube
