/*
 * Checks hook chaining, payload extraction and thread names through the public functions. The hook
 * is process-wide, so the first test takes the original and puts it back at its end.
 */
#include "platform/panic/panic.hpp"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::panic {
namespace {

TEST(Panic, HooksChainInFrontOfTheEarlierOnes) {
  std::vector<std::string> calls;
  const Hook original = take_hook();
  set_hook([&](const PanicInfo& info) { calls.push_back("first:" + info.payload.value_or("?")); });
  // The init capture takes the first hook before `set_hook` stores this one, so `earlier` is the
  // first hook and not the default.
  set_hook([&, earlier = take_hook()](const PanicInfo& info) {
    calls.push_back("second:" + info.payload.value_or("?"));
    earlier(info);
  });
  raise(PanicInfo{"boom", std::nullopt, std::nullopt});
  EXPECT_THAT(calls, ::testing::ElementsAre("second:boom", "first:boom"));

  // A hook that throws does not escape `raise`.
  set_hook([](const PanicInfo&) { throw 1; });
  raise(PanicInfo{});
  set_hook(original);
}

TEST(Panic, Payloads) {
  // Taking `thrown` by value decays the literal "borrowed" to const char*, which reaches that
  // catch branch of `payload_of`.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return payload_of(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("runtime")), "runtime");
  EXPECT_EQ(of(std::string("owned")), "owned");
  EXPECT_EQ(of("borrowed"), "borrowed");
  EXPECT_EQ(of(42), std::nullopt);
  EXPECT_EQ(payload_of(nullptr), std::nullopt);
}

TEST(Panic, ThreadNamesAreThePerThreadNamesWeGive) {
  set_thread_name("main");
  std::optional<std::string> other;
  std::string escaped;
  // A fresh thread starts unnamed even though its parent is already "main".
  std::thread worker([&] {
    other = thread_name();
    set_thread_name("a \"quoted\" name");
    escaped = thread_name_json();
  });
  worker.join();
  EXPECT_EQ(other, std::nullopt);
  EXPECT_EQ(escaped, "a \\\"quoted\\\" name");
  EXPECT_EQ(thread_name(), "main");
  set_thread_name(std::string(100, 'x'));
  EXPECT_EQ(thread_name()->size(), 63u);
}

}  // namespace
}  // namespace platform::panic
