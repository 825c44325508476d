// Key and signature texts as configured or served, and archive verification
// with keys and signatures made by the minisign command.
#include <gtest/gtest.h>

#include <platform/crypto/base64.hpp>

#include "ostrel_self_update/signature.hpp"
#include "release_kit.hpp"

namespace ostrel_self_update {
namespace {

using platform::crypto::base64_encode;

// Text that begins with the comment prefix comes back with its outer white space gone, while text
// decoded from base64 comes back as it was, last newline included; hence the expected value is the
// trimmed text in one row and the whole of it in another.
TEST(SignatureText, TakesMinisignTextOrItsBase64) {
  const std::string text = "untrusted comment: key\nRWQ...\n";
  const struct {
    std::string_view name;
    std::string input;
    std::string expected;  // empty: the error below
    std::string error;
  } cases[] = {
      {"text with white space around", "\n  " + text + " \n", "untrusted comment: key\nRWQ...", ""},
      {"the prefix alone", "untrusted comment:", "untrusted comment:", ""},
      {"base64 of the text", base64_encode(text), text, ""},
      {"base64 with a line break", base64_encode(text).insert(8, "\n"), "",
       "neither minisign text nor base64 (not canonical base64)"},
      {"neither", "untrusted comment", "", "neither minisign text nor base64 (not canonical base64)"},
      {"base64 of bytes that are not UTF-8", base64_encode(std::string("\xff\xfe\x01", 3)), "",
       "the base64 does not decode to text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = signature::text(c.input);
    // An empty expectation stands for refusal, so a row that should succeed needs a non-empty one.
    if (c.expected.empty()) {
      // ASSERT leaves the test here, since error() may only be read when there is no value.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, c.expected);
    }
  }
}

TEST(SignatureVerify, AcceptsBothFormsAndRefusesOthers) {
  const release_kit::MinisignKey key;
  // The row "another key" only works because this second key pair differs from the first.
  const release_kit::MinisignKey other;
  const std::string data = "archive bytes";
  const std::string good = key.sign(data);
  EXPECT_TRUE(signature::verify(data, good, key.public_key()));
  // Both the signature and the key go through base64 here, so the two inputs are unwrapped
  // independently of each other.
  EXPECT_TRUE(signature::verify(data, base64_encode(key.sign(data, true)), base64_encode(key.public_key())));

  // Each row departs from the accepted data, signature and key in one input only, so the message
  // can be tied to that input.
  const struct {
    std::string_view name;
    std::string bytes, signature, key;
    // A prefix is enough because a reason may follow, such as the bracketed "not canonical base64"
    // of the test above.
    std::string_view message;  // start of the display text
  } cases[] = {
      {"a changed byte", "archive bytez", good, key.public_key(),
       "the update is not signed by Ostrel: the signature does not match the data"},
      {"another key", data, good, other.public_key(), "the update is not signed by Ostrel: the signature was made with another key"},
      {"another file's signature", data, key.sign("other bytes"), key.public_key(),
       "the update is not signed by Ostrel: the signature does not match the data"},
      {"a key that is neither", data, good, "not a key", "the update is not signed by Ostrel: public key: neither minisign text nor base64"},
      {"a key of one line", data, good, "untrusted comment: only",
       "the update is not signed by Ostrel: public key: a public key is a comment line"},
      {"a signature that is neither", data, "???", key.public_key(),
       "the update is not signed by Ostrel: signature: neither minisign text nor base64"},
      {"a key given as the signature", data, key.public_key(), key.public_key(),
       "the update is not signed by Ostrel: signature: a signature has four lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = signature::verify(c.bytes, c.signature, c.key);
    ASSERT_FALSE(result);
    // A malformed key or signature has the same kind as a mismatch, so callers need one branch for
    // all of them.
    EXPECT_EQ(result.error().kind, UpdateError::Kind::kSignature);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
}

}  // namespace
}  // namespace ostrel_self_update
