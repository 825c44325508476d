/*
 * Sets up the state the whole interface shares and draws the frame around the current page. The
 * App constructor creates the signals, provides them through the scope and registers effects that
 * load and save the preview workspace, follow the conversation's end, set the theme and time out
 * notices. Work inside the web view goes out as scripts, and FrameEvals carries the replies back
 * to those effects. Rendering reads the signals and a small memo of the workspace, picks the page
 * body and wraps it in an error boundary. Effects hold the state weakly and do nothing once it is
 * gone.
 */
#include <chrono>
#include <map>
#include <utility>

#include <platform/json/value.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/reactor.hpp>

#include "ostrel_vovi/app/app.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/overlays.hpp"
#include "ostrel_vovi/settings/view.hpp"
#include "ostrel_vovi/sidebar.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::app {

namespace {

using platform::reactive::Callback;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::Scope;
using platform::reactive::Signal;
using platform::reactive::VNode;

const platform::log::Logger kFrameLog{"ostrel_vovi::app"};

// Scripts whose replies the frame waits for; each handle goes when its script ends.
class FrameEvals {
 public:
  explicit FrameEvals(platform::reactive::Reactor& reactor) : reactor_(&reactor) {}

  // Passes on the first reply at most, then calls on_end once the script ends, telling it whether
  // a reply came. Either callback may be null. Callers use the flag to tell a script that answered
  // from one that failed or stayed silent.
  void run(std::string label, std::string script, std::function<void(const platform::json::Value&)> on_reply,
           std::function<void(bool replied)> on_end) {
    auto key = next_++;
    // Shared because both callbacks outlive this call and the end callback must see what the reply
    // callback wrote.
    auto replied = std::make_shared<bool>(false);
    platform::reactive::EvalCallbacks callbacks;
    std::weak_ptr<bool> alive = alive_;
    callbacks.on_reply = [replied, on_reply = std::move(on_reply)](const platform::json::Value& v) {
      if (*replied) return;
      *replied = true;
      if (on_reply) on_reply(v);
    };
    callbacks.on_end = [this, alive, key, replied, on_end = std::move(on_end)](const platform::reactive::EvalEnd&) {
      // The token dies with this object, so a late end returns here before it touches handles_
      // through a dangling this.
      if (alive.expired()) return;
      if (on_end) on_end(*replied);
      handles_.erase(key);
    };
    handles_.emplace(key, reactor_->eval(std::move(label), std::move(script), std::move(callbacks)));
  }

 private:
  platform::reactive::Reactor* reactor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, platform::reactive::EvalHandle> handles_;
};

VNode icon_button(std::string cls, std::string label, std::string icon, Callback<void(const Event&)> click,
                  bool with_title = true) {
  auto button = el("button");
  button.attr("class", std::move(cls)).attr("type", "button");
  // The title copies the label before the next statement moves it into aria-label; swapping the
  // two would leave the title with a moved-from string.
  if (with_title) button.attr("title", label);
  button.attr("aria-label", std::move(label)).on("click", std::move(click)).child(icons::icon(std::move(icon)));
  return button;
}

}  // namespace

