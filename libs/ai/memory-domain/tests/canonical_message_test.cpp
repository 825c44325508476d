/*
 * Checks how canonical messages are identified, projected to plain messages and admitted into a
 * state. Helpers load a state and two records from JSON fixtures; the tables then change one copy
 * per case and compare the first refusal text, or "ok". Because refusals are compared as text, a
 * case also fixes the order of the checks: a record must be put right for the earlier checks
 * before a later one can answer. The same user and assistant records serve a single message
 * payload, a base payload that carries a whole state, and the completion of an attempt.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/state.hpp"
#include "state_support.hpp"

namespace {

namespace cm = memory_domain::dag::canonical_message;
namespace payload = memory_domain::dag::payload;
namespace sr = brenvik_message::session_record;
using memory_domain::state::MemoryState;
using memory_domain::testing::fixture_record;

// Reads a new state on each call, so a case may change it freely. A failed read is recorded by
// EXPECT_TRUE, since ASSERT cannot be used in a function that returns a value, and the test goes
// on with an empty state. The error is evaluated just when the expectation fails.
MemoryState canonical_state() {
  auto read = memory_domain::state::read_text(memory_domain::testing::fixture_text("canonical/state.json"));
  EXPECT_TRUE(read) << read.error().message();
  return read ? std::move(*read) : MemoryState{};
}

sr::MessageWithParts user_record() { return fixture_record<sr::MessageWithParts>("canonical/user.json"); }
sr::MessageWithParts assistant_record() { return fixture_record<sr::MessageWithParts>("canonical/assistant.json"); }

// The result of from() is dereferenced unchecked, so the value must be one it accepts. Negative
// costs such as -0.01 pass here, which leaves their refusal to the validation under test.
sr::Cost cost_of(double value) { return *sr::Cost::from(value); }

// Turns a check into text, so that one comparison covers both success and the exact refusal, and a
// mismatch prints the message that came back.
std::string outcome(const cm::Check& check) { return check ? "ok" : check.error(); }

// The index must point at a tool part: get_if yields null for another kind and the result is
// dereferenced at once. In the assistant record these are indexes 0 and 1; index 2 is the step
// finish part.
sr::ToolPart& tool_at(sr::MessageWithParts& r, std::size_t i) { return *r.parts[i].get_if<sr::ToolPart>(); }
// std::get throws if the tool is in another state. Index 0 of the assistant record is the
// completed call, and the one with an attachment.
sr::ToolState::Completed& completed_at(sr::MessageWithParts& r, std::size_t i) {
  return std::get<sr::ToolState::Completed>(tool_at(r, i).state.kind);
}
// Writes through whichever role the message holds; user() is null for an assistant message.
void set_created(sr::MessageWithParts& r, std::int64_t millis) {
  if (auto* user = r.message.user()) user->time.created = millis;
  else r.message.assistant()->time.created = millis;
}

// The limits are 256 characters accepted and 257 refused, and the empty id is refused. Blanks
// outside ASCII (U+00A0, U+3000, U+2028) and control characters (0x07, U+0085) count against an
// id, while letters like é and emoji do not. The 128 lead bytes stay under the length limit, so
// they fail as malformed UTF-8. The literal with \x07 is split because the following b would
// otherwise be read as a hex digit.
TEST(CanonicalMessage, ValidId) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\u00a0b", false},
      {"a\u3000b", false},
      {"a\u2028b", false},
      {"a\x07" "b", false},
      {"a\u0085b", false},
      {"caf\u00e9", true},
      {std::string(128, '\xC3') /* lead bytes only */, false},
      {"\xff", false},
      {"msg_\U0001F600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cm::valid_id(c.text), c.valid);
  }
}

