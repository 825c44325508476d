/*
 * Tests AccessProfile against real files and a mock account service: opening a profile, validating
 * connection documents, choosing the active one, reading keys, connecting and signing out. Most
 * tests build an AccessFixture, arrange documents or vault contents, call the profile and then
 * compare both the result and what is left on disk. Errors are compared with the exact texts of
 * the text namespace. Several reads exist in a pooled and a blocking form, and the tests hold the
 * two to the same answers.
 */
#include "ostrel_vovi/native_access/access_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <brenvik_auth/storage.hpp>
#include <platform/json/codec.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/native_access/file_vault.hpp"

namespace ostrel_vovi::native_access {
namespace {

using access_testing::AccessFixture;
using access_testing::catalog_of;
using access_testing::Token;
using testing_support::Reply;
using testing_support::account_service::Endpoint;
namespace fs = std::filesystem;

// A profile accepts a credential store only if both its location and its backend belong to that
// profile; the three stores below vary one of these at a time, and the last has both right.
TEST(AccessProfileOpening, RefusesRelativeFoldersAndForeignCredentialStores) {
  platform::async::Runtime runtime;
  testing_support::TempDir dir;
  auto relative = AccessProfile::open_with_file_vault("relative/profile", runtime.handle());
  EXPECT_EQ(relative.error(), text::kRelativeVault);
  // The refusal has to come before anything is created, or a stray folder would appear under the
  // working directory.
  EXPECT_FALSE(fs::exists("relative"));

  // Right backend, wrong folder: the secrets would be this profile's, but the store sits under
  // "other" instead of "coordination".
  auto elsewhere = brenvik_auth::storage::AuthStorage::with_secret_backend(
      dir / "other" / "credentials", file_vault::FileSecretBackend::for_profile(dir.path()), runtime.handle());
  EXPECT_EQ(AccessProfile::with_vault(dir.path(), elsewhere, runtime.handle()).error(), text::kIsolatedAuthority);
  // Right folder, wrong kind: the store keeps its records in a file of its own rather than in the
  // profile's secret backend.
  auto in_file = brenvik_auth::storage::AuthStorage::in_file(dir / "coordination" / "credentials", runtime.handle());
  EXPECT_EQ(AccessProfile::with_vault(dir.path(), in_file, runtime.handle()).error(), text::kIsolatedAuthority);
  auto here = brenvik_auth::storage::AuthStorage::with_secret_backend(
      dir / "coordination" / "credentials", file_vault::FileSecretBackend::for_profile(dir.path()), runtime.handle());
  EXPECT_TRUE(AccessProfile::with_vault(dir.path(), here, runtime.handle()));
}

// Runs each document through three reads: by id, as the chosen connection, and as the only
// connection. The first two must report the same error, while the third must quietly find nothing
// when the document is bad.
TEST(AccessProfileConnection, DocumentsAreValidatedInOrder) {
  AccessFixture f;
  const std::string hosted = f.hosted();
  const std::string root = f.service.origin() + "/";
  // Pastes its arguments in unescaped. `models` and `schema` are raw JSON, and `extra` must start
  // with a comma because it follows the schema value.
  auto doc = [](std::string id, std::string kind, std::string endpoint, std::string models, std::string schema = "1",
                std::string extra = "") {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","endpoint":")" + endpoint + R"(","models":)" +
           models + R"(,"schema":)" + schema + extra + "}";
  };
  const std::string one = R"([{"id":"m","object":"model","created":1,"owned_by":"o"}])";
  // Builds 1025 well-formed models with distinct ids m0 to m1024, so their number is the one thing
  // that can be wrong with the document.
  std::string many = "[";
  for (int i = 0; i < 1025; ++i) {
    many += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"(","object":"model","created":1,"owned_by":"o"})";
  }
  many += "]";
  // Rows differ from a valid document in one respect. Unreadable JSON and a missing key give the
  // "unavailable" error, a wrong id, schema or model count the "invalid" one, and an endpoint that
  // does not fit its kind the mismatch.
  struct Case {
    std::string name;
    std::string text;  // empty: no document
    std::string error;  // empty: valid
  } cases[] = {
      {"hosted", doc("c", "ostrel", hosted, one), ""},
      {"unknown keys ignored", doc("c", "ostrel", hosted, one, "1", R"(,"later":true)"), ""},
      {"no document", "", std::string(text::kMissing)},
      {"not JSON", "{", std::string(text::kMetadataUnavailable)},
      {"missing key", R"({"id":"c","kind":"ostrel","endpoint":")" + hosted + R"(","schema":1})",
       std::string(text::kMetadataUnavailable)},
      {"id differs from the name", doc("other", "ostrel", hosted, one), std::string(text::kMetadataInvalid)},
      {"schema 2", doc("c", "ostrel", hosted, one, "2"), std::string(text::kMetadataInvalid)},
      {"no models", doc("c", "ostrel", hosted, "[]"), std::string(text::kMetadataInvalid)},
      {"1025 models", doc("c", "ostrel", hosted, many), std::string(text::kMetadataInvalid)},
      {"hosted with a trailing slash", doc("c", "ostrel", hosted + "/", one), std::string(text::kEndpointMismatch)},
      {"unknown kind", doc("c", "openai", hosted, one), std::string(text::kEndpointMismatch)},
      {"scaleway v1", doc("c", "scaleway", root + "v1", one), ""},
      {"scaleway 32 hex", doc("c", "scaleway", root + "0123456789abcdef0123456789ABCDEF/v1", one), ""},
      {"scaleway hyphenated", doc("c", "scaleway", root + "01234567-89ab-cdef-0123-456789abcdef/v1", one), ""},
      {"scaleway braces", doc("c", "scaleway", root + "{01234567-89ab-cdef-0123-456789abcdef}/v1", one), ""},
      {"scaleway urn", doc("c", "scaleway", root + "urn:uuid:01234567-89ab-cdef-0123-456789abcdef/v1", one), ""},
      {"scaleway other text", doc("c", "scaleway", root + "project/v1", one), std::string(text::kEndpointMismatch)},
      {"scaleway short uuid", doc("c", "scaleway", root + "0123456789abcdef/v1", one),
       std::string(text::kEndpointMismatch)},
      {"scaleway other root", doc("c", "scaleway", "https://example.com/v1", one),
       std::string(text::kEndpointMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's document, so the row without text really runs with none.
    fs::remove(f.doc("connections/c"));
    if (!c.text.empty()) f.write_doc("connections/c", c.text);
    auto got = f.profile->connection("c", Token::none());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    // The active connection reads the same documents in a job of its own:
    // the chosen one comes out the same, and an unreadable only one is
    // skipped when nothing is chosen.
    f.write_doc("active_connection", R"("c")");
    auto chosen = f.profile->active_connection(Token::none());
    if (c.error.empty()) {
      ASSERT_TRUE(chosen && *chosen) << (chosen ? "none" : chosen.error());
      // Two layers are unwrapped: the read succeeded, and it found a connection.
      EXPECT_EQ(**chosen, *got);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.error);
    }
    fs::remove(f.doc("active_connection"));
    auto only = f.profile->active_connection(Token::none());
    ASSERT_TRUE(only) << only.error();
    // A bad document is not an error here: the read succeeds with an empty optional, unlike the
    // explicit choice above, which fails.
    EXPECT_EQ(only->has_value(), c.error.empty());
  }
}

// Covers the listing of a fresh profile and of one with a broken document among good ones.
TEST(AccessProfileConnections, SortsByIdAndSkipsUnreadableDocumentsWithoutTouchingThem) {
  AccessFixture f;
  auto fresh = f.profile->listed_connections(Token::none());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->connections.empty());
  auto none = f.profile->active_connection(Token::none());
  ASSERT_TRUE(none);
  // The outer value says that the read worked, the inner one that there is no connection; a fresh
  // profile is success with nothing in it.
  EXPECT_FALSE(*none);

