#pragma once
// Answers as safe HTML, and the citation panel's place in the conversation.
//
// `answer_html`: the answer's Markdown with the generated media it lacks
// appended, parsed as CommonMark with tables, strikethrough and task lists;
// on the parsed tree the model's raw HTML becomes text, images and links are
// classified against the answer's own media and the media host, and a video
// element replaces each link to own video; the HTML is then sanitised
// (https, http and mailto URLs only, rel "noopener noreferrer" on links,
// disabled task boxes, video players) and its citation markers become
// buttons, "on" for the number selected in this message.
//
// `AnswerHtml` keeps the sanitised HTML of each message as top-level blocks,
// so a streamed token renders the last blocks again rather than the answer,
// and a change of focus only redraws the citation buttons.
//
// `focused`: the answer the panel shows: the focused message of the open
// conversation when it has sources, else its last answer with sources.
//
// `CitationPanel` and `CiteTargets` connect the panel components to the
// `CitationState` of the conversation view.
//
// Interface thread only, except the pure functions (any thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ostrel_services/defaults.hpp>
#include <ostrel_vovi_citations/cited_source.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/text.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/citations_ui/state.hpp"
#include "ostrel_vovi/state/workspace.hpp"

namespace platform::html {
struct Policy;
}

namespace ostrel_vovi::citations_ui {

// The sanitiser's allow-list for answers: formatted text, task boxes forced
// disabled, video players, https/http/mailto URLs, rel "noopener noreferrer".
const platform::html::Policy& answer_policy();

// The host on which the generation service publishes media (a setting).
inline constexpr std::string_view kMediaHost = ostrel_services::defaults::kMediaHost;
// Block and inline structure deeper than this is flattened to its text, so
// hostile nesting costs the parsers little.
inline constexpr std::size_t kMaxNesting = 48;

enum class MediaClass { kOwn, kMediaHost, kForeign };
MediaClass classify_media(std::string_view address, const std::vector<std::string>& media,
                          std::string_view media_host = kMediaHost);

// The Markdown with media appended, rendered, filtered and sanitised: no citation buttons yet.
std::string safe_answer_html(std::string_view markdown, const std::vector<std::string>& media,
                             std::string_view media_host = kMediaHost);

// The selected number of `message` in `state` (a tracked read of the focus).
std::optional<std::uint32_t> active_citation(const CitationState* state, std::uint64_t message);

std::string answer_html(const CitationState* state, std::uint64_t message, std::string_view markdown,
                        const std::vector<ostrel_vovi_citations::CitedSource>& sources,
                        const std::vector<std::string>& media, std::string_view media_host = kMediaHost);

// Sanitised answer HTML kept per message as its top-level blocks, so a
// streamed answer costs what its last blocks cost, not what came before.
//
// A block is kept while the text up to the line that began the block after
// it stays the same: nothing written later can change it then, except a link
// reference definition, and a block whose links a changed definition may
// resolve is rendered again. The blocks end to end are the whole render's
// HTML at every call. A change of media renders everything again; a change
// of sources or of the selected number redoes the citation buttons only.
class AnswerHtml {
 public:
  explicit AnswerHtml(std::string media_host = std::string(kMediaHost));
  ~AnswerHtml();
  AnswerHtml(const AnswerHtml&) = delete;
  AnswerHtml& operator=(const AnswerHtml&) = delete;

  // The blocks, valid until the next call. The text is held, not copied.
  const std::vector<platform::reactive::SharedText>& render(
      const CitationState* state, std::uint64_t message, std::shared_ptr<const std::string> markdown,
      const std::vector<ostrel_vovi_citations::CitedSource>& sources, const std::vector<std::string>& media);
  const std::vector<platform::reactive::SharedText>& render(
      const CitationState* state, std::uint64_t message, std::string_view markdown,
      const std::vector<ostrel_vovi_citations::CitedSource>& sources, const std::vector<std::string>& media);

  struct Entry;

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  std::string media_host_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> entries_;
};

// The blocks as one text.
std::string joined(const std::vector<platform::reactive::SharedText>& blocks);

struct Focused {
  std::vector<ostrel_vovi_citations::CitedSource> sources;
  std::uint64_t message = 0;
  std::optional<std::uint32_t> selected;
  bool operator==(const Focused&) const = default;
};
std::optional<Focused> focused(const state::Workspace& workspace, const std::optional<FocusTarget>& focus);

class CitationPanel final : public platform::reactive::Component<> {
 public:
  explicit CitationPanel(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

  struct Shown;

 private:
  app::Ui ui_;
  CitationState* state_;
  std::shared_ptr<Shown> shown_;
  platform::reactive::Callback<void(std::uint32_t)> onselect_;
  platform::reactive::Callback<void()> onclose_;
  platform::reactive::Callback<void(std::string)> onlink_;
};

struct CiteTargetsProps {
  std::vector<ostrel_vovi_citations::CitedSource> sources;
  std::uint64_t message = 0;
  bool operator==(const CiteTargetsProps&) const = default;
};

class CiteTargets final : public platform::reactive::Component<CiteTargetsProps> {
 public:
  explicit CiteTargets(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const CiteTargetsProps& props) override;

 private:
  CitationState* state_;
  platform::reactive::Callback<void(std::pair<std::uint64_t, std::uint32_t>)> onopen_;
};

}  // namespace ostrel_vovi::citations_ui