TEST(CanonicalMessage, IdentitiesAndProjection) {
  // An attachment id follows directly after the tool part that holds it, as att1 after tp1. The
  // message's own id is not in the list, so callers that need it must add it.
  EXPECT_EQ(cm::identities(assistant_record()), (std::vector<std::string>{"tp1", "att1", "tp2", "sf1"}));
  EXPECT_EQ(cm::identities(user_record()), (std::vector<std::string>{"p1", "p2", "p3", "f1"}));

  auto projected = cm::projection(user_record());
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->id, "u9");
  EXPECT_EQ(projected->role, memory_domain::models::Speaker::kUser);
  EXPECT_EQ(projected->content, "first\nsecond");
  EXPECT_EQ(projected->created_at, *memory_domain::ids::Time::from_unix(1700000000, 123'000'000));

  // The conversion has to round down: -1 ms becomes second -1 plus 999,000,000 ns. Rounding toward
  // zero would give second 0 with a negative fraction.
  auto before_1970 = user_record();
  set_created(before_1970, -1);  // 1969-12-31T23:59:59.999Z
  EXPECT_EQ(cm::projection(before_1970)->created_at, *memory_domain::ids::Time::from_unix(-1, 999'000'000));
  // A record without parts still projects, to empty content. The same record is then reused with a
  // late time, so the failure below can come from the time alone.
  auto empty = user_record();
  empty.parts.clear();
  EXPECT_EQ(cm::projection(empty)->content, "");
  set_created(empty, 253402300800000);  // 10000-01-01
  EXPECT_FALSE(cm::projection(empty));
}