  // Saved out of order and with one capital, so the result shows that the order is by byte value:
  // "C" (0x43) sorts before "a" (0x61), which a case-insensitive sort would put the other way
  // round.
  for (std::string id : {"connection_b", "connection_C", "connection_a"}) {
    f.put(f.saved(id, "ostrel", f.hosted(), {"m"}));
  }
  f.write_doc("connections/connection_bad", "{not json");
  auto listing = f.profile->listed_connections(Token::none());
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> ids;
  for (const auto& c : listing->connections) ids.push_back(c.id);
  EXPECT_THAT(ids, testing::ElementsAre("connection_C", "connection_a", "connection_b"));
  ASSERT_EQ(listing->skipped.size(), 1U);
  EXPECT_EQ(listing->skipped[0], (SkippedConnection{"connection_bad", std::string(text::kMetadataUnavailable)}));
  // The skipped document must keep its exact bytes; listing neither repairs nor deletes it.
  EXPECT_EQ(f.read_doc("connections/connection_bad"), "{not json");
}

// Walks through the states of the choice in turn: no connection, one, two without a choice, each
// of the two chosen, and finally a choice document that cannot be used. Later steps rely on the
// documents saved by earlier ones.
TEST(AccessProfileActiveConnection, FollowsTheChoiceOrTheOnlyConnection) {
  AccessFixture f;
  // The read on the calling thread gives what the pooled read gives.
  auto ostrel_here_is_pooled = [&f] {
    EXPECT_EQ(f.profile->active_ostrel_connection_blocking(Token::none()),
              f.profile->active_ostrel_connection(Token::none()));
  };
  EXPECT_FALSE(*f.profile->active_ostrel_connection_blocking(Token::none()));
  const Connection a = f.saved("connection_a", "ostrel", f.hosted(), {"m"});
  // A different kind on purpose: it can be the active connection and yet must not come out of the
  // reads that return ostrel connections.
  const Connection b = f.saved("connection_b", "scaleway", f.scaleway_v1(), {"m"});
  f.put(a);
  auto only = f.profile->active_connection(Token::none());
  ASSERT_TRUE(only);
  EXPECT_EQ((*only)->id, "connection_a");
  EXPECT_FALSE(f.has_doc("active_connection"));  // the fallback writes nothing
  EXPECT_EQ((*f.profile->active_ostrel_connection_blocking(Token::none()))->id, "connection_a");
  ostrel_here_is_pooled();

  f.put(b);
  // With two candidates the single-connection fallback no longer applies, so the profile asks for
  // a choice instead of picking one.
  EXPECT_EQ(f.profile->active_connection(Token::none()).error(), text::kChooseOnce);
  EXPECT_EQ(f.profile->active_ostrel_connection_blocking(Token::none()).error(), text::kChooseOnce);
  ASSERT_TRUE(f.profile->activate("connection_b", Token::none()));
  // The choice is stored as a JSON string, quotes included; the bare word in the last row of the
  // table below fails for lack of them.
  EXPECT_EQ(f.read_doc("active_connection"), R"("connection_b")");
  EXPECT_EQ((*f.profile->active_connection(Token::none()))->id, "connection_b");
  // An active connection of another kind gives success with nothing in it, not an error.
  EXPECT_FALSE(*f.profile->active_ostrel_connection(Token::none()));
  EXPECT_FALSE(*f.profile->active_ostrel_connection_blocking(Token::none()));
  ASSERT_TRUE(f.profile->activate("connection_a", Token::none()));
  EXPECT_EQ((*f.profile->active_ostrel_connection(Token::none()))->id, "connection_a");
  ostrel_here_is_pooled();

  // A cancelled read on the calling thread ends before it starts.
  Token cancelled;
  // The connections and the choice are all valid at this point, so the cancelled token is the only
  // reason left for the error.
  cancelled.cancel();
  EXPECT_EQ(f.profile->active_ostrel_connection_blocking(cancelled).error(), text::kActiveUnavailable);

  // In all three rows both connections are still stored. A choice that is present but unusable
  // must fail rather than fall back to one of them.
  struct Case {
    std::string_view name, text, error;
  } cases[] = {
      {"names a removed connection", R"("connection_gone")", text::kMissing},
      {"not a string", R"({"id":"connection_a"})", text::kActiveUnavailable},
      {"not JSON", "connection_a", text::kActiveUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.write_doc("active_connection", c.text);
    EXPECT_EQ(f.profile->active_connection(Token::none()).error(), c.error);
    EXPECT_EQ(f.profile->active_ostrel_connection_blocking(Token::none()).error(), c.error);
    // The key read has to resolve the active connection first, so it passes on that error instead
    // of reporting a missing key.
    EXPECT_EQ(f.profile->active_key(Token::none()).error(), c.error);
  }
}

// Checks how the optional figures of a catalogue model become definite limits. An absent or zero
// context becomes 32768 and an absent or zero output 4096, and the output is then capped at the
// context: 2000 with 8000 gives 2000, and 1000 with no output gives 1000, not 4096.
TEST(AccessProfileModelInfo, LimitsCapabilitiesAndFixedFields) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> context, output;
    std::optional<bool> vision, functions;
    std::uint32_t want_context, want_output;
  } cases[] = {
      {"no limits", {}, {}, {}, {}, 32768, 4096},
      {"output above the context", 2000, 8000, {}, {}, 2000, 2000},
      {"zeros count as absent", 0, 0, false, false, 32768, 4096},
      {"both given", 100000, 8000, true, true, 100000, 8000},
      {"small context, no output", 1000, {}, {}, true, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models_api::openai_compat::OpenAIModel model;
    model.id = "vendor/model";
    model.context_window = c.context;
    model.max_output_tokens = c.output;
    model.supports_vision = c.vision;
    model.supports_functions = c.functions;
    const auto info = model_info(model);
    EXPECT_EQ(info.limit.context, c.want_context);
    EXPECT_EQ(info.limit.output, c.want_output);
    // One flag feeds two fields: vision support decides both attachments and image input, and an
    // absent flag counts as false.
    EXPECT_EQ(info.capabilities.attachment, c.vision.value_or(false));
    EXPECT_EQ(info.capabilities.input.image, c.vision.value_or(false));
    EXPECT_EQ(info.capabilities.tool_call, c.functions.value_or(false));
    // The id doubles as the display name, with its vendor prefix left in place.
    EXPECT_EQ(info.id, "vendor/model");
    EXPECT_EQ(info.name, "vendor/model");
    EXPECT_EQ(info.provider_id, "openai-compatible");
    EXPECT_FALSE(info.family);
    EXPECT_TRUE(info.capabilities.input.text && info.capabilities.output.text);
    // These stay off whatever the model says; none of the rows may switch them on.
    EXPECT_FALSE(info.capabilities.temperature || info.capabilities.reasoning || info.capabilities.input.pdf);
    EXPECT_EQ(info.tokenizer.chars_per_token, 4.0F);
  }
}

