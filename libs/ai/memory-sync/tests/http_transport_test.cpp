/*
 * Drives the HTTP sync transport against a test account service and checks both directions: the
 * exact requests it sends and what it makes of the replies. A test queues a reply for one
 * endpoint, makes the matching transport call, then compares the result or the failure text.
 * Without a queued reply the service answers from its own state, which the longer scenario relies
 * on. The id list and fetch reply tables pair a compact spelling with looser and broken ones, so a
 * fast reader and the JSON reader cannot drift apart.
 */
#include "memory_sync/http_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>

#include <platform/async/cancellation.hpp>
#include <platform/crypto/base64.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "testing_support/account_service/account_service.hpp"
#include "testing_support/raw_listener.hpp"

namespace memory_sync::http_transport {
namespace {

using testing_support::Event;
using testing_support::Reply;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;
using testing_support::account_service::error_reply;
using testing_support::account_service::not_json;

CancellationToken no_token() { return CancellationToken::none(); }

// The bearer given here is the one the service is told to require in
// CarriesEveryOperationWithCompactOrderedBodies, which also looks for it in the Authorization
// headers; change them together.
std::unique_ptr<HttpSyncTransport> transport_for(std::string_view root, HttpLimits limits = {}) {
  auto made = HttpSyncTransport::create(root, "secret-bearer", limits);
  EXPECT_TRUE(made);
  return std::move(*made);
}

std::string b64(std::string_view bytes) { return platform::crypto::base64_encode(bytes); }

// A fetch names its ids in compact JSON, in the order given, every id escaped
// as the JSON layer writes it.
TEST(HttpSyncTransport, FetchRequestsSpellTheirIdsAsTheJsonLayerWrites) {
  AccountService service;
  auto transport = transport_for(service.api_base());
  // An empty list, an unsorted pair, then ids that need escaping or might be mistaken for it:
  // quote, backslash, tab, control bytes, a two-byte UTF-8 letter and the empty id. The id with
  // the zero byte is built with its length, 2; from the bare literal the string would end before
  // that byte.
  const std::vector<std::vector<std::string>> lists{
      {}, {"n-b", "n-a"}, {"quote \" and \\ back", "tab\there", std::string("\x01\0", 2), "\xc3\xa9", ""}};
  // The outcome is dropped because just the recorded request matters here.
  for (const auto& ids : lists) (void)transport->fetch("mem-1", ids, no_token());
  const auto requests = service.requests();
  // An empty list is sent too, so there is one request per list and the indexes below line up.
  ASSERT_EQ(requests.size(), lists.size());
  EXPECT_EQ(requests[0].body, R"({"ids":[]})");
  EXPECT_EQ(requests[1].body, R"({"ids":["n-b","n-a"]})");
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    auto body = platform::json::parse(requests[i].body);
    ASSERT_TRUE(body) << requests[i].body;
    // Parsing the body and writing it again must give the same bytes. That catches a body which is
    // valid JSON but has extra spaces or spells an escape in another way.
    EXPECT_EQ(platform::json::to_text(*body), requests[i].body);
    const platform::json::Value* ids = body->find("ids");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->array().size(), lists[i].size());
    // The round trip above would also pass with the wrong ids, so the parsed ones are held against
    // those asked for.
    for (std::size_t j = 0; j < lists[i].size(); ++j) EXPECT_EQ(ids->array()[j].string(), lists[i][j]);
  }
}

