/*
 * Runs the whole app::App in a test and lets the test observe it in three ways: the scripts the
 * page was asked to evaluate, the call lists of the routes, and the captured app::Ui. Frame's
 * constructor prepares the page's answers, provides slots and routes at the root scope, then
 * mounts and drains the main thread, so a test begins with a settled page. From there act and the
 * click helpers change something and drain the main thread again before they return. FrameOptions
 * is read only during that construction.
 */
#pragma once
// A mounted frame on the headless page: a manual clock, recording fake
// routes, probe slots that capture the interface context and mark where each
// slot is placed, and helpers to find and drive elements.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/wait.hpp>

#include "ostrel_vovi/app/app.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::frame_testing {

using platform::reactive::el;
using platform::reactive::VNode;
using Node = testing_support::MirrorDom::Node;

// Turns the commands it receives into lines of text in the order they arrive, so a test can
// compare a whole sequence at once. The const queries add no line; two of them answer from fields
// a test may set.
struct RecordingNative final : app::NativeRoute {
  std::vector<std::string> calls;
  void send(const app::Ui&) override { calls.push_back("send"); }
  void stop(const app::Ui&) override { calls.push_back("stop"); }
  void new_chat(const app::Ui&) override { calls.push_back("new_chat"); }
  void open(const app::Ui&, std::uint64_t id) override { calls.push_back("open " + std::to_string(id)); }
  void manage(const app::Ui&, std::uint64_t id, app::ManageAction action) override {
    // The action is flattened into words: Pin with pinned false on id 3 is recorded as "manage 3
    // unpin". The last branch takes whatever alternative is not named before it.
    std::string what = std::visit(
        [](const auto& a) -> std::string {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, app::manage::Pin>) return a.pinned ? "pin" : "unpin";
          else if constexpr (std::is_same_v<A, app::manage::Archive>) return a.archived ? "archive" : "restore";
          else if constexpr (std::is_same_v<A, app::manage::Rename>) return "rename " + a.title;
          else return "delete";
        },
        action);
    calls.push_back("manage " + std::to_string(id) + " " + what);
  }
  // Only the presence of the session is recorded. It must not be dereferenced, because
  // fake_session hands out a pointer with no object behind it.
  void folder(const app::Ui&, const std::shared_ptr<native_session::NativeSession>& session,
              std::string path) override {
    calls.push_back(std::string("folder ") + (session ? "session" : "null") + " " + path);
  }
  std::vector<std::pair<std::string, std::string>> choices;
  bool changeable = true;
  std::vector<std::pair<std::string, std::string>> model_choices(const app::Ui&) const override { return choices; }
  bool folder_changeable(const app::Ui&) const override { return changeable; }
  VNode bridge() const override { return el("div").attr("id", "probe-native-bridge"); }
};

// Chat actions are separate methods on this route, so their lines carry no "manage" prefix:
// pin_chat with id 3 and false leaves "unpin 3". The route reports not ready until a test sets
// is_ready.
struct RecordingMemory final : app::MemoryRoute {
  std::vector<std::string> calls;
  bool is_ready = false;
  bool ready(const app::Ui&) const override { return is_ready; }
  void send(const app::Ui&) override { calls.push_back("send"); }
  void stop(const app::Ui&) override { calls.push_back("stop"); }
  void new_chat(const app::Ui&) override { calls.push_back("new_chat"); }
  void open(const app::Ui&, std::uint64_t id) override { calls.push_back("open " + std::to_string(id)); }
  void set_draft(const app::Ui&, std::string text) override { calls.push_back("set_draft " + text); }
  void delete_chat(const app::Ui&, std::uint64_t id) override { calls.push_back("delete " + std::to_string(id)); }
  void rename_chat(const app::Ui&, std::uint64_t id, std::string text) override {
    calls.push_back("rename " + std::to_string(id) + " " + text);
  }
  void archive_chat(const app::Ui&, std::uint64_t id, bool archived) override {
    calls.push_back((archived ? "archive " : "restore ") + std::to_string(id));
  }
  void pin_chat(const app::Ui&, std::uint64_t id, bool pinned) override {
    calls.push_back((pinned ? "pin " : "unpin ") + std::to_string(id));
  }
  void folder(const app::Ui&, std::uint64_t id, std::string path) override {
    calls.push_back("folder " + std::to_string(id) + " " + path);
  }
  void start_sync(const app::Ui&) override { calls.push_back("start_sync"); }
  // The id differs from the native route's probe, so a test can tell which of the two bridges is
  // mounted.
  VNode bridge() const override { return el("div").attr("id", "probe-memory-bridge"); }
};