// Separates three states of the stored address: never saved, saved as empty text, and saved but
// refused or unreadable.
TEST(AccessProfileEmail, RoundTripsAndIsBounded) {
  AccessFixture f;
  EXPECT_FALSE(f.profile->account_email(Token::none()));
  ASSERT_TRUE(f.profile->set_account_email("", Token::none()));
  // An empty address counts as saved and comes back as "", whereas before the first save the
  // result was empty.
  EXPECT_EQ(f.profile->account_email(Token::none()), "");
  ASSERT_TRUE(f.profile->set_account_email("me@example.com", Token::none()));
  EXPECT_EQ(f.profile->account_email(Token::none()), "me@example.com");
  EXPECT_EQ(f.profile->set_account_email(std::string(4095, 'a'), Token::none()).error(), text::kEmailUnsaved);
  // A refused save must leave the earlier address readable.
  EXPECT_EQ(f.profile->account_email(Token::none()), "me@example.com");
  // Valid JSON of the wrong type reads as no address at all.
  f.write_doc("account_email", "42");
  EXPECT_FALSE(f.profile->account_email(Token::none()));
}

// Follows one successful connect from the request to the files, then makes a second one to show
// that connections add up instead of replacing each other.
TEST(AccessProfileConnect, SavesTheTrimmedKeyTheCatalogueAndTheChoice) {
  AccessFixture f;
  // The extra fields serve two checks further down: supports_functions is known and must be
  // stored, while "later" is unknown and must be dropped.
  f.service.enqueue(Endpoint::kModels,
                    Reply::json(catalog_of({"b-model", "a-model"}, R"(,"supports_functions":true,"later":1)")));
  auto made = f.profile->connect_ostrel("  ov_key \n", Token::none());
  ASSERT_TRUE(made) << made.error();
  EXPECT_THAT(made->id, testing::StartsWith("connection_prj_"));
  // The id is the fixed prefix plus 26 characters. Only the length is checked, because the tail
  // differs from run to run.
  EXPECT_EQ(made->id.size(), std::string("connection_prj_").size() + 26);
  ASSERT_EQ(made->models.size(), 2U);
  // The catalogue's own order is kept: b-model came first in the reply and is not sorted behind
  // a-model.
  EXPECT_EQ(made->models[0].id, "b-model");
  // The header must carry the key without the spaces and line break it was pasted with.
  EXPECT_EQ(f.service.requests_to(Endpoint::kModels).at(0).header("Authorization"), "Bearer ov_key");
  EXPECT_EQ(*f.profile->active_key(Token::none()), "ov_key");
  EXPECT_EQ(f.read_doc("active_connection"), "\"" + made->id + "\"");
  const auto written = f.read_doc("connections/" + made->id);
  ASSERT_TRUE(written);
  // Compares the stored text byte by byte, so field order, two-space indentation and the
  // written-out defaults are all fixed. A change in the encoder that keeps the meaning but alters
  // the layout will fail here.
  EXPECT_THAT(*written, testing::StartsWith(
                            "{\n  \"id\": \"" + made->id + "\",\n  \"kind\": \"ostrel\",\n  \"endpoint\": \"" +
                            f.hosted() +
                            "\",\n  \"models\": [\n    {\n      \"inference_options\": {\n        \"service_tiers\": [],"
                            "\n        \"routing_providers\": [],\n        \"reasoning_efforts\": []\n      },\n"
                            "      \"supports_functions\": true,\n      \"id\": \"b-model\",\n      \"object\": \"model\","
                            "\n      \"created\": 1,\n      \"owned_by\": \"o\",\n      \"root\": \"\",\n"
                            "      \"parent\": null\n    },\n"));
  EXPECT_THAT(*written, testing::Not(testing::HasSubstr("later")));
  EXPECT_THAT(*written, testing::EndsWith("\n  ],\n  \"schema\": 1\n}"));

  // A second hosted connection: two documents, two keys, the second active.
  auto again = f.profile->connect_ostrel("ov_second", Token::none());
  ASSERT_TRUE(again) << again.error();
  // Both connects must leave their own document and their own key record, and the later one
  // becomes active without a separate activate call.
  EXPECT_EQ(f.connection_ids().size(), 2U);
  EXPECT_EQ(f.records().size(), 2U);
  EXPECT_EQ((*f.profile->active_connection(Token::none()))->id, again->id);
}