TEST(HttpSyncTransport, CarriesEveryOperationWithCompactOrderedBodies) {
  AccountService service;
  service.require_key("secret-bearer");
  // The extra slashes must be dropped from the root: the paths checked below hold a single slash
  // before "memories".
  auto transport = transport_for(service.api_base() + "///");

  auto empty = transport->list_memories(no_token());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->memories.empty());

  auto profile = transport->profile("mem-1", no_token());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->end_to_end);
  ASSERT_TRUE(profile->key);
  const std::string key = service.sync_key("mem-1").value();
  EXPECT_EQ(std::string(profile->key->bytes().begin(), profile->key->bytes().end()), key);

  // The ids are out of alphabetical order, so sorting them on the way out or back would show. The
  // bytes 1, 2, 3 encode without padding as "AQID"; the single byte 0xff gives "/w==", which
  // covers padding and a character that the URL-safe alphabet spells differently.
  const std::vector<SealedNode> nodes{{"n-b", {1, 2, 3}}, {"n-a", {0xff}}};
  ASSERT_TRUE(transport->push("mem-1", nodes, no_token()));
  EXPECT_EQ(transport->remote_ids("mem-1", no_token()).value(), (std::vector<std::string>{"n-b", "n-a"}));
  // Asked for in the opposite order to the push, with one id the service does not hold. The nodes
  // come back in the order asked for, and the unknown id is simply absent rather than an error, so
  // a caller cannot count on one node per id.
  const std::vector<std::string> wanted{"n-a", "n-b", "n-unknown"};
  auto fetched = transport->fetch("mem-1", wanted, no_token());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, (std::vector<SealedNode>{{"n-a", {0xff}}, {"n-b", {1, 2, 3}}}));

  EXPECT_EQ(transport->claim_personal("mem-1", no_token()).value(), "mem-1");
  // The first claim stands: a later claim for another memory succeeds but answers with the id
  // already claimed. converge_personal compares that answer with its own id to see which memory
  // won.
  EXPECT_EQ(transport->claim_personal("mem-2", no_token()).value(), "mem-1");
  ASSERT_TRUE(transport->forget("mem-1", no_token()));
  auto listed = transport->list_memories(no_token()).value();
  EXPECT_TRUE(listed.memories.empty());
  EXPECT_EQ(listed.forgotten, std::vector<std::string>{"mem-1"});
  // mem-1 was also the personal memory, so forgetting it clears the claim as well.
  EXPECT_FALSE(listed.personal);
  EXPECT_FALSE(transport->key_refused());

  const auto requests = service.requests();
  // The order is list, profile, push, node ids, fetch, two claims, forget, list. The indexes below
  // follow it, so a call added above shifts them.
  ASSERT_EQ(requests.size(), 9u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-bearer");
    EXPECT_TRUE(request.path.starts_with("/v1/memories")) << request.path;
  }
  EXPECT_EQ(requests[0].path, "/v1/memories");
  EXPECT_EQ(requests[1].path, "/v1/memories/mem-1/sync");
  EXPECT_EQ(requests[2].body, R"({"nodes":[{"id":"n-b","blob_b64":"AQID"},{"id":"n-a","blob_b64":"/w=="}]})");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[4].path, "/v1/memories/mem-1/nodes/fetch");
  EXPECT_EQ(requests[4].body, R"({"ids":["n-a","n-b","n-unknown"]})");
  EXPECT_EQ(requests[5].method, "PUT");
  EXPECT_EQ(requests[5].path, "/v1/memories/personal");
  EXPECT_EQ(requests[5].body, R"({"memory_id":"mem-1"})");
  EXPECT_EQ(requests[7].method, "DELETE");
}

