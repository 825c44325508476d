/*
 * Compares the message() text of the listed IngestError values word for word: http_status() puts
 * its number into a sentence, unreachable() adds its detail in parentheses, failed() and persist()
 * give theirs back unchanged, and the others take no argument.
 */
#include "sb_ingest/error.hpp"

#include <gtest/gtest.h>

namespace sb_ingest {
namespace {

TEST(IngestError, Texts) {
  const struct {
    IngestError error;
    std::string_view text;
  } cases[] = {
      {IngestError::http_status(404), "the page answered 404"},
      {IngestError::unreachable("timed out"), "could not reach the page (timed out)"},
      {IngestError::no_captions(), "this video has no captions"},
      {IngestError::unavailable(), "the video is unavailable"},
      {IngestError::blocked(), "YouTube is blocking caption requests from this network right now"},
      {IngestError::failed("not a YouTube video URL"), "not a YouTube video URL"},
      {IngestError::persist("database is locked"), "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace sb_ingest
