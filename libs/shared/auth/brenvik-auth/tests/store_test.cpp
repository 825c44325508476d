/*
 * Runs the credential store against an in-memory secret backend, so each test can set the stored
 * text exactly and read back what a change wrote. Changes go through an AuthStorage handle or
 * straight through `file::patch`; both rewrite one JSON document. The checks compare returned
 * results, the handle's cached copy, the backend's text and its counts of saves and deletes.
 * Handle calls other than `all_blocking` and `cached` give a result to wait for with `get()`, so
 * the fixture's runtime must be alive while they run.
 */
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "auth_test_support.hpp"
#include "brenvik_auth/file.hpp"
#include "brenvik_auth/storage.hpp"

namespace brenvik_auth {
namespace {

namespace async = platform::async;
namespace json = platform::json;
using storage::AccountSession;
using storage::ApiKey;
using storage::AuthInfo;
using storage::AuthStorage;
using ::testing::HasSubstr;
using ::testing::Not;

class StoreTest : public ::testing::Test {
 protected:
  // Builds a new handle on every call, over the same profile and backend. Tests that look at
  // `cached()` therefore keep one handle in a local.
  AuthStorage store() const { return AuthStorage::with_secret_backend(profile_.credentials(), backend_, runtime_.handle()); }

  // Members are destroyed in reverse order, so the runtime is gone before the profile is taken
  // down.
  auth_test::Profile profile_;
  async::Runtime runtime_;
  std::shared_ptr<auth_test::MemoryBackend> backend_ = std::make_shared<auth_test::MemoryBackend>();
};

// Dereferences the parse result unchecked, so `text` must be valid JSON.
json::Value value(std::string_view text) { return *json::parse(text); }

TEST_F(StoreTest, PatchPutsAndRemovesSlotsAndSavesCompactJsonInByteOrder) {
  const struct {
    std::string_view name;
    std::optional<std::string> before;
    // A value puts the slot; `std::nullopt` removes it.
    file::Changes changes;
    // True when at least one of the named slots was present before. In the last case "a" is
    // present and "c" is not, which still gives true.
    bool result;
    std::optional<std::string> after;  // none: the backend's item is deleted
  } cases[] = {
      {"puts into nothing", std::nullopt, {{"b", value("1")}, {"a", value(R"({"z":1,"y":2})")}}, false,
       R"({"a":{"y":2,"z":1},"b":1})"},
      {"byte order of keys", std::nullopt, {{"\xc3\xa4", value("1")}, {"a", value("2")}, {"B", value("3")}}, false,
       "{\"B\":3,\"a\":2,\"\xc3\xa4\":1}"},
      {"replaces a present slot", R"({"a":1})", {{"a", value("2")}}, true, R"({"a":2})"},
      {"removing a missing slot", R"({"a":1})", {{"zz", std::nullopt}}, false, R"({"a":1})"},
      {"removing the last slot deletes", R"({"a":1})", {{"a", std::nullopt}}, true, std::nullopt},
      {"unknown entries survive", R"({"x":[1,{"q":true}],"a":1})", {{"a", std::nullopt}, {"c", value("3")}}, true,
       R"({"c":3,"x":[1,{"q":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own document; `std::nullopt` clears what the case before left.
    backend_->put(c.before);
    auto result = file::patch(store().target(), c.changes);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(backend_->secret(), c.after);
  }
  // The lock file stays in the profile after the changes are finished.
  EXPECT_TRUE(std::filesystem::exists(profile_ / "coordination/credentials.lock"));
}

TEST_F(StoreTest, DocumentOfExactlyTheLimitIsSavedAndOneByteMoreIsRefused) {
  // The record with an empty key is 29 bytes of compact JSON. A key of the limit less that size,
  // made of a letter that needs no escaping, then fills the document to exactly the limit.
  const std::string frame = json::to_text(value(R"({"s":{"type":"api","key":""}})"));
  const std::string largest_key(secret_backend::kMaxSecretBytes - frame.size(), 'k');

  ASSERT_TRUE(store().set("s", ApiKey{largest_key}).get().has_value());
  ASSERT_EQ(backend_->secret()->size(), secret_backend::kMaxSecretBytes);

  // The accepted document is kept to show that a refused change leaves it in place, not cut short
  // or removed.
  const std::string kept = *backend_->secret();
  auto refused = store().set("s", ApiKey{largest_key + "k"}).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AuthError::Kind::Unavailable);
  EXPECT_EQ(backend_->secret(), kept);
}

TEST_F(StoreTest, UnusableSecretsFailEveryReadAndChangeAndAreNeverOverwritten) {
  const struct {
    std::string_view name;
    std::string secret;
    bool load_refused;  // refused already when loaded, before any parsing
  } cases[] = {
      {"empty", "", true},
      {"one byte too large", std::string(secret_backend::kMaxSecretBytes + 1, '{'), true},
      {"white space only", " \t\r\n ", true},
      {"not JSON", "{\"a\":", false},
      {"not an object", "[1,2]", false},
      {"a bare string", "\"sk-1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->put(c.secret);
    // Taken after `put` and compared as a difference, since the count runs on across the cases.
    // Deletes are expected in none of them, so that count is compared with 0.
    const int saves = backend_->saves();
    auto all = store().all().get();
    auto here = store().all_blocking();
    auto set = store().set("a", ApiKey{"k"}).get();
    auto removed = store().remove("a").get();
    auto loaded = store().target().load();
    // Gathers the four errors, with null for a call that succeeded, so one loop can check them.
    // ASSERT_NE ends the test before a null is dereferenced.
    for (const AuthError* error : {all ? nullptr : &all.error(), here ? nullptr : &here.error(),
                                   set ? nullptr : &set.error(), removed ? nullptr : &removed.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind(), AuthError::Kind::Unavailable);
    }
    if (c.load_refused) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), AuthError::Kind::Unavailable);
    } else {
      // Loading does not parse, so malformed text comes back unchanged and the failure arises in
      // the calls that need records.
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(*loaded, std::optional<std::string>(c.secret));
    }
    EXPECT_EQ(backend_->secret(), c.secret);
    EXPECT_EQ(backend_->saves(), saves);
    EXPECT_EQ(backend_->deletes(), 0);
  }
}