// Captures the interface context of the scope it is mounted in.
struct ProbeProps {
  // Not owned: the target has to outlive the mounted probe. A null pointer turns the capture off.
  std::optional<app::Ui>* out = nullptr;
  bool operator==(const ProbeProps&) const = default;
};
class UiProbe final : public platform::reactive::Component<ProbeProps> {
 public:
  explicit UiProbe(platform::reactive::Scope& scope) : scope_(&scope) {}
  VNode render(const ProbeProps& props) override {
    // Only an empty target is filled, so rendering again does not replace the context a test
    // already uses.
    if (props.out != nullptr && !*props.out) *props.out = app::ui_of(*scope_);
    return el("div").attr("id", "probe-login");
  }

 private:
  platform::reactive::Scope* scope_;
};

// The defaults describe the preview case: storage that answers with an empty text, saves that
// succeed, both routes present and no engine.
struct FrameOptions {
  // The stored preview text the load answers; none: the load is never answered.
  std::optional<std::string> stored = std::string();
  // The page's answer to a save; false is how a test brings up the storage notice.
  bool save_answers = true;
  bool with_routes = true;
  // Provides a connection before the mount, in which case the frame starts from the empty
  // workspace and does not ask for the stored one.
  bool memory_at_mount = false;
  std::optional<std::uint64_t> sourcebooks;
  // Fills further slots before the frame mounts.
  std::function<void(app::Slots&)> more_slots;
  // The same, with the root scope for what must be made there.
  std::function<void(platform::reactive::Scope&, app::Slots&)> root_slots;
};

// Lets a test adjust a default set of options inside the expression that constructs the Frame.
template <class F>
FrameOptions options(F&& set) {
  FrameOptions o;
  set(o);
  return o;
}

inline std::shared_ptr<memory_ui::MemoryConnection> fake_connection() {
  // The connection a profile without an account gets: no runtime, no
  // execution, no effort. Mostly only its presence matters to the frame.
  auto connection = std::make_shared<memory_ui::MemoryConnection>();
  connection->config = memory_domain::config::MemoryConfig::unconfigured();
  return connection;
}
// For places where only the presence or equality of a session counts. The pointer is non-null and
// the same on every call, but no session lives there, so reading through it is undefined
// behaviour.
inline std::shared_ptr<native_session::NativeSession> fake_session() {
  static const auto owner = std::make_shared<int>(0);  // aliasing: the object is never touched
  return std::shared_ptr<native_session::NativeSession>(owner, reinterpret_cast<native_session::NativeSession*>(0x30));
}
// Made like fake_session: it can be passed on, tested for null and compared, but not read.
inline std::shared_ptr<const native_bridge::NativeConfig> fake_native() {
  static const auto owner = std::make_shared<int>(0);  // aliasing: the object is never touched
  return std::shared_ptr<const native_bridge::NativeConfig>(owner,
                                                            reinterpret_cast<const native_bridge::NativeConfig*>(0x40));
}
inline std::shared_ptr<native_access::AccessProfile> fake_access() {
  // An aliasing pointer: it owns nothing of the profile type, so nothing ever
  // touches the object (not even enable_shared_from_this's hook-up).
  static const auto owner = std::make_shared<int>(0);
  return std::shared_ptr<native_access::AccessProfile>(owner, reinterpret_cast<native_access::AccessProfile*>(0x20));
}

// The members are declared in order of dependency: the runtime uses the clock, the page uses the
// main thread, and the reactor uses all of these. Destruction runs the other way, so the reactor
// goes before what it refers to. The slots and the folder chooser capture `this`, so a Frame has
// to stay where it was constructed.
struct Frame {
  platform::async::TestMainThread main;
  platform::async::ManualClock clock;
  // Time in this runtime comes from the manual clock, so it passes only when a test advances it.
  platform::async::Runtime runtime{[this] {
    platform::async::RuntimeOptions o;
    o.clock = &clock;
    return o;
  }()};
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  std::shared_ptr<RecordingNative> native = std::make_shared<RecordingNative>();
  std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();
  std::optional<app::Ui> ui;
  std::vector<std::string> chosen_folders;

