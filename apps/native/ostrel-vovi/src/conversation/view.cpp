/*
 * Builds the conversation pane: the message list or, when no conversation is open or the open one
 * has no messages, a welcome text with starter prompts, and under either the composer area. The
 * constructor provides the citation state and an effect that resets it when the active
 * conversation changes. Rendering then reads the workspace once, reuses the message nodes cached
 * from the last render, and assembles the section. The approval card and the citation panel come
 * from slots that may be unset. Scrolling is left to scripts sent through the bridge, which find
 * their elements by the ids given here.
 */
#include "ostrel_vovi/conversation/view.hpp"

#include <utility>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::conversation {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::VNode;

// The views point at string literals, so they stay valid for the whole program; a click handler
// still takes its own copy of the prompt.
struct Starter {
  std::string_view icon;
  std::string_view title;
  std::string_view prompt;
};

constexpr Starter kStarters[] = {
    {"edit", "Find the right words", "Help me sharpen this idea."},
    {"code", "Work through a problem", "Help me think through a coding problem."},
    {"image", "Explore a direction", "Let's explore a visual direction."},
};

VNode welcome() {
  return el("div")
      .attr("class", "welcome")
      .child(el("span").attr("class", "brand-mark welcome-mark").attr("aria-hidden", "true"))
      .child(el("h1").text("Where shall we begin?"))
      .child(el("p").attr("class", "welcome-subtitle").text("Bring a question. Leave with a little more clarity."));
}

}  // namespace

// Shows the button once the reader is more than 120 pixels above the end: with a scroll height of
// 2000 and a client height of 600, a scrollTop of 1250 leaves 150 and shows it, while 1300 leaves
// 100 and hides it. The listener and the observer are stored on the scroll element so that running
// the script again removes the old pair first instead of stacking a second one. The first child is
// observed as well, because the content can grow while the scroll box keeps its size.
const std::string_view kWatchScrollScript =
    "setTimeout(()=>{const s=document.getElementById('message-scroll'),b=document.getElementById('scroll-to-end');"
    "if(!s||!b)return;const u=()=>b.classList.toggle('visible',s.scrollHeight-s.scrollTop-s.clientHeight>120);"
    "if(s._scrollUpdate)s.removeEventListener('scroll',s._scrollUpdate);s._scrollObserver?.disconnect();"
    "s._scrollUpdate=u;s.addEventListener('scroll',u,{passive:true});s._scrollObserver=new ResizeObserver(u);"
    "s._scrollObserver.observe(s);const c=s.firstElementChild;if(c)s._scrollObserver.observe(c);u();});";

ConversationView::ConversationView(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)), slots_(&app::slots_of(scope)) {
  // Points at the value held by the scope, so this view and whatever uses the provided state work
  // on the same two signals.
  focus_ = &scope.provide(CitationState{scope.signal(std::optional<FocusTarget>()), scope.signal(false)});
  // Read untracked only, so that it never causes a render.
  auto primed = scope.signal(false);
  const app::Ui ui = ui_;
  // Narrows the workspace to the active id, so that the effect below depends on that id and not on
  // every change to a message or setting.
  auto active = scope.memo([ui] { return ui.workspace.get().active; });
  const CitationState focus = *focus_;
  // Another conversation opened: its latest sources, with the panel open.
  scope.effect([active, primed, focus] {
    (void)active.get();
    // The first run only sets the flag and leaves the citation state as it was created; later
    // runs, caused by a change of the active id, do the reset.
    if (primed.peek()) {
      focus.focus.set(std::nullopt);
      focus.closed.set(false);
    }
    primed.set(true);
  });
}

