#pragma once
// The wiki builder's fixed texts: the system prompts of its four model stages
// and their answer schemas, and the reading of a schema text into a request
// schema. Pure.

#include <string_view>

#include <sb_llm/llm.hpp>

namespace sb_wiki::prompts {

// System texts of "wiki.extract", "wiki.place", "wiki.source_summary" and
// "wiki.summaries", each ending with a line feed.
extern const std::string_view kExtract;
extern const std::string_view kPlace;
extern const std::string_view kSourceSummary;
extern const std::string_view kSummaries;

// The answer schemas as JSON texts, each beginning with its "name".
extern const std::string_view kExtractSchema;
extern const std::string_view kPlacementsSchema;
extern const std::string_view kSourceSummarySchema;
extern const std::string_view kPageSummariesSchema;

// The schema of a schema text: its "name" (else "output") taken out of the
// object by moving the last member into its place; a text that is not JSON
// gives "output" and null.
sb_llm::Schema schema(std::string_view text);

}  // namespace sb_wiki::prompts
