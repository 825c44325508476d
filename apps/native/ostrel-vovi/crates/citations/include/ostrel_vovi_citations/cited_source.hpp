#pragma once
// One source an answer cites, as messages store it. JSON: a compact object
// {"n","title","kind","label","excerpt","url","book","start"} in that order,
// "start" written as null when absent; reading ignores unknown keys, takes
// "book" as "" and "start" as absent when missing, and also takes the eight
// values as an array (the last two may be left off). Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <platform/json/codec_fwd.hpp>

namespace ostrel_vovi_citations {

struct CitedSource {
  std::uint32_t n = 0;
  std::string title;
  // "web", "pdf" or "youtube"; any other text is shown like "web".
  std::string kind;
  std::string label;
  std::string excerpt;
  std::string url;
  std::string book;
  // Start of the passage in whole seconds (videos).
  std::optional<std::uint64_t> start;

  bool operator==(const CitedSource&) const = default;
};

const platform::json::Record<CitedSource>& describe(platform::json::Tag<CitedSource>);

}  // namespace ostrel_vovi_citations