TEST(HttpSyncTransport, IdsAreOneEncodedSegmentAndUnsendableIdsStayHere) {
  AccountService service;
  auto transport = transport_for(service.api_base() + "/");
  // Left as they are, the slash would split the id into two segments and the question mark would
  // start a query. The percent sign is encoded too, as %25, or the service would decode "%d" as
  // part of an escape.
  ASSERT_TRUE(transport->profile("a/b?c%d", no_token()));
  ASSERT_TRUE(transport->profile("plain-id_1", no_token()));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/memories/a%2Fb%3Fc%25d/sync");
  EXPECT_EQ(requests[1].path, "/v1/memories/plain-id_1/sync");
  // The service decodes the segment back to the id it was given, so encoding loses nothing.
  EXPECT_EQ(service.sync_memory_ids(), (std::vector<std::string>{"a/b?c%d", "plain-id_1"}));

  // Percent-encoding cannot help these three. An empty id leaves an empty segment, and dot
  // segments are resolved away by URL rules: "/v1/memories/../sync" means "/v1/sync". The calls
  // fail with the bare text of their operation, without an HTTP status, since no reply exists.
  for (std::string_view id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(transport->forget(id, no_token()).error(), kForgetRefused);
    EXPECT_EQ(transport->profile(id, no_token()).error(), kRefused);
    EXPECT_EQ(transport->push(id, {}, no_token()).error(), kPushRefused);
    EXPECT_EQ(transport->fetch(id, {}, no_token()).error(), kFetchRefused);
  }
  // Still the two requests from above: the refused ids were stopped before anything was sent.
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST(HttpSyncTransport, RefusalsBecomeTheFallbackWithStatusAndDetail) {
  // 250 characters, of which 200 are kept: the 150 of the first letter and 50 of the second.
  const std::string long_detail = std::string(150, 'a') + std::string(100, 'e') /* ASCII */;
  std::string accented;
  // The limit counts characters, not bytes. These 250 letters take 500 bytes and the 200 kept take
  // 400; a cut at 200 bytes would leave just 100 of them, and a cut at an odd byte would split
  // one.
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é, two bytes each
  std::string first_200_accented;
  for (int i = 0; i < 200; ++i) first_200_accented += "\xC3\xA9";

  // The lone byte 0xE9 is a letter in Latin-1 but not valid UTF-8, so the expected detail holds
  // only if the body is converted by the header's charset. The header is erased first because
  // emplace does not replace an entry that is already there.
  auto latin1 = Reply::json(std::string("{\"message\":\"caf\xE9\"}"), 409);
  latin1.headers.erase("Content-Type");
  latin1.headers.emplace("Content-Type", "application/json; charset=iso-8859-1");
  // {"message":"hi"} in UTF-16LE after its byte-order mark; the header's
  // charset loses to the mark.
  std::string utf16 = "\xFF\xFE";
  // UTF-16LE puts the low byte first, so each ASCII character is followed by a zero byte: 16
  // characters become 32 bytes, 34 with the mark.
  for (char c : std::string_view(R"({"message":"hi"})")) {
    utf16 += c;
    utf16 += '\0';
  }
  auto utf16_reply = Reply::json(utf16, 400);
  utf16_reply.headers.erase("Content-Type");
  utf16_reply.headers.emplace("Content-Type", "application/json; charset=iso-8859-1");

  // The text starts with a sentence chosen by the operation; the status follows, then the detail
  // if the body yields one. A top-level "message" wins even when it is not a string: the number 5
  // is not passed over for the nested "Quota", and the failure shows the status alone. A body that
  // cannot be read, or is empty, also leaves just the status.
  struct Case {
    std::string name;
    Endpoint endpoint;
    testing_support::Response reply;
    std::string text;
  } cases[] = {
      {"nested message", Endpoint::kSyncPush, error_reply(403, "Quota"),
       "The sync service could not store the memory (HTTP 403: Quota)"},
      {"top-level number hides the nested one", Endpoint::kSyncPush,
       Reply::json(R"({"message":5,"error":{"message":"Quota"}})", 403),
       "The sync service could not store the memory (HTTP 403)"},
      {"top-level message", Endpoint::kSyncList, Reply::json(R"({"message":"Down for repairs"})", 503),
       "The sync service refused the request (HTTP 503: Down for repairs)"},
      {"not JSON", Endpoint::kSyncProfile, not_json(502), "The sync service refused the request (HTTP 502)"},
      {"empty body", Endpoint::kSyncFetch, Reply::text("", 500),
       "The sync service could not return the memory (HTTP 500)"},
      {"250 characters", Endpoint::kSyncNodeIds, error_reply(400, accented),
       "The sync service refused the request (HTTP 400: " + first_200_accented + ")"},
      {"250 ASCII characters", Endpoint::kSyncNodeIds, error_reply(400, long_detail),
       "The sync service refused the request (HTTP 400: " + long_detail.substr(0, 200) + ")"},
      {"latin1 body", Endpoint::kSyncClaim, latin1, "The sync service refused the request (HTTP 409: caf\xC3\xA9)"},
      {"UTF-16 body", Endpoint::kSyncList, utf16_reply, "The sync service refused the request (HTTP 400: hi)"},
      {"forget refused", Endpoint::kSyncForget, error_reply(500, "Oops"),
       "The sync service could not forget the memory (HTTP 500: Oops)"},
      {"a 3xx is not followed", Endpoint::kSyncList, Reply::text("", 302),
       "The sync service refused the request (HTTP 302)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountService service;
    service.add_sync_memory("m");
    // The target needs the address of the service started for this case, so it cannot be in the
    // table. It points at the list endpoint of that same service, where a followed redirect would
    // show up as a second request.
    if (auto* reply = std::get_if<Reply>(&c.reply); reply && reply->status == 302) {
      reply->headers.emplace("Location", service.api_base() + "/memories");
    }
    service.enqueue(c.endpoint, c.reply);
    auto transport = transport_for(service.api_base());
    const std::vector<std::string> ids{"x"};
    std::string text;
    // The endpoint picks the call that reaches it. A row for an endpoint without a branch fails
    // instead of passing with an empty text.
    switch (c.endpoint) {
      case Endpoint::kSyncList: text = transport->list_memories(no_token()).error(); break;
      case Endpoint::kSyncForget: text = transport->forget("m", no_token()).error(); break;
      case Endpoint::kSyncClaim: text = transport->claim_personal("m", no_token()).error(); break;
      case Endpoint::kSyncProfile: text = transport->profile("m", no_token()).error(); break;
      case Endpoint::kSyncNodeIds: text = transport->remote_ids("m", no_token()).error(); break;
      case Endpoint::kSyncPush: text = transport->push("m", {}, no_token()).error(); break;
      case Endpoint::kSyncFetch: text = transport->fetch("m", ids, no_token()).error(); break;
      default: FAIL();
    }
    EXPECT_EQ(text, c.text);
    // Statuses such as 403 are refusals of one request, not of the key; a 401 is what sets the
    // flag, as A401SetsKeyRefusedForGood checks.
    EXPECT_FALSE(transport->key_refused());
    // Exactly one request: a refusal is not retried, not even a 503, and the redirect is not
    // followed.
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST(HttpSyncTransport, SuccessBodiesAreReadStrictly) {
  // 32 bytes encode to 44 characters ending in one "=", which the unpadded case cuts off. Keys of
  // 31 and 33 bytes also encode to 44 characters, so the length of the text cannot tell them
  // apart; the decoded length has to be checked.
  const std::string key32 = b64(std::string(32, 'k'));
  // Push and forget need nothing from the body, so an empty or unreadable one still counts as
  // success. The calls that return data refuse a missing member, a wrong type, or a body one byte
  // over the limit. A 404 to forget is success because the memory is gone either way; send_forgets
  // stops at the first error, so a failure here would hold up the ids after it.
  struct Case {
    std::string name;
    Endpoint endpoint;
    testing_support::Response reply;
    std::string error;  // empty: success
  } cases[] = {
      {"204 to forget", Endpoint::kSyncForget, Reply::text("", 204), ""},
      {"404 to forget counts as done", Endpoint::kSyncForget, error_reply(404, "No such memory"), ""},
      {"204 to push", Endpoint::kSyncPush, Reply::text("", 204), ""},
      {"push reads no body", Endpoint::kSyncPush, Reply::text("not json", 200), ""},
      {"204 to list", Endpoint::kSyncList, Reply::text("", 204), std::string(kUnexpected)},
      {"list without memories", Endpoint::kSyncList, Reply::json(R"({"forgotten":[]})"), std::string(kUnexpected)},
      {"list with a wrong type", Endpoint::kSyncList, Reply::json(R"({"memories":{}})"), std::string(kUnexpected)},
      {"profile key of 31 bytes", Endpoint::kSyncProfile,
       Reply::json(R"({"mode":"account","key_b64":")" + b64(std::string(31, 'k')) + "\"}"), std::string(kKeyMalformed)},
      {"profile key of 33 bytes", Endpoint::kSyncProfile,
       Reply::json(R"({"mode":"account","key_b64":")" + b64(std::string(33, 'k')) + "\"}"), std::string(kKeyMalformed)},
      {"profile key unpadded", Endpoint::kSyncProfile,
       Reply::json(R"({"mode":"account","key_b64":")" + key32.substr(0, key32.size() - 1) + "\"}"),
       std::string(kKeyMalformed)},
      {"profile without mode", Endpoint::kSyncProfile, Reply::json(R"({"key_b64":null})"), std::string(kUnexpected)},
      {"ids of a wrong type", Endpoint::kSyncNodeIds, Reply::json(R"({"node_ids":[1]})"), std::string(kUnexpected)},
      {"body over the limit", Endpoint::kSyncNodeIds,
       testing_support::account_service::declared_length(200, kMaxBodyBytes + 1), std::string(kUnexpected)},
      {"claim without memory_id", Endpoint::kSyncClaim, Reply::json(R"({})"), std::string(kUnexpected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountService service;
    service.add_sync_memory("m");
    service.enqueue(c.endpoint, c.reply);
    auto transport = transport_for(service.api_base());
    Result<void> result;
    switch (c.endpoint) {
      // The value is mapped away so that results of different types fit the one Result<void>
      // compared below. Fetch has no branch, as its replies are covered by the tests further down.
      case Endpoint::kSyncList: result = transport->list_memories(no_token()).map([](auto&&) {}); break;
      case Endpoint::kSyncForget: result = transport->forget("m", no_token()); break;
      case Endpoint::kSyncClaim: result = transport->claim_personal("m", no_token()).map([](auto&&) {}); break;
      case Endpoint::kSyncProfile: result = transport->profile("m", no_token()).map([](auto&&) {}); break;
      case Endpoint::kSyncNodeIds: result = transport->remote_ids("m", no_token()).map([](auto&&) {}); break;
      case Endpoint::kSyncPush: result = transport->push("m", {}, no_token()); break;
      default: FAIL();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(HttpSyncTransport, ConvertsListsAndProfiles) {
  AccountService service;
  auto transport = transport_for(service.api_base());
  // The mode is matched exactly: "E2E" and "e2e " with a trailing space both read as
  // account-keyed. A member the transport does not know, such as "extra", is ignored, and leaving
  // out "forgotten" and the personal id gives an empty list and none.
  service.enqueue(Endpoint::kSyncList, Reply::json(R"({"memories":[{"memory_id":"a","mode":"e2e"},)"
                                                   R"({"memory_id":"b","mode":"E2E"},{"memory_id":"c","mode":"e2e "},)"
                                                   R"({"memory_id":"d","mode":"account","extra":1}]})"));
  auto listed = transport->list_memories(no_token()).value();
  EXPECT_EQ(listed.memories, (std::vector<AccountMemory>{{"a", SyncMode::kEndToEnd},
                                                          {"b", SyncMode::kAccountKeyed},
                                                          {"c", SyncMode::kAccountKeyed},
                                                          {"d", SyncMode::kAccountKeyed}}));
  EXPECT_TRUE(listed.forgotten.empty());
  EXPECT_FALSE(listed.personal);

  const std::string key = b64(std::string(32, 'k'));
  // The replies are used up in the order queued: the first for memory a, the next two for the two
  // identical calls for b, one with a null key and one with no key member.
  service.enqueue(Endpoint::kSyncProfile, Reply::json(R"({"mode":"e2e","key_b64":")" + key + "\"}"));
  service.enqueue(Endpoint::kSyncProfile, Reply::json(R"({"mode":"account","key_b64":null})"));
  service.enqueue(Endpoint::kSyncProfile, Reply::json(R"({"mode":"account"})"));
  auto e2e = transport->profile("a", no_token()).value();
  EXPECT_TRUE(e2e.end_to_end);
  // A key sent along with an end-to-end profile is dropped. Such a memory takes its key from the
  // passphrase, so a key from the service must not reach the caller.
  EXPECT_FALSE(e2e.key);
  // A missing key is not a failed profile call; the sync itself reports it later as
  // kKeyUnavailable.
  EXPECT_FALSE(transport->profile("b", no_token()).value().key);
  EXPECT_FALSE(transport->profile("b", no_token()).value().key);
}

// The compact id list the service writes is read directly; every other
// spelling is read by the JSON reader with the same result or refusal.
TEST(HttpSyncTransport, IdListsReadTheSameInEveryJsonSpelling) {
  const std::vector<std::string> ab{"a", "b"};
  // Ids as long as real ones, with the byte that ends a plain run past the
  // first sixteen, or past the first thirty-two; the list is read in blocks
  // of thirty-two, then sixteen, then single bytes, and `before` and `after`
  // place that byte in each.
  const std::string head(20, 'x'), tail(24, 'y');
  // The defaults put the byte at offset 20, in the first block of thirty-two; 40 puts it in the
  // second. With 36 and 14 the id is 51 bytes and 7 more end the body, so after thirty-two bytes
  // just 26 are left: a block of sixteen covers offset 36. With 50 and 2, offset 50 comes after
  // both blocks, among the single bytes. Changing the second id or the closing text moves these
  // limits.
  const auto one_long = [&](std::string_view middle, std::size_t before = 20, std::size_t after = 24) {
    return "{\"node_ids\":[\"" + std::string(before, 'x') + std::string(middle) + std::string(after, 'y') +
           "\",\"b\"]}";
  };
  const auto long_id = [&](std::string_view middle, std::size_t before = 20, std::size_t after = 24) {
    return std::vector<std::string>{std::string(before, 'x') + std::string(middle) + std::string(after, 'y'), "b"};
  };
  // Some outcomes follow from JSON itself. The delete byte 0x7f may stand bare in a string, since
  // just the bytes below 0x20 must be escaped. A bare quote ends the id early and leaves the rest
  // of it as stray text, and a backslash before "y" is no escape, so both are refused.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::vector<std::string>> ids;  // none: "unexpected response"
  } cases[] = {
      {"compact", R"({"node_ids":["a","b"]})", ab},
      {"empty", R"({"node_ids":[]})", std::vector<std::string>{}},
      {"spaced", R"( { "node_ids" : [ "a" , "b" ] } )", ab},
      {"escaped", R"({"node_ids":["\u0061","b\/"]})", std::vector<std::string>{"a", "b/"}},
      {"other members", R"({"more":1,"node_ids":["a","b"]})", ab},
      {"not ASCII", "{\"node_ids\":[\"\xc3\xa9\"]}", std::vector<std::string>{"\xc3\xa9"}},
      {"a trailing comma", R"({"node_ids":["a",]})", std::nullopt},
      {"no comma", R"({"node_ids":["a""b"]})", std::nullopt},
      {"unterminated", R"({"node_ids":["a]})", std::nullopt},
      {"a control byte", "{\"node_ids\":[\"a\tb\"]}", std::nullopt},
      {"invalid UTF-8", "{\"node_ids\":[\"\xff\"]}", std::nullopt},
      {"text after", R"({"node_ids":["a"]}])", std::nullopt},
      {"long", one_long("-"), long_id("-")},
      {"long, escaped", one_long("\\u0061"), long_id("a")},
      {"long, not ASCII", one_long("\xc3\xa9"), long_id("\xc3\xa9")},
      {"long, a delete byte", one_long("\x7f"), long_id("\x7f")},
      {"long, a control byte", one_long("\t"), std::nullopt},
      {"long, invalid UTF-8", one_long("\xff"), std::nullopt},
      {"long, unterminated", "{\"node_ids\":[\"" + head + tail + "]}", std::nullopt},
      {"longer, escaped", one_long("\\u0061", 40), long_id("a", 40)},
      {"longer, not ASCII", one_long("\xc3\xa9", 40), long_id("\xc3\xa9", 40)},
      {"longer, a delete byte", one_long("\x7f", 40), long_id("\x7f", 40)},
      {"longer, a control byte", one_long("\t", 40), std::nullopt},
      {"longer, invalid UTF-8", one_long("\xff", 40), std::nullopt},
      {"a control byte among the sixteens", one_long("\t", 36, 14), std::nullopt},
      {"a backslash among the sixteens", one_long("\\", 36, 14), std::nullopt},
      {"a quote among the sixteens", one_long("\"", 36, 14), std::nullopt},
      {"plain among the sixteens", one_long("-", 36, 14), long_id("-", 36, 14)},
      {"a control byte among the last bytes", one_long("\t", 50, 2), std::nullopt},
      {"not ASCII among the last bytes", one_long("\xc3\xa9", 50, 2), long_id("\xc3\xa9", 50, 2)},
      {"a delete byte among the last bytes", one_long("\x7f", 50, 2), long_id("\x7f", 50, 2)},
  };
  // One service and one transport serve the whole table, so the run also shows that a refused
  // reply does not disturb the next call.
  AccountService service;
  service.add_sync_memory("m");
  auto transport = transport_for(service.api_base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue(Endpoint::kSyncNodeIds, Reply::json(c.body));
    auto ids = transport->remote_ids("m", no_token());
    if (c.ids) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), kUnexpected);
    }
  }
}