TEST_F(StoreTest, AllReadsBareStringsAsKeysAndSkipsRecordsThatDoNotDecode) {
  backend_->put(R"({"bare":"sk-bare","good":{"type":"cli"},"bad":{"type":"oauth","token":"t"},"worse":7})");
  // Must exist before the read, because the skipped records are logged while it runs.
  platform::log::Capture capture(platform::log::Level::kWarn);

  auto all = store().all().get();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // "bad" has a known type but lacks what it needs, and "worse" is neither an object nor a string.
  // Both are dropped without failing the read.
  EXPECT_EQ(*all, (storage::Records{{"bare", ApiKey{"sk-bare"}}, {"good", storage::CliSignIn{}}}));
  int skipped = 0;
  for (const auto& record : capture.records()) {
    if (record.message != "Skipping invalid auth entry") continue;
    ++skipped;
    ASSERT_NE(record.field("provider"), nullptr);
    EXPECT_THAT(*record.field("provider"), ::testing::AnyOf("bad", "worse"));
  }
  EXPECT_EQ(skipped, 2);
}

TEST_F(StoreTest, AllRefreshesTheCopyThatChangesKeepUpToDate) {
  auto handle = store();
  // No value means nothing has been read yet; a read that finds no document gives an empty set of
  // records instead.
  EXPECT_EQ(handle.cached(), std::nullopt);
  backend_->put(R"({"a":{"type":"api","key":"1"}})");
  ASSERT_TRUE(handle.all().get().has_value());
  EXPECT_EQ(handle.cached(), (storage::Records{{"a", ApiKey{"1"}}}));

  ASSERT_TRUE(handle.set("b", storage::CliSignIn{}).get().has_value());
  ASSERT_TRUE(handle.remove("a").get().has_value());
  // No `all()` came between, so the set and the remove must have updated the copy themselves.
  EXPECT_EQ(handle.cached(), (storage::Records{{"b", storage::CliSignIn{}}}));
  EXPECT_EQ(backend_->secret(), R"({"b":{"type":"cli"}})");
  // Removing the last record deletes the backend's item rather than saving an empty object.
  ASSERT_TRUE(handle.remove("b").get().has_value());
  EXPECT_EQ(backend_->secret(), std::nullopt);
  EXPECT_EQ(backend_->deletes(), 1);
}

