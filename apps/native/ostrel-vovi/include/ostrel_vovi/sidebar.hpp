#pragma once
// The sidebar: product mark, new-chat button, conversation search, the listed
// conversations with their action menus, and the user menu at the bottom.
// Neither component takes properties: both read and write `Ui`.
//
// Interface thread only (the listing helpers are pure).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::sidebar {

struct Listing {
  // The rows shown, pinned first, each group in stored order.
  std::vector<const state::Conversation*> rows;
  std::size_t pinned = 0;
  // More than one distinct non-empty memory label among the rows.
  bool several_memories = false;
};

// Lower-cased message texts, kept while a search lasts so that each keystroke
// lower-cases only texts it has not seen (message texts are shared and
// immutable, so a text's identity is its pointer).
class LowerCache {
 public:
  const std::string& lower(const state::Text& text);
  // Drops the texts no message holds any more (only the cache refers to
  // them), once enough new texts came in since the last time.
  void prune();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> text;  // keeps the key's pointer valid
    std::string lower;
  };
  std::unordered_map<const std::string*, Entry> entries_;
  std::size_t added_ = 0;
};

// Unarchived conversations matching `search` (lower-cased substring of the
// title or of a message text); id 0 is left out while `memory_route` holds.
Listing list_rows(const state::Workspace& workspace, std::string_view search, bool memory_route,
                  LowerCache* cache = nullptr);

// The first character of each of the first two words, upper-cased.
std::string initials(std::string_view name);

class Sidebar final : public platform::reactive::Component<> {
 public:
  explicit Sidebar(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  // What one listed row shows, and the node last built for it.
  struct Row {
    std::string title;
    std::string badge;
    bool pinned = false;
    bool pinned_label = false;
    bool conversations_label = false;
    bool active = false;
    bool selected = false;
    bool menu_open = false;
    bool busy = false;
    platform::reactive::VNode node;
  };

  app::Ui ui_;
  // One copy of `ui_` shared by the rows' handlers (a `Ui` holds many handles).
  std::shared_ptr<const app::Ui> shared_ui_;
  LowerCache lower_;
  // By conversation id: a row whose inputs are unchanged hands the page the
  // same node, which the patch skips. Rows a search hides stay, so that
  // widening the search again rebuilds none of them.
  std::unordered_map<std::uint64_t, Row> rows_;
};

class UserMenu final : public platform::reactive::Component<> {
 public:
  explicit UserMenu(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  const app::Slots* slots_;
  platform::reactive::Signal<settings::SettingsTab>* tab_;
  platform::reactive::Signal<bool> open_;
};

}  // namespace ostrel_vovi::sidebar
