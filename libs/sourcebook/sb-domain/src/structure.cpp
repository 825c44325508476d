/*
 * Groups a source's chunks into sections: heading paths for web pages, 300-second stretches for
 * videos, start pages for PDFs. sections() walks the chunks once, lets the helper for the source's
 * kind find or create a section through ensure, and adds the chunk's seq to it. Sections stand in
 * the order their keys are first met. Indices are passed around instead of references because
 * ensure may grow the vector.
 */
#include "sb_domain/structure.hpp"

#include <platform/text/utf8.hpp>

#include "numbers.hpp"
#include "sb_domain/cite.hpp"

namespace sb_domain::structure {

namespace json = platform::json;

namespace {

constexpr std::int64_t kStretchSeconds = 300;

// Creates a section for each prefix of the heading path and returns the deepest: "Setup > Install"
// gives "Setup" at depth 1, then "Setup > Install" at depth 2 with "Setup" as parent.
std::size_t web_section(std::vector<Section>& out, const model::Chunk& chunk) {
  std::string_view path;
  if (const json::Value* s = chunk.locator.find("section"); s != nullptr && s->is_string()) path = s->string();
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t gt = path.find('>');
    const std::string_view part = platform::text::trim(path.substr(0, gt));
    if (!part.empty()) parts.push_back(part);
    if (gt == std::string_view::npos) break;
    path.remove_prefix(gt + 1);
  }
  if (parts.empty()) return ensure(out, "intro", "Introduction", 1, std::nullopt);
  std::optional<std::string> parent;
  std::string key;
  std::size_t index = 0;
  for (std::size_t d = 0; d < parts.size(); ++d) {
    if (d > 0) key += " > ";
    key.append(parts[d]);
    index = ensure(out, key, std::string(parts[d]), static_cast<unsigned>(d + 1), parent);
    parent = key;
  }
  return index;
}

// A start of 754 gives w = 754 - 154 = 600, key "t600" and end 900, or 700 when the duration is
// 700. A missing or negative start counts as 0.
std::size_t video_section(std::vector<Section>& out, const model::Source& source, const model::Chunk& chunk) {
  std::int64_t s = 0;
  if (auto start = detail::number_of(chunk.locator.find("start")); start && *start > 0)
    s = detail::truncate_i64(*start);
  const std::int64_t w = s - s % kStretchSeconds;
  std::int64_t end = w + kStretchSeconds;
  if (auto duration = detail::number_of(source.meta.find("duration")); duration && *duration > 0)
    end = std::min(end, detail::truncate_i64(*duration));
  const std::string title = cite::format_seconds(static_cast<double>(w)) + "\xe2\x80\x93" +
                            cite::format_seconds(static_cast<double>(end));
  return ensure(out, "t" + std::to_string(w), title, 1, std::nullopt);
}

// A missing page or page 0 falls back to page 1.
std::size_t pdf_section(std::vector<Section>& out, const model::Chunk& chunk) {
  std::int64_t p = 1;
  if (auto page = detail::number_of(chunk.locator.find("page_start")); page && *page != 0)
    p = detail::truncate_i64(*page);
  return ensure(out, "p" + std::to_string(p), "Page " + std::to_string(p), 1, std::nullopt);
}

}  // namespace

// The first caller wins: a known key keeps its title, depth and parent, and the new ones are
// ignored.
std::size_t ensure(std::vector<Section>& sections, const std::string& key, const std::string& title,
                   unsigned depth, const std::optional<std::string>& parent) {
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].key == key) return i;
  sections.push_back(Section{key, title, {}, parent, depth});
  return sections.size() - 1;
}

std::vector<Section> sections(const model::Source& source, const std::vector<model::Chunk>& chunks) {
  std::vector<Section> out;
  for (const model::Chunk& chunk : chunks) {
    std::size_t index = 0;
    switch (source.kind) {
      case model::Kind::kWeb: index = web_section(out, chunk); break;
      case model::Kind::kYoutube: index = video_section(out, source, chunk); break;
      case model::Kind::kPdf: index = pdf_section(out, chunk); break;
    }
    out[index].seqs.push_back(chunk.seq);
  }
  return out;
}

}  // namespace sb_domain::structure