// Each case changes the state or the record of a "canonical_message" payload
// and expects the first refusal.
TEST(CanonicalMessage, ValidatePayloadTable) {
  using Change = std::function<void(MemoryState&, payload::CanonicalMessage&)>;
  // Fills in a valid user record that starts a turn and runs the case's change afterwards, so the
  // change overrides these values. The change is captured by value because the returned function
  // outlives this call.
  const auto user = [](Change change) {
    return [change](MemoryState& s, payload::CanonicalMessage& p) {
      p.record = user_record();
      p.new_turn = true;
      change(s, p);
    };
  };
  // The fixture state already has "tp1" as a node key, which would make the unchanged assistant
  // record fail with "Canonical part identity already exists". Erasing it gives the cases a valid
  // starting point. new_turn keeps its default, since an assistant message may not start a turn.
  const auto assistant = [](Change change) {
    return [change](MemoryState& s, payload::CanonicalMessage& p) {
      p.record = assistant_record();
      s.node_of.erase("tp1");
      change(s, p);
    };
  };
  const auto nothing = [](MemoryState&, payload::CanonicalMessage&) {};
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"user record", user(nothing), "ok"},
      {"user record without parts",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->parts.clear(); }), "ok"},
      {"assistant record", assistant(nothing), "ok"},
      {"unknown conversation, everything else wrong too",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // Conversation, message id and time are all wrong here; the expected text shows that
         // identity is judged before the timestamp.
         p.conversation_id = "cX";
         p.record->message.user()->id = "u 9";
         set_created(p.record, std::numeric_limits<std::int64_t>::max());
       }),
       "Canonical message has an invalid identity or conversation"},
      {"message id with a space",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.user()->id = "u 9"; }),
       "Canonical message has an invalid identity or conversation"},
      {"session differs from the conversation",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.user()->session_id = "c2"; }),
       "Canonical message has an invalid identity or conversation"},
      {"year 10000", user([](MemoryState&, payload::CanonicalMessage& p) { set_created(p.record, 253402300800000); }),
       "Canonical message timestamp is out of range"},
      {"last millisecond of 9999",
       user([](MemoryState&, payload::CanonicalMessage& p) { set_created(p.record, 253402300799999); }), "ok"},
      {"first millisecond of year 0",
       user([](MemoryState&, payload::CanonicalMessage& p) { set_created(p.record, -62167219200000); }), "ok"},
      {"before year 0",
       user([](MemoryState&, payload::CanonicalMessage& p) { set_created(p.record, -62167219200001); }),
       "Canonical message timestamp is out of range"},
      {"largest time",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // Scaling this many milliseconds to a finer unit overflows 64 bits, so the answer must be
         // a refusal and not a wrapped time that happens to lie in range.
         set_created(p.record, std::numeric_limits<std::int64_t>::max());
       }),
       "Canonical message timestamp is out of range"},
      {"smallest time",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // The counterpart at the lower end, where even negating the value would overflow.
         set_created(p.record, std::numeric_limits<std::int64_t>::min());
       }),
       "Canonical message timestamp is out of range"},
      {"cost -0.0",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         // Negative zero compares equal to zero, so it counts as nonnegative; a test of the sign
         // bit would wrongly refuse it.
         p.record->message.assistant()->cost = cost_of(-0.0);
       }),
       "ok"},
      {"cost -0.01",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         p.record->message.assistant()->cost = cost_of(-0.01);
       }),
       "Canonical message cost must be finite and nonnegative"},
      {"step cost -0.01",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         // parts[2] is the step finish part. Its cost is checked apart from the message's cost and
         // has its own refusal text.
         p.record->parts[2].get_if<sr::StepFinishPart>()->cost = cost_of(-0.01);
       }),
       "Step cost must be finite and nonnegative"},
      {"step cost -0.0",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         p.record->parts[2].get_if<sr::StepFinishPart>()->cost = cost_of(-0.0);
       }),
       "ok"},
      {"parent is an assistant message",
       assistant([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.assistant()->parent_id = "a0"; }),
       "Assistant parent must be a user message in this conversation"},
      {"parent is a user message of another conversation",
       assistant([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.assistant()->parent_id = "u2"; }),
       "Assistant parent must be a user message in this conversation"},
      {"parent unknown",
       assistant([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.assistant()->parent_id = "uX"; }),
       "Assistant parent must be a user message in this conversation"},
      {"part id equals the message id",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // "u9" is the id of the message itself. Although identities() leaves it out, it takes
         // part in the uniqueness check.
         p.record->parts[0].get_if<sr::TextPart>()->id = "u9";
       }),
       "Canonical part identities must be nonempty and unique"},
      {"two parts with one id",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->parts[1].get_if<sr::TextPart>()->id = "p1"; }),
       "Canonical part identities must be nonempty and unique"},
      {"attachment repeats a part id",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         (*completed_at(p.record, 0).attachments)[0].id = "sf1";
       }),
       "Canonical part identities must be nonempty and unique"},
      {"part id of 257 bytes",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // Part ids keep the same length limit as message ids, but a breach is reported with the
         // part identity text.
         p.record->parts[0].get_if<sr::TextPart>()->id = std::string(257, 'p');
       }),
       "Canonical part identities must be nonempty and unique"},
      {"empty part id",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->parts[0].get_if<sr::TextPart>()->id = ""; }),
       "Canonical part identities must be nonempty and unique"},
      {"part of another message",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         p.record->parts[2].get_if<sr::TextPart>()->message_id = "u8";
       }),
       "Part belongs to a different message or conversation"},
      {"part of another conversation",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         p.record->parts[2].get_if<sr::TextPart>()->session_id = "c2";
       }),
       "Part belongs to a different message or conversation"},
      {"attachment of another message",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         (*completed_at(p.record, 0).attachments)[0].message_id = "a8";
       }),
       "Attachment belongs to a different message or conversation"},
      {"data url in mixed case after spaces",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // Leading spaces and letter case do not hide the scheme: the url is still recognised as
         // inline data.
         p.record->parts[3].get_if<sr::FilePart>()->url = "  DaTa:image/png;base64,iVBORw0KGgo=";
       }),
       "Inline attachment bytes must be retained outside the DAG"},
      {"data url of an attachment",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         (*completed_at(p.record, 0).attachments)[0].url = "data:,x";
       }),
       "Inline attachment bytes must be retained outside the DAG"},
      {"url that only contains data:",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // The scheme counts at the start of the url, so "data:" inside a query is accepted.
         p.record->parts[3].get_if<sr::FilePart>()->url = "https://x.invalid/?q=data:";
       }),
       "ok"},
      {"file part without url",
       user([](MemoryState&, payload::CanonicalMessage& p) { p.record->parts[3].get_if<sr::FilePart>()->url.reset(); }),
       "ok"},
      {"a data url on a tool part still running needs nothing",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         auto& tool = tool_at(p.record, 0);
         tool.state = sr::ToolState::Running{};
       }),
       "ok"},
      {"assistant starting a turn",
       assistant([](MemoryState&, payload::CanonicalMessage& p) { p.new_turn = true; }),
       "Only a user message may start a turn"},
      {"message id already a node key",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // "c2" is a conversation's key, so a message id clashes with node keys of another kind
         // too. The parts are moved to the new id as well; otherwise the earlier check that parts
         // belong to the message would answer first.
         p.record->message.user()->id = "c2";
         for (auto& part : p.record->parts) std::visit([](auto& k) { k.message_id = "c2"; }, part.kind);
       }),
       "Canonical message identity already exists"},
      {"message id of a stored message without a node",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // "u3" has no node but is among the state's messages, so looking in node_of alone would
         // miss this clash.
         p.record->message.user()->id = "u3";
         for (auto& part : p.record->parts) std::visit([](auto& k) { k.message_id = "u3"; }, part.kind);
       }),
       "Canonical message identity already exists"},
      {"part id already a node key",
       assistant([](MemoryState&, payload::CanonicalMessage& p) {
         // "u2" is the node key of a message, which a part id may not take either.
         p.record->parts[2].get_if<sr::StepFinishPart>()->id = "u2";
       }),
       "Canonical part identity already exists"},
      {"conversation without a node",
       user([](MemoryState&, payload::CanonicalMessage& p) {
         // The state knows conversation "c3" but has no node for it. Payload, message and parts
         // all move to "c3" together, so the record is consistent and gets as far as the search
         // for source nodes.
         p.conversation_id = "c3";
         p.record->message.user()->session_id = "c3";
         for (auto& part : p.record->parts) std::visit([](auto& k) { k.session_id = "c3"; }, part.kind);
       }),
       "Canonical message inputs have no durable source node"},
      {"parent without a node",
       assistant([](MemoryState&, payload::CanonicalMessage& p) { p.record->message.assistant()->parent_id = "u3"; }),
       "Canonical message inputs have no durable source node"},
  };
  // State and payload are built anew for each case, so no change carries over to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state = canonical_state();
    payload::CanonicalMessage p;
    p.conversation_id = "c1";
    c.change(state, p);
    EXPECT_EQ(outcome(cm::validate_payload(state, payload::Payload(p))), c.expected);
  }
}