// Each row makes one connect call. A failed row must leave no connection, no key record and no
// choice; a successful one must leave a readable key.
TEST(AccessProfileConnect, FailingStepsLeaveWhatTheirRowSays) {
  struct Case {
    std::string name;
    std::string key;
    std::string kind = "ostrel";
    // When unset, nothing is queued and the mock service answers with its own catalogue, which is
    // enough for the rows that succeed.
    std::optional<testing_support::Response> catalog;
    std::string error;  // empty: success
    // Zero means that the call has to be turned down before the catalogue endpoint records a
    // request, which separates a local refusal from one by the service.
    std::size_t catalog_requests = 1;
    // Appended to the hosted address; "/" is enough to make the endpoint differ from the one its
    // kind requires.
    std::string endpoint_suffix = {};
  } cases[] = {
      // Accepted as a key; the loopback server then refuses a header line that long.
      {"8192 bytes", std::string(8192, 'k'), "ostrel", {}, std::string(text::kCatalogFailed), 0},
      {"4096 bytes", std::string(4096, 'k'), "ostrel", {}, ""},
      {"8193 bytes", std::string(8193, 'k'), "ostrel", {}, std::string(text::kInvalidKey), 0},
      {"blank", " \t\n", "ostrel", {}, std::string(text::kInvalidKey), 0},
      {"line break inside", "ov_a\nb", "ostrel", {}, std::string(text::kInvalidKey), 0},
      {"C1 control", "ov_a\xC2\x85z", "ostrel", {}, std::string(text::kInvalidKey), 0},
      {"line break at the end", "ov_ab\n", "ostrel", {}, ""},
      {"kind without its endpoint", "ov_ab", "ostrel", {}, std::string(text::kEndpointMismatch), 0, "/"},
      {"unknown kind", "ov_ab", "openai", {}, std::string(text::kEndpointMismatch), 0},
      {"empty catalogue", "ov_ab", "ostrel", Reply::json(catalog_of({})), std::string(text::kNoModels)},
      {"refused", "ov_ab", "ostrel", testing_support::account_service::error_reply(401, "no"),
       std::string(text::kCatalogFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile and service per row, so request counts and leftover files cannot carry over.
    AccessFixture f;
    if (c.catalog) f.service.enqueue(Endpoint::kModels, *c.catalog);
    auto made = f.profile->connect(c.key, f.hosted() + c.endpoint_suffix, c.kind, Token::none());
    EXPECT_EQ(f.service.requests_to(Endpoint::kModels).size(), c.catalog_requests);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      // Works out the trimmed key: "ov_ab\n" is cut at the line break to "ov_ab". With no line
      // break, find returns npos and substr keeps the whole key.
      EXPECT_EQ(*f.profile->active_key(Token::none()), std::string(c.key.substr(0, c.key.find('\n'))));
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    EXPECT_TRUE(f.connection_ids().empty());
    EXPECT_TRUE(f.records().empty());
    EXPECT_FALSE(f.has_doc("active_connection"));
  }
}

// Makes the last stage fail after the key and the catalogue were accepted, to show that a key
// record does not stay behind without its document.
TEST(AccessProfileConnect, AnUnwritableDocumentTakesItsKeyRecordAway) {
  AccessFixture f;
  // A plain file occupies the path of the connections folder, so no document can be created
  // beneath it.
  f.dir.write_file("access/connections", "a file where the folder goes", 0600);
  auto made = f.profile->connect_ostrel("ov_key", Token::none());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), text::kConnectionUnsaved);
  EXPECT_TRUE(f.records().empty());
  EXPECT_FALSE(f.has_doc("active_connection"));
}