namespace frame_script {

// Handles Ctrl or Cmd shortcuts by clicking the page's own buttons, so each shortcut takes the
// same path as the button. It stays out of the way during text composition and while a dialog is
// open. For K, the search field may still be hidden while the sidebar opens, so focus is tried on
// up to 60 animation frames, counting the immediate first try. The window flag keeps a second
// install from adding a second listener.
const std::string_view kInstallShortcuts =
    "if(!window.__ostrelVoviShortcuts){window.__ostrelVoviShortcuts=true;document.addEventListener('keydown',e=>{"
    "if(e.isComposing||!(e.metaKey||e.ctrlKey)||document.querySelector('dialog[open]'))return;"
    "const key=(e.key||'').toLowerCase();"
    "if(key==='n'&&e.shiftKey){e.preventDefault();document.getElementById('new-chat')?.click();return;}"
    "if(key===','){e.preventDefault();document.getElementById('settings-button')?.click();return;}"
    "if(key!=='k')return;e.preventDefault();const app=document.querySelector('.app');"
    "if(window.innerWidth>=761&&app&&app.classList.contains('macos-window')&&app.classList.contains('sidebar-folded'))"
    "document.getElementById('desktop-sidebar-toggle')?.click();"
    "if(window.innerWidth<=760&&!document.querySelector('.sidebar.open'))document.getElementById('sidebar-toggle')?."
    "click();"
    "let tries=0;const focus=()=>{const f=document.getElementById('chat-search');"
    "if(f&&f.getClientRects().length){f.focus();return;}if(++tries<60)requestAnimationFrame(focus);};focus();});}";

// One listener on the document serves citation buttons added later too. A button with data-cite
// "12-3" clicks the element cite-open-12-3 and, 30 ms later, scrolls cite-card-3 into view; the
// delay gives the card time to appear.
const std::string_view kInstallCiteClicks =
    "if(!window.__ostrelVoviCites){window.__ostrelVoviCites=true;document.addEventListener('click',e=>{"
    "const b=e.target instanceof Element?e.target.closest('button.cite[data-cite]'):null;if(!b)return;"
    "e.preventDefault();const [m,n]=b.dataset.cite.split('-');"
    "document.getElementById('cite-open-'+m+'-'+n)?.click();"
    "setTimeout(()=>document.getElementById('cite-card-'+n)?.scrollIntoView({block:'nearest',behavior:matchMedia('"
    "(prefers-reduced-motion: reduce)').matches?'instant':'smooth'}),30);});}";

// Keeps the CSS variable --app-height at the visible height in pixels, falling back to innerHeight
// where visualViewport is absent. The value is set once at install and again on each resize.
const std::string_view kInstallViewport =
    "if(!window.__ostrelVoviViewport){window.__ostrelVoviViewport=true;const set=()=>document.documentElement.style."
    "setProperty('--app-height',(window.visualViewport?window.visualViewport.height:window.innerHeight)+'px');"
    "set();window.visualViewport?.addEventListener('resize',set,{passive:true});"
    "window.addEventListener('resize',set,{passive:true});}";

// Replies with the stored text, or with an empty string when nothing is stored or storage throws,
// so the caller sees both as an empty store. The literal is split between the question marks
// because, before C++17, two of them followed by a single quote form a trigraph that would turn
// into a caret.
const std::string_view kLoad =
    "try{vovi.send(localStorage.getItem(\"ostrel-vovi-preview-v2\")?" "?'');}catch(e){vovi.send('');}";

// Whether the reader is at the end is decided as they scroll, not after the
// change has rendered: by then a tall message has moved the end away. A
// scroll of ours (`following`) counts as at the end until the reader scrolls.
const std::string_view kInstallFollow =
    "if(!window.__ostrelVoviFollow){const f=window.__ostrelVoviFollow={near:true,following:false};"
    "const gap=s=>s.scrollHeight-s.scrollTop-s.clientHeight;"
    "document.addEventListener('scroll',e=>{const s=e.target;if(!(s instanceof Element)||s.id!=='message-scroll')"
    "return;if(f.following){if(gap(s)<24)f.following=false;return;}f.near=gap(s)<160;},{capture:true,passive:true});"
    "const mine=e=>{if(e.target instanceof Element&&e.target.closest('#message-scroll'))f.following=false;};"
    "for(const k of ['wheel','touchstart','pointerdown','keydown'])document.addEventListener(k,mine,"
    "{capture:true,passive:true});}";

// Runs in a timeout so that the script yields before it looks at the scroll position. It scrolls
// if the reader was near the end or an earlier scroll of ours is still under way, and then marks
// following, so that the scroll events it causes are not taken for the reader leaving. Without the
// follow script's state it measures the gap itself, against the same 160 pixel limit.
const std::string_view kScrollEndIfNear =
    "setTimeout(()=>{const s=document.getElementById('message-scroll');if(!s)return;const f=window.__ostrelVoviFollow;"
    "if(f?f.near||f.following:s.scrollHeight-s.scrollTop-s.clientHeight<160){if(f){f.near=true;f.following=true;}"
    "document.getElementById('conversation-end')?.scrollIntoView({block:'end',behavior:matchMedia("
    "'(prefers-reduced-motion: reduce)').matches?'instant':'smooth'});}});";

// Writes under the key that kLoad reads; the two must change together. The JSON text is wrapped as
// a string value and passed through js_literal, so its quotes and backslashes arrive as one
// JavaScript string rather than as code. The reply is true after a write and false if setItem
// throws, for example when the quota is full.
std::string save(std::string_view json_text) {
  return "try{localStorage.setItem(\"ostrel-vovi-preview-v2\"," +
         platform::reactive::js_literal(platform::json::Value(std::string(json_text))) +
         ");vovi.send(true);}catch(e){vovi.send(false);}";
}

}  // namespace frame_script

