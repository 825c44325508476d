/*
 * Pins two text contracts: the file path a key turns into, and the wording of the storage errors
 * tried here. The path tests send key components through key_to_path and with_extension; a refused
 * key comes back as a StorageError, whose factories and messages the later tests check directly.
 * Tables drive most tests, with SCOPED_TRACE naming the failing row. The paths start at /r, which
 * no test here creates.
 */
#include <string>

#include "brenvik_storage/error.hpp"
#include "brenvik_storage/key.hpp"
#include "test_support.hpp"

namespace brenvik_storage {
namespace {

using storage_test::FailedWithMessage;

// The json extension takes the place of everything from the last dot of the last component, unless
// that dot is its first character. So .cfg.bak is cut at its second dot and gives .cfg.json, while
// .cfg has nothing to cut and gives .cfg.json too. For three dots the cut leaves two, and adding
// .json makes ...json.
TEST(KeyToPath, MapsComponentsAndSetsTheExtension) {
  const struct {
    std::string_view name;
    Key key;
    std::string expected;
  } cases[] = {
      {"nested", {"session", "prj_1", "ses_2"}, "/r/session/prj_1/ses_2.json"},
      {"extension replaced", {"x", "report.old"}, "/r/x/report.json"},
      {"trailing dot", {"a", "b."}, "/r/a/b.json"},
      {"leading dot only", {"a", ".cfg"}, "/r/a/.cfg.json"},
      {"leading dot and extension", {"a", ".cfg.bak"}, "/r/a/.cfg.json"},
      {"three dots", {"..."}, "/r/...json"},
      {"hidden", {".hidden"}, "/r/.hidden.json"},
      {"spaces pass", {"my notes", "a b"}, "/r/my notes/a b.json"},
      {"dots inside folders kept", {"v1.2", "doc"}, "/r/v1.2/doc.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = key::key_to_path("/r", c.key);
    // Ends the test at the first refused key, because the next line reads the path out of the
    // result and a refused key has none.
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(path->string(), c.expected);
  }
}

// A bad key yields an error and no path. The message quotes the first bad component: for a/b
// followed by two dots it names a/b.
TEST(KeyToPath, RefusesEmptyKeysAndUnsafeComponents) {
  using namespace std::string_literals;
  const struct {
    std::string_view name;
    Key key;
    // An owning string keeps its length, so the last row can expect a NUL inside the text. The s
    // suffix matters there: a plain literal would end at x, a name that passes.
    std::string message;
  } cases[] = {
      {"empty key", {}, "Invalid key: Key cannot be empty"},
      {"empty component", {"a", ""}, "Invalid key: Invalid key component: "},
      {"slash", {"a", "b/c"}, "Invalid key: Invalid key component: b/c"},
      {"backslash", {"a\\b"}, "Invalid key: Invalid key component: a\\b"},
      {"dot", {"."}, "Invalid key: Invalid key component: ."},
      {"dot dot", {"ok", ".."}, "Invalid key: Invalid key component: .."},
      {"first bad component named", {"a/b", ".."}, "Invalid key: Invalid key component: a/b"},
      // A NUL would cut the name short in the system call: refused, never cut.
      {"nul byte", {"a", "x\0/../y"s}, "Invalid key: Invalid key component: x\0/../y"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(key::key_to_path("/r", c.key), FailedWithMessage(c.message));
  }
}

// Only the last extension is swapped, by the same cut as for documents, so a lock or temporary
// file lands in the document's own folder under its own stem.
TEST(KeyToPath, LockAndLeaseNamesReplaceTheJsonExtension) {
  EXPECT_EQ(key::with_extension("/r/conversation/ses_1.json", "lock").string(), "/r/conversation/ses_1.lock");
  // The new extension may hold a dot itself. That gives one document two separate lock names,
  // session_writer.lock and session_writer.running.lock.
  EXPECT_EQ(key::with_extension("/r/a/session_writer.json", "running.lock").string(),
            "/r/a/session_writer.running.lock");
  EXPECT_EQ(key::with_extension("/r/a/.cfg.json", "lock").string(), "/r/a/.cfg.lock");
  // With no extension to replace, the new one is appended and the full name survives.
  EXPECT_EQ(key::with_extension("/r/a/name", "msg_x.tmp").string(), "/r/a/name.msg_x.tmp");
}

TEST(StorageErrorText, DisplaysTheFixedTexts) {
  // The first row leans on the platform: the words are its text for the errno, and 2 is its value
  // of ENOENT. An error built from a kind and a text, as in the second row, carries no os error
  // suffix.
  const struct {
    std::string_view name;
    StorageError error;
    std::string message;
  } cases[] = {
      {"io", StorageError::io(ENOENT), "IO error: No such file or directory (os error 2)"},
      {"io kind", StorageError::io(IoKind::Interrupted, "operation interrupted"), "IO error: operation interrupted"},
      {"json", StorageError::json("expected value at line 1 column 1"),
       "JSON error: expected value at line 1 column 1"},
      {"not found", StorageError::not_found("a/b"), "Key not found: a/b"},
      {"invalid key", StorageError::refused(Refusal::kPrivateStateTooLarge), "Invalid key: PrivateStateTooLarge"},
      {"concurrent", StorageError::concurrent_modification(), "Concurrent modification detected"},
      {"read only", StorageError::read_only(), "Storage is read-only"},
      {"poisoned", StorageError::lock_poisoned("task panicked"), "Lock poisoned: task panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // is_io sorts an errno into a portable kind, while os_error still gives back the number that
  // went in.
  EXPECT_TRUE(StorageError::io(ENOENT).is_io(IoKind::NotFound));
  EXPECT_TRUE(StorageError::io(EACCES).is_io(IoKind::PermissionDenied));
  EXPECT_EQ(StorageError::io(EEXIST).os_error(), EEXIST);
}

TEST(StorageErrorText, EachRefusalHasItsReasonAndItsText) {
  // Rows are written by hand, not generated from the enum, so a new Refusal is covered only once
  // it gets a row here.
  const struct {
    StorageError error;
    Refusal reason;
    std::string_view message;
  } cases[] = {
      {StorageError::refused(Refusal::kEmptyKey), Refusal::kEmptyKey, "Invalid key: Key cannot be empty"},
      {StorageError::invalid_component(".."), Refusal::kKeyComponent, "Invalid key: Invalid key component: .."},
      {StorageError::refused(Refusal::kMissingFilename), Refusal::kMissingFilename, "Invalid key: Missing filename"},
      {StorageError::refused(Refusal::kMissingParent), Refusal::kMissingParent, "Invalid key: Missing parent"},
      {StorageError::refused(Refusal::kUnsafePath), Refusal::kUnsafePath, "Invalid key: SessionPathUnsafe"},
      {StorageError::refused(Refusal::kUnsafePrivateState), Refusal::kUnsafePrivateState,
       "Invalid key: PrivateStateUnsafe"},
      {StorageError::refused(Refusal::kPermissionsUnsupported), Refusal::kPermissionsUnsupported,
       "Invalid key: PrivateStatePermissionsUnsupported"},
      {StorageError::refused(Refusal::kTraversalRoot), Refusal::kTraversalRoot, "Invalid key: Invalid traversal root"},
      {StorageError::refused(Refusal::kTraversalComponent), Refusal::kTraversalComponent,
       "Invalid key: Invalid traversal component"},
      {StorageError::refused(Refusal::kTraversalComponentLimit), Refusal::kTraversalComponentLimit,
       "Invalid key: Traversal proof exceeds component limit"},
      {StorageError::refused(Refusal::kTraversalByteLimit), Refusal::kTraversalByteLimit,
       "Invalid key: Traversal proof exceeds byte limit"},
      {StorageError::refused(Refusal::kTargetRoot), Refusal::kTargetRoot, "Invalid key: Invalid target root"},
      {StorageError::refused(Refusal::kPreparedTarget), Refusal::kPreparedTarget, "Invalid key: Invalid prepared target"},
      {StorageError::refused(Refusal::kPreparedOverLimit), Refusal::kPreparedOverLimit,
       "Invalid key: Prepared file exceeds byte limit"},
      {StorageError::refused(Refusal::kRecoveryBound), Refusal::kRecoveryBound,
       "Invalid key: Invalid recovery size bound"},
      {StorageError::refused(Refusal::kLegacySessionTooLarge), Refusal::kLegacySessionTooLarge,
       "Invalid key: LegacySessionTooLarge"},
      {StorageError::refused(Refusal::kLeaseTimeout), Refusal::kLeaseTimeout,
       "Invalid key: Invalid private lease timeout"},
      // A caller's sentence is its own reason, even when it reads like one of ours.
      {StorageError::invalid_key("SessionPathUnsafe"), Refusal::kCallerCheck, "Invalid key: SessionPathUnsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The rows all share the InvalidKey kind, so kind() cannot tell them apart and refusal() has
    // to.
    EXPECT_EQ(c.error.kind(), StorageError::Kind::InvalidKey);
    EXPECT_EQ(c.error.refusal(), c.reason);
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(StorageError::io(ENOENT).refusal(), Refusal::kNone);
  // This message equals that of the kUnsafePath row letter for letter, so is_refusal must compare
  // the stored reason and not the text.
  EXPECT_FALSE(StorageError::invalid_key("SessionPathUnsafe").is_refusal(Refusal::kUnsafePath));
}

}  // namespace
}  // namespace brenvik_storage
