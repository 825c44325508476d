/*
 * Checks that a cause is found by its type through a chain of wrapped errors, and that only the
 * two no-room error numbers count as a full disk. The sample error types exist only to be wrapped,
 * and supply the message() that Error::from calls.
 */
#include "platform/error/error.hpp"

#include <cerrno>

#include "platform/error/disk_full.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct IoError {
  int code;
  std::string message() const { return "I/O error " + std::to_string(code); }
};
struct StreamError {
  std::string message() const { return "The stream ended early"; }
};

TEST(Error, FindsCausesByTypeAlongTheChain) {
  auto io = std::make_shared<const Error>(Error::from(IoError{104}));
  // This link holds a sentence and no typed value, so the search for IoError has to pass over it.
  auto middle = std::make_shared<const Error>(Error::text("request failed", io));
  Error top = Error::from(StreamError{}, middle);

  EXPECT_EQ(top.message(), "The stream ended early");
  ASSERT_NE(top.find_cause<IoError>(), nullptr);
  EXPECT_EQ(top.find_cause<IoError>()->code, 104);
  EXPECT_NE(top.get<StreamError>(), nullptr);
  // get looks at the outermost error alone, unlike find_cause.
  EXPECT_EQ(top.get<IoError>(), nullptr);
  // Links run from an error to its cause, so the innermost error cannot see what wraps it.
  EXPECT_EQ(io->find_cause<StreamError>(), nullptr);
  EXPECT_EQ(top.chain(), "The stream ended early: request failed: I/O error 104");
}

TEST(DiskFull, OnlyANoRoomErrorCountsAndTheAdviceIsItsOwnSentence) {
  EXPECT_TRUE(is_disk_full(ENOSPC));
  EXPECT_TRUE(is_disk_full(EDQUOT));
  EXPECT_FALSE(is_disk_full(EIO));
  EXPECT_FALSE(is_disk_full(0));
  EXPECT_TRUE(is_disk_full(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_TRUE(is_disk_full(std::error_code(ENOSPC, std::system_category())));
  // The same number in another category means something else.
  EXPECT_FALSE(is_disk_full(std::error_code(ENOSPC, std::iostream_category())));

  EXPECT_EQ(with_disk_full_advice("Could not write the export file"),
            "Could not write the export file. The disk is full; free some space and try again.");
  // A text that already ends in a full stop gets only a space, not a second stop.
  EXPECT_EQ(with_disk_full_advice("database error: database or disk is full."),
            "database error: database or disk is full. The disk is full; free some space and try again.");
  EXPECT_EQ(with_disk_full_advice(""), "The disk is full; free some space and try again.");
}

}  // namespace
}  // namespace platform
