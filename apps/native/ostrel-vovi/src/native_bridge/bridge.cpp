// The NativeBridge component: the history load when it mounts, and the
// watcher that projects the open conversation's views. Also the route.

#include <string>
#include <utility>
#include <vector>

#include <platform/log/log.hpp>

#include "internal.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access_ui.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_bridge {

namespace async = platform::async;
using native_session::NativeSession;
using platform::reactive::Scope;
using platform::reactive::TaskLink;
using platform::reactive::VNode;
using Sessions = std::vector<std::shared_ptr<NativeSession>>;

namespace {

// Shared by the load task below, which logs each conversation it skips with its id and error.
const platform::log::Logger kBridgeLog{"ostrel_vovi::native_bridge"};

// A saved conversation the load had to pass over: its id and the error text that the notice shows.
struct Skipped {
  std::string session;
  std::string text;
};

// What the load task hands to finish_load. A failure can come together with connections, because
// the connections are listed before the saved ids are read.
struct Loaded {
  // A failure of the listing steps; the load then installs nothing.
  std::optional<std::string> failure;
  // Left unset when there is no access profile; finish_load then leaves the interface's connection
  // list as it is.
  std::optional<std::vector<native_access::Connection>> connections;
  std::vector<native_access::SkippedConnection> skipped_connections;
  // The order is the numbering: a session at index 0 becomes conversation 1 once finish_load
  // installs this list.
  Sessions sessions;
  std::vector<Skipped> skipped;
};

// Opens the stored conversations, newest first. One that cannot be opened is
// skipped (and left as it is on disk), so the others still load. Sessions
// this process already holds are taken as they are: a second object of the
// same conversation could not take its writer lease.
Loaded load_history(const std::filesystem::path& root, const std::shared_ptr<const NativeConfig>& config,
                    const std::shared_ptr<native_access::AccessProfile>& access, const Sessions& held,
                    const app::ToolConfig& tools, const async::RuntimeHandle& runtime, const async::CancellationToken& token) {
  Loaded loaded;
  if (access) {
    auto listing = access->listed_connections(token);
    if (!listing) {
      loaded.failure = std::move(listing.error());
      return loaded;
    }
    loaded.connections = std::move(listing->connections);
    loaded.skipped_connections = std::move(listing->skipped);
  }
  // Failing to list the ids ends the whole load, unlike a single conversation that cannot be
  // opened.
  auto ids = NativeSession::saved_ids(root, runtime);
  if (!ids) {
    loaded.failure = std::move(ids.error());
    return loaded;
  }
  for (const std::string& id : *ids) {
    // A cancelled load returns what it has gathered without a failure, and does not reach the
    // creation of a first conversation below.
    if (token.is_cancelled()) return loaded;
    std::shared_ptr<NativeSession> reused;
    for (const auto& session : held) {
      if (session && session->id() == id) reused = session;
    }
    if (reused) {
      loaded.sessions.push_back(std::move(reused));
      continue;
    }
    // With an access profile each conversation brings its own stored binding; otherwise they share
    // the configured one. The config can be dereferenced here because the constructor starts the
    // load only when it has a config or an access profile.
    tl::expected<native_session::Binding, std::string> binding =
        access ? NativeSession::saved_binding(root, id, runtime)
               : tl::expected<native_session::Binding, std::string>(
                     native_session::Binding{config->provider, config->connection});
    // A binding that could not be read is passed on as the error of opening, so both failures end
    // in the one skip branch below.
    tl::expected<std::shared_ptr<NativeSession>, std::string> opened =
        binding ? NativeSession::open(root, *binding, id, runtime, tools)
                : tl::expected<std::shared_ptr<NativeSession>, std::string>(tl::unexpected(binding.error()));
    if (!opened) {
      kBridgeLog.warn("A saved conversation could not be opened", {{"session", id}, {"error", opened.error()}});
      loaded.skipped.push_back({id, std::move(opened.error())});
      continue;
    }
    loaded.sessions.push_back(std::move(*opened));
  }
  // A first conversation is made only when nothing was found. If two are saved and both fail to
  // open, skipped holds two entries and no new one is created beside them. Without a config none
  // is made either, and finish_load turns to new_chat.
  if (loaded.sessions.empty() && config && loaded.skipped.empty()) {
    auto opened = NativeSession::open(root, native_session::Binding{config->provider, config->connection},
                                      std::nullopt, runtime, tools);
    if (!opened) {
      loaded.failure = std::move(opened.error());
      return loaded;
    }
    loaded.sessions.push_back(std::move(*opened));
  }
  return loaded;
}

// The list must not be empty, since its front is read. With three skipped conversations the text
// names the first and ends in " (and 2 more)".
std::string skipped_notice(const std::vector<Skipped>& skipped) {
  std::string text = std::string(kSkippedConversation) + skipped.front().session + ": " + skipped.front().text;
  if (skipped.size() > 1) text += " (and " + std::to_string(skipped.size() - 1) + " more)";
  return text;
}

// Runs on the interface thread, posted by the load task. The connections go in first, because
// project reads them to choose the model label of a new conversation.
void finish_load(const app::Ui& ui, Loaded loaded) {
  if (loaded.connections) {
    ui.connections.set(std::make_shared<const std::vector<native_access::Connection>>(std::move(*loaded.connections)));
  }
  // Nothing else is installed after a failure, so busy, set when the load began, has to be cleared
  // here.
  if (loaded.failure) {
    ui.busy.set(false);
    ui.notice.set(std::string(kHistoryFailure) + *loaded.failure);
    return;
  }
  // What the frame showed before the load (the start-up notices) outlives
  // the load's own opening, which is not the user's switch.
  const std::string shown = ui.notice.peek();
  // Must precede the projections: project finds a conversation's number through this list and
  // returns early for a session that is not in it.
  ui.sessions.set(loaded.sessions);
  for (const auto& session : loaded.sessions) project(ui, session->view());
  // project appends missing conversations in session order, so this picks the earliest loaded one
  // that is not archived. If conversation 1 is archived and 2 is not, 2 is opened.
  std::optional<std::uint64_t> first;
  for (const auto& c : ui.workspace.peek().chats) {
    if (!c.archived) {
      first = c.id;
      break;
    }
  }
  if (first) {
    open(ui, *first);
  } else {
    // new_chat can return without touching busy, for instance with a config and no sessions, so
    // the flag set for the load is cleared beforehand.
    ui.busy.set(false);
    new_chat(ui);
  }
  // open and new_chat may both empty the notice, so the earlier text is put back after them. A
  // skipped conversation then replaces it, and a skipped connection is named only if no
  // conversation was skipped.
  if (!shown.empty()) ui.notice.set(shown);
  if (!loaded.skipped.empty()) {
    ui.notice.set(skipped_notice(loaded.skipped));
  } else if (!loaded.skipped_connections.empty()) {
    const auto& bad = loaded.skipped_connections.front();
    ui.notice.set(std::string(native_access_ui::kSkippedPrefix) + bad.name + " (" + bad.error + ")");
  }
}

// A fresh workspace: nothing in it, default settings.
state::Workspace fresh_workspace() { return state::Workspace::empty(); }

}  // namespace

