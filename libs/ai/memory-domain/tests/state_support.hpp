/*
 * Fills model records with fixed values so a test names only the fields it cares about, and reads
 * or compares fixture files below OV_FIXTURES_DIR. The record builders share one creation time,
 * which keeps written text repeatable. Failures inside these helpers are reported through EXPECT,
 * so a helper still returns something and the calling test runs on.
 */
#pragma once
// Small builders shared by the memory state tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "memory_domain/ids.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/wiki/records.hpp"
#include "fixtures.hpp"

namespace memory_domain::testing {

namespace json = platform::json;

// Compares `actual` with a golden file; with OV_UPDATE_GOLDENS set in the
// environment, rewrites the file instead (review the diff before committing).
inline void expect_golden(std::string_view path, const std::string& actual) {
  // Rewriting returns before the comparison, so a run with the variable set checks nothing here.
  // The newline goes into the file only and is not part of `actual`.
  if (std::getenv("OV_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(std::string(OV_FIXTURES_DIR "/") + std::string(path)) << actual << "\n";
    return;
  }
  EXPECT_EQ(actual, fixture_text(path)) << path;
}

// A fixture that cannot be read as T marks the test failed and yields a default T, so later
// failures in the same test may only be a consequence of this one.
template <class T>
T fixture_record(std::string_view path) {
  auto r = json::read_text<T>(fixture_text(path));
  EXPECT_TRUE(r) << path << ": " << r.error().message();
  return r ? *r : T{};
}

// A fixed instant rather than the clock, with a fraction of a second so that the written form has
// to carry one.
inline const ids::Time kAt = *ids::Time::from_civil(2025, 3, 9, 14, 5, 7, 250'000'000);

inline models::Conversation conversation(std::string id, std::string title = "Chat") {
  models::Conversation c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.source = "live";
  c.created_at = kAt;
  return c;
}

inline models::Message message(std::string id, std::optional<std::string> conversation_id,
                               models::Speaker role, std::string content, bool observed = false) {
  models::Message m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation_id);
  m.role = role;
  m.content = std::move(content);
  m.created_at = kAt;
  m.observed = observed;
  return m;
}

inline models::Observation observation(std::string id, std::vector<std::string> sources,
                                       models::ObservationStatus status = models::ObservationStatus::kOpen,
                                       std::string text = "") {
  models::Observation o;
  // Copied, not moved, because the default text on the next line still reads `id`: "obs_1" gives
  // "seen in obs_1".
  o.id = id;
  o.text = text.empty() ? "seen in " + id : std::move(text);
  o.source_message_ids = std::move(sources);
  o.created_at = kAt;
  o.status = status;
  return o;
}

inline models::Reflection reflection(std::string id, std::vector<std::string> observations,
                                     models::ReflectionStatus status = models::ReflectionStatus::kPending,
                                     std::optional<std::string> reason = std::nullopt) {
  models::Reflection r;
  r.id = id;
  r.text = "learnt in " + id;
  r.observation_ids = std::move(observations);
  r.created_at = kAt;
  r.status = status;
  r.status_reason = std::move(reason);
  return r;
}

// Status and `superseded_by` are stored as given and neither implies the other, so a superseded
// claim needs both arguments.
inline models::WikiClaim claim(std::string id, std::vector<std::string> sources,
                               models::ClaimStatus status = models::ClaimStatus::kActive,
                               std::optional<std::string> superseded_by = std::nullopt) {
  models::WikiClaim c;
  c.id = id;
  c.text = "claim " + id;
  c.status = status;
  c.superseded_by = std::move(superseded_by);
  c.source_reflection_ids = std::move(sources);
  c.created_turn = 1;
  c.updated_turn = 1;
  return c;
}

inline void add_page(wiki::Wiki& w, std::string slug, std::vector<models::WikiClaim> claims) {
  models::WikiPage page = models::WikiPage::make(slug, "Title of " + slug, "", 1);
  page.claims = std::move(claims);
  // A second call with the same slug replaces the earlier page together with its claims; it does
  // not merge them.
  w.pages.insert_or_assign(slug, std::move(page));
}

inline std::string text_of(const state::MemoryState& s) {
  auto t = state::write_text(s);
  // A failed write gives an empty string after the failure is recorded.
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string();
}

inline std::string indented(const state::MemoryState& s) {
  auto v = state::write_value(s);
  EXPECT_TRUE(v) << v.error().message();
  return v ? json::to_text(*v, {json::Layout::kIndented}) : std::string();
}

}  // namespace memory_domain::testing
