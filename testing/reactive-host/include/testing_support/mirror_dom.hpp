#pragma once
// A headless page for interface tests. MirrorDom is the PageChannel of a
// Reactor: it applies each `__vovi.apply(...)` to an in-memory DOM as the page
// runtime does, and posts the page's messages back (applied, event, reply,
// eval_done, eval_error, ready) through the MainThread, so a test runs them with
// `main.run_pending()`.
//
// - Finding: by id, class, role, aria-label or text; `serialize()` gives the
//   canonical form the real page's `__vovi.serialize()` gives.
// - Events: `dispatch` walks the same declarative rules as the page and says
//   whether the event was prevented or stopped.
// - Scripts: answered by label (answer, fail, never, on demand) and logged.
// - Files: fake files (or failing reads) served to FileRef reads.
//
// Single-threaded: use it on the thread of its MainThread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/json/value.hpp>
#include <platform/reactive/reactor.hpp>

namespace testing_support {

class MirrorDom final : public platform::reactive::PageChannel {
 public:
  struct Node {
    enum class Kind { kElement, kText };
    Kind kind = Kind::kElement;
    std::uint64_t vovi_id = 0;  // 0 for nodes parsed from raw HTML
    std::string tag;
    bool svg = false;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;  // text nodes
    std::optional<std::string> value;
    bool checked = false;
    bool selected = false;
    std::map<std::string, platform::json::Value, std::less<>> listeners;  // type -> rules
    Node* parent = nullptr;
    std::vector<Node*> children;
    std::vector<std::vector<Node*>> html_blocks;

    const std::string* attr(std::string_view name) const;
    bool has_class(std::string_view cls) const;
    std::string text_content() const;
  };

  // An element of a patch op as the host reads it (defined with the readers).
  struct OpArg;

  struct Dispatched {
    bool prevented = false;
    bool stopped = false;
    int posted = 0;  // event messages posted to native
  };

  struct EvalCall {
    std::uint64_t e = 0;
    std::string label;
    std::string src;
    bool wants_done = false;
    bool ended = false;
  };

  explicit MirrorDom(platform::async::MainThread& main);
  ~MirrorDom() override;
  MirrorDom(const MirrorDom&) = delete;
  MirrorDom& operator=(const MirrorDom&) = delete;

  // Where page messages go.
  void connect(platform::reactive::Reactor& reactor) { reactor_ = &reactor; }
  // The page (re)loaded: clears the DOM and posts {"t":"ready"}.
  void load();

  void send(std::string script) override;

  // Finding (document order, elements only).
  const Node* by_id(std::string_view id) const;
  std::vector<const Node*> by_class(std::string_view cls) const;
  const Node* by_role(std::string_view role) const;
  const Node* by_label(std::string_view aria_label) const;
  // The innermost element whose whole text content equals `text`.
  const Node* by_text(std::string_view text) const;
  const Node* by_vovi_id(std::uint64_t id) const;
  // The canonical serialisation of #main's content.
  std::string serialize() const;
  static std::string serialize(const Node& node);

  // Events. `data` is the event's "d" object as the page would build it.
  Dispatched dispatch(const Node& target, std::string_view type, platform::json::Value data = {});
  Dispatched click(const Node& target, int button = 0);
  Dispatched key(const Node& target, std::string_view type, std::string_view key, bool shift = false,
                 bool ctrl = false, bool composing = false);
  // Sets the field's value as typing would, then dispatches input.
  Dispatched type_text(const Node& target, std::string_view value);
  // Sets a checkbox and dispatches change.
  Dispatched set_checked(const Node& target, bool checked);

  // Script answers by label. The default is to finish with no reply.
  void answer(std::string label, std::vector<platform::json::Value> replies);
  void fail(std::string label, std::string message);
  void never(std::string label);
  void on_demand(std::string label);
  // For on-demand (or never) scripts: reply, finish or fail eval `e` now.
  void reply(std::uint64_t e, const platform::json::Value& value);
  void finish(std::uint64_t e);
  void fail_eval(std::uint64_t e, std::string_view message);
  const std::vector<EvalCall>& evals() const { return evals_; }
  std::vector<std::string> labels() const;

  // Files. The entry is what the page puts in an event's "files" list.
  std::uint64_t add_file(std::string name, std::string mime, std::string bytes);
  platform::json::Value file_entry(std::uint64_t fid) const;
  void fail_reads(std::uint64_t fid, std::string message);
  bool holds_file(std::uint64_t fid) const { return files_.count(fid) != 0; }

  // Every message posted to native, in order.
  const std::vector<std::string>& messages() const { return messages_; }
  // Every apply payload received, as text.
  const std::vector<std::string>& applies() const { return applies_; }
  std::uint64_t applied_seq() const { return applied_; }
  // Op or payload errors (an op naming an unknown node, a bad payload).
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  enum class Mode { kAnswer, kFail, kNever, kOnDemand };
  struct Script {
    Mode mode = Mode::kAnswer;
    std::vector<platform::json::Value> replies;
    std::string message;
  };
  struct File {
    std::string name, mime, bytes;
    std::optional<std::string> failure;
  };

  void post(const platform::json::Value& message);
  void apply_op(std::span<const OpArg> op);
  void post_applied(std::uint64_t seq);
  void run_eval(const platform::json::Value& eval);
  void serve_read(const EvalCall& call);
  Node* make(Node::Kind kind);
  Node* node_of(std::uint64_t id) const;
  void set_node(std::uint64_t id, Node* node);
  void erase_node(std::uint64_t id);
  void clear_nodes();
  Node* known(std::uint64_t id, std::string_view op);
  [[gnu::cold]] void unknown(std::uint64_t id, std::string_view op);
  void detach(Node* node);
  void forget(Node* node);
  void rebuild_children(Node* node);
  std::vector<Node*> parse_html(std::string_view html, bool svg);
  template <class Pred>
  void walk(const Node* node, Pred&& pred, std::vector<const Node*>& out) const;

  platform::async::MainThread& main_;
  platform::reactive::Reactor* reactor_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Every node made, in blocks (a page's first patch makes thousands); never
  // shrinks, so nodes stay where they are.
  static constexpr std::size_t kArenaBlock = 256;
  std::vector<std::unique_ptr<Node[]>> arena_;
  std::size_t arena_used_ = 0;  // nodes made in the last block
  Node* main_node_;
  // Nodes by id. The reactor counts ids from 1, so most index `dense_ids_`;
  // larger ones (a test's own) go in `sparse_ids_`.
  static constexpr std::uint64_t kDenseIds = std::uint64_t{1} << 20;
  std::vector<Node*> dense_ids_;
  std::unordered_map<std::uint64_t, Node*> sparse_ids_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<EvalCall> evals_;
  std::map<std::uint64_t, File> files_;
  std::uint64_t next_fid_ = 1;
  std::vector<std::string> messages_;
  std::vector<std::string> applies_;
  std::vector<std::string> errors_;
  std::uint64_t applied_ = 0;
  // A patch's ops as read, reused from patch to patch (send).
  std::vector<OpArg> scan_args_;
  std::vector<std::size_t> scan_ends_;
};

// The canonical rules walk shared with the page: whether any of `rules`'
// conditions matches event data `d`.
bool rules_match(const platform::json::Value& conditions, const platform::json::Value& d);

}  // namespace testing_support
