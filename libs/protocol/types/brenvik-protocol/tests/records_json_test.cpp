/*
 * Pins the JSON forms of authorities, approvals, permission requests and the enumerations: the
 * exact text written, what is accepted when read, and the wording of read errors.
 * expect_enum_texts runs one set of good and bad texts over each enumeration, while the record
 * tests pair values with their texts through expect_json_forms.
 * PermissionCheckRequest::for_tool_call is tested on its own and then supplies the request inside
 * the ToolApproval samples. Member order, variant order and error columns are all part of the
 * expected texts, so a change to them shows up here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "brenvik_protocol/approval.hpp"
#include "brenvik_protocol/execution.hpp"
#include "brenvik_protocol/update.hpp"
#include <testing_support/record_forms.hpp>

#include <platform/json/parse.hpp>

namespace brenvik_protocol {
namespace {

namespace json = platform::json;
using approval::ApprovalDecision;
using approval::PermissionCheckRequest;
using approval::ToolApproval;
using execution::Authority;
using execution::ToolEvidence;
using update::ToolLifecyclePhase;
using update::ToolTerminalStatus;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  // A bad text fails the calling test but still yields a null value, since the function has to
  // return something.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// An absent route is left out while absent credentials are written as null; an empty route is a
// value and is written as one.
TEST(AuthorityJsonTest, WritesRouteOnlyWhenSetAndCredentialsAsNull) {
  expect_json_forms(Authority{"p", "m", std::nullopt, std::nullopt, std::nullopt},
                    R"({"provider":"p","model":"m","credential_source":null,"credential_identity":null})");
  expect_json_forms(Authority{"p", "m", "r", std::nullopt, std::nullopt},
                    R"({"provider":"p","model":"m","route":"r","credential_source":null,"credential_identity":null})");
  expect_json_forms(Authority{"p", "m", "", "s", "i"},
                    R"({"provider":"p","model":"m","route":"","credential_source":"s","credential_identity":"i"})");
}

TEST(AuthorityJsonTest, Reads) {
  const auto minimal = json::read_text<Authority>(R"({"model":"m","provider":"p"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (Authority{"p", "m", std::nullopt, std::nullopt, std::nullopt}));
  // A null route reads like a missing one, whereas the empty string checked next stays distinct
  // from both.
  const auto null_route = json::read_text<Authority>(R"({"provider":"p","model":"m","route":null})");
  ASSERT_TRUE(null_route.has_value());
  EXPECT_EQ(*null_route, *minimal);
  const auto empty_route = json::read_text<Authority>(R"({"provider":"p","model":"m","route":""})");
  ASSERT_TRUE(empty_route.has_value());
  EXPECT_NE(*empty_route, *minimal);
  // An unknown member is skipped and gone when written again.
  const auto noted = json::read_text<Authority>(R"({"provider":"p","note":[1],"model":"m"})");
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(json::write_text(*noted), R"({"provider":"p","model":"m","credential_source":null,"credential_identity":null})");

  expect_read_error<Authority>(R"({"provider":"p"})", "missing field `model`");
  // Column 47 is the closing quote of the second route key: the duplicate is reported once the key
  // is read, before its value.
  expect_text_read_error<Authority>(R"({"provider":"p","model":"m","route":"a","route":"b"})",
                                    "duplicate field `route` at line 1 column 47");
  // An array is read as a record by position, so the complaint is about its length and not its
  // type.
  expect_read_error<Authority>(R"(["p"])", "invalid length 1, expected struct Authority with 5 elements");
  expect_read_error<Authority>(R"("p")", "invalid type: string \"p\", expected struct Authority at line 1 column 3");
  expect_read_error<Authority>(R"({"provider":1,"model":"m"})",
                               "invalid type: integer `1`, expected a string at line 1 column 13");
}

// Every text reads back to its value; near misses fail with the whole list.
template <class E>
void expect_enum_texts(std::initializer_list<std::pair<E, std::string_view>> values, std::string_view list) {
  for (const auto& [value, text] : values) {
    SCOPED_TRACE(text);
    const std::string quoted = "\"" + std::string(text) + "\"";
    EXPECT_EQ(json::write_text(value), quoted);
    EXPECT_EQ(json::read_text<E>(quoted), value);
    // The text is also accepted as the only key of an object whose value is null, such as
    // {"detected":null}.
    EXPECT_EQ(json::read_text<E>("{" + quoted + ":null}"), value);
  }
  // Assumes the first text starts with a lower-case ASCII letter: for detected, 100 - 97 + 65 = 68
  // gives Detected. It shows that matching is case-sensitive.
  std::string upper(values.begin()->second);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  for (const std::string& wrong : {upper, std::string(), std::string("unknown")}) {
    SCOPED_TRACE(wrong);
    // The message quotes the wrong text and then lists the accepted ones; for phases and statuses
    // that list has the order of the rows in their describe tables, so the two have to be changed
    // together.
    expect_read_error<E>("\"" + wrong + "\"", "unknown variant `" + wrong + "`, expected one of " + std::string(list));
  }
  expect_read_error<E>("5", "invalid type: integer `5`, expected string or map");
  expect_read_error<E>("null", "invalid type: null, expected string or map");
  expect_read_error<E>("[]", "invalid type: sequence, expected string or map");
  // An object is looked into, so the complaint is about its number of keys: none here, two in the
  // last check.
  expect_read_error<E>("{}", "invalid value: map, expected map with a single key");
  const std::string two = "{\"" + std::string(values.begin()->second) + "\":null,\"x\":null}";
  expect_read_error<E>(two, "invalid value: map, expected map with a single key");
}

TEST(LifecycleJsonTest, EnumerationTexts) {
  using P = ToolLifecyclePhase;
  expect_enum_texts<P>({{P::Detected, "detected"},
                        {P::IdentityKnown, "identity_known"},
                        {P::ReceivingInput, "receiving_input"},
                        {P::ReadyToExecute, "ready_to_execute"},
                        {P::Executing, "executing"},
                        {P::StreamingOutput, "streaming_output"},
                        {P::Completed, "completed"},
                        {P::Failed, "failed"},
                        {P::Interrupted, "interrupted"},
                        {P::Cancelled, "cancelled"}},
                       "`detected`, `identity_known`, `receiving_input`, `ready_to_execute`, `executing`, "
                       "`streaming_output`, `completed`, `failed`, `interrupted`, `cancelled`");
  // A dash in place of the underscore makes a different text, not another spelling of the same
  // phase.
  expect_read_error<P>(R"("identity-known")", "unknown variant `identity-known`, expected one of `detected`, "
                                              "`identity_known`, `receiving_input`, `ready_to_execute`, `executing`, "
                                              "`streaming_output`, `completed`, `failed`, `interrupted`, `cancelled`");
  using S = ToolTerminalStatus;
  expect_enum_texts<S>(
      {{S::Success, "success"}, {S::Error, "error"}, {S::Interrupted, "interrupted"}, {S::Cancelled, "cancelled"}},
      "`success`, `error`, `interrupted`, `cancelled`");
  using V = ToolEvidence;
  expect_enum_texts<V>({{V::None, "none"},
                        {V::ProvenUnexecuted, "proven_unexecuted"},
                        {V::Confirmed, "confirmed"},
                        {V::Uncertain, "uncertain"}},
                       "`none`, `proven_unexecuted`, `confirmed`, `uncertain`");
  // display_name gives the enumerator's own spelling, not the JSON text proven_unexecuted.
  EXPECT_EQ(execution::display_name(V::ProvenUnexecuted), "ProvenUnexecuted");
  EXPECT_EQ(execution::display_name(V::None), "None");
  using D = ApprovalDecision;
  expect_enum_texts<D>(
      {{D::Allowed, "allowed"}, {D::Denied, "denied"}, {D::Cancelled, "cancelled"}, {D::TimedOut, "timed_out"}},
      "`allowed`, `denied`, `cancelled`, `timed_out`");
  // Neither a dash, a missing underscore nor capitals are forgiven.
  for (const std::string_view wrong : {"timed-out", "timedout", "Timed_Out"}) {
    const std::string quoted = "\"" + std::string(wrong) + "\"";
    expect_read_error<D>(quoted, "unknown variant `" + std::string(wrong) +
                                     "`, expected one of `allowed`, `denied`, `cancelled`, `timed_out`");
  }
}

TEST(PermissionCheckRequestTest, BuiltForAToolCall) {
  // The path is looked up as filePath, then path, then file. A filePath that is present but not a
  // string ends the search: with 3 there, the path p is not used and the request has none. The
  // description takes what follows the last __ of the called name, so mcp__server__write_note
  // gives write_note and mcp__ gives an empty name.
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view called_name;
    std::optional<std::string> path;
    std::string_view description;
  } cases[] = {
      {"file path is a number", R"({"filePath":3,"path":"p"})", "read", std::nullopt, "Execute tool: read"},
      {"path before file", R"({"file":"f","path":"p"})", "read", "p", "Execute tool: read"},
      {"only file", R"({"file":"f"})", "read", "f", "Execute tool: read"},
      {"file path first", R"({"path":"p","filePath":"fp"})", "read", "fp", "Execute tool: read"},
      {"no path members", R"({"x":"y"})", "read", std::nullopt, "Execute tool: read"},
      {"input not an object", R"("path")", "read", std::nullopt, "Execute tool: read"},
      {"three segments", "{}", "mcp__server__write_note", std::nullopt, "Execute tool: write_note"},
      {"ends with the separator", "{}", "mcp__", std::nullopt, "Execute tool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value input = parsed(c.input);
    const auto request = PermissionCheckRequest::for_tool_call("c1", "tool-id", c.called_name, input);
    EXPECT_EQ(request.id, "c1");
    // The tool comes from the second argument, while the description is built from the called
    // name; the two differ here so that a mix-up would show.
    EXPECT_EQ(request.tool, "tool-id");
    EXPECT_EQ(request.action, "execute");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.description, c.description);
    // The whole input is kept, even when it is not an object or holds no path.
    EXPECT_EQ(request.details, input);
  }
}

// The input has path before n, and the expected texts below rely on that order being kept when
// details is written.
PermissionCheckRequest sample_request() {
  return PermissionCheckRequest::for_tool_call("c1", "write_file", "write_file", parsed(R"({"path":"a.txt","n":1})"));
}

TEST(ApprovalJsonTest, WritesEveryMember) {
  PermissionCheckRequest without_path = sample_request();
  // Unlike the route of an Authority, an absent path is written as null. Clearing it leaves the
  // path inside details as it was.
  without_path.path.reset();
  expect_json_forms(without_path,
                    R"({"id":"c1","tool":"write_file","action":"execute","path":null,)"
                    R"("description":"Execute tool: write_file","details":{"path":"a.txt","n":1}})");

  // An approval still waiting for its decision: prepared_review and decision stay unset and are
  // written as null.
  ToolApproval pending;
  pending.id = "msg_1";
  pending.tool_part_id = "prt_1";
  pending.request = sample_request();
  pending.original_input = parsed(R"({"path":"a.txt","n":1})");
  pending.declaration = parsed(R"({"name":"write_file","description":"d","parameters":{}})");
  pending.source_identity = "msg_tools";
  const std::string pending_text =
      R"({"id":"msg_1","tool_part_id":"prt_1","request":{"id":"c1","tool":"write_file","action":"execute",)"
      R"("path":"a.txt","description":"Execute tool: write_file","details":{"path":"a.txt","n":1}},)"
      R"("original_input":{"path":"a.txt","n":1},"declaration":{"name":"write_file","description":"d",)"
      R"("parameters":{}},"source_identity":"msg_tools","prepared_review":null,"decision":null})";
  expect_json_forms(pending, pending_text);

  ToolApproval settled = pending;
  settled.prepared_review = parsed(R"({"complete":true})");
  settled.decision = ApprovalDecision::TimedOut;
  std::string settled_text = pending_text;
  // The piece searched for has to match the end of pending_text exactly; otherwise find returns
  // npos and replace throws std::out_of_range.
  settled_text.replace(settled_text.find(R"("prepared_review":null,"decision":null)"),
                       std::string_view(R"("prepared_review":null,"decision":null)").size(),
                       R"("prepared_review":{"complete":true},"decision":"timed_out")");
  expect_json_forms(settled, settled_text);

  // A review that is the JSON value null is written as null and reads back absent.
  ToolApproval null_review = pending;
  // A set review holding null gives the same text as an unset one, so this value does not survive
  // a round trip, and writing and reading are checked apart.
  null_review.prepared_review = json::Value();
  EXPECT_EQ(json::write_text(null_review), pending_text);
  const auto back = json::read_text<ToolApproval>(pending_text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->prepared_review.has_value());
}

TEST(ApprovalJsonTest, Reads) {
  // path may be left out, but details has to be present even when its value is null, as the
  // missing field error below shows.
  const auto leaving_out_path = json::read_text<PermissionCheckRequest>(
      R"({"id":"c1","tool":"t","action":"execute","description":"d","details":null})");
  ASSERT_TRUE(leaving_out_path.has_value());
  EXPECT_FALSE(leaving_out_path->path.has_value());
  EXPECT_TRUE(leaving_out_path->details.is_null());

  expect_read_error<PermissionCheckRequest>(R"({"id":"c1","tool":"t","action":"execute","description":"d"})",
                                            "missing field `details`");
  // Column 15 is the closing quote of the second id key, so the error comes before the missing
  // members are noticed.
  expect_text_read_error<PermissionCheckRequest>(R"({"id":"c1","id":"c2"})",
                                                 "duplicate field `id` at line 1 column 15");
  expect_read_error<PermissionCheckRequest>("true",
                                            "invalid type: boolean `true`, expected struct PermissionCheckRequest");
  // prepared_review and decision are left out as well, yet the error names declaration.
  expect_read_error<ToolApproval>(
      R"({"id":"a","tool_part_id":"p","request":{"id":"c1","tool":"t","action":"execute","description":"d","details":{}},)"
      R"("original_input":{},"source_identity":"s"})",
      "missing field `declaration`");
  expect_read_error<ToolApproval>("[]", "invalid length 0, expected struct ToolApproval with 8 elements");
  expect_read_error<ToolApproval>("1", "invalid type: integer `1`, expected struct ToolApproval");
  // A bad decision inside the record fails with the enumeration's own message; Allowed differs
  // from allowed by one capital.
  expect_read_error<ToolApproval>(
      R"({"id":"a","tool_part_id":"p","request":{"id":"c1","tool":"t","action":"execute","description":"d","details":{}},)"
      R"("original_input":{},"declaration":{},"source_identity":"s","decision":"Allowed"})",
      "unknown variant `Allowed`, expected one of `allowed`, `denied`, `cancelled`, `timed_out`");
}

TEST(ApprovalJsonTest, EqualityComparesJsonValues) {
  ToolApproval a;
  a.declaration = parsed(R"({"name":"t","parameters":{"a":1,"b":2}})");
  a.original_input = parsed(R"({"n":1})");
  ToolApproval b = a;
  // The members are swapped at both levels, and the approvals still have to compare equal: object
  // order carries no meaning.
  b.declaration = parsed(R"({"parameters":{"b":2,"a":1},"name":"t"})");
  EXPECT_EQ(a, b);
  // 1 and 1.0 count as different values. The declarations still compare equal, so this input alone
  // makes the approvals differ.
  b.original_input = parsed(R"({"n":1.0})");
  EXPECT_NE(a, b);
  ToolApproval c = a;
  // Changes a member one level down, which shows that the nested request takes part in the
  // comparison.
  c.request.description = "other";
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace brenvik_protocol
