/*
 * Checks the JSON text of a workspace and the operations that change one. The JSON tests write a
 * Workspace with to_json, match fixed pieces of the text and read it back with from_json, which
 * gives either a workspace or an error. The operation tests start from Workspace::sample() or a
 * small hand-made Workspace, call new_chat, send, set_working_folder or edit, and compare the
 * fields afterwards. Many expected numbers rest on the sample, which has four conversations,
 * number 2 open and next_id 100. Tables of cases run under SCOPED_TRACE, so a failure names its
 * case.
 */
#include "ostrel_vovi/state/workspace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_vovi::state {
namespace {

// The fields not set here keep their defaults. The NewChat test compares a new conversation with
// this whole value, so a change to the starting title or model has to be made here too.
Conversation blank_conversation(std::uint64_t id) {
  Conversation c;
  c.id = id;
  c.title = "New conversation";
  c.model = "Balanced";
  return c;
}

TEST(WorkspaceJson, SampleGoldenTextRoundTrips) {
  const Workspace sample = Workspace::sample();
  const std::string text = to_json(sample);
  // Empty source and media lists are left out of the text altogether, not written as empty arrays.
  EXPECT_EQ(text.find("\"sources\""), std::string::npos);
  EXPECT_EQ(text.find("\"media\""), std::string::npos);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this piece. It fixes the order of the keys as well as their values.
  EXPECT_EQ(text.rfind("{\"chats\":[{\"id\":2,\"title\":\"A clearer way to say it\",\"messages\":[{\"id\":20,"
                       "\"user\":true,\"text\":\"Help me sharpen this idea.\",\"attachments\":[],\"code\":null},",
                       0),
            0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("],\"draft\":\"\",\"files\":[],\"pinned\":false,\"archived\":false,\"sample\":true,\"model\":"
                      "\"Balanced\",\"working_folder\":null,\"memory\":\"\"}"),
            std::string::npos);
  EXPECT_NE(text.find("{\"name\":\"Brand study 02\",\"image\":\"/assets/study-02.png\",\"size\":0}"), std::string::npos);
  const std::string tail = "],\"active\":2,\"next_id\":100,\"settings\":{\"name\":\"You\",\"enter_sends\":true,"
                           "\"compact\":false,\"debug\":false,\"appearance\":\"system\"}}";
  // Guards the subtraction in the next check, which would wrap around if the text were shorter
  // than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto back = from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample);

  // The sample's fixed contents.
  ASSERT_EQ(sample.chats.size(), 4u);
  // The size is in bytes, so any edit to the sample's code block shows up here.
  EXPECT_EQ(sample.chats[1].messages[1].code->str().size(), 172u);
  EXPECT_NE(sample.chats[0].messages[3].text.str().find("\u201CGood work starts with a little room to think.\u201D"),
            std::string::npos);
  ASSERT_EQ(sample.chats[2].messages[1].attachments.size(), 3u);
  EXPECT_EQ(sample.chats[2].messages[1].attachments[2].name, "Brand study 04");
}

TEST(WorkspaceJson, WritesSourcesAndMediaOnlyWhenPresent) {
  Workspace w;
  Conversation c = blank_conversation(1);
  Message m;
  m.id = 2;
  m.text = "see [1]";
  // The values are given by position and the first is `n`, which the text below shows as 1.
  // Reordering the fields of the source type would break this line.
  m.sources.push_back({1, "T", "web", "L", "E", "https://a.example/", "", std::nullopt});
  m.media.push_back("/assets/study-01.png");
  c.messages.push_back(m);
  w.chats.push_back(c);
  w.next_id = 3;
  const std::string text = to_json(w);
  // Sources follow `code`, and media comes last: its closing bracket is directly followed by the
  // brace that ends the message.
  EXPECT_NE(text.find(",\"code\":null,\"sources\":[{\"n\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"media\":[\"/assets/study-01.png\"]}"), std::string::npos) << text;
  auto back = from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w);
}