// Told this device's ids, an id reply gives what `remote_ids` reads from it,
// or none when that is those ids in the same order; the compact spelling the
// service writes is compared in place, every other one is read first.
TEST(HttpSyncTransport, IdListsToldTheLocalIdsAgreeWithTheirReading) {
  // Ids of 64 bytes: the index, padded in front with "f", so 7 becomes 63 times "f" and then "7".
  // The id at `changed` is padded with "e" instead. Its length stays the same, so the difference
  // can be found only by comparing bytes. The default, SIZE_MAX, changes none.
  const auto many = [](std::size_t count, std::size_t changed = SIZE_MAX) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = std::to_string(i);
      id.insert(0, 64 - id.size(), i == changed ? 'e' : 'f');
      ids.push_back(std::move(id));
    }
    return ids;
  };
  // Writes the compact spelling without escaping, which is enough for the letters and digits that
  // `many` makes.
  const auto body_of = [](const std::vector<std::string>& ids) {
    std::string out = "{\"node_ids\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i > 0 ? ",\"" : "\"") + ids[i] + "\"";
    return out + "]}";
  };
  // kSame expects none, kList the list as read, and kRefused the same failure from both calls.
  enum class Outcome { kSame, kList, kRefused };
  // Several rows are traps for a comparison of raw bytes. The single local id in "ids run
  // together" has the very bytes that lie between the outer quotes of a two-id body. The body
  // "a\b" holds the bytes of the local id, yet JSON reads the escape as a backspace. In the
  // refused rows the local ids match the bytes of a broken body, so a match must not stand in for
  // checking the text.
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> local;
    Outcome outcome;
  } cases[] = {
      {"the same", R"({"node_ids":["a","b"]})", {"a", "b"}, Outcome::kSame},
      {"both empty", R"({"node_ids":[]})", {}, Outcome::kSame},
      {"none here", R"({"node_ids":["a"]})", {}, Outcome::kList},
      {"none there", R"({"node_ids":[]})", {"a"}, Outcome::kList},
      {"another order", R"({"node_ids":["b","a"]})", {"a", "b"}, Outcome::kList},
      {"one more here", R"({"node_ids":["a"]})", {"a", "b"}, Outcome::kList},
      {"one more there", R"({"node_ids":["a","b","c"]})", {"a", "b"}, Outcome::kList},
      {"a longer id there", R"({"node_ids":["a","bc"]})", {"a", "b"}, Outcome::kList},
      {"a longer id here", R"({"node_ids":["a","b"]})", {"a", "bc"}, Outcome::kList},
      {"ids run together", R"({"node_ids":["a","b"]})", {"a\",\"b"}, Outcome::kList},
      {"spaced, the same ids", R"( { "node_ids" : [ "a" , "b" ] } )", {"a", "b"}, Outcome::kSame},
      {"escaped, the same ids", R"({"node_ids":["\u0061","b\/"]})", {"a", "b/"}, Outcome::kSame},
      {"an escaped quote", R"({"node_ids":["a\"b"]})", {"a\"b"}, Outcome::kSame},
      {"an escaped backslash", R"({"node_ids":["a\\b"]})", {"a\\b"}, Outcome::kSame},
      {"an escape read as another byte", R"({"node_ids":["a\b"]})", {"a\\b"}, Outcome::kList},
      {"not ASCII, the same", "{\"node_ids\":[\"\xc3\xa9\"]}", {"\xc3\xa9"}, Outcome::kSame},
      {"a bare quote in the id", R"({"node_ids":["a"b"]})", {"a\"b"}, Outcome::kRefused},
      {"a control byte in the id", "{\"node_ids\":[\"a\tb\"]}", {"a\tb"}, Outcome::kRefused},
      {"invalid UTF-8 in the id", "{\"node_ids\":[\"\xff\"]}", {"\xff"}, Outcome::kRefused},
      {"no comma", R"({"node_ids":["a""b"]})", {"a", "b"}, Outcome::kRefused},
      {"a trailing comma", R"({"node_ids":["a","b",]})", {"a", "b"}, Outcome::kRefused},
      {"text after", R"({"node_ids":["a","b"]}])", {"a", "b"}, Outcome::kRefused},
      {"thousands, the same", body_of(many(5000)), many(5000), Outcome::kSame},
      {"thousands, the last one differs", body_of(many(5000, 4999)), many(5000), Outcome::kList},
      {"thousands, the first one differs", body_of(many(5000)), many(5000, 0), Outcome::kList},
  };
  AccountService service;
  service.add_sync_memory("m");
  auto transport = transport_for(service.api_base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeIds local(c.local);
    // The same body is queued twice because each call uses up one reply. The plain reading is the
    // yardstick for the call that is told the local ids.
    service.enqueue(Endpoint::kSyncNodeIds, Reply::json(c.body));
    const auto read = transport->remote_ids("m", no_token());
    service.enqueue(Endpoint::kSyncNodeIds, Reply::json(c.body));
    const auto told = transport->remote_ids_unless("m", local, no_token());
    switch (c.outcome) {
      case Outcome::kSame:
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, local);
        ASSERT_TRUE(told) << told.error();
        // None makes sync_with_profile stop with nothing to push or pull, so a false match would
        // silently leave the memory out of step.
        EXPECT_FALSE(*told);
        break;
      case Outcome::kList:
        ASSERT_TRUE(read) << read.error();
        // Checks the row itself: if the reading equalled the local ids, it would belong under
        // kSame.
        EXPECT_FALSE(*read == local);
        ASSERT_TRUE(told) << told.error();
        // Stops here when there is no list, as the next check reads it.
        ASSERT_TRUE(*told);
        EXPECT_EQ(**told, *read);
        break;
      case Outcome::kRefused:
        ASSERT_FALSE(read);
        ASSERT_FALSE(told);
        EXPECT_EQ(told.error(), read.error());
        break;
    }
  }
}