TEST_F(StoreTest, AllOnTheCallingThreadReadsAndRefreshesTheCopyAsAllDoes) {
  auto handle = store();
  auto none = handle.all_blocking();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(handle.cached(), storage::Records{});

  backend_->put(R"({"bare":"sk-bare","good":{"type":"api","key":"1"},"bad":{"type":"oauth"}})");
  auto here = handle.all_blocking();
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(*here, (storage::Records{{"bare", ApiKey{"sk-bare"}}, {"good", ApiKey{"1"}}}));
  EXPECT_EQ(handle.cached(), *here);
  // Compares the whole results, so both ways of reading must agree on the bare string and on the
  // dropped record.
  EXPECT_EQ(handle.all().get(), here);
}

TEST_F(StoreTest, NoDocumentMeansNoRecords) {
  auto all = store().all().get();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(StoreTest, ConcurrentChangesInOneProcessAllLand) {
  auto handle = store();
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, with one element per thread, so no two threads touch the same
  // one. The assertions wait until after the joins.
  std::vector<int> failures(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each set reads, changes and rewrites the same document. If two overlapped, one slot would
      // be lost and the final count would fall below 8.
      if (!handle.set("slot" + std::to_string(i), ApiKey{std::to_string(i)}).get()) ++failures[i];
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  auto all = handle.all().get();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters));
}

TEST_F(StoreTest, TraceLogOfEveryOperationHoldsNoSecret) {
  platform::log::Capture capture(platform::log::Level::kTrace);
  auto handle = store();
  // Every secret in this test contains the word SECRET, so one substring search covers them all.
  const std::string key = "sk-live-SECRET-0123456789abcdef";
  const std::string cookie = "cookie-SECRET-value";

  ASSERT_TRUE(handle.set("openai", ApiKey{key}).get().has_value());
  ASSERT_TRUE(handle.set("account", AccountSession{"https://x", cookie, "kid", "ak-SECRET-key", "acct"}).get());
  ASSERT_TRUE(handle.all().get().has_value());
  // Records that fail to decode: a key of the wrong type, and a type tag that is itself secret.
  // The warnings about them must not quote the value.
  backend_->put(R"({"ok":"sk-bare-SECRET","bad":{"type":"api","key":7},"odd":{"type":"sk-tag-SECRET"}})");
  ASSERT_TRUE(handle.all().get().has_value());
  // Text that does not parse makes the set fail, and the parse error must not repeat the text in
  // the log.
  backend_->put("sk-not-json-SECRET");
  EXPECT_FALSE(handle.set("x", ApiKey{key}).get().has_value());
  // Clears the unparsable text, which would make the remove fail too.
  backend_->put(std::nullopt);
  ASSERT_TRUE(handle.remove("openai").get().has_value());

  // Without these flags the loop would also pass if nothing had been captured.
  bool saw_setting = false;
  bool saw_removing = false;
  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.formatted(), Not(HasSubstr("SECRET")));
    if (record.message == "Setting auth") {
      saw_setting = true;
      EXPECT_EQ(record.level, platform::log::Level::kDebug);
    }
    if (record.message == "Removing auth") {
      saw_removing = true;
      ASSERT_NE(record.field("provider"), nullptr);
      EXPECT_EQ(*record.field("provider"), "openai");
    }
  }
  EXPECT_TRUE(saw_setting);
  EXPECT_TRUE(saw_removing);
}

}  // namespace
}  // namespace brenvik_auth
