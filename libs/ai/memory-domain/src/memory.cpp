#include "memory_domain/memory.hpp"

namespace memory_domain::memory {

std::string queue_id() { return ids::new_id("q"); }

MemoryMeta MemoryMeta::create(std::string_view id, std::string_view name, config::MemoryConfig config) {
  MemoryMeta m;
  m.id = std::string(id);
  m.name = std::string(name);
  m.created_at = ids::now();
  m.config = std::move(config);
  return m;
}

const json::Record<MemoryMeta>& describe(json::Tag<MemoryMeta>) {
  using R = MemoryMeta;
  static const json::Record<R> r{
      "MemoryMeta",
      {
          json::field("id", &R::id),
          json::field("name", &R::name),
          json::field("created_at", &R::created_at, json::defaulted_by([] { return ids::now(); })),
          json::field("config", &R::config, json::defaulted_by([] { return config::MemoryConfig{}; })),
          json::field("replay_running", &R::replay_running, json::defaulted),
          json::field("replay_prioritised_only", &R::replay_prioritised_only, json::defaulted),
          json::field("replay_lanes", &R::replay_lanes, json::defaulted_by([] { return std::uint64_t{1}; })),
      }};
  return r;
}

}  // namespace memory_domain::memory