// Puts different contents in the vault file and expects three ways of reading the key to agree:
// through the active connection, in two steps, and on the calling thread.
TEST(AccessProfileKeys, ActiveKeyReadsTheRecordOfTheActiveConnection) {
  AccessFixture f;
  // Two different failures before any vault exists: first there is no connection to ask about,
  // then there is one but no key is recorded for it.
  EXPECT_EQ(f.profile->active_key(Token::none()).error(), text::kNoActive);
  const Connection a = f.saved("connection_a", "ostrel", f.hosted(), {"m"});
  f.put(a);
  EXPECT_EQ(f.profile->active_key(Token::none()).error(), text::kNeedsKey);
  // `result` is either the key or the error text. A vault that can be read but has no usable key
  // for this connection gives kNeedsKey; a file that is not a JSON object gives kStoreUnavailable.
  struct Case {
    std::string_view name;
    std::string vault;  // the vault file's content; empty: no file
    std::string result;
  } cases[] = {
      {"trimmed", R"({")" + credential_ref(a) + R"(":{"type":"api","key":"  ov_k  "}})", "ov_k"},
      {"bare string record", R"({")" + credential_ref(a) + R"(":"ov_bare"})", "ov_bare"},
      {"only spaces", R"({")" + credential_ref(a) + R"(":{"type":"api","key":"   "}})", std::string(text::kNeedsKey)},
      {"another type", R"({")" + credential_ref(a) + R"(":{"type":"cli"}})", std::string(text::kNeedsKey)},
      {"another record", R"({"other":{"type":"api","key":"ov_x"}})", std::string(text::kNeedsKey)},
      {"no vault file", "", std::string(text::kNeedsKey)},
      {"empty vault file", "\x01", std::string(text::kStoreUnavailable)},
      {"not an object", "[1,2]", std::string(text::kStoreUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file left by the row before, so that "no vault file" is a real absence.
    fs::remove(f.dir / "coordination" / "vault.key");
    // "\x01" is a marker, not content: an empty string already means no file, so the row that
    // needs an existing file of zero bytes is told apart by it.
    if (c.vault == "\x01") {
      f.dir.write_file("coordination/vault.key", "", 0600);
    } else if (!c.vault.empty()) {
      f.dir.write_file("coordination/vault.key", c.vault, 0600);
    }
    auto key = f.profile->active_key(Token::none());
    // Folds success and failure into one string, so a single comparison covers both kinds of row.
    EXPECT_EQ(key ? *key : key.error(), c.result);
    // Read in two steps, the records give the same key or failure.
    auto started = f.profile->key_of(a, f.profile->start_keys(), Token::none());
    EXPECT_EQ(started ? *started : started.error(), c.result);
    // And so does the read on the calling thread.
    auto here = f.profile->key_of_blocking(a);
    EXPECT_EQ(here ? *here : here.error(), c.result);
  }
}

// Records started before the connection's key was saved (a sync pass beside
// a sign-in) still give the key: without it they are read again.
TEST(AccessProfileKeys, KeysStartedBeforeTheKeyWasSavedFindIt) {
  AccessFixture f;
  const Connection a = f.saved("connection_a", "ostrel", f.hosted(), {"m"});
  f.put(a);
  auto started = f.profile->start_keys();
  // The first read has seen no key at all or has the one saved now; either
  // way the key is found.
  ASSERT_TRUE(f.profile->credentials().set(credential_ref(a), brenvik_auth::storage::ApiKey{"ov_late"}).get());
  // The started read is moved in and used up here, which is why the second check below starts a
  // new one.
  auto key = f.profile->key_of(a, std::move(started), Token::none());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "ov_late");
  // With the key there from the start, the started read gives it.
  auto again = f.profile->key_of(a, f.profile->start_keys(), Token::none());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "ov_late");
}

