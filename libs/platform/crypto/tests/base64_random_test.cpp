/*
 * Tests base64 coding, random bytes and version 4 UUIDs. The constant-time base64 functions are
 * checked against known texts, malformed texts and round trips; they then serve as the reference
 * for the faster public variants, which must accept the same texts and produce the same bytes. The
 * UUID tests check the layout and that ids do not repeat, also across a fork, where parent and
 * child start from the same buffered bytes.
 */
#include "platform/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/crypto/random.hpp"

namespace platform::crypto {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, Rfc4648VectorsInEveryForm) {
  // RFC 4648 section 10, with the unpadded forms derived by dropping "=".
  const struct {
    std::string_view plain;
    std::string_view padded;
    std::string_view unpadded;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    // None of the expected texts contains a character on which the two alphabets differ, so the
    // standard and the URL-safe form must give the same text.
    EXPECT_EQ(base64_encode(c.plain, Base64Form::kStandard), c.padded);
    EXPECT_EQ(base64_encode(c.plain, Base64Form::kUrlSafe), c.padded);
    EXPECT_EQ(base64_encode(c.plain, Base64Form::kStandardUnpadded), c.unpadded);
    EXPECT_EQ(base64_encode(c.plain, Base64Form::kUrlSafeUnpadded), c.unpadded);
    auto padded = base64_decode(c.padded, Base64Form::kStandard);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(text_of(*padded), c.plain);
    auto unpadded = base64_decode(c.unpadded, Base64Form::kUrlSafeUnpadded);
    ASSERT_TRUE(unpadded.has_value());
    EXPECT_EQ(text_of(*unpadded), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheirLastTwoCharacters) {
  // The 24 bits fall into the six-bit groups 62, 63, 62, 63, so the text consists only of the two
  // characters that differ between the alphabets.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes, Base64Form::kStandard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Form::kUrlSafe), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_", Base64Form::kStandard).has_value());
  EXPECT_FALSE(base64_decode("+/+/", Base64Form::kUrlSafeUnpadded).has_value());
}

// The fast decoder accepts exactly the texts the constant-time one does, with
// the same bytes: every short text over the alphabets and "=", then random
// encodings with one character changed.
TEST(Base64, PublicDecodingAgreesWithTheConstantTimeOne) {
  const Base64Form forms[] = {Base64Form::kStandard, Base64Form::kStandardUnpadded, Base64Form::kUrlSafe,
                              Base64Form::kUrlSafeUnpadded};
  // A, Q, g and w stand for 0, 16, 32 and 48, whose low four bits are zero, so they can end a
  // group of two digits; Z and 9 stand for 25 and 61 and cannot. The last two characters of both
  // alphabets and "=" are there too, so each form meets valid, foreign and misplaced symbols.
  const std::string_view symbols = "AQgw+/-_=Z9";
  const auto agree = [&](std::string_view text) {
    for (Base64Form form : forms) {
      const auto slow = base64_decode(text, form);
      const auto fast = base64_decode_public(text, form);
      // A failed ASSERT leaves only this lambda, not the test: the callers go on to the next text.
      ASSERT_EQ(slow.has_value(), fast.has_value()) << "\"" << text << "\" form " << static_cast<int>(form);
      if (slow) {
        ASSERT_EQ(*slow, *fast) << text;
      }
    }
  };
  std::vector<std::string> texts{""};
  // Each pass extends only the texts of the previous length, so no text is made twice. With 11
  // symbols this gives 11 + 121 + 1331 + 14641 + 161051 texts, 177156 with the empty one.
  for (int length = 1; length <= 5; ++length) {
    // Collected apart, because appending to texts while looping over it could reallocate it under
    // the loop.
    std::vector<std::string> longer;
    for (const std::string& text : texts)
      if (text.size() == static_cast<std::size_t>(length - 1))
        for (char c : symbols) longer.push_back(text + c);
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& text : texts) agree(text);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(round % 40));
    random_fill(bytes);
    for (Base64Form form : forms) {
      std::string text = base64_encode(bytes, form);
      agree(text);
      // An empty text has no character to change, and the remainder by its size below would divide
      // by zero.
      if (text.empty()) continue;
      // Place and symbol both move with the round. Round 25 encodes 25 bytes, 36 characters in a
      // padded form, and puts symbol 25 % 11 = 3, "w", at place 25.
      text[static_cast<std::size_t>(round) % text.size()] = symbols[static_cast<std::size_t>(round) % symbols.size()];
      agree(text);
      agree(text + "=");
    }
  }
}

// Long texts are decoded sixteen digits at a time: every byte value at every
// place of one or several blocks, and of the digits after them, is taken or
// refused as the constant-time decoder does.
TEST(Base64, PublicDecodingOfWholeBlocksAgreesForEveryByteAtEveryPlace) {
  // 12 bytes give exactly one block of 16 digits and 36 bytes give three; 37 and 38 leave two or
  // three digits after the third block, with padding in the padded form.
  for (std::size_t length : {12, 36, 37, 38}) {
    std::vector<std::uint8_t> bytes(length);
    random_fill(bytes);
    for (Base64Form form : {Base64Form::kStandard, Base64Form::kStandardUnpadded}) {
      const std::string text = base64_encode(bytes, form);
      // The comparison also fails when decoding returned an error, so this shows that the
      // unchanged text is accepted.
      ASSERT_EQ(base64_decode_public(text, form), bytes) << text;
      for (std::size_t at = 0; at < text.size(); ++at) {
        // The range includes the character already there, so the unchanged text is compared again
        // at each place.
        for (int value = 0; value < 256; ++value) {
          std::string changed = text;
          changed[at] = static_cast<char>(value);
          const auto slow = base64_decode(changed, form);
          const auto fast = base64_decode_public(changed, form);
          ASSERT_EQ(slow.has_value(), fast.has_value()) << "byte " << value << " at " << at << " of " << text;
          if (slow) {
            ASSERT_EQ(*slow, *fast) << "byte " << value << " at " << at << " of " << text;
          }
        }
      }
    }
  }
}

