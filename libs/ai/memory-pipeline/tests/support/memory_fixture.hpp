#pragma once
// A memory folder opened as the memory service opens it (the file store, its
// nodes checked and folded, a ledger whose node store appends to
// `dag.jsonl`), an event sink that records, a provider over the scripted
// model server that can announce a context window, and readers of the
// requests the server saw. Shared by the stage tests and the crash child.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/memory.hpp>
#include <memory_domain/shared.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <memory_storage/store.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace memory_pipeline::testing {

namespace json = platform::json;
using memory_domain::dag::ledger::Ledger;
using memory_domain::dag::node::Node;

// Appends each node to the store's `dag.jsonl`; the hook runs just before
// (false) and just after (true) each append, with the node's payload kind.
class StoreNodes final : public memory_domain::dag::ledger::NodeStore {
 public:
  using Hook = std::function<void(std::string_view kind, bool after)>;
  StoreNodes(memory_storage::MemoryStore& store, Hook hook = {}) : store_(store), hook_(std::move(hook)) {}
  memory_domain::dag::ledger::Persisted persist(const Node& node) override {
    const std::string_view kind = memory_domain::dag::payload::kind(node.payload);
    if (hook_) hook_(kind, false);
    auto appended = store_.append_node(node);
    if (!appended) return tl::unexpected(appended.error().message());
    if (hook_) hook_(kind, true);
    return {};
  }

 private:
  memory_storage::MemoryStore& store_;
  Hook hook_;
};

struct OpenMemory {
  std::unique_ptr<memory_storage::store::FsMemoryStore> store;
  std::optional<memory_domain::shared::SharedState> state;
  std::shared_ptr<Ledger> ledger;

  // Opens (or first creates) the memory in `folder`; the error as text.
  static tl::expected<OpenMemory, std::string> open(const std::filesystem::path& folder, StoreNodes::Hook hook = {}) {
    OpenMemory m;
    if (std::filesystem::exists(folder)) {
      auto opened = memory_storage::store::FsMemoryStore::open(folder);
      if (!opened) return tl::unexpected(opened.error().message());
      m.store = std::move(*opened);
    } else {
      auto created = memory_storage::store::FsMemoryStore::create(
          folder, memory_domain::memory::MemoryMeta::create(folder.filename().string(), "Test", {}));
      if (!created) return tl::unexpected(created.error().message());
      m.store = std::move(*created);
    }
    auto nodes = m.store->load_nodes();
    if (!nodes) return tl::unexpected(nodes.error().message());
    auto checked = memory_domain::dag::integrity::validate_and_fold(*nodes);
    if (!checked) return tl::unexpected(checked.error().message());
    m.state.emplace(std::move(checked->state));
    m.ledger = Ledger::create(*m.state, std::make_shared<StoreNodes>(*m.store, std::move(hook)), "dev", *nodes);
    if (nodes->empty()) {
      // A ledger begins with its genesis.
      auto genesis = m.ledger->commit(memory_domain::dag::payload::Genesis{"Test", {}});
      if (!genesis) return tl::unexpected(genesis.error().message());
    }
    return m;
  }
};

class RecordingSink final : public memory_domain::shared::EventSink {
 public:
  void emit(std::string kind, json::Object payload) override {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(kind), std::move(payload));
  }
  std::vector<std::pair<std::string, json::Object>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.first);
    return out;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Object>> events_;
};

// A provider that passes every call on and describes one model with a
// context window.
class WindowProvider final : public memory_llm::LlmProvider {
 public:
  WindowProvider(memory_llm::LlmProviderHandle inner, std::string model, std::optional<std::uint64_t> window)
      : inner_(std::move(inner)), model_(std::move(model)), window_(window) {}
  json::Value status() const override { return inner_->status(); }
  std::vector<memory_llm::ModelInfo> models() const override {
    memory_llm::ModelInfo info;
    info.id = model_;
    info.name = model_;
    info.context_window = window_;
    return {info};
  }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest& request,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const override {
    return inner_->complete(request, token, deadline);
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline deadline) const override {
    return inner_->complete_streaming_checked(request, observer, token, deadline);
  }

 private:
  memory_llm::LlmProviderHandle inner_;
  std::string model_;
  std::optional<std::uint64_t> window_;
};

inline constexpr std::string_view kModel = "test-model";

// The real provider over the server at `base_url`; none when it cannot be built.
inline memory_llm::LlmProviderHandle server_provider(const std::string& base_url,
                                                     std::optional<std::uint64_t> window = std::nullopt) {
  brenvik_message::model::ModelInfo info;
  info.id = std::string(kModel);
  info.provider_id = "openai-compatible";
  info.name = std::string(kModel);
  auto built = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({base_url, info, {}, {}}, false);
  if (!built) return nullptr;
  auto provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(
      brenvik_message::attempt_record::Binding{"ostrel", "acct-1"}, *built);
  return std::make_shared<WindowProvider>(provider, std::string(kModel), window);
}

// Every stage on the test model.
inline memory_domain::config::MemoryConfig test_config() {
  memory_domain::config::MemoryConfig c;
  for (auto* m : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) {
    m->model = std::string(kModel);
    m->effort = "low";
  }
  return c;
}

// The request body's messages of one role, in order.
inline std::vector<std::string> contents_of(const json::Value& body, std::string_view role) {
  std::vector<std::string> out;
  if (const json::Value* messages = body.find("messages"))
    for (const json::Value& m : messages->array())
      if (m.find("role") && m.find("role")->string() == role && m.find("content") && m.find("content")->is_string())
        out.push_back(m.find("content")->string());
  return out;
}

// The stage input a request carries (its first user message after "Input:\n").
inline json::Value stage_input(const json::Value& body) {
  const std::vector<std::string> users = contents_of(body, "user");
  if (users.empty() || !users.front().starts_with("Input:\n")) return nullptr;
  auto parsed = json::parse(std::string_view(users.front()).substr(7));
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace memory_pipeline::testing