  explicit Frame(FrameOptions options = {}) {
    page.connect(reactor);
    page.load();
    main.run_pending();
    // The answers have to be in place before the mount, because the frame asks for the stored text
    // while it starts.
    if (options.stored) {
      page.answer("load", {platform::json::Value(*options.stored)});
    } else {
      page.never("load");
    }
    page.answer("save", {platform::json::Value(options.save_answers)});
    // A pause ends only when a test finishes it, which puts the end of a notice's timer under the
    // test's control.
    page.on_demand("pause");
    app::Slots slots;
    // This slot is what fills `ui`, so a test that replaces it leaves `ui` empty.
    slots.login_overlay = [this] { return platform::reactive::component<UiProbe>(ProbeProps{&ui}); };
    slots.memory_browser = [] { return VNode(el("div").attr("id", "probe-memory-browser")); };
    slots.memory_topbar_actions = [] { return VNode(el("div").attr("id", "probe-memory-actions")); };
    slots.sourcebooks_view = [] { return VNode(el("div").attr("id", "probe-sourcebooks")); };
    slots.sourcebooks_topbar_actions = [] { return VNode(el("div").attr("id", "probe-sourcebooks-actions")); };
    // The id passed to the form becomes the probe's text, so a test can read which one the frame
    // chose.
    slots.rename_memory_form = [](const std::string& id) {
      return VNode(el("div").attr("id", "probe-rename-memory").text(id));
    };
    slots.forget_memory_form = [](const std::string& id) {
      return VNode(el("div").attr("id", "probe-forget-memory").text(id));
    };
    slots.absorb_memory_form = [](const std::string& id) {
      return VNode(el("div").attr("id", "probe-absorb-memory").text(id));
    };
    // Copied, because the slot's function is called after the options parameter is gone.
    const auto count = options.sourcebooks;
    slots.sourcebook_count = [count](const app::Ui&) { return count; };
    // Both callbacks run after the default probes are set, so a test can replace any of them.
    if (options.more_slots) options.more_slots(slots);
    if (options.root_slots) options.root_slots(reactor.root(), slots);
    reactor.root().provide(slots);
    if (options.with_routes) reactor.root().provide(app::Routes{native, memory});
    // The list is read at the time of the call, so a test can fill it after construction. The
    // first entry is answered and not removed; an empty list stands for a chooser closed without a
    // choice.
    reactor.root().provide(app::FolderChooser{[this](const std::string&) -> std::optional<std::filesystem::path> {
      if (chosen_folders.empty()) return std::nullopt;
      return std::filesystem::path(chosen_folders.front());
    }});
    if (options.memory_at_mount) reactor.root().provide(fake_connection());
    reactor.mount(platform::reactive::component<app::App>());
    main.run_pending();
  }

  void settle() { main.run_pending(); }
  // Waits until the page shows `text` (what it shows may load on the runtime).
  const Node* wait_text(std::string_view text) {
    const Node* found = nullptr;
    // Each attempt drains the main thread first, so that work posted there from the runtime
    // reaches the page. A timeout records a failure and returns null, so callers check the result
    // before using it.
    EXPECT_TRUE(testing_support::wait_until([&] {
      settle();
      found = page.by_text(text);
      return found != nullptr;
    })) << text;
    return found;
  }
  // Runs `fn` as one batch, as a handler would, then lets the page answer.
  template <class F>
  void act(F&& fn) {
    reactor.batch(std::forward<F>(fn));
    settle();
  }

  // A missing element records a failure and yields an empty node, so the reference is valid in
  // either case and the test can go on.
  const Node& by_id(std::string_view id) {
    const Node* n = page.by_id(id);
    if (n == nullptr) ADD_FAILURE() << "no element #" << id;
    static const Node none;
    return n != nullptr ? *n : none;
  }
  bool has(std::string_view id) const { return page.by_id(id) != nullptr; }
  std::string attr(const Node& n, std::string_view name) {
    const std::string* v = n.attr(name);
    return v != nullptr ? *v : std::string("<none>");
  }
  void click(const Node& n) {
    page.click(n);
    settle();
  }
  void click_label(std::string_view label) {
    const Node* n = page.by_label(label);
    ASSERT_NE(n, nullptr) << label;
    click(*n);
  }
  void click_text(std::string_view text) {
    // The text may belong to an element inside the button, so the search climbs through the
    // parents to the nearest button and fails if there is none.
    const Node* n = page.by_text(text);
    ASSERT_NE(n, nullptr) << text;
    while (n != nullptr && n->tag != "button") n = n->parent;
    ASSERT_NE(n, nullptr) << text;
    click(*n);
  }
  // `from` is an earlier result of eval_count. It is clamped to the number of labels, so a
  // position past the end gives an empty list and not an invalid range.
  std::vector<std::string> labels_since(std::size_t from) const {
    auto all = page.labels();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::size_t eval_count() const { return page.evals().size(); }
  std::size_t count(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& e : page.evals()) n += e.label == label ? 1 : 0;
    return n;
  }
  // Requires that the login probe has rendered, since `ui` is dereferenced without a check.
  const state::Workspace& workspace() const { return ui->workspace.peek(); }
};

}  // namespace ostrel_vovi::frame_testing
