#include "platform/error/error.hpp"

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
  auto middle = std::make_shared<const Error>(Error::text("request failed", io));
  Error top = Error::from(StreamError{}, middle);

  EXPECT_EQ(top.message(), "The stream ended early");
  ASSERT_NE(top.find_cause<IoError>(), nullptr);
  EXPECT_EQ(top.find_cause<IoError>()->code, 104);
  EXPECT_NE(top.get<StreamError>(), nullptr);
  EXPECT_EQ(top.get<IoError>(), nullptr);
  EXPECT_EQ(io->find_cause<StreamError>(), nullptr);
  EXPECT_EQ(top.chain(), "The stream ended early: request failed: I/O error 104");
}

}  // namespace
}  // namespace platform
