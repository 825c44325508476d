/*
 * Collects the ids a source owns by asking each listed tool, so the list must hold no null.
 */
#include "brenvik_tools/registry/live.hpp"

namespace brenvik_tools::registry::live {

ToolSourceBinding ToolSourceBinding::create(std::shared_ptr<ToolSource> source, const ToolList& tools) {
  ToolSourceBinding binding{std::move(source), {}};
  for (const auto& tool : tools) binding.owned.insert(tool->id());
  return binding;
}

}  // namespace brenvik_tools::registry::live