// Accepts a stored workspace only if next_id lies above every conversation and message id in it.
// With next_id 5, a message with id 5 is refused, since the next id handed out could repeat it.
// With no chats, next_id just has to be nonzero.
bool usable_preview(const state::Workspace& workspace) {
  if (workspace.chats.empty()) return workspace.next_id != 0;
  for (const auto& c : workspace.chats) {
    if (c.id >= workspace.next_id) return false;
    for (const auto& m : c.messages) {
      if (m.id >= workspace.next_id) return false;
    }
  }
  return true;
}

// Reduces the open conversation to its id, message count and the length of its last text. A reply
// growing from 10 to 14 characters turns {7, 3, 10} into {7, 3, 14}, which triggers following,
// while a draft edit leaves the tuple equal. All zeros means no conversation is active; {7, 0, 0}
// means that 7 is active but has no messages or cannot be found.
ConversationShape conversation_shape(const state::Workspace& workspace) {
  if (!workspace.active) return {0, 0, 0};
  const state::Conversation* open = workspace.open_conversation();
  if (open == nullptr || open->messages.empty()) return {*workspace.active, 0, 0};
  return {open->id, open->messages.size(), open->messages.back().text.str().size()};
}

// The page scripts and styles select on these names; compact with a folded sidebar gives "app
// compact sidebar-folded".
std::string root_class(bool compact, bool macos_window, bool sidebar_folded) {
  std::string cls = "app";
  if (compact) cls += " compact";
  if (macos_window) cls += " macos-window";
  if (sidebar_folded) cls += " sidebar-folded";
  return cls;
}

// What the frame's own markup takes from the workspace, so that drafts and
// other conversations do not re-render the frame.
struct FrameLook {
  bool compact = false;
  // Set only on the chats page when the open conversation has at least one message; otherwise the
  // top bar shows no chat title.
  std::optional<std::string> chat_title;
  // Compares both fields, so a workspace change that leaves them alone yields an equal look.
  bool operator==(const FrameLook&) const = default;
};

// Shared between the App object, which owns it, and the effects, which keep weak pointers.
// Destroying it also destroys evals, whose token then silences end callbacks still on their way.
struct App::State {
  Ui ui;
  platform::reactive::Memo<FrameLook> look;
  Signal<settings::SettingsTab> settings_tab;
  // Turns true once the load has finished in whatever way, and holds back saving until then, so
  // that the sample workspace does not overwrite stored chats.
  Signal<bool> preview_loaded;
  // Id of the conversation the scroll effect last ran for; 0 stands for none.
  Signal<std::uint64_t> last_scrolled;
  std::unique_ptr<FrameEvals> evals;
  // Whether the first loaded memory state has been logged as shown.
  bool chats_logged = false;
  platform::reactive::BoundaryFallback page_fallback;
  Callback<void(std::string)> on_error;
  // Not owned. The constructor points it at the slots found through the scope, and render
  // dereferences it without a check, so it must be set before the first render.
  const Slots* slots = nullptr;
};