// Owned by the component; the watcher effect holds it weakly and does nothing once it is gone.
struct NativeBridge::State {
  // Cancels the watcher of the previously active session.
  std::optional<async::CancellationToken> watching;
};

NativeBridge::NativeBridge(Scope& scope) : state_(std::make_shared<State>()) {
  const app::Ui ui = app::ui_of(scope);

  // The start-up step, once per mount.
  const std::shared_ptr<const NativeConfig> config = ui.native.peek();
  const std::shared_ptr<native_access::AccessProfile> access = ui.access.peek();
  if (config || access) {
    // The access profile's folder wins when both an access profile and a config are present.
    const std::filesystem::path root = access ? access->folder() : config->root;
    // Emptied because conversation numbers are places in the session list, which finish_load
    // replaces; the projections then fill the workspace again.
    ui.workspace.set(fresh_workspace());
    ui.busy.set(true);
    // Read here, on the interface thread, so the task works on its own copy of the list.
    const Sessions held = ui.sessions.peek();
    scope.spawn("native history", [ui, root, config, access, held,
                                   runtime = scope.reactor().runtime()](TaskLink& link) {
      Loaded loaded = load_history(root, config, access, held, ui.tool_config, runtime, link.token());
      // The task only gathers; the interface's values are changed in this posted step.
      link.post([ui, loaded = std::move(loaded)]() mutable { finish_load(ui, std::move(loaded)); });
    });
  }

  // The watcher: restarted whenever the active session changes.
  Scope* owner = &scope;
  std::weak_ptr<State> weak = state_;
  scope.effect([ui, owner, weak] {
    // Read with get, not peek, so that the effect depends on the active session and runs again
    // when it changes.
    std::shared_ptr<NativeSession> session = ui.session.get();
    auto state = weak.lock();
    if (!state) return;
    // The old watcher is cancelled even when no session follows, so at most one is left current.
    if (state->watching) state->watching->cancel();
    state->watching.reset();
    if (!session) return;
    // One token per watcher. The copy kept in the state is the one the next run cancels, which
    // relies on copies sharing their cancellation.
    const async::CancellationToken mine;
    state->watching = mine;
    owner->spawn("native watcher", [ui, session, mine](TaskLink& base) {
      const TaskLink link = base.narrowed(mine);
      // Subscribed before the first show, so a view published between the two still wakes the
      // loop.
      auto views = session->subscribe();
      auto show = [&] {
        link.post([ui, session, mine] {
          // A posted step may run after the user has switched conversations, so it checks again.
          // The view is read here rather than when posting, which gives the newest one.
          if (mine.is_cancelled() || ui.session.peek() != session) return;
          project(ui, session->view());
        });
      };
      show();
      for (;;) {
        if (!views.changed(link.token())) return;
        show();
      }
    });
  });
}