// The compact fetch reply the service writes is read directly; every other
// spelling is read by the JSON reader with the same nodes or refusal.
TEST(HttpSyncTransport, FetchRepliesReadTheSameInEveryJsonSpelling) {
  const std::vector<SealedNode> ab{{"a", {1, 2, 3}}, {"b", {0xff}}};
  // The text is judged before the blobs: a bad blob in a well-formed reply gives kBlobNotBase64,
  // but when the closing brace is missing as well, the reply fails as kUnexpected. A reader that
  // decodes blobs as it goes must therefore not report the first bad one before it has reached the
  // end. "/w=" is refused for its missing second padding character.
  struct Case {
    std::string name;
    std::string body;
    std::variant<std::vector<SealedNode>, std::string_view> outcome;  // the nodes or the failure
  } cases[] = {
      {"compact", R"({"nodes":[{"id":"a","blob_b64":"AQID"},{"id":"b","blob_b64":"/w=="}]})", ab},
      {"empty", R"({"nodes":[]})", std::vector<SealedNode>{}},
      {"spaced", R"({ "nodes" : [ {"id":"a","blob_b64":"AQID"} , {"id":"b","blob_b64":"/w=="} ] })", ab},
      {"members swapped", R"({"nodes":[{"blob_b64":"AQID","id":"a"},{"id":"b","blob_b64":"/w=="}]})", ab},
      {"escaped", R"({"nodes":[{"id":"\u0061","blob_b64":"AQID"},{"id":"b","blob_b64":"\/w=="}]})", ab},
      {"a bad blob", R"({"nodes":[{"id":"a","blob_b64":"AQID"},{"id":"b","blob_b64":"/w="}]})", kBlobNotBase64},
      {"a bad blob, then a broken text", R"({"nodes":[{"id":"a","blob_b64":"A"},{"id":"b","blob_b64":"/w=="}])",
       kUnexpected},
      {"a trailing comma", R"({"nodes":[{"id":"a","blob_b64":"AQID"},]})", kUnexpected},
      {"a missing blob", R"({"nodes":[{"id":"a"}]})", kUnexpected},
      {"a control byte", "{\"nodes\":[{\"id\":\"a\tb\",\"blob_b64\":\"AQID\"}]}", kUnexpected},
  };
  AccountService service;
  service.add_sync_memory("m");
  auto transport = transport_for(service.api_base());
  const std::vector<std::string> ids{"a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue(Endpoint::kSyncFetch, Reply::json(c.body));
    auto fetched = transport->fetch("m", ids, no_token());
    // Which type the outcome holds decides whether the call must succeed.
    if (const auto* nodes = std::get_if<std::vector<SealedNode>>(&c.outcome)) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(*fetched, *nodes);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), std::get<std::string_view>(c.outcome));
    }
  }
}