// Fills Ui completely before handing it out, then registers the effects, which rely on the
// signals, evals and slots set up first. Connections that the root did not provide become null
// pointers inside their signals, so readers test the value and not the signal.
App::App(Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  Ui& ui = s.ui;
  auto* root_memory = scope.use<std::shared_ptr<memory_ui::MemoryConnection>>();
  auto* root_access = scope.use<std::shared_ptr<native_access::AccessProfile>>();

  ui.memory = scope.signal(root_memory != nullptr ? std::shared_ptr<const memory_ui::MemoryConnection>(*root_memory)
                                                 : std::shared_ptr<const memory_ui::MemoryConnection>());
  ui.memory_state = scope.signal(memory_ui::MemoryUiState{});
  scope.provide(ui.memory_state);
  auto* root_native = scope.use<std::shared_ptr<const native_bridge::NativeConfig>>();
  ui.native = scope.signal(root_native != nullptr ? *root_native : std::shared_ptr<const native_bridge::NativeConfig>());
  ui.access = scope.signal(root_access != nullptr ? *root_access : std::shared_ptr<native_access::AccessProfile>());
  ui.connections = scope.signal(std::shared_ptr<const std::vector<native_access::Connection>>());
  ui.generation = scope.signal(std::uint64_t{0});
  ui.session_view = scope.signal(std::shared_ptr<const native_session::View>());
  ui.sessions = scope.signal(std::vector<std::shared_ptr<native_session::NativeSession>>());
  ui.session = scope.signal(std::shared_ptr<native_session::NativeSession>());
  // With an engine present the workspace starts empty, so sample chats do not show up among real
  // ones. Without one, the sample is on screen until a stored preview replaces it.
  const bool engine_at_mount = ui.memory.peek() || ui.native.peek() || ui.access.peek();
  ui.workspace = scope.signal(engine_at_mount ? state::Workspace::empty() : state::Workspace::sample());
  ui.page = scope.signal(Page::kChats);
  ui.search = scope.signal(std::string());
  ui.sidebar_open = scope.signal(false);
  ui.sidebar_folded = scope.signal(false);
  ui.menu = scope.signal(std::optional<std::uint64_t>());
  ui.modal = scope.signal(Modal(modal::None{}));
  ui.notice = scope.signal(std::string());
  ui.busy = scope.signal(false);
  if (const auto* tools = scope.use<ToolConfig>()) ui.tool_config = *tools;
  if (const Routes* routes = scope.use<Routes>()) {
    ui.native_route = routes->native;
    ui.memory_route = routes->memory;
  }
  // Plain fields such as this pointer and the routes have to be set by now: ui_copy and the click
  // handlers copy Ui and would not see a later assignment.
  ui.reactor = &scope.reactor();
  scope.provide(ui);
  s.settings_tab = scope.signal(settings::SettingsTab::kGeneral);
  scope.provide(s.settings_tab);
  s.preview_loaded = scope.signal(false);
  s.last_scrolled = scope.signal(std::uint64_t{0});
  s.evals = std::make_unique<FrameEvals>(scope.reactor());
  s.slots = &slots_of(scope);
  // Captures the notice signal alone; a shared pointer to State stored inside State would keep it
  // alive for good.
  s.on_error = [notice = ui.notice](std::string message) { notice.set(std::move(message)); };
  s.page_fallback = [](const std::vector<std::string>&, Callback<void()>) {
    return VNode(el("p").attr("class", "page-error").attr("role", "alert").text("This page could not be shown."));
  };

  // 1. The account sync loop, once, in the root scope.
  if (ui.memory_route) {
    ui.memory_route->start_sync(ui);
  } else {
    kFrameLog.debug("No memory route: the account sync loop does not start");
  }

  platform::reactive::Reactor& reactor = scope.reactor();
  // Effects and script callbacks lock this on each run. A strong pointer in them would keep State,
  // and the scripts it waits for, alive after App is gone.
  std::weak_ptr<State> weak = state_;

  // 2. Web-view set-up, once.
  scope.effect([&reactor] {
    bridge::install_fonts(reactor);
    (void)bridge::eval(reactor, "install_shortcuts", std::string(frame_script::kInstallShortcuts));
    (void)bridge::eval(reactor, "install_cite_clicks", std::string(frame_script::kInstallCiteClicks));
    (void)bridge::eval(reactor, "install_viewport", std::string(frame_script::kInstallViewport));
    (void)bridge::eval(reactor, "install_follow", std::string(frame_script::kInstallFollow));
  });

  // 3. Preview load, whenever no engine is present.
  scope.effect([weak, &reactor] {
    auto self = weak.lock();
    if (!self || self->ui.engine()) return;
    self->evals->run(
        "load", std::string(frame_script::kLoad),
        [weak, &reactor](const platform::json::Value& v) {
          auto self = weak.lock();
          if (!self) return;
          if (v.is_string() && !v.string().empty()) {
            // Text that parses but fails the id check is ignored without a log line; only a parse
            // error is logged. In both cases the current workspace stays.
            if (auto stored = state::from_json(v.string()); stored && usable_preview(*stored)) {
              const state::Conversation* open = stored->open_conversation();
              // The draft is copied first because open points into *stored, which the next line
              // moves away.
              const std::string draft = open != nullptr ? open->draft : std::string();
              self->ui.workspace.set(std::move(*stored));
              bridge::set_composer(reactor, draft);
            } else if (!stored) {
              kFrameLog.debug("Stored preview workspace not read", {{"error", stored.error()}});
            }
          }
          // Set even when the stored text was empty or rejected, as otherwise later changes would
          // not be saved in this session.
          self->preview_loaded.set(true);
        },
        [weak](bool) {
          // An unanswered or failed load counts as empty storage.
          if (auto self = weak.lock()) self->preview_loaded.set(true);
        });
  });

  // 4. Preview save, once per change after the load.
  scope.effect([weak] {
    auto self = weak.lock();
    if (!self || self->ui.engine()) return;
    // This tracked read has to come before the early return below. If the effect left first, it
    // would not depend on the workspace and later edits would not run it again.
    const state::Workspace& workspace = self->ui.workspace.get();
    // Read untracked: the load finishing is no change to save, so a stored
    // text that was not used stays stored until the next change.
    if (!self->preview_loaded.peek()) return;
    self->evals->run("save", frame_script::save(state::to_json(workspace)),
                     [weak](const platform::json::Value& v) {
                       auto self = weak.lock();
                       // Reports a write that the page refused. A script that ends without a reply
                       // is caught by the end callback instead, and its replied flag keeps one
                       // failure from being reported twice.
                       if (self && !(v.is_bool() && v.boolean())) self->ui.notice.set(std::string(kStorageNotice));
                     },
                     [weak](bool replied) {
                       auto self = weak.lock();
                       if (self && !replied) self->ui.notice.set(std::string(kStorageNotice));
                     });
  });

  // 5. The chats page always shows a conversation in preview mode.
  scope.effect([weak, &reactor] {
    auto self = weak.lock();
    if (!self || self->ui.engine()) return;
    // Away from the chats page the effect stops before reading the workspace, so no chat is
    // created behind another page; returning to chats runs the check again.
    if (self->ui.page.get() != Page::kChats) return;
    if (self->ui.workspace.get().open_conversation() != nullptr) return;
    self->ui.workspace.update([](state::Workspace& w) { w.new_chat(); });
    bridge::set_composer(reactor, "");
  });

  // 6. Following the end of the open conversation.
  const Ui ui_copy = ui;
  auto shape = scope.memo([ui_copy] { return conversation_shape(ui_copy.workspace.get()); });
  scope.effect([weak, shape, &reactor] {
    auto self = weak.lock();
    if (!self) return;
    const std::uint64_t id = std::get<0>(shape.get());
    // Read with peek because the effect writes this signal itself and should not be triggered by
    // its own write.
    const std::uint64_t previous = self->last_scrolled.peek();
    self->last_scrolled.set(id);
    // Opening another conversation jumps to its end; new text in the same one follows only a
    // reader who is near it. Going from 0 to 7 jumps, while a longer reply in 7 keeps the id and
    // takes the gentler path.
    if (id != previous) {
      (void)bridge::eval(reactor, "scroll_end", std::string(kScrollEndScript));
    } else {
      (void)bridge::eval(reactor, "scroll_end_if_near", std::string(frame_script::kScrollEndIfNear));
    }
  });

  s.look = scope.memo([ui_copy] {
    FrameLook look;
    const bool chats = ui_copy.page.get() == Page::kChats;
    ui_copy.workspace.with([&](const state::Workspace& w) {
      look.compact = w.settings.compact;
      // The page signal is read above whether or not a chat is open, so a change of page always
      // refreshes the title.
      if (const auto* c = w.open_conversation(); chats && c != nullptr && !c->messages.empty()) look.chat_title = c->title;
    });
    return look;
  });

  // 7. Theme.
  auto appearance = scope.memo([ui_copy] { return ui_copy.workspace.get().settings.appearance; });
  scope.effect([appearance, &reactor] { bridge::set_theme(reactor, appearance.get()); });

  // 8. Notice timer: a notice goes 7 s after it was set, unless replaced.
  scope.effect([weak, &reactor] {
    auto self = weak.lock();
    if (!self) return;
    const std::string text = self->ui.notice.get();
    if (text.empty()) return;
    const auto started = reactor.runtime().clock().now();
    self->evals->run("pause", bridge::script::pause(kNoticePauseMs), nullptr, [weak, text, started, &reactor](bool) {
      auto self = weak.lock();
      if (!self) return;
      // The pause script may end early, for example when it fails, so the elapsed time is checked
      // against the runtime's clock and a notice is not removed too soon.
      const auto waited = reactor.runtime().clock().now() - started;
      if (waited < std::chrono::milliseconds(kNoticeMinimumMs)) return;
      // A different text means the notice was replaced during the pause; the newer one has its own
      // timer and is left alone.
      if (self->ui.notice.peek() == text) self->ui.notice.set(std::string());
    });
  });

  // The first batch the page acknowledges.
  scope.effect([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The empty script has nothing to reply, so only its end matters, and the reply callback is
    // null.
    self->evals->run("shown", std::string(), nullptr, [](bool) {
      kFrameLog.debug("Frame shown");
      // A start-up milestone: it reaches the file at once, for anyone tailing it
      // (the file sink keeps lines below a warning until something flushes).
      platform::log::flush();
    });
  });

  // The first batch that holds the loaded chats: the frame a signed-in user
  // waits for, which the desktop bench times.
  scope.effect([weak] {
    auto self = weak.lock();
    if (!self || self->chats_logged || !self->ui.memory_state.get().loaded()) return;
    // Set before the script is queued, so further memory updates do not log the milestone again.
    self->chats_logged = true;
    const std::size_t chats = self->ui.memory_state.peek().chats.size();
    self->evals->run("chats shown", std::string(), nullptr, [chats](bool) {
      kFrameLog.debug("Chats shown", {{"chats", chats}});
      platform::log::flush();
    });
  });
}