TEST(CanonicalMessage, SameRecordTwiceAndOtherKinds) {
  MemoryState state = canonical_state();
  payload::CanonicalMessage p{"c1", user_record(), true};
  // The first validation passes because none of the record's ids is known yet; this is what makes
  // the refusal further down the effect of the entries added in between.
  ASSERT_TRUE(cm::validate_payload(state, p));
  // What the fold enters for it.
  state.node_of.insert_or_assign("u9", memory_domain::dag::node::NodeId("unode7"));
  // The message id was entered separately above, because identities() returns part and attachment
  // ids without it.
  for (const auto& id : cm::identities(p.record))
    state.node_of.insert_or_assign(id, memory_domain::dag::node::NodeId("unode7"));
  // Message id and part ids are all taken now; the text shows that the message id is looked up
  // first.
  EXPECT_EQ(outcome(cm::validate_payload(state, p)), "Canonical message identity already exists");
  // A payload of another kind passes on the same state that has just refused the canonical
  // message.
  EXPECT_TRUE(cm::validate_payload(state, payload::Renamed{"x"}));
}

// A base payload carrying `canonical/state.json` plus one canonical message
// (so that its schema is above 1), then the case's change.
TEST(CanonicalMessage, BaseTable) {
  using Change = std::function<void(MemoryState& current, MemoryState& base)>;
  // Adds a record together with the plain message derived from it, so content and time agree by
  // construction. The projection is dereferenced unchecked, so the record's time must be in range;
  // the year 10000 case therefore changes the record after it was added.
  const auto with_record = [](MemoryState& base, const sr::MessageWithParts& record) {
    auto m = *cm::projection(record);
    m.conversation_id = record.message.session_id();
    m.canonical = record;
    base.messages.push_back(std::move(m));
  };
  // In these cases messages.back() is the canonical user record, until a case appends another. The
  // base is judged by its own contents: removing its first conversation is refused though the
  // current state still has it. The first case also shows that "tp1" being a node key does not bar
  // a base from carrying that part.
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"canonical user and assistant", [&](MemoryState&, MemoryState& b) { with_record(b, assistant_record()); },
       "ok"},
      {"conversation and message share an id",
       [](MemoryState&, MemoryState& b) { b.messages[0].id = "c2"; }, "Base repeats a message identity"},
      {"two messages share an id", [](MemoryState&, MemoryState& b) { b.messages[1].id = "u1"; },
       "Base repeats a message identity"},
      {"content one line feed longer",
       [](MemoryState&, MemoryState& b) { b.messages.back().content += "\n"; },
       "Base projection does not match its canonical record"},
      {"other time", [](MemoryState&, MemoryState& b) { b.messages.back().created_at = memory_domain::testing::kAt; },
       "Base projection does not match its canonical record"},
      {"year 10000 record",
       [](MemoryState&, MemoryState& b) { set_created(*b.messages.back().canonical.get(), 253402300800000); },
       "Canonical message timestamp is out of range"},
      {"no conversation", [](MemoryState&, MemoryState& b) { b.messages.back().conversation_id.reset(); },
       "Canonical message has no conversation"},
      {"record of a conversation the base lacks",
       [](MemoryState&, MemoryState& b) { b.conversations.erase(b.conversations.begin()); },
       "Canonical message has an invalid identity or conversation"},
      {"part ids repeated across records",
       [&](MemoryState&, MemoryState& b) {
         // The copy gets a new message id, and its parts point to it, so message identity and
         // ownership hold. What remains repeated are the part ids p1, p2, p3 and f1.
         auto again = user_record();
         again.message.user()->id = "u8";
         for (auto& part : again.parts) std::visit([](auto& k) { k.message_id = "u8"; }, part.kind);
         with_record(b, again);
       },
       "Base repeats a part identity"},
      {"part id equal to a message id",
       [](MemoryState&, MemoryState& b) { b.messages.back().canonical.get()->parts[0].get_if<sr::TextPart>()->id = "u2"; },
       "Base repeats a part identity"},
      {"claims an attempt's assistant id for another record",
       [&](MemoryState& s, MemoryState& b) {
         // The attempt lives in the current state and reserves "a9", the id of the assistant
         // record. The base brings a record with that id, while the current state holds none.
         memory_domain::dag::attempt::AttemptState attempt;
         attempt.captured.attempt.id = "att_1";
         attempt.captured.scope.assistant_message_id = "a9";
         s.attempts.insert_or_assign("att_1", attempt);
         with_record(b, assistant_record());
       },
       "Base cannot claim execution fact identities for another record"},
      {"claims a tool part id of an attempt",
       [&](MemoryState& s, MemoryState&) {
         // The reserved id is a tool key here, and the base's user record uses "p3" for a text
         // part. Part ids are thus compared with attempts as well as message ids.
         memory_domain::dag::attempt::AttemptState attempt;
         attempt.captured.attempt.id = "att_1";
         attempt.tools.insert_or_assign("p3", memory_domain::dag::tool_record::ToolRecord{});
         s.attempts.insert_or_assign("att_1", attempt);
       },
       "Base cannot claim execution fact identities for another record"},
      {"claims them for the record the state holds",
       [&](MemoryState& s, MemoryState& b) {
         // The same reservation of "a9" as above, but now the current state holds the identical
         // record, so the base repeats a known fact and is accepted.
         memory_domain::dag::attempt::AttemptState attempt;
         attempt.captured.attempt.id = "att_1";
         attempt.captured.scope.assistant_message_id = "a9";
         s.attempts.insert_or_assign("att_1", attempt);
         with_record(s, assistant_record());
         with_record(b, assistant_record());
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState current = canonical_state();
    MemoryState base = canonical_state();
    // Must come before the change, because many cases reach the user record through
    // messages.back().
    with_record(base, user_record());
    c.change(current, base);
    EXPECT_EQ(outcome(cm::validate_payload(current, payload::Base{base})), c.expected);
  }
  // Schema 1: no canonical record, nothing checked.
  MemoryState plain = canonical_state();
  // A message id equal to a conversation id is refused in the table above once a canonical record
  // is present; without one, the same kind of clash passes.
  plain.messages[0].id = "c1";
  EXPECT_TRUE(cm::validate_payload(canonical_state(), payload::Base{plain}));
}