TEST(HttpSyncTransport, OneBadBlobFailsTheWholeFetch) {
  AccountService service;
  auto transport = transport_for(service.api_base());
  std::string body = R"({"nodes":[)";
  std::vector<std::string> ids;
  for (int i = 0; i < 256; ++i) {
    if (i > 0) body += ",";
    const std::string id = "n" + std::to_string(i);
    ids.push_back(id);
    // Node 200 of 256 is the bad one, so many good blobs come before and after it. The space and
    // the exclamation mark are outside the base64 alphabet.
    body += R"({"id":")" + id + R"(","blob_b64":")" + (i == 200 ? std::string("not base64!") : b64("blob")) + "\"}";
  }
  service.enqueue(Endpoint::kSyncFetch, Reply::json(body + "]}"));
  // No partial list comes back: the good nodes are given up with the bad one, so a caller does not
  // take in part of a batch unawares.
  EXPECT_EQ(transport->fetch("m", ids, no_token()).error(), kBlobNotBase64);
}

TEST(HttpSyncTransport, A401SetsKeyRefusedForGood) {
  AccountService service;
  // Just this one reply is queued, so the later list call is answered normally.
  service.enqueue(Endpoint::kSyncProfile, error_reply(401, "Invalid API key"));
  auto transport = transport_for(service.api_base());
  EXPECT_EQ(transport->profile("m", no_token()).error(), "The sync service refused the request (HTTP 401: Invalid API key)");
  EXPECT_TRUE(transport->key_refused());
  ASSERT_TRUE(transport->list_memories(no_token()));
  // The flag outlasts a call that succeeded: it records that the key was refused once, not how the
  // latest request went.
  EXPECT_TRUE(transport->key_refused());
}

TEST(HttpSyncTransport, UnreachableOrSlowServicesAreReported) {
  testing_support::ClosedPort closed;
  auto to_closed = transport_for(closed.url("/v1"));
  EXPECT_EQ(to_closed->list_memories(no_token()).error(), kUnreachable);
  // Forget gives the same text as list here. The sentence chosen by operation is for refusals, and
  // without a reply there is nothing that refused.
  EXPECT_EQ(to_closed->forget("m", no_token()).error(), kUnreachable);

  AccountService service;
  Event never;
  // The event stays unset during the call, so the reply is held back and the limits below are what
  // ends the wait. A timeout reads the same to the caller as a closed port.
  service.hold_next_reply(Endpoint::kSyncList, never);
  auto slow = transport_for(service.api_base(), HttpLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  EXPECT_EQ(slow->list_memories(no_token()).error(), kUnreachable);
  // Lets the held reply go once the check is done, while the service and the event both still
  // exist.
  never.set();
}

}  // namespace
}  // namespace memory_sync::http_transport