TEST(WorkspaceJson, Reads) {
  // Leaves out `debug` and `appearance`, so each accepted case also tests their defaults.
  const std::string settings = R"("settings":{"name":"A","enter_sends":false,"compact":true})";
  // The closing brace is left off on purpose, so a case can end the conversation or add a key
  // first. Two cases cut this text just before `messages` or `files` and write their own version
  // of the rest.
  const std::string chat_head = R"({"id":1,"title":"T","messages":[],"draft":"","files":[],"pinned":false,)"
                                R"("archived":false,"sample":false,"model":"Balanced")";
  const struct {
    std::string_view name;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"chats":[],"next_id":1,)" + settings + "}", true},
      {"keys in another order, unknown keys", R"({"x":[1],)" + settings + R"(,"next_id":1,"chats":[]})", true},
      {"conversation without memory and folder", R"({"chats":[)" + chat_head + R"(}],"next_id":2,)" + settings + "}",
       true},
      {"missing chats", R"({"next_id":1,)" + settings + "}", false},
      {"missing next_id", R"({"chats":[],)" + settings + "}", false},
      {"settings without enter_sends", R"({"chats":[],"next_id":1,"settings":{"name":"A","compact":true}})", false},
      {"conversation without model",
       R"({"chats":[{"id":1,"title":"T","messages":[],"draft":"","files":[],"pinned":false,"archived":false,)"
       R"("sample":false}],"next_id":2,)" +
           settings + "}",
       false},
      {"message without attachments", R"({"chats":[)" + chat_head.substr(0, chat_head.find("\"messages\":[]")) +
                                           R"("messages":[{"id":1,"user":true,"text":"x"}],"draft":"","files":[],)"
                                           R"("pinned":false,"archived":false,"sample":false,"model":"B"}],"next_id":2,)" +
                                           settings + "}",
       false},
      {"attachment without size", R"({"chats":[)" + chat_head.substr(0, chat_head.find("\"files\":[]")) +
                                       R"("files":[{"name":"a"}],"pinned":false,"archived":false,"sample":false,)"
                                       R"("model":"B"}],"next_id":2,)" +
                                       settings + "}",
       false},
      {"wrong type deep inside", R"({"chats":[)" + chat_head + R"(,"memory":7}],"next_id":2,)" + settings + "}", false},
      {"next_id negative", R"({"chats":[],"next_id":-1,)" + settings + "}", false},
      {"not JSON", "{\"chats\":", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = from_json(c.text);
    // On a mismatch the reader's error is printed, unless the text was wrongly accepted and there
    // is none.
    EXPECT_EQ(got.has_value(), c.ok) << (got ? std::string() : got.error());
    if (!got) continue;
    // No accepted case gives these keys, so the values must be the reader's defaults: debug off,
    // the system appearance, no open conversation, empty memory and no folder.
    EXPECT_FALSE(got->settings.debug);
    EXPECT_EQ(got->settings.appearance, "system");
    EXPECT_FALSE(got->active.has_value());
    for (const auto& chat : got->chats) {
      EXPECT_EQ(chat.memory, "");
      EXPECT_FALSE(chat.working_folder.has_value());
    }
  }
}

