/*
 * Pins the exact text CoreError::message() gives for a range of errors, then checks how an error's
 * kind and its snapshot refusal are reported. A table pairs built errors with expected sentences,
 * one loop compares them, and a few direct checks follow. In most rows a prefix for the outer
 * kind, such as "config error: ", stands before the inner error's text; the rows for an
 * uninitialised instance and an unknown project have none.
 */
#include "brenvik_conversation/error.hpp"

#include <system_error>

#include <gtest/gtest.h>

namespace brenvik_conversation::error {
namespace {

// Short marker arguments show where each value lands in the sentence: has_clients("w", 3) puts the
// count in the middle and the name last. Rows built from std::errc end in the standard library's
// own error_code wording, which can vary between platforms.
TEST(CoreErrorTest, DisplayTexts) {
  const struct {
    CoreError error;
    std::string_view text;
  } cases[] = {
      {CoreError::config(ConfigError::invalid("/c.json", "bad")), "config error: invalid config at /c.json: bad"},
      {CoreError::config(ConfigError::validation_failed("x")), "config error: config validation failed: x"},
      {CoreError::config(ConfigError::file_not_found("f")), "config error: config file not found: f"},
      {CoreError::config(ConfigError::env_var_not_found("V")), "config error: environment variable not found: V"},
      {CoreError::config(ConfigError::file_reference_not_found("r")), "config error: file reference not found: r"},
      {CoreError::config(ConfigError::invalid_path("p")), "config error: invalid path: p"},
      {CoreError::session(SessionError::not_found("ses_1")), "session error: session not found: ses_1"},
      {CoreError::session(SessionError::message_not_found("m")), "session error: message not found: m"},
      {CoreError::session(SessionError::part_not_found("p")), "session error: part not found: p"},
      {CoreError::session(SessionError::locked("s")), "session error: session is locked: s"},
      {CoreError::workstream(WorkstreamError::not_found("w")), "workstream error: workstream not found: w"},
      {CoreError::workstream(WorkstreamError::already_exists("w")), "workstream error: workstream already exists: w"},
      {CoreError::workstream(WorkstreamError::not_active("w")), "workstream error: workstream is not active: w"},
      {CoreError::workstream(WorkstreamError::has_clients("w", 3)),
       "workstream error: workstream has 3 connected clients: w"},
      {CoreError::workstream(WorkstreamError::cannot_delete_direct()),
       "workstream error: cannot delete direct (main) workstream"},
      {CoreError::workstream(WorkstreamError::git("g")), "workstream error: git error: g"},
      {CoreError::workstream(WorkstreamError::not_git_repository("d")), "workstream error: not a git repository: d"},
      {CoreError::storage(StorageError::refused(brenvik_storage::Refusal::kUnsafePath)),
       "storage error: Invalid key: SessionPathUnsafe"},
      {CoreError::storage(StorageError::concurrent_modification()), "storage error: Concurrent modification detected"},
      {CoreError::refusal(SnapshotRefusal::kLiveSequenceMismatch),
       "storage error: Invalid key: Live assistant sequence mismatch"},
      {CoreError::graph(GraphError::invalid_node("n", "why")), "graph error: invalid node n: why"},
      {CoreError::graph(GraphError::invalid_edge("e", "why")), "graph error: invalid edge e: why"},
      {CoreError::graph(GraphError::integrity("t")), "graph error: graph integrity error: t"},
      {CoreError::graph(GraphError::manifest_missing("/m")), "graph error: workstream manifest missing at /m"},
      {CoreError::graph(GraphError::io(std::make_error_code(std::errc::permission_denied))),
       "graph error: io error: Permission denied"},
      {CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: No such file or directory"},
      {CoreError::json(platform::json::errors::missing_field("x")), "json error: missing field `x`"},
      {CoreError::instance_not_initialized(), "instance not initialized - call Instance::provide() first"},
      {CoreError::project_not_found("prj"), "project not found: prj"},
  };
  // A failed EXPECT does not stop the loop, so one run reports every mismatching row.
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace adds the expected text to a failure to tell which
    // row it was.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
  // The kind is checked apart from the text, so a wrong category shows up even when the wording
  // still matches.
  EXPECT_EQ(CoreError::project_not_found("p").kind(), CoreError::Kind::ProjectNotFound);
  EXPECT_EQ(CoreError::storage(StorageError::read_only()).kind(), CoreError::Kind::Storage);
  // In the table above a refusal reads "storage error: Invalid key: ..." just as a storage error
  // can, so the prefix cannot tell them apart; this check compares the reason held in the error.
  EXPECT_TRUE(CoreError::refusal(SnapshotRefusal::kPartNotObject).is_refusal(SnapshotRefusal::kPartNotObject));
  // The reason decides, not the text: the same sentence from elsewhere is no snapshot refusal.
  EXPECT_FALSE(CoreError::storage(StorageError::invalid_key("Message part is not an object")).snapshot_refusal());
}

}  // namespace
}  // namespace brenvik_conversation::error
