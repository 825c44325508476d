#pragma once
// What the answering model sees of a memory: one system text that explains
// the memory and shows it in layers (wiki, reflections, observations, other
// conversations, earlier turns of this conversation), and the window of
// recent messages passed as chat messages.
//
// Pure functions over a state the caller holds under its read lock; nothing
// fails and nothing is written. The retriever is shared and used read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/audience.hpp>
#include <memory_domain/config.hpp>
#include <memory_domain/models.hpp>
#include <memory_retrieval/base.hpp>
#include <memory_retrieval/navigation.hpp>
#include <memory_retrieval/short_term.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/budget.hpp"

namespace memory_domain::state {
struct MemoryState;
}

namespace memory_pipeline::context {

struct ContextSection {
  std::string name;
  std::string text;  // the body, without its heading
  std::vector<std::string> items;
  friend bool operator==(const ContextSection&, const ContextSection&) = default;
};

// The heading a section is shown under; empty for an unknown name.
std::string_view heading(std::string_view section_name);

struct ResponderContext {
  std::optional<std::uint64_t> current_turn;  // present when the short-term section was built
  std::string system;
  std::vector<ContextSection> sections;
  memory_retrieval::base::RetrievalResult retrieval;
  std::vector<memory_domain::models::Message> recent;
  std::string strategy;  // "upfront" or "progressive"
  std::vector<std::string> pinned;
  std::vector<memory_retrieval::navigation::NavStep> trail;
  budget::Fitted budget;
  std::uint64_t dropped_messages = 0;
  std::uint64_t loaded_chars = 0;
  std::uint64_t rounds = 1;
  std::optional<memory_retrieval::navigation::StopReason> stopped;

  // Characters of the system text and of the recent contents, plus loaded_chars.
  std::uint64_t total_chars() const;
  platform::json::Value summary() const;
};

class ContextBuilder {
 public:
  explicit ContextBuilder(std::shared_ptr<const memory_retrieval::base::Retriever> retriever)
      : retriever_(std::move(retriever)) {}

  ResponderContext build(const memory_domain::state::MemoryState& state, std::string_view query,
                         const memory_domain::config::MemoryConfig& config,
                         std::optional<std::string_view> conversation_id) const;
  ResponderContext build_scoped(const memory_domain::state::MemoryState& state, std::string_view query,
                                const memory_domain::config::MemoryConfig& config,
                                std::optional<std::string_view> conversation_id,
                                const memory_domain::audience::Scope& scope) const;

  const memory_retrieval::base::Retriever& retriever() const { return *retriever_; }

 private:
  std::shared_ptr<const memory_retrieval::base::Retriever> retriever_;
};

// The conversation's newest `keep` messages, grown backwards to a user
// message within `tokens` (0: no growth), and back to the first unobserved one.
std::vector<memory_domain::models::Message> recent_window(const memory_domain::state::MemoryState& state,
                                                          std::uint64_t keep, std::uint64_t tokens,
                                                          std::optional<std::string_view> conversation_id);

// Pages the query names (at most 8), then up to `top_k` BM25 hits that are
// neither named nor sensitive.
memory_retrieval::base::RetrievalResult entity_retrieval(const memory_retrieval::base::Retriever& retriever,
                                                         const memory_domain::state::MemoryState& state,
                                                         std::string_view query, std::size_t top_k);

// The conversation's turn tools, for a live conversation with short-term memory on.
std::optional<memory_retrieval::short_term::ShortTermMemory> short_term_memory(
    const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
    std::optional<std::string_view> conversation_id);

}  // namespace memory_pipeline::context

namespace memory_pipeline::context_scope {

// Narrows sections and retrieval for a scoped audience; the default scope
// changes nothing.
void apply(const memory_domain::state::MemoryState& state, const memory_domain::audience::Scope& scope,
           std::vector<context::ContextSection>& sections, memory_retrieval::base::RetrievalResult& retrieval);

}  // namespace memory_pipeline::context_scope