TEST(WorkspaceOps, NewChat) {
  Workspace w = Workspace::sample();
  w.new_chat();
  ASSERT_EQ(w.chats.size(), 5u);
  // The new conversation goes to the front and takes next_id as its id: 100 is used and the
  // counter moves to 101.
  EXPECT_EQ(w.chats[0], blank_conversation(100));
  EXPECT_EQ(w.active, 100u);
  EXPECT_EQ(w.next_id, 101u);
  // Moves away from the blank conversation, so the next call must find it and open it again. The
  // count and next_id staying the same show that nothing was created.
  w.active = 2;
  w.new_chat();  // reuses the blank one
  EXPECT_EQ(w.chats.size(), 5u);
  EXPECT_EQ(w.active, 100u);
  EXPECT_EQ(w.next_id, 101u);

  // Not blank: a draft of spaces, files, a folder, archived.
  const struct {
    std::string_view name;
    void (*spoil)(Conversation&);
  } spoilers[] = {
      {"draft of spaces", [](Conversation& c) { c.draft = " "; }},
      {"a file", [](Conversation& c) { c.files.push_back({"a", std::nullopt, 1}); }},
      {"a folder", [](Conversation& c) { c.working_folder = "/tmp"; }},
      {"archived", [](Conversation& c) { c.archived = true; }},
  };
  for (const auto& s : spoilers) {
    SCOPED_TRACE(std::string(s.name));
    Workspace one;
    one.chats.push_back(blank_conversation(1));
    one.next_id = 2;
    s.spoil(one.chats[0]);
    one.new_chat();
    // The spoiled conversation 1 is kept and a second is made with id 2, which leaves next_id at
    // 3.
    EXPECT_EQ(one.chats.size(), 2u);
    EXPECT_EQ(one.active, 2u);
    EXPECT_EQ(one.next_id, 3u);
  }
}

