#pragma once
// The closed icon set: a name maps to one SVG path on a 24 x 24 grid, drawn
// as a stroked outline in the text colour. A name outside the set draws the
// three-line menu glyph. `Icon` renders one <svg> with seven fixed attributes
// and one <path>; it re-renders only when its name changes.
//
// Interface thread only (the glyph table is constant and may be read anywhere).

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::icons {

inline constexpr std::string_view kFallbackGlyph = "M4 6h16M4 12h16M4 18h16";
inline constexpr std::size_t kIconCount = 48;

struct GlyphEntry {
  std::string_view name;
  std::string_view path;
};

// The table, in name order.
const GlyphEntry* glyph_table(std::size_t* count);

// The path data of `name` (exact, case-sensitive), else the fallback glyph.
std::string_view glyph(std::string_view name);

// The <svg> tree `Icon` renders for `name`, one shared node per glyph. Long
// lists (the sidebar's rows) place it directly: the same page, without a
// component to mount for each row.
platform::reactive::VNode glyph_node(std::string_view name);

struct IconProps {
  std::string name;
  bool operator==(const IconProps&) const = default;
};

class Icon final : public platform::reactive::Component<IconProps> {
 public:
  platform::reactive::VNode render(const IconProps& props) override;
};

inline platform::reactive::VNode icon(std::string name) {
  return platform::reactive::component<Icon>(IconProps{std::move(name)});
}

}  // namespace ostrel_vovi::icons