// Draws the frame from a few signals and the look memo, not from the workspace itself, so typing a
// draft does not redraw it. The result is a fragment: the connection bridge, optional error
// watcher, styles, title and optional login overlay come first, and the visible root div comes
// last.
VNode App::render(const platform::reactive::NoProps&) {
  State& s = *state_;
  const Ui& ui = s.ui;
  const Slots& slots = *s.slots;
  const Page page = ui.page.get();
  const bool open = ui.sidebar_open.get();
  const bool folded = ui.sidebar_folded.get();
  const std::string notice = ui.notice.get();
  const FrameLook& look = s.look.get();
  const bool compact = look.compact;
  const bool show_title = look.chat_title.has_value();
  const std::string chat_title = look.chat_title.value_or(std::string());

  std::vector<VNode> root;
  if (open) {
    root.push_back(el("button")
                       .attr("class", "drawer-scrim")
                       .attr("type", "button")
                       .attr("aria-label", "Close navigation")
                       .on("click", [ui](const Event&) { ui.sidebar_open.set(false); }));
  }
  // Keyed, so that the drawer scrim coming and going does not remount the panes.
  root.push_back(platform::reactive::component<sidebar::Sidebar>({}, "sidebar"));

  // Top bar.
  auto left = el("div");
  left.attr("class", "topbar-left");
  left.child(el("button")
                 .attr("id", "sidebar-toggle")
                 .attr("class", "icon-button sidebar-toggle")
                 .attr("type", "button")
                 .attr("title", "Toggle sidebar")
                 .attr("aria-label", "Toggle sidebar")
                 .attr("aria-expanded", open ? "true" : "false")
                 .on("click",
                     [ui](const Event&) {
                       const bool now = !ui.sidebar_open.peek();
                       ui.sidebar_open.set(now);
                       // Focus moves to the search field only when the drawer opens, not when it
                       // closes.
                       if (now && ui.reactor != nullptr) bridge::focus(*ui.reactor, "chat-search");
                     })
                 .child(icons::icon("panel")));
  auto back = [ui] {
    return icon_button("icon-button", "Back to conversation", "left",
                       [ui](const Event&) { ui.page.set(Page::kChats); });
  };
  auto titled = [](std::string text) { return VNode(el("p").attr("class", "chat-title").text(text)); };
  auto actions = el("div");
  actions.attr("class", "topbar-actions");
  // Stays an empty node on the memory and SourceBooks pages when their view slot is not filled;
  // the top bar is still drawn.
  VNode body;
  switch (page) {
    case Page::kChats:
      if (show_title) left.child(titled(chat_title));
      body = platform::reactive::component<conversation::ConversationView>();
      break;
    case Page::kArchive: {
      // The archive is reached from settings, so both its back arrow and the breadcrumb lead there
      // and not to the chats page.
      auto to_settings = [ui](const Event&) { ui.page.set(Page::kSettings); };
      left.child(icon_button("icon-button", "Back to settings", "left", to_settings, false));
      left.child(el("div")
                     .attr("class", "crumb")
                     .child(el("button").attr("type", "button").on("click", to_settings).text("Settings"))
                     .child(icons::icon("right"))
                     .child(el("strong").text("Archive")));
      body = platform::reactive::component<ArchiveView>();
      break;
    }
    case Page::kSettings:
      left.child(back());
      left.child(titled("Settings"));
      body = platform::reactive::component<settings::SettingsView>();
      break;
    case Page::kMemory:
      left.child(back());
      left.child(titled("Memory"));
      if (slots.memory_topbar_actions) actions.child(slots.memory_topbar_actions());
      if (slots.memory_browser) body = slots.memory_browser();
      break;
    case Page::kSourceBooks:
      left.child(back());
      left.child(titled("SourceBooks"));
      if (slots.sourcebooks_topbar_actions) {
        actions.child(slots.sourcebooks_topbar_actions());
      } else {
        actions.child(platform::reactive::component<tools_ui::SourceBooksTopbarActions>());
      }
      if (slots.sourcebooks_view) body = slots.sourcebooks_view();
      break;
  }
  actions.child(icon_button("icon-button mobile-new", "New conversation", "new", [ui](const Event&) { ui.new_chat(); }));

  const std::string_view name = page_name(page);
  // The boundary wraps the page body alone, so a page that fails leaves the sidebar, top bar and
  // notices usable. A slot may supply its own boundary in place of the default message.
  VNode bounded = slots.page_boundary
                      ? slots.page_boundary(name, body)
                      : platform::reactive::error_boundary(body, s.page_fallback, std::string(name));

  auto main = el("main");
  main.key("main");
  main.attr("id", "main-content")
      .attr("class", page == Page::kChats ? "main-pane chat-pane" : "main-pane")
      .child(el("header").attr("class", "topbar").child(std::move(left)).child(std::move(actions)))
      .child(std::move(bounded));
  if (!notice.empty()) {
    main.child(el("div")
                   .attr("class", "toast")
                   .attr("role", "status")
                   .child(el("p").text(notice))
                   .child(icon_button("icon-button", "Dismiss notification", "close",
                                      [ui](const Event&) { ui.notice.set(std::string()); }, false)));
  }
  root.push_back(std::move(main));
  root.push_back(platform::reactive::component<overlays::Overlays>({}, "overlays"));

  std::vector<VNode> out;
  out.push_back(platform::reactive::component<NativeConnection>());
  if (slots.error_watch) {
    out.push_back(slots.error_watch(s.on_error));
  }
  out.push_back(style_blocks());
  out.push_back(el("title").text("Ostrel Vovi"));
  if (slots.login_overlay) out.push_back(slots.login_overlay());
  // Escape pressed anywhere inside the frame closes both the conversation menu and the drawer. The
  // rule limits the listener to that key, and the handler checks it once more.
  out.push_back(el("div")
                    .attr("class", root_class(compact, false, folded))
                    .on(
                        "keydown",
                        [ui](const Event& e) {
                          if (e.key() != "Escape") return;
                          ui.menu.set(std::nullopt);
                          ui.sidebar_open.set(false);
                        },
                        EventRules{.prevent = {}, .stop = {}, .only = {Match().key("Escape")}})
                    .children(std::move(root)));
  return platform::reactive::fragment(std::move(out));
}

NativeConnection::NativeConnection(Scope& scope) : ui_(ui_of(scope)) {}

// Chooses the bridge to mount. A memory connection takes precedence: while one is set, the native
// route is not used, even if there is no memory route and nothing is rendered. Otherwise the
// native route supplies the bridge, if there is one.
VNode NativeConnection::render(const platform::reactive::NoProps&) {
  if (ui_.memory.get()) {
    if (ui_.memory_route) return ui_.memory_route->bridge();
    return {};
  }
  if (ui_.native_route) return ui_.native_route->bridge();
  return {};
}

}  // namespace ostrel_vovi::app
