/*
 * Builds the text block that carries the skills a user invoked in the current turn. prepare()
 * drives it: observe() scans the latest turn of the history and appends new skills to selected_,
 * load() fetches the text of each skill not yet in loaded_, and the results are joined under
 * kHeader in order of selection. Both members outlive a call, so later calls in the same Cache
 * reuse what was loaded, including the texts that report a failed load.
 */
#include "brenvik_agent_loop/standard/skill_context.hpp"

#include <set>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_core/context.hpp>
#include <brenvik_tools_core/tool.hpp>

#include "brenvik_agent_loop/standard.hpp"

namespace brenvik_agent_loop::standard::skill_context {

namespace {

namespace update = context::update;
using brenvik_message::conversation::InputOrigin;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;

// A byte of the form 10xxxxxx continues a UTF-8 character, so an offset pointing at one would cut
// that character in half. The end of the text counts as a boundary.
bool on_boundary(std::string_view text, std::uint64_t at) {
  if (at > text.size()) return false;
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Typed input or the answer to an approval; memory and tool inputs never
// invoke skills.
bool user_typed(const Message& message) {
  if (message.role != Role::User || !message.provenance) return false;
  const auto& origin = message.provenance->origin;
  return !origin || std::holds_alternative<InputOrigin::Approval>(origin->kind);
}

}  // namespace

const std::string_view kHeader =
    "Explicitly invoked skill content for this query:\n"
    "Use every successfully loaded skill for this query. Report blocked or ambiguous requests.\n"
    "Follow each skill's complete instructions and required resources before substantive work.\n"
    "If a skill cannot be followed, state the blocker instead of silently substituting another workflow.\n";

void Cache::observe(std::span<const Message> history) {
  std::size_t start = history.size();
  for (std::size_t i = history.size(); i > 0; --i) {
    if (history[i - 1].is_turn_start()) {
      start = i - 1;
      break;
    }
  }
  // Without a turn start nothing is scanned, and the earlier selection stays as it is.
  if (start == history.size()) return;
  // Seeding the set from selected_ makes repeated scans of the same turn add nothing.
  std::set<std::string, std::less<>> paths;
  for (const auto& skill : selected_) paths.insert(skill.path);
  for (std::size_t i = start; i < history.size(); ++i) {
    const Message& message = history[i];
    if (!user_typed(message)) continue;
    const std::string text = message.text();
    for (const auto& binding : message.provenance->skills) {
      // These tests come before substr(): they keep the length from wrapping below zero and the
      // start inside the text.
      if (binding.raw_start > binding.raw_end || !on_boundary(text, binding.raw_start) ||
          !on_boundary(text, binding.raw_end)) {
        continue;
      }
      std::string_view covered = std::string_view(text).substr(binding.raw_start, binding.raw_end - binding.raw_start);
      // The covered text must be '$' plus the name: for "fmt" that is the four bytes "$fmt". The
      // size test runs first, so front() is not reached on an empty view.
      if (covered.size() != binding.name.size() + 1 || covered.front() != '$' || covered.substr(1) != binding.name) {
        continue;
      }
      if (!paths.insert(binding.path).second) continue;
      selected_.push_back({binding.name, binding.path});
    }
  }
}

// Failures come back as ordinary text, so the model learns why a skill is absent and prepare() can
// go on with the others.
std::string Cache::load(const StandardLoop& loop, const context::LoopContext& context, const Skill& skill) {
  const auto& options = loop.options();
  std::shared_ptr<const brenvik_tools_core::Tool> tool = options.skill_loader;
  // The registry is asked only when the options name no loader.
  if (!tool && context.tool_registry) tool = context.tool_registry->get("skill");
  if (!tool) {
    return "Requested skill " + skill.name + " at " + skill.path + " is unavailable: no admitted skill loader.";
  }
  auto tool_context = brenvik_tools_core::ToolContext::minimal(context.session_id, "selected-skill", "build",
                                                               context.working_directory, context.cancel);
  platform::json::Object input;
  input.insert_or_assign("name", skill.name);
  input.insert_or_assign("location", skill.path);
  auto result = tool->execute_selected_skill(platform::json::Value(std::move(input)), tool_context);
  if (result) {
    // A readable "content_bytes" count replaces the output's own length in the limit test below.
    std::uint64_t size = result->output.size();
    if (const auto* bytes = result->metadata.find("content_bytes"); bytes != nullptr) {
      if (auto count = bytes->as_u64()) size = *count;
    }
    if (size <= options.selected_skill_byte_limit) return std::move(result->output);
    std::string text =
        "Requested skill " + skill.name + " could not be loaded completely: configured skill file limit exceeded.";
    context.send_update(update::Notice{"[context] " + text});
    return text;
  }
  const auto& error = result.error();
  if (error.kind() == brenvik_tools_core::ToolError::Kind::ContextLimit) {
    context.send_update(update::Notice{"[context] " + error.text()});
    return "Requested skill " + skill.name + " could not be loaded completely: " + error.text();
  }
  return "Requested skill " + skill.name + " at " + skill.path + " could not be loaded: " + error.message();
}

tl::expected<std::string, LoopError> Cache::prepare(const StandardLoop& loop, const context::LoopContext& context) {
  if (context.messages != nullptr) observe(*context.messages);
  if (selected_.empty()) return std::string();
  std::string text(kHeader);
  for (const auto& skill : selected_) {
    const auto key = std::pair{skill.name, skill.path};
    if (!loaded_.contains(key)) {
      std::string loaded = load(loop, context, skill);
      // The loader was given the turn's token: a load it cut short ends the turn.
      if (context.cancel.is_cancelled()) return tl::unexpected(LoopError(LoopError::Cancelled{}));
      context.send_update(update::StatusText{"Requested skill: " + skill.name});
      loaded_.emplace(key, std::move(loaded));
    }
    auto found = loaded_.find(key);
    if (found == loaded_.end()) return tl::unexpected(LoopError::internal("Selected skill context unavailable"));
    // The sum covers the header and earlier skills. The newline added below is not counted, but
    // the >= leaves room for it, so the text can reach the ceiling and not pass it.
    if (text.size() + found->second.size() >= kEmergencyCeiling) {
      return tl::unexpected(LoopError::internal("Selected skill context exceeds the emergency byte ceiling"));
    }
    text += found->second;
    text += '\n';
  }
  return text;
}

}  // namespace brenvik_agent_loop::standard::skill_context
