/*
 * Checks identifiers built from a 128-bit ULID: a four-character kind prefix, then 26 base-32
 * characters holding 48 bits of time followed by 80 random bits. Session texts hold the complement
 * of those bits, so newer sessions sort first while the other kinds sort oldest first. Tests that
 * need exact results install a FixedSource through ScopedSource, declared after the source so that
 * it is gone before the source is. The form, thread and fork tests install none and check shape
 * and uniqueness.
 */
#include "brenvik_protocol/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

namespace brenvik_protocol::identity {
namespace {

using namespace std::chrono_literals;

// A clock and random bits fixed by the test.
class FixedSource final : public Source {
 public:
  std::chrono::system_clock::time_point time{};
  std::uint8_t next_random = 0;

  std::chrono::system_clock::time_point now() override { return time; }
  void random_bytes(std::span<std::uint8_t> out) override {
    // Counts up and wraps from 255 to 0. The count carries over between calls, so a test that
    // wants the same bytes twice has to reset next_random.
    for (auto& byte : out) byte = next_random++;
  }
};

// The standard ULID text back to its value (tests only: nothing in the system
// parses identifiers).
Ulid decode(std::string_view text) {
  // Text must use only these characters: I, L, O, U and lower case are not among them, and find
  // would return npos and spoil the value.
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  Ulid value{};
  for (char c : text) {
    unsigned carry = static_cast<unsigned>(kAlphabet.find(c));
    // Multiplies the big-endian value by 32 and adds the character's five bits, carrying from the
    // last byte upwards: 1Z gives 1, then 1 * 32 + 31 = 63. 26 characters hold 130 bits, so the
    // top two are dropped and the first character has to be 0 to 7.
    for (int i = 15; i >= 0; --i) {
      const unsigned shifted = (static_cast<unsigned>(value[static_cast<std::size_t>(i)]) << 5) | carry;
      value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(shifted & 0xFF);
      carry = shifted >> 8;
    }
  }
  return value;
}

TEST(IdentifierTest, KnownUlidGivesItsMessageAndSessionTexts) {
  const Ulid value = decode("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(ulid_text(value), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(Identifier::from_ulid(Kind::Message, value), "msg_01arz3ndektsv4rrffq69g5fav");
  // Each five-bit group is complemented: a (10) becomes n (21) and r (24) becomes 7. The leading 0
  // becomes 7, not z, because it stands for just three bits.
  EXPECT_EQ(Identifier::from_ulid(Kind::Session, value), "ses_7yn70wajhc564v77gg8spftgn4");
  EXPECT_EQ(Identifier::from_ulid(Kind::Part, value), "prt_01arz3ndektsv4rrffq69g5fav");
  EXPECT_EQ(Identifier::from_ulid(Kind::Project, value), "prj_01arz3ndektsv4rrffq69g5fav");
}

TEST(IdentifierTest, FreshIdentifierCarriesTheClockAndTheRandomBits) {
  FixedSource source;
  source.time = std::chrono::system_clock::time_point(1469922850259ms);
  source.next_random = 0xA0;
  ScopedSource scope(source);
  // Time 1469922850259 is 01ARZ3NDEK; the random bits are a0 a1 ... a9.
  const std::string id = Identifier::message();
  EXPECT_EQ(id.substr(0, 14), "msg_01arz3ndek");
  Ulid expected = decode("01ARZ3NDEK0000000000000000");
  for (std::size_t i = 6; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(0xA0 + (i - 6));
  EXPECT_EQ(id, Identifier::from_ulid(Kind::Message, expected));
  // Making the message advanced the counter; the reset gives the session the same bytes, so one
  // expected ULID serves both.
  source.next_random = 0xA0;
  EXPECT_EQ(Identifier::session(), Identifier::from_ulid(Kind::Session, expected));
}

TEST(IdentifierTest, ClockBeforeTheEpochCountsAsZero) {
  FixedSource source;
  source.time = std::chrono::system_clock::time_point(-5000ms);
  ScopedSource scope(source);
  EXPECT_EQ(Identifier::message().substr(0, 14), "msg_0000000000");
  // The complement of 48 zero bits: 7 for the first three, then nine z of five bits each.
  EXPECT_EQ(Identifier::descending(Kind::Message).substr(0, 14), "msg_7zzzzzzzzz");
  EXPECT_EQ(unix_millis_now(), 0);
}

TEST(IdentifierTest, UnixMillisRoundDown) {
  FixedSource source;
  // The cast is needed where the clock ticks more coarsely than a nanosecond; 123.999999 ms has to
  // give 123, not 124.
  source.time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      1'700'000'000'123'999'999ns));
  ScopedSource scope(source);
  EXPECT_EQ(unix_millis_now(), 1'700'000'000'123);
}

TEST(IdentifierTest, SessionsSortNewestFirstOthersOldestFirst) {
  FixedSource source;
  source.time = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  ScopedSource scope(source);
  const std::string session_early = Identifier::session();
  const std::string message_early = Identifier::message();
  const std::string part_early = Identifier::part();
  const std::string project_early = Identifier::project();
  source.time += 2ms;
  EXPECT_LT(Identifier::session(), session_early);
  EXPECT_GT(Identifier::message(), message_early);
  EXPECT_GT(Identifier::part(), part_early);
  EXPECT_GT(Identifier::project(), project_early);
}

TEST(IdentifierTest, EveryIdentifierHasTheFixedForm) {
  // The 01 depends on the real clock: the second character counts units of 2^40 ms, and
  // 1700000000000 / 2^40 is about 1.5, hence 1 until the clock reaches 2^41 ms. The 7y of sessions
  // is its complement.
  const std::regex ascending("^(msg|prt|prj)_01[0-9a-hjkmnp-tv-z]{24}$");
  const std::regex descending("^ses_7y[0-9a-hjkmnp-tv-z]{24}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    for (const std::string& id : {Identifier::message(), Identifier::part(), Identifier::project()}) {
      ASSERT_EQ(id.size(), 30u);
      ASSERT_TRUE(std::regex_match(id, ascending)) << id;
      seen.insert(id);
    }
    const std::string session = Identifier::session();
    ASSERT_TRUE(std::regex_match(session, descending)) << session;
    seen.insert(session);
  }
  EXPECT_EQ(seen.size(), 8000u);
}

TEST(IdentifierTest, ThreadsDrawDifferentBits) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes its own element of a vector that is not resized, so no lock is needed.
    // Offset 14 skips the prefix and the time, whose differences would hide repeated random bits.
    threads.emplace_back([&ids, i] { ids[i] = Identifier::message().substr(14); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(IdentifierTest, ForkedChildDoesNotRepeatTheParentsBits) {
  (void)Identifier::message();  // the parent's pool now holds unused bytes
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not go on into the remaining tests or run the exit
  // handlers inherited from the parent.
  if (child == 0) {
    const std::string id = Identifier::message();
    const ssize_t written = ::write(pipe_fds[1], id.data(), id.size());
    ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // With the parent's write end closed, a child that dies without writing makes read return 0
  // instead of blocking. 30 is the full length, 4 + 26.
  std::string from_child(30, '\0');
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), 30);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both processes make their next identifier after the fork; a pool merely copied into the child
  // would give equal tails here.
  const std::string in_parent = Identifier::message();
  EXPECT_NE(from_child.substr(14), in_parent.substr(14));
}

}  // namespace
}  // namespace brenvik_protocol::identity
