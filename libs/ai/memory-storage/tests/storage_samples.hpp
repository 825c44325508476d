#pragma once
// Deterministic records for the store's tests and its crash-test child: the
// same index always gives the same bytes, so a parent can tell which version
// of a file a killed child left behind.

#include <cstdint>
#include <string>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/memory.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/wiki/records.hpp>

namespace memory_storage::samples {

namespace md = memory_domain;

inline md::dag::node::Node sample_node(std::uint64_t i, std::size_t padding = 0) {
  md::dag::payload::TurnSummaries payload;
  payload.summaries.push_back({"msg_" + std::to_string(i), "summary " + std::to_string(i) + std::string(padding, 'x')});
  return md::dag::node::Node::create({}, "author", md::dag::node::Hlc{static_cast<std::int64_t>(1'700'000'000'000'000 + i), 0},
                                     {}, md::dag::payload::Payload(std::move(payload)));
}

inline md::events::Event sample_event(std::uint64_t i) {
  md::events::Event e;
  e.seq = i;
  e.type = "stage.started";
  e.turn = i / 3;
  e.ts = *md::ids::Time::from_unix(1'700'000'000 + static_cast<std::int64_t>(i));
  e.payload.insert_or_assign("stage", platform::json::Value("observer"));
  return e;
}

inline md::state::MemoryState sample_state(std::uint64_t i, std::size_t pages = 3) {
  md::state::MemoryState s;
  s.turn = i;
  for (std::size_t p = 0; p < pages; ++p) {
    const std::string slug = "topic/page-" + std::to_string(p);
    auto page = md::models::WikiPage::make(slug, "Page " + std::to_string(p), "About " + std::to_string(i), i);
    s.wiki.pages.insert_or_assign(slug, std::move(page));
  }
  return s;
}

inline md::memory::MemoryMeta sample_meta(std::string id) {
  md::memory::MemoryMeta m;
  m.id = std::move(id);
  m.name = "Sample";
  m.created_at = *md::ids::Time::from_unix(1'700'000'000);
  return m;
}

}  // namespace memory_storage::samples