// Two hosted connections and one of another kind, each with a key. Signing out with one hosted
// connection active must remove both hosted ones along with their keys, the choice and the
// address.
TEST(AccessProfileSignOut, RemovesTheAccountsConnectionsAndKeepsOtherKinds) {
  AccessFixture f;
  const Connection old_hosted = f.saved("connection_a", "ostrel", f.hosted(), {"m"});
  const Connection hosted = f.saved("connection_b", "ostrel", f.hosted(), {"m"});
  const Connection other = f.saved("connection_c", "scaleway", f.scaleway_v1(), {"m"});
  for (const Connection& c : {old_hosted, hosted, other}) {
    f.put(c);
    f.put_key(c, "ov_" + c.id);
  }
  // Only connection_b is active; connection_a has to go because it is hosted too, not because it
  // was chosen.
  ASSERT_TRUE(f.profile->activate(hosted.id, Token::none()));
  ASSERT_TRUE(f.profile->set_account_email("me@example.com", Token::none()));

  ASSERT_TRUE(f.profile->sign_out(Token::none()));
  EXPECT_THAT(f.connection_ids(), testing::ElementsAre("connection_c"));
  const auto records = f.records();
  ASSERT_EQ(records.size(), 1U);
  // The surviving record is checked by its reference, since a count of one would also fit if the
  // wrong key had been kept.
  EXPECT_EQ(records.begin()->first, credential_ref(other));
  EXPECT_FALSE(f.has_doc("active_connection"));
  EXPECT_FALSE(f.has_doc("account_email"));
  // The single-connection rule now picks the other kind, never a hosted one.
  EXPECT_EQ((*f.profile->active_connection(Token::none()))->kind, "scaleway");
  // The scaleway connection is now active through the fallback, so a second sign-out applies to it
  // and empties the list.
  EXPECT_TRUE(f.profile->sign_out(Token::none()));
  EXPECT_TRUE(f.connection_ids().empty());
}

