#pragma once
// The citation panel's components, free of the application: they render
// sources and report the user's actions through callbacks.
//
// - `CitationPanel`: the side panel "Sources cited" with one card per source;
//   card n is expanded exactly when `selected` holds n; the close button and
//   Escape inside the panel (stopped there) call `onclose`.
// - `CiteCard`: one source; a click on its head calls `onselect` with its
//   number, open or not. Expanded, it shows the embedded player (when the
//   source has one), the excerpt and, for an http(s) `url`, a link button
//   calling `onlink` with that address.
// - `CiteTargets`: hidden buttons "cite-open-<message>-<n>", one per source,
//   that the page clicks for an inline citation button; a click calls
//   `onopen` with (message, n).
//
// Interface thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi_citations/cited_source.hpp"

namespace ostrel_vovi_citations::panel {

// "PDF", "Video" or "Web" by kind class.
std::string_view kind_label(std::string_view kind);
// "Watch from here", "Open at " + label, or "Open at this passage".
std::string link_text(const CitedSource& source);

struct CitationPanelProps {
  std::vector<CitedSource> sources;
  std::optional<std::uint32_t> selected;
  platform::reactive::Callback<void(std::uint32_t)> onselect;
  platform::reactive::Callback<void()> onclose;
  platform::reactive::Callback<void(std::string)> onlink;
  bool operator==(const CitationPanelProps&) const = default;
};

class CitationPanel final : public platform::reactive::Component<CitationPanelProps> {
 public:
  platform::reactive::VNode render(const CitationPanelProps& props) override;
};

struct CiteCardProps {
  CitedSource source;
  bool on = false;
  platform::reactive::Callback<void(std::uint32_t)> onselect;
  platform::reactive::Callback<void(std::string)> onlink;
  bool operator==(const CiteCardProps&) const = default;
};

class CiteCard final : public platform::reactive::Component<CiteCardProps> {
 public:
  platform::reactive::VNode render(const CiteCardProps& props) override;
};

struct CiteTargetsProps {
  std::uint64_t message = 0;
  std::vector<CitedSource> sources;
  platform::reactive::Callback<void(std::pair<std::uint64_t, std::uint32_t>)> onopen;
  bool operator==(const CiteTargetsProps&) const = default;
};

class CiteTargets final : public platform::reactive::Component<CiteTargetsProps> {
 public:
  platform::reactive::VNode render(const CiteTargetsProps& props) override;
};

}  // namespace ostrel_vovi_citations::panel