TEST(WorkspaceOps, Send) {
  const Attachment file{"a.txt", std::nullopt, 3};
  // A draft is sent if it has text after trimming, or if it is empty but has files and no working
  // folder. The title comes from the first message and is cut at 42 characters, not bytes: 41 `a`
  // and three `é` keep one `é`, and two emoji with 40 `b` fill the 42 exactly.
  const struct {
    std::string_view name;
    std::string draft;
    int files;
    bool folder;
    bool has_message;
    bool sent;
    std::string text;
    std::string title;
  } cases[] = {
      {"word in spaces", "  hello \n", 0, false, false, true, "hello", "hello"},
      {"empty, no files", "", 0, false, false, false, "", "New conversation"},
      {"spaces, no files", "   ", 0, false, false, false, "", "New conversation"},
      {"empty with two files", "", 2, false, false, true, "", "Shared files"},
      {"empty with files and a folder", "", 2, true, false, false, "", "New conversation"},
      {"text with a folder", "go", 0, true, false, true, "go", "go"},
      {"later message keeps the title", "next", 0, false, true, true, "next", "Old"},
      {"title cut at 42 characters", std::string(50, 'x'), 0, false, false, true, std::string(50, 'x'),
       std::string(42, 'x')},
      // 41 ASCII characters, then two-byte characters: the cut falls after the first of them.
      {"cut between multi-byte characters", std::string(41, 'a') + "\u00e9\u00e9\u00e9", 0, false, false, true,
       std::string(41, 'a') + "\u00e9\u00e9\u00e9", std::string(41, 'a') + "\u00e9"},
      {"cut among four-byte characters", "\U0001F600\U0001F600" + std::string(40, 'b') + "\U0001F600\U0001F600", 0,
       false, false, true, "\U0001F600\U0001F600" + std::string(40, 'b') + "\U0001F600\U0001F600",
       "\U0001F600\U0001F600" + std::string(40, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Workspace w;
    Conversation chat = blank_conversation(1);
    chat.draft = c.draft;
    for (int i = 0; i < c.files; ++i) chat.files.push_back(file);
    if (c.folder) chat.working_folder = "/work";
    // With a message already there the conversation has its title, and sending must leave `Old`
    // alone.
    if (c.has_message) {
      chat.title = "Old";
      Message m;
      m.id = 2;
      m.user = true;
      m.text = "first";
      chat.messages.push_back(m);
    }
    w.chats.push_back(chat);
    w.active = 1;
    // Set apart from the ids 1 and 2 in use, so the new message's id 7 can only have come from
    // this counter, which then stands at 8.
    w.next_id = 7;
    const Workspace before = w;
    ASSERT_EQ(w.send(), c.sent);
    if (!c.sent) {
      // A refused send must leave the whole workspace equal to the copy, counter and draft
      // included.
      EXPECT_EQ(w, before);
      continue;
    }
    const Conversation& after = w.chats[0];
    EXPECT_EQ(after.title, c.title);
    EXPECT_EQ(after.draft, "");
    EXPECT_TRUE(after.files.empty());
    EXPECT_EQ(w.next_id, 8u);
    const Message& m = after.messages.back();
    EXPECT_EQ(m.id, 7u);
    EXPECT_TRUE(m.user);
    EXPECT_EQ(m.text.str(), c.text);
    EXPECT_EQ(m.attachments.size(), static_cast<std::size_t>(c.files));
  }
}

TEST(WorkspaceOps, SendNeedsAnOpenConversation) {
  const struct {
    std::string_view name;
    std::optional<std::uint64_t> active;
    // Id 9 belongs to no conversation here, and the archived case opens conversation 1 but marks
    // it archived. All three would otherwise send, as the draft is `hi`.
    bool archived;
  } cases[] = {{"none active", std::nullopt, false}, {"unknown id", 9, false}, {"archived", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Workspace w;
    w.chats.push_back(blank_conversation(1));
    w.chats[0].draft = "hi";
    w.chats[0].archived = c.archived;
    w.active = c.active;
    w.next_id = 2;
    EXPECT_FALSE(w.send());
    // The typed draft is kept, so a refused send loses nothing.
    EXPECT_EQ(w.chats[0].draft, "hi");
  }
}

TEST(WorkspaceOps, SetWorkingFolderAndEdit) {
  Workspace w = Workspace::sample();
  // Adds blank conversation 100, which can still take a folder; conversation 2 already has
  // messages and cannot.
  w.new_chat();
  const struct {
    std::string_view name;
    std::uint64_t id;
    std::string_view folder;
    bool changed;
    // The cases run in order on the same workspace, so the second clears the folder that the first
    // has set.
    std::optional<std::string> want;
  } folders[] = {
      {"trimmed", 100, "  /home/me  ", true, "/home/me"},
      {"spaces clear it", 100, "   ", true, std::nullopt},
      {"has messages", 2, "/x", false, std::nullopt},
      {"unknown id", 77, "/x", false, std::nullopt},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(w.set_working_folder(f.id, f.folder), f.changed);
    // The refused cases skip this lookup, since id 77 has no conversation to find.
    if (f.changed) {
      EXPECT_EQ(w.find(f.id)->working_folder, f.want);
    }
  }

  // edit works on the open conversation, and new_chat has opened 100, so 2 is made the open one
  // again.
  w.active = 2;
  const struct {
    std::string_view name;
    std::uint64_t id;
    std::string_view text;
    bool changed;
  } edits[] = {
      {"user message, trimmed", 22, "  better  ", true},
      {"an answer", 21, "no", false},
      {"blank text", 20, "  ", false},
      {"not in the open conversation", 30, "x", false},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(std::string(e.name));
    const Workspace before = w;
    EXPECT_EQ(w.edit(e.id, e.text), e.changed);
    if (!e.changed) {
      EXPECT_EQ(w, before);
    }
  }
  // Message 22 is the third in conversation 2. The count of 4 shows that the edit replaced its
  // text in place and kept the message after it.
  EXPECT_EQ(w.find(2)->messages[2].text.str(), "better");
  EXPECT_EQ(w.find(2)->messages.size(), 4u);
}

TEST(WorkspaceValues, CopiesShareMessageTexts) {
  const Workspace a = Workspace::sample();
  Workspace b = a;
  // Copying a workspace copies no message text: both copies give the same shared string.
  EXPECT_EQ(a.chats[0].messages[3].text.shared(), b.chats[0].messages[3].text.shared());
  b.chats[0].draft = "typing";
  // One changed draft makes the workspaces differ, while their message lists still compare equal.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.chats[0].messages, b.chats[0].messages);
  // Equal texts in different strings are still equal.
  b.chats[0].messages[0].text = Text(std::string(a.chats[0].messages[0].text.str()));
  EXPECT_EQ(a.chats[0].messages, b.chats[0].messages);
}

}  // namespace
}  // namespace ostrel_vovi::state
