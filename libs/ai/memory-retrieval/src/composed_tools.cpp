/*
 * Puts a memory toolbox and an external one behind a single interface. create() takes a copy of
 * the external catalog and refuses it if a name could be confused with a memory tool. From then on
 * an external tool is listed or run only while the external toolbox still reports it exactly as
 * captured, so a tool that appears later or changes its description or schema drops out. Calls
 * look at the memory toolbox first and reach the external one through that check.
 */
#include "memory_retrieval/composed_tools.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace memory_retrieval::composed_tools {

using memory_llm::LlmError;
using memory_llm::ToolSpec;

namespace {

constexpr std::string_view kRefusedCatalog = "External tool catalog has a duplicate, empty or reserved memory-tool name";
constexpr std::string_view kNotOffered = "Tool is not in the captured, currently offered catalog";

bool offers(const std::vector<ToolSpec>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolSpec& t) { return t.name == name; });
}

// Name, description and schema; the schemas compared as JSON values.
bool same_tool(const ToolSpec& a, const ToolSpec& b) { return a == b; }

}  // namespace

tl::expected<ComposedToolbox, LlmError> ComposedToolbox::create(navigation::Toolbox& memory,
                                                                 navigation::Toolbox& external) {
  // Wiki and short-term names are reserved even when this memory toolbox does not offer them now,
  // because what it offers can change during a run.
  std::set<std::string, std::less<>> reserved;
  for (const ToolSpec& t : navigation::wiki_tool_specs()) reserved.insert(t.name);
  for (const ToolSpec& t : short_term::tool_specs()) reserved.insert(t.name);
  for (const ToolSpec& t : memory.tools()) reserved.insert(t.name);
  std::vector<ToolSpec> catalog = external.tools();
  std::set<std::string, std::less<>> seen;
  for (const ToolSpec& t : catalog) {
    // insert() reports false for a name already seen, so one bad entry refuses the whole catalog
    // instead of being dropped from it.
    if (t.name.empty() || reserved.count(t.name) || !seen.insert(t.name).second)
      return tl::unexpected(LlmError::rejected(std::string(kRefusedCatalog)));
  }
  return ComposedToolbox(memory, external, std::move(catalog));
}

const ToolSpec* ComposedToolbox::captured(std::string_view name) const {
  for (const ToolSpec& t : catalog_)
    if (t.name == name) return &t;
  return nullptr;
}

std::vector<ToolSpec> ComposedToolbox::tools() const {
  std::vector<ToolSpec> out = memory_->tools();
  // The external toolbox is asked afresh on each call; the captured copy serves only as the
  // standard to compare with.
  for (ToolSpec& t : external_->tools()) {
    const ToolSpec* c = captured(t.name);
    if (c && same_tool(*c, t)) out.push_back(std::move(t));
  }
  return out;
}

navigation::Executed ComposedToolbox::execute(const memory_llm::ToolCall& call) { return memory_->execute(call); }

navigation::ExecResult ComposedToolbox::execute_checked(const memory_llm::ToolCall& call,
                                                        const platform::async::CancellationToken& token,
                                                        platform::async::Deadline deadline) {
  return execute_in_context(call, {}, token, deadline);
}

navigation::ExecResult ComposedToolbox::execute_in_context(const memory_llm::ToolCall& call,
                                                           std::span<const memory_llm::ChatMessage> conversation,
                                                           const platform::async::CancellationToken& token,
                                                           platform::async::Deadline deadline) {
  if (offers(memory_->tools(), call.name)) return memory_->execute_in_context(call, conversation, token, deadline);
  if (const ToolSpec* c = captured(call.name)) {
    // Checked again at the time of the call, since the catalog may have changed after tools() was
    // last read.
    const std::vector<ToolSpec> now = external_->tools();
    const bool still = std::any_of(now.begin(), now.end(), [&](const ToolSpec& t) { return same_tool(*c, t); });
    if (still) {
      navigation::ExecResult r = external_->execute_in_context(call, conversation, token, deadline);
      // Replaces whatever note the external toolbox set; an error result is returned untouched.
      if (r) r->step.note = "skipped";
      return r;
    }
  }
  return tl::unexpected(LlmError::rejected(std::string(kNotOffered)));
}

std::optional<navigation::StopReason> ComposedToolbox::stop_reason() const {
  if (auto r = memory_->stop_reason()) return r;
  return external_->stop_reason();
}

}  // namespace memory_retrieval::composed_tools