VNode ConversationView::render(const platform::reactive::NoProps&) {
  const app::Ui& ui = ui_;
  bool sample = false;
  bool empty = true;
  std::vector<VNode> rows;
  ui.workspace.with([&](const state::Workspace& w) {
    const state::Conversation* open = w.open_conversation();
    // Returning here leaves `empty` true, and clearing the cache keeps nodes of the previous
    // conversation from outliving its list.
    if (open == nullptr || open->messages.empty()) {
      rows_.clear();
      return;
    }
    empty = false;
    sample = open->sample;
    // A message equal to the one rendered at its place last time keeps its
    // node, so the list costs a comparison per message, not a copy.
    const auto& messages = open->messages;
    const bool debug = w.settings.debug;
    // Drops the cached rows past the end of a shorter list and adds blank ones for new messages. A
    // blank row has no component, so the test below builds it.
    rows_.resize(messages.size());
    rows.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      Row& row = rows_[i];
      // The debug flag is compared too because it is part of the props: toggling it must rebuild
      // rows whose messages did not change. If only the last of ten messages grows, nine nodes are
      // reused and one is made again.
      if (!row.node.component() || row.debug != debug || !(row.message == messages[i])) {
        row.message = messages[i];
        row.debug = debug;
        row.node = platform::reactive::component<MessageView>(MessageProps{messages[i], debug},
                                                              std::to_string(messages[i].id));
      }
      // This is a copy of the node; the row keeps its own for the next render.
      rows.push_back(row.node);
    }
  });

  std::string cls = "conversation-layout";
  if (empty) {
    // The closed flag is read with tracking, so closing or reopening the panel renders this view
    // again. The slot is tested before it is called because it may be unset, and the class is
    // added only if it reports something for the current conversation.
    cls += " is-empty";
  } else if (!focus_->closed.get() && slots_->focused && slots_->focused(ui, std::nullopt).has_value()) {
    cls += " with-cites";
  }

  auto scroll = el("div");
  scroll.attr("class", "message-scroll").attr("id", "message-scroll");
  if (empty) {
    scroll.child(welcome());
  } else {
    std::vector<VNode> column;
    // The two extra places are for the context line before the messages and the end marker after
    // them, so three messages need five.
    column.reserve(rows.size() + 2);
    column.push_back(el("p").attr("class", "conversation-context")
                         .text(sample ? "A sample conversation to explore the interface." : "Saved on this device"));
    // Moving is fine here because `rows` is local and not used again; the cached nodes in `rows_`
    // are separate copies.
    column.insert(column.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    column.push_back(el("div").attr("id", "conversation-end"));
    scroll.child(el("div").attr("class", "message-column").children(std::move(column)));
  }

  auto area = el("div");
  area.attr("class", "composer-area");
  if (!empty) {
    area.child(el("button")
                   .attr("class", "scroll-to-end")
                   .attr("id", "scroll-to-end")
                   .attr("type", "button")
                   .attr("aria-label", "Scroll to latest")
                   .on("click",
                       [ui](const Event&) {
                         if (ui.reactor != nullptr) {
                           (void)bridge::eval(*ui.reactor, "scroll_end", std::string(app::kScrollEndScript));
                         }
                       })
                   .on_mounted([ui](std::uint64_t) {
                     // The script looks up both elements by id, so it is sent on mounting, when
                     // the button is in the page, and not while the tree is still being built.
                     if (ui.reactor == nullptr) return;
                     (void)bridge::eval(*ui.reactor, "watch_scroll", std::string(kWatchScrollScript));
                     bridge::hold_focus(*ui.reactor, "scroll-to-end");
                   })
                   .child(icons::icon("chevron")));
  } else {
    auto grid = el("div");
    grid.attr("class", "starter-grid");
    const bool ready = ui.ready();
    for (const Starter& s : kStarters) {
      grid.child(el("button")
                     .attr("class", "starter")
                     .attr("type", "button")
                     .attr_if(!ready, "disabled")
                     .on("click",
                         [ui, prompt = std::string(s.prompt)](const Event&) {
                           // Puts the prompt in the draft and also hands it to the composer
                           // through the bridge. Nothing in this handler sends it, so the user can
                           // still edit the text.
                           ui.set_draft(prompt);
                           if (ui.reactor != nullptr) bridge::set_composer(*ui.reactor, prompt);
                         })
                     .child(icons::icon(std::string(s.icon)))
                     .child(el("span").text(s.title))
                     .child(icons::icon("arrow")));
    }
    area.child(std::move(grid));
  }
  area.child(platform::reactive::component<NativeConnectionChoice>());
  // When present, the card sits directly above the composer, in both the empty and the filled
  // layout.
  if (slots_->approval_card) area.child(slots_->approval_card());
  area.child(platform::reactive::component<Composer>());

  auto section = el("section");
  section.attr("class", std::move(cls)).attr("aria-label", "Conversation").child(std::move(scroll)).child(std::move(area));
  if (slots_->citation_panel) section.child(slots_->citation_panel());
  return section;
}

}  // namespace ostrel_vovi::conversation
