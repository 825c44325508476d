#include "platform/text/spare_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::text {
namespace {

constexpr std::size_t kLarge = 1 << 20;

// Empties the slot the other tests of this process may have filled.
void drain() { (void)spare_buffer::take(kLarge); }

TEST(SpareBuffer, KeepsALargeBufferForTheNextLargeText) {
  drain();
  std::string body(kLarge, 'x');
  const char* memory = body.data();
  spare_buffer::give_back(std::move(body));

  std::string next = spare_buffer::take(kLarge / 2);
  EXPECT_EQ(next.data(), memory);
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), kLarge);
  // Handed out once only.
  EXPECT_NE(spare_buffer::take(kLarge / 2).data(), memory);
}

TEST(SpareBuffer, WhatIsKeptAndWhatIsHandedOut) {
  const struct {
    std::string_view name;
    std::size_t given;  // capacity given back
    std::size_t asked;  // capacity asked for
    bool reused;
  } cases[] = {
      {"large given, large asked", kLarge, kLarge, true},  {"large given, larger asked", kLarge, 2 * kLarge, false},
      {"large given, small asked", kLarge, 1000, false},   {"small given", 100 * 1024, 100 * 1024, false},
      {"past the largest kept", 32u << 20, kLarge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    std::string given;
    given.reserve(c.given);
    const char* memory = given.data();
    spare_buffer::give_back(std::move(given));
    // Takes the memory back if it was freed, so a fresh buffer cannot land there.
    std::string other;
    other.reserve(c.given);
    std::string taken = spare_buffer::take(c.asked);
    EXPECT_GE(taken.capacity(), c.asked);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.data() == memory, c.reused);
  }
  drain();
}

TEST(SpareBuffer, TheLargerOfTwoIsKept) {
  for (const bool larger_first : {true, false}) {
    SCOPED_TRACE(larger_first ? "larger first" : "smaller first");
    drain();
    std::string small(kLarge, 'a');
    std::string large(2 * kLarge, 'b');
    const char* memory = large.data();
    if (larger_first) {
      spare_buffer::give_back(std::move(large));
      spare_buffer::give_back(std::move(small));
    } else {
      spare_buffer::give_back(std::move(small));
      spare_buffer::give_back(std::move(large));
    }
    EXPECT_EQ(spare_buffer::take(kLarge).data(), memory);
  }
}

// Bodies given back on one thread while texts are built on others: each
// buffer is handed to one taker at a time (ThreadSanitizer and
// AddressSanitizer see a shared or freed buffer).
TEST(SpareBuffer, ThreadsShareTheSlot) {
  drain();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        std::string text = spare_buffer::take(kLarge / 4 + static_cast<std::size_t>(t) * 4096);
        text.assign(kLarge / 4, static_cast<char>('a' + t));
        EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
        spare_buffer::give_back(std::move(text));
      }
    });
  for (auto& thread : threads) thread.join();
  drain();
}

}  // namespace
}  // namespace platform::text
