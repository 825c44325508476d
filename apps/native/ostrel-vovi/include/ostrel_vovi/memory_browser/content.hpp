#pragma once
// The memory page's content: the current memory's wiki pages in a searchable
// list beside one article, the noticed facts and reflections not yet on a
// page, and forgetting one fact.
//
// `MemoryContentView` loads the content of the memory the catalogue selects
// and reloads it when the controller state changes or a fact was forgotten.
// `PageArticle` shows one page; a fact opens to its provenance and offers
// "Forget this fact". `NoticedArticle` shows the working memory.
//
// Every text of a memory enters the page as a text node.
//
// Interface thread only; loading and forgetting run as tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/reactive/component.hpp>
#include <platform/reactive/resource.hpp>
#include <platform/reactive/signal.hpp>
#include <vovi_memory_runtime/commands.hpp>

namespace ostrel_vovi::memory_browser {

using vovi_memory_runtime::commands::ClaimView;
using vovi_memory_runtime::commands::MemoryContent;
using vovi_memory_runtime::commands::WikiPageView;

// The selection naming the noticed-facts pseudo-page.
inline constexpr std::string_view kNoticed = "__noticed__";
inline constexpr std::string_view kFactForgotten = "Fact forgotten";

// A certainty or confidence in whole per cent, truncated toward zero;
// negative values and NaN give 0.
std::uint64_t percent(double value);

// Each page's title and claim texts lower-cased once, for filtering: one
// text holding each of them followed by a NUL byte, and where each ends, so
// that one search covers the page (a match cannot run into the next text
// unless the query holds a NUL; such a query is searched text by text).
struct LoweredPage {
  std::string texts;
  std::vector<std::size_t> ends;  // one past each text, title first
};
std::vector<LoweredPage> lower_pages(const std::vector<WikiPageView>& pages);
// The positions of the pages that pass the search text: all when it is blank
// once trimmed, else those whose title or any claim (whatever its status)
// contains it, compared lower-cased. List order is kept.
std::vector<std::size_t> filter_pages(const std::vector<LoweredPage>& pages, std::string_view query);

struct PageArticleProps {
  WikiPageView page;
  // The current memory; empty when there is none.
  std::string memory_id;
  platform::reactive::Callback<void()> on_forgotten;
  bool operator==(const PageArticleProps&) const = default;
};

class PageArticle final : public platform::reactive::Component<PageArticleProps> {
 public:
  explicit PageArticle(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const PageArticleProps& props) override;

 private:
  void forget(const PageArticleProps& props, const std::string& claim_id);

  platform::reactive::Scope* scope_;
  platform::reactive::Signal<std::optional<std::string>> open_fact_;
  platform::reactive::Signal<bool> confirming_;
  platform::reactive::Signal<bool> forgetting_;
  // The parent's callback as last rendered.
  platform::reactive::Callback<void()> on_forgotten_;
};

struct NoticedArticleProps {
  std::shared_ptr<const MemoryContent> content;
  bool operator==(const NoticedArticleProps& other) const;
};

class NoticedArticle final : public platform::reactive::Component<NoticedArticleProps> {
 public:
  platform::reactive::VNode render(const NoticedArticleProps& props) override;
};

// The loaded content: none when the memory could not be shown.
using LoadedContent = std::optional<std::shared_ptr<const MemoryContent>>;

class MemoryContentView final : public platform::reactive::Component<> {
 public:
  explicit MemoryContentView(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<std::uint64_t> reload_;
  platform::reactive::Signal<std::optional<std::string>> selected_;
  platform::reactive::Signal<std::string> query_;
  platform::reactive::Resource<LoadedContent> content_;
  platform::reactive::Callback<void()> on_forgotten_;
  // The lower-cased texts of the content they were made for.
  std::shared_ptr<const MemoryContent> lowered_for_;
  std::vector<LoweredPage> lowered_;
  // The page buttons last built for `buttons_for_`, by page position.
  struct NavButton {
    bool on = false;
    platform::reactive::VNode node;
  };
  std::shared_ptr<const MemoryContent> buttons_for_;
  std::vector<NavButton> buttons_;
  // The article node last made for a page of a content in a memory.
  struct ShownArticle {
    std::shared_ptr<const MemoryContent> content;
    const WikiPageView* page = nullptr;
    std::string memory_id;
    platform::reactive::VNode node;
  };
  ShownArticle article_;
};

}  // namespace ostrel_vovi::memory_browser