TEST(CanonicalMessage, CompletionTable) {
  using brenvik_protocol::execution::ToolEvidence;
  using Tools = memory_domain::dag::attempt::KeyedMap<memory_domain::dag::tool_record::ToolRecord>;
  using Change = std::function<void(sr::MessageWithParts&, Tools&)>;
  // The tool records are keyed by part id and must match the record's tool parts exactly: a
  // missing entry, an extra one, or a difference in output or order is refused with one and the
  // same text. The last two cases keep the tools intact and show that the record's own checks
  // still follow.
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"every outcome kept", [](sr::MessageWithParts&, Tools&) {}, "ok"},
      {"errored call proven unexecuted",
       [](sr::MessageWithParts&, Tools& t) { t["tp2"].evidence = ToolEvidence::ProvenUnexecuted; }, "ok"},
      {"completed call uncertain", [](sr::MessageWithParts&, Tools& t) { t["tp1"].evidence = ToolEvidence::Uncertain; },
       "Completion must retain every exact known terminal tool fact"},
      {"errored call without evidence", [](sr::MessageWithParts&, Tools& t) { t["tp2"].evidence = ToolEvidence::None; },
       "Completion must retain every exact known terminal tool fact"},
      {"call still running",
       [](sr::MessageWithParts& r, Tools& t) {
         // Record and tool entry are changed alike, in this order so that the entry copies the new
         // state. The two agree, so the refusal comes from the call not being finished.
         tool_at(r, 1).state = sr::ToolState::Running{};
         t["tp2"].part = tool_at(r, 1);
       },
       "Completion must retain every exact known terminal tool fact"},
      {"one tool record missing", [](sr::MessageWithParts&, Tools& t) { t.erase("tp2"); },
       "Completion must retain every exact known terminal tool fact"},
      {"one tool record too many",
       [](sr::MessageWithParts&, Tools& t) { t["tp9"] = t["tp2"]; },
       "Completion must retain every exact known terminal tool fact"},
      {"output changed", [](sr::MessageWithParts& r, Tools&) { completed_at(r, 0).output += "!"; },
       "Completion must retain every exact known terminal tool fact"},
      {"order changed", [](sr::MessageWithParts& r, Tools&) { tool_at(r, 0).order = 1; },
       "Completion must retain every exact known terminal tool fact"},
      {"then the record's checks", [](sr::MessageWithParts& r, Tools&) { r.message.assistant()->parent_id = "u2"; },
       "Assistant parent must be a user message in this conversation"},
      {"a part id made durable by another node",
       [](sr::MessageWithParts& r, Tools&) { r.parts[2].get_if<sr::StepFinishPart>()->id = "u2"; },
       "Canonical part identity already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the payload table, "tp1" stays in node_of and is accepted, while a step part renamed
    // to the existing key "u2" is refused.
    MemoryState state = canonical_state();  // "tp1" is a node key: the attempt made it durable
    sr::MessageWithParts record = assistant_record();
    Tools tools;
    // The entries are copies taken before the change runs, so a case that edits the record's
    // output or order makes it differ from the known facts.
    tools["tp1"] = {tool_at(record, 0), ToolEvidence::Confirmed};
    tools["tp2"] = {tool_at(record, 1), ToolEvidence::Confirmed};
    c.change(record, tools);
    EXPECT_EQ(outcome(cm::validate_completion(state, record, tools)), c.expected);
  }
}

}  // namespace