// The fast encoder writes exactly the text of the constant-time one: every
// length up to a few groups past a block, in every form, and every byte value.
TEST(Base64, PublicEncodingAgreesWithTheConstantTimeOne) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto form :
       {Base64Form::kStandard, Base64Form::kStandardUnpadded, Base64Form::kUrlSafe, Base64Form::kUrlSafeUnpadded}) {
    SCOPED_TRACE(static_cast<int>(form));
    // 70 bytes run past several groups of three and end on each possible remainder, so full groups
    // and both kinds of short tail are covered.
    for (std::size_t length = 0; length <= 70; ++length) {
      std::vector<std::uint8_t> bytes(length);
      random_fill(bytes);
      ASSERT_EQ(base64_encode_public(bytes, form), base64_encode(bytes, form)) << length << " bytes";
    }
    EXPECT_EQ(base64_encode_public(all, form), base64_encode(all, form));
  }
}

// Each text has one defect and must be refused rather than repaired. In "Zh==" the digit h is 33,
// binary 100001: its low four bits belong to no byte, and dropping them would give "f", the same
// as "Zg==". The case with a NUL passes its length of 5 explicitly, since a view made from the
// bare literal would stop before the NUL.
TEST(Base64, RefusesEveryNonCanonicalText) {
  const struct {
    std::string_view name;
    std::string_view text;
    Base64Form form;
  } cases[] = {
      {"non-zero unused bits", "Zh==", Base64Form::kStandard},
      {"non-zero unused bits unpadded", "Zh", Base64Form::kUrlSafeUnpadded},
      {"missing padding", "Zg", Base64Form::kStandard},
      {"short padding", "Zg=", Base64Form::kStandard},
      {"padding where none belongs", "Zg==", Base64Form::kUrlSafeUnpadded},
      {"trailing bytes after padding", "Zm9vYg==x", Base64Form::kStandard},
      {"white space", "Zm 9v", Base64Form::kStandard},
      {"line break", "Zm9v\n", Base64Form::kStandard},
      {"one lone character", "Z", Base64Form::kStandardUnpadded},
      {"NUL byte", std::string_view("Zm9v\0", 5), Base64Form::kStandard},
      // libsodium itself would read these as the last digit.
      {"byte 0xff", "Zm\xff" "A", Base64Form::kUrlSafeUnpadded},
      {"byte 0x80", "Zm9v\x80" "A==", Base64Form::kStandard},
      {"a UTF-8 letter", "Zm\xc3\xa9", Base64Form::kUrlSafeUnpadded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = base64_decode(c.text, c.form);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CryptoError::Kind::kInvalidInput);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto form : {Base64Form::kStandard, Base64Form::kStandardUnpadded, Base64Form::kUrlSafe,
                    Base64Form::kUrlSafeUnpadded}) {
    for (std::size_t n = 0; n <= all.size(); n += 37) {
      const auto piece = std::string_view(all).substr(0, n);
      auto back = base64_decode(base64_encode(piece, form), form);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(text_of(*back), piece);
    }
  }
}

TEST(Random, UuidV4HasItsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  // At 16 bytes each, 200 ids use 3200 bytes, less than one block of 4096, so most or all of them
  // are cut from the same block.
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    // Place 14 holds the high digit of byte 6, which carries the version.
    EXPECT_EQ(id[14], '4') << id;
    // Place 19 holds the high digit of byte 8. Its top two bits are fixed to 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a buffered block: a forked child must not hand out the
// ids its parent will hand out from the same block.
TEST(Random, UuidV4OfAForkedChildDiffersFromItsParents) {
  std::set<std::string> parent{uuid_v4()};  // the block now holds unused bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end inside this branch: falling out of it would run the rest of this test, and
  // the tests after it, a second time.
  if (child == 0) {
    ::close(fds[0]);
    // Gathered first and written in one call: 100 ids of 36 characters are 3600 bytes, which a
    // pipe normally holds without the parent reading yet.
    std::string out;
    for (int i = 0; i < 100; ++i) out += uuid_v4();
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, so without the fork handling these ids would come from the same buffered
  // bytes as the child's.
  for (int i = 0; i < 100; ++i) parent.insert(uuid_v4());
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own before this loop.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // The child is waited for after the pipe has been drained, so it cannot be stuck on a full pipe
  // while the parent waits. Its exit status tells whether the whole text was written.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The ids are joined without separators, so the exact length is checked before the text is cut
  // every 36 characters.
  ASSERT_EQ(text.size(), 100u * 36u);
  for (std::size_t at = 0; at < text.size(); at += 36)
    EXPECT_FALSE(parent.contains(text.substr(at, 36))) << text.substr(at, 36);
}

TEST(Random, BytesAreFilledAndDiffer) {
  // A count of zero is valid and gives an empty vector.
  EXPECT_TRUE(random_bytes(0).empty());
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so equality here means the
  // buffer was not filled with random bytes.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace platform::crypto