// Draws nothing; the component is mounted for the work its constructor starts.
VNode NativeBridge::render(const platform::reactive::NoProps&) { return {}; }

namespace {

// The last branch turns every remaining alternative into a deletion, so a new kind of action needs
// its own branch before it.
native_session::navigation_repository::ConversationAction to_action(app::ManageAction action) {
  namespace nav = native_session::navigation_repository;
  return std::visit(
      [](auto& a) -> nav::ConversationAction {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, app::manage::Pin>) return nav::Pin{a.pinned};
        else if constexpr (std::is_same_v<A, app::manage::Archive>) return nav::Archive{a.archived};
        else if constexpr (std::is_same_v<A, app::manage::Rename>) return nav::Rename{std::move(a.title)};
        else return nav::Delete{};
      },
      action);
}

// Forwards the application's calls to the free functions. The native_bridge:: prefix is needed:
// inside the class a plain send(ui) would find the member and call itself.
class Route final : public app::NativeRoute {
 public:
  void send(const app::Ui& ui) override { native_bridge::send(ui); }
  void stop(const app::Ui& ui) override { native_bridge::stop(ui); }
  void new_chat(const app::Ui& ui) override { native_bridge::new_chat(ui); }
  void open(const app::Ui& ui, std::uint64_t id) override { native_bridge::open(ui, id); }
  void manage(const app::Ui& ui, std::uint64_t id, app::ManageAction action) override {
    native_bridge::manage(ui, id, to_action(std::move(action)));
  }
  // Translates a session into its conversation number: index 0 becomes 1. A session that is not in
  // the list is ignored.
  void folder(const app::Ui& ui, const std::shared_ptr<NativeSession>& session, std::string path) override {
    if (!session) return;
    const auto index = session_index(ui, session->id());
    if (!index) return;
    native_bridge::folder(ui, *index + 1, std::move(path));
  }
  std::vector<std::pair<std::string, std::string>> model_choices(const app::Ui& ui) const override {
    return native_bridge::model_choices(ui);
  }
  // True only while the open conversation has neither an attempt nor a message. The view is read
  // with get so that a tracking reader follows its changes.
  bool folder_changeable(const app::Ui& ui) const override {
    const auto& view = ui.session_view.get();
    return view && !view->has_attempt && view->messages->empty();
  }
  VNode bridge() const override { return platform::reactive::component<NativeBridge>(); }
};

}  // namespace

std::shared_ptr<app::NativeRoute> route() { return std::make_shared<Route>(); }

}  // namespace ostrel_vovi::native_bridge
