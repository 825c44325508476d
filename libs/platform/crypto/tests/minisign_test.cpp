// minisign verification against keys and signatures made by the minisign
// command (tests/fixtures/minisign: `minisign -G -W`, `minisign -S` and
// `minisign -S -l`, each checked with `minisign -V`).
#include "platform/crypto/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/crypto/base64.hpp"

namespace platform::crypto::minisign {
namespace {

// Binary mode keeps line ends as they are, since the signatures cover the exact bytes of the data.
// A file that cannot be opened gives an empty string, so the failure shows later, in the reader or
// the verification that uses the text.
std::string minisign_fixture(const std::string& name) {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/minisign/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces line `index` of a minisign text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::istringstream in(text);
  std::string out;
  std::string current;
  // Each line gets a newline back, even a last line that had none. An index past the end replaces
  // nothing.
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

std::string nth_line(const std::string& text, std::size_t index) {
  std::istringstream in(text);
  std::string current;
  for (std::size_t i = 0; std::getline(in, current); ++i) {
    if (i == index) return current;
  }
  return {};
}

// The base64 line with one byte of its decoded form changed.
std::string flipped(const std::string& line, std::size_t byte) {
  // Changing the decoded bytes and encoding them again keeps the text valid base64 of the same
  // length, so a reader gets past those checks and the test reaches the one meant. An offset past
  // the end throws.
  auto bytes = base64_decode(line).value();
  bytes.at(byte) ^= 0x01;
  return base64_encode(std::span<const std::uint8_t>(bytes));
}

TEST(Minisign, VerifiesBothFormsMadeByTheCommand) {
  const auto key = read_public_key(minisign_fixture("key.pub"));
  ASSERT_TRUE(key) << key.error();
  const std::string data = minisign_fixture("data.txt");
  for (const auto& [file, algorithm, comment] :
       {std::tuple{"data.txt.minisig", Algorithm::kPrehashed, "release 0.1.11"},
        std::tuple{"data.txt.legacy.minisig", Algorithm::kLegacy, "legacy form"}}) {
    SCOPED_TRACE(file);
    const auto signature = read_signature(minisign_fixture(file));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->algorithm, algorithm);
    EXPECT_EQ(signature->trusted_comment, comment);
    EXPECT_TRUE(verify(data, *key, *signature));

    // Two unequal pieces must lead to the same verdict as the one-shot call. Both forms are tried
    // because minisign's prehashed form signs a BLAKE2b digest of the data, and the legacy form
    // signs the data itself.
    Verifier pieces(*key, *signature);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    pieces.update({bytes, 5});
    // The data must be at least five bytes long, or the subtraction would wrap around.
    pieces.update({bytes + 5, data.size() - 5});
    EXPECT_TRUE(pieces.finish());

    const auto changed = verify(data + "x", *key, *signature);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "the signature does not match the data");
  }
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  const std::string data = minisign_fixture("data.txt");
  const std::string good = minisign_fixture("data.txt.minisig");
  // Each case spoils one thing, and the expected message shows which check caught it. Byte 20 of
  // the signature line lies past the 2 algorithm bytes and the 8 of the key id, so it belongs to
  // the signature proper. The global signature covers those bytes too, so the message about the
  // data shows that the data's signature is checked first.
  const struct {
    std::string_view name;
    std::string key_text;
    std::string signature_text;
    std::string error;
  } cases[] = {
      {"another key's signature", minisign_fixture("key.pub"), minisign_fixture("data.txt.other.minisig"),
       "the signature was made with another key"},
      {"another key", minisign_fixture("other.pub"), good, "the signature was made with another key"},
      {"a changed trusted comment", minisign_fixture("key.pub"), with_line(good, 2, "trusted comment: release 9.9.9"),
       "the global signature does not match the trusted comment"},
      {"a changed signature byte", minisign_fixture("key.pub"), with_line(good, 1, flipped(nth_line(good, 1), 20)),
       "the signature does not match the data"},
      {"a changed global signature", minisign_fixture("key.pub"), with_line(good, 3, flipped(nth_line(good, 3), 0)),
       "the global signature does not match the trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = read_public_key(c.key_text);
    const auto s = read_signature(c.signature_text);
    // Both texts must still be readable, so that the refusal comes from verify and not from a
    // reader.
    ASSERT_TRUE(k && s);
    const auto result = verify(data, *k, *s);
    ASSERT_FALSE(result);
    // Only the start is compared, which lets a message go on with details after these words.
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
}

TEST(Minisign, ReadersRefuseMalformedTexts) {
  const std::string key = minisign_fixture("key.pub");
  const std::string sig = minisign_fixture("data.txt.minisig");
  // Each text is a good fixture with one part spoiled. The short key line is valid base64 but
  // decodes to 10 bytes, where the algorithm, key id and key take 42; "AAAA" gives 3 bytes in
  // place of a 64-byte signature. The algorithm cases flip one of the two leading bytes and leave
  // the length right.
  const struct {
    std::string_view name;
    bool is_key;
    std::string text;
    std::string error;
  } cases[] = {
      {"key of one line", true, nth_line(key, 1), "a public key is a comment line followed by one base64 key line"},
      {"key without comment", true, with_line(key, 0, "comment: x"),
       "the public key's first line does not begin with \"untrusted comment:\""},
      {"key line not base64", true, with_line(key, 1, "not base64!"), "the public key line is not base64"},
      {"key line with a space", true, with_line(key, 1, nth_line(key, 1) + " "), "the public key line is not base64"},
      {"key too short", true, with_line(key, 1, "RWTpNC2lGy1+SQ=="), "the public key line has the wrong length"},
      {"key of another algorithm", true, with_line(key, 1, flipped(nth_line(key, 1), 1)),
       "the public key is not an Ed25519 key"},
      {"signature of three lines", false, nth_line(sig, 0) + "\n" + nth_line(sig, 1) + "\n" + nth_line(sig, 2),
       "a signature has four lines: a comment, the signature, a trusted comment and the global signature"},
      {"signature line not base64", false, with_line(sig, 1, "%%%"), "the signature line is not base64"},
      {"signature of an unknown algorithm", false, with_line(sig, 1, flipped(nth_line(sig, 1), 0)),
       "the signature uses an unknown algorithm"},
      {"no trusted comment", false, with_line(sig, 2, "comment: x"),
       "the signature's third line does not begin with \"trusted comment: \""},
      {"global signature too short", false, with_line(sig, 3, "AAAA"), "the global signature has the wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two readers return different types, so only their error texts are brought together, and
    // these are compared in full.
    const std::string error = c.is_key ? read_public_key(c.text).error() : read_signature(c.text).error();
    EXPECT_EQ(error, c.error);
  }
}

TEST(Minisign, ReadsWindowsLineEndsAndTrailingBlankLines) {
  std::string crlf;
  for (const char ch : minisign_fixture("data.txt.minisig")) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // The extra line ends, one of each style, leave blank lines at the end that the reader must not
  // count towards its four.
  const auto signature = read_signature(crlf + "\r\n\n");
  ASSERT_TRUE(signature) << signature.error();
  // Verifying shows more than reading does: a carriage return left in the trusted comment would
  // break the global signature, which covers that comment.
  EXPECT_TRUE(verify(minisign_fixture("data.txt"), read_public_key(minisign_fixture("key.pub")).value(), *signature));
}

}  // namespace
}  // namespace platform::crypto::minisign