// Two ways for sign_out to fail, one while finding the active connection and one while removing
// its key. In both, the connection document and the address must still be there afterwards.
TEST(AccessProfileSignOut, FailuresRemoveNothing) {
  struct Case {
    std::string_view name;
    bool missing_active;  // "active_connection" names a removed connection
    std::string error;
  } cases[] = {
      {"active connection missing", true, std::string(text::kMissing)},
      {"key record not removable", false, std::string(text::kStoreUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessFixture f;
    const Connection hosted = f.saved("connection_b", "ostrel", f.hosted(), {"m"});
    f.put(hosted);
    f.put_key(hosted, "ov_key");
    ASSERT_TRUE(f.profile->set_account_email("me@example.com", Token::none()));
    if (c.missing_active) {
      // activate accepts an id that has no document, so it can plant a dangling choice; the error
      // comes later, from sign_out.
      ASSERT_TRUE(f.profile->activate("connection_gone", Token::none()));
    } else {
      // A vault that cannot be read or written: the key cannot be removed.
      fs::remove(f.dir / "coordination" / "vault.key");
      // A directory in place of the vault file makes reading and writing it fail whatever the file
      // permissions are.
      f.dir.make_dir("coordination/vault.key");
    }
    auto out = f.profile->sign_out(Token::none());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    // The key record has to be dealt with before the document and the address are deleted;
    // otherwise a failure would leave a key that no connection refers to.
    EXPECT_TRUE(f.has_doc("connections/connection_b"));
    EXPECT_TRUE(f.has_doc("account_email"));
  }
}

}  // namespace
}  // namespace ostrel_vovi::native_access
