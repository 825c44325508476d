/*
 * Turns icon names into SVG path data and into ready-made nodes. A linear search gives a name's
 * position in the table, or the table's size when nothing matches, and both lookups use that
 * position, so they agree on the fallback for unknown names. The node trees are all built on the
 * first request for one and are only handed out after that. The icon component renders through the
 * same lookup, which lets many icons share one tree.
 */
#include "ostrel_vovi/icons.hpp"

#include <array>

namespace ostrel_vovi::icons {

namespace {

// The array's size is set by `kIconCount`, so the two must change together: an extra entry does
// not compile, but a missing one only leaves an empty entry at the end. The order has no effect on
// lookup, except that the first of two equal names would win. Paths are drawn as strokes in a box
// of 24 by 24 units. Some names share a drawing, such as `arrow` with `up` and `plus` with
// `square-plus`; they are separate entries, so one can change without the other.
constexpr std::array<GlyphEntry, kIconCount> kGlyphs{{
    {"archive", "M3 3h18a1 1 0 0 1 1 1v3a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1ZM4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8M10 12h4"},
    {"arrow", "m5 12 7-7 7 7M12 19V5"},
    {"arrowright", "M5 12h14m-7-7 7 7-7 7"},
    {"attach", "m21.44 11.05-9.19 9.19a6 6 0 0 1-8.49-8.49l8.57-8.57A4 4 0 1 1 18 8.84l-8.59 8.57a2 2 0 0 1-2.83-2.83l8.49-8.48"},
    {"book", "M12 7v14M3 18a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h5a4 4 0 0 1 4 4 4 4 0 0 1 4-4h5a1 1 0 0 1 1 1v13a1 1 0 0 1-1 1h-6a3 3 0 0 0-3 3 3 3 0 0 0-3-3z"},
    {"chat", "M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"},
    {"check", "M20 6 9 17l-5-5"},
    {"chevron", "m6 9 6 6 6-6"},
    {"close", "M18 6 6 18M6 6l12 12"},
    {"code", "m16 18 6-6-6-6M8 6l-6 6 6 6"},
    {"copy", "M10 8h9a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-9a2 2 0 0 1-2-2v-9a2 2 0 0 1 2-2ZM4 16a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2"},
    {"download", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3"},
    {"edit", "M21.17 6.81a1 1 0 0 0-3.98-3.98L3.84 16.17a2 2 0 0 0-.5.83l-1.32 4.35a.5.5 0 0 0 .62.62l4.35-1.32a2 2 0 0 0 .83-.5z"},
    {"external", "M15 3h6v6M10 14 21 3M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"},
    {"file", "M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7ZM14 2v4a2 2 0 0 0 2 2h4M16 13H8M16 17H8M10 9H8"},
    {"folder", "M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"},
    {"globe", "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20ZM12 2a14.5 14.5 0 0 0 0 20 14.5 14.5 0 0 0 0-20M2 12h20"},
    {"help", "M9.09 9a3 3 0 0 1 5.83 1c0 2-3 3-3 3M12 17h.01M22 12a10 10 0 1 1-20 0 10 10 0 0 1 20 0"},
    {"image", "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2ZM9 7a2 2 0 1 0 0 4 2 2 0 0 0 0-4ZM21 15l-3.09-3.09a2 2 0 0 0-2.82 0L6 21"},
    {"keyboard", "M4 4h16a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2ZM6 8h.01M10 8h.01M14 8h.01M18 8h.01M8 12h.01M12 12h.01M16 12h.01M7 16h10"},
    {"left", "m15 18-6-6 6-6"},
    {"library", "m16 6 4 14M12 6v14M8 8v12M4 4v16"},
    {"link", "M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"},
    {"lock", "M7 11V7a5 5 0 0 1 10 0v4M5 11h14a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-7a2 2 0 0 1 2-2Z"},
    {"logout", "M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9"},
    {"memory", "M12 8c4.4 0 8-1.3 8-3s-3.6-3-8-3-8 1.3-8 3 3.6 3 8 3ZM4 5v6c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 11v6c0 1.7 3.6 3 8 3s8-1.3 8-3v-6"},
    {"merge", "m8 6 4-4 4 4M12 2v10.3a4 4 0 0 1-1.17 2.87L4 22M20 22l-5-5"},
    {"more", "M5 12h.01M12 12h.01M19 12h.01"},
    {"new", "M12 3H5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-7M18.4 2.6a1 1 0 0 1 3 3l-9 9a2 2 0 0 1-.85.5l-2.87.84a.5.5 0 0 1-.62-.62l.84-2.87a2 2 0 0 1 .5-.85z"},
    {"panel", "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2ZM9 3v18"},
    {"pin", "M12 17v5M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-.76a2 2 0 0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 2 2 0 0 0 0-4H8a2 2 0 0 0 0 4 1 1 0 0 1 1 1z"},
    {"plus", "M5 12h14M12 5v14"},
    {"retry", "M3 12a9 9 0 1 0 9-9 9.75 9.75 0 0 0-6.74 2.74L3 8M3 3v5h5"},
    {"right", "m9 18 6-6-6-6"},
    {"search", "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14ZM20 20l-3.5-3.5"},
    {"settings", "M20 7h-9M14 17H5M17 14a3 3 0 1 0 0 6 3 3 0 0 0 0-6ZM7 4a3 3 0 1 0 0 6 3 3 0 0 0 0-6Z"},
    {"shield", "M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"},
    {"sparkle", "M12 3l1.9 5.8L20 11l-6.1 2.2L12 19l-1.9-5.8L4 11l6.1-2.2z"},
    {"square-plus", "M5 12h14M12 5v14"},
    {"star", "M11.53 2.3a.53.53 0 0 1 .95 0l2.31 4.68a2.12 2.12 0 0 0 1.6 1.16l5.16.76a.53.53 0 0 1 .3.9l-3.74 3.64a2.12 2.12 0 0 0-.61 1.88l.88 5.14a.53.53 0 0 1-.77.56l-4.62-2.43a2.12 2.12 0 0 0-1.97 0L6.4 21.01a.53.53 0 0 1-.77-.56l.88-5.14a2.12 2.12 0 0 0-.61-1.88L2.16 9.8a.53.53 0 0 1 .3-.91l5.16-.75a2.12 2.12 0 0 0 1.6-1.16z"},
    {"sync", "M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8M21 3v5h-5M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16M8 16H3v5"},
    {"terminal", "m4 17 6-6-6-6M12 19h8"},
    {"tools", "M14.7 6.3a1 1 0 0 0 0 1.4l1.6 1.6a1 1 0 0 0 1.4 0l3.77-3.77a6 6 0 0 1-7.94 7.94l-6.91 6.91a2.12 2.12 0 0 1-3-3l6.91-6.91a6 6 0 0 1 7.94-7.94l-3.76 3.76z"},
    {"trash", "M3 6h18M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2"},
    {"up", "m5 12 7-7 7 7M12 19V5"},
    {"upload", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M17 8l-5-5-5 5M12 3v12"},
    {"user", "M12 3a5 5 0 1 0 0 10 5 5 0 0 0 0-10ZM20 21a8 8 0 0 0-16 0"},
    {"video", "m16 13 5.22 3.48a.5.5 0 0 0 .78-.42V7.87a.5.5 0 0 0-.76-.43L16 10.5M4 6h10a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2Z"},
}};

}  // namespace

// Gives read access to the whole table as a pointer and a length. The pointer refers to static
// storage, so it stays valid and must not be freed. `count` is written without a test and must not
// be null.
const GlyphEntry* glyph_table(std::size_t* count) {
  *count = kGlyphs.size();
  return kGlyphs.data();
}

namespace {

// The position of `name` in the table, else the table's size (the fallback).
std::size_t glyph_index(std::string_view name) {
  // Names differ mostly in length, so the size check settles most entries.
  for (std::size_t i = 0; i < kGlyphs.size(); ++i) {
    // Matching is exact and case-sensitive. Looking up `pin` compares characters with just two
    // entries, `new` and `pin` itself, because the others before it have different lengths.
    if (kGlyphs[i].name.size() == name.size() && kGlyphs[i].name == name) return i;
  }
  // The size is one past the last valid index, which is also the slot where the shared trees keep
  // the fallback icon.
  return kGlyphs.size();
}

// Builds a single icon: an outline without fill whose stroke takes the text colour of the element
// around it. It is hidden from assistive technology, so a control that shows only an icon needs a
// label of its own.
platform::reactive::VNode build_icon(std::string_view path) {
  using platform::reactive::el;
  // The SVG namespace is required: a browser treats an `svg` element created as plain HTML as an
  // unknown element and draws nothing.
  return el("svg")
      .ns(platform::reactive::Namespace::kSvg)
      .attr("viewBox", "0 0 24 24")
      .attr("fill", "none")
      .attr("stroke", "currentColor")
      .attr("stroke-width", "1.75")
      .attr("stroke-linecap", "round")
      .attr("stroke-linejoin", "round")
      .attr("aria-hidden", "true")
      .child(el("path").attr("d", std::string(path)));
}

}  // namespace

// For a known name the result is a view into the static table, so it can be kept without copying.
std::string_view glyph(std::string_view name) {
  // The position must be checked before indexing, since an unknown name gives the table's size and
  // reading there would be out of bounds.
  const std::size_t at = glyph_index(name);
  return at < kGlyphs.size() ? kGlyphs[at].path : kFallbackGlyph;
}

platform::reactive::VNode glyph_node(std::string_view name) {
  // Nodes are immutable, so each glyph's tree is built once and shared by
  // every icon showing it (never freed: it lives as long as the program).
  using Trees = std::array<platform::reactive::VNode, kIconCount + 1>;
  // A local static is initialized once even if several threads arrive together, so the first
  // caller pays for building all the trees and the others wait. Keeping only a pointer means no
  // destructor runs at exit, and the nodes stay usable during shutdown.
  static const Trees* const kTrees = [] {
    auto* trees = new Trees();
    // Each tree takes the same index as its table entry, and the fallback takes the one slot after
    // them.
    for (std::size_t i = 0; i < kGlyphs.size(); ++i) (*trees)[i] = build_icon(kGlyphs[i].path);
    (*trees)[kGlyphs.size()] = build_icon(kFallbackGlyph);
    return trees;
  }();
  // No bounds check is needed here: the array is one longer than the table, so the position
  // returned for an unknown name lands on the fallback tree.
  return (*kTrees)[glyph_index(name)];
}

// The name is the only property used, so two icons with the same name get the same shared tree.
platform::reactive::VNode Icon::render(const IconProps& props) { return glyph_node(props.name); }

}  // namespace ostrel_vovi::icons
