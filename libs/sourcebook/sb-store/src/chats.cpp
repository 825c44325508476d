// The book's own conversations and their messages.

#include <platform/json/codec.hpp>
#include <sb_domain/ids.hpp>

#include "internal.hpp"

namespace sb_store::sqlite {

namespace json = platform::json;
namespace model = sb_domain::model;
using detail::Connection;
using detail::Statement;

namespace {

// Passes a failed JSON write on as StoreError::data, so a caller can leave through SB_TRY before
// it has touched the database.
template <class T>
Result<std::string> to_json(const T& value) {
  auto text = json::try_write_text(value);
  if (!text) return tl::unexpected(StoreError::data(text.error().message()));
  return std::move(*text);
}

// Reads one conversations row. Pass `with_last` as true only for a statement that selects a `last`
// column: a plain SELECT * on the table has none. Without it, `last` is simply the creation time.
Result<model::ConversationSummary> summary_row(const Statement& row, bool with_last) {
  model::ConversationSummary s;
  SB_TRY_DB(created_at, row.text("created_at"));
  s.created_at = std::move(created_at);
  s.last = s.created_at;
  if (with_last) {
    SB_TRY_DB(last, row.optional_text("last"));
    // NULL here means the conversation has no messages, so the creation time set above stays.
    if (last) s.last = std::move(*last);
  }
  SB_TRY_DB(id, row.text("id"));
  s.id = std::move(id);
  SB_TRY_DB(title, row.text("title"));
  s.title = std::move(title);
  SB_TRY_DB(books, row.optional_text("books"));
  s.books = chats::books(books);
  return s;
}

}  // namespace

// The summary returned is built from the same values that are inserted, not read back. Its `last`
// equals `created_at`, which is also what `conversations` reports until a first message is added.
Result<model::ConversationSummary> SqliteStorage::add_conversation(
    const std::string& title, const std::optional<std::vector<std::string>>& books) {
  model::ConversationSummary s;
  s.id = sb_domain::new_id("conv");
  s.title = title;
  s.created_at = sb_domain::now();
  s.last = s.created_at;
  s.books = books;
  // No list stays an empty optional, while an empty list becomes JSON text, so the column keeps
  // the two apart.
  std::optional<std::string> books_text;
  if (books) {
    SB_TRY(text, to_json(*books));
    books_text = std::move(text);
  }
  SB_CHECK((with_conn<void>("add_conversation", [&](Connection& conn) -> Result<void> {
    SB_CHECK(detail::run(conn, "INSERT INTO conversations (id, title, created_at, books) VALUES (?1,?2,?3,?4)", s.id,
                         s.title, s.created_at, books_text));
    return {};
  })));
  return s;
}

// The list is encoded before the connection lock is taken, so a failed encoding changes nothing.
// An unknown id updates no row and still counts as success.
Result<void> SqliteStorage::set_conversation_books(const std::string& id, const std::vector<std::string>& books) {
  SB_TRY(text, to_json(books));
  return with_conn<void>("set_conversation_books", [&](Connection& conn) -> Result<void> {
    SB_CHECK(detail::run(conn, "UPDATE conversations SET books = ?1 WHERE id = ?2", text, id));
    return {};
  });
}

Result<std::vector<model::ConversationSummary>> SqliteStorage::conversations() {
  using List = std::vector<model::ConversationSummary>;
  return with_conn<List>("conversations", [&](Connection& conn) -> Result<List> {
    // Most recently active first. MAX over no messages is NULL, so COALESCE falls back to the
    // creation time: a conversation created at 10:00 without messages comes before one created at
    // 08:00 whose last message is from 09:30.
    SB_TRY(stmt, detail::prepare(conn,
                                 "SELECT c.*, (SELECT MAX(created_at) FROM messages m WHERE m.conversation_id = c.id) "
                                 "AS last FROM conversations c ORDER BY COALESCE(last, c.created_at) DESC"));
    return detail::read_all<model::ConversationSummary>(stmt,
                                                        [](const Statement& row) { return summary_row(row, true); });
  });
}

// The conversation row and its messages are read under one hold of the connection lock, so no
// other operation going through `with_conn` can come between the two reads. An unknown id gives an
// empty optional, not an error.
Result<std::optional<model::Conversation>> SqliteStorage::conversation(const std::string& id) {
  using Out = std::optional<model::Conversation>;
  return with_conn<Out>("conversation", [&](Connection& conn) -> Result<Out> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM conversations WHERE id = ?1", id));
    SB_TRY(found, detail::read_first<model::ConversationSummary>(
                      stmt, [](const Statement& row) { return summary_row(row, false); }));
    if (!found) return Out();
    model::Conversation c;
    c.id = std::move(found->id);
    c.title = std::move(found->title);
    c.created_at = std::move(found->created_at);
    c.books = std::move(found->books);
    // `found->id` was moved from above, so the id must be taken from `c`.
    SB_TRY(messages, chats::messages_of(conn, c.id));
    c.messages = std::move(messages);
    return Out(std::move(c));
  });
}

// Leaves the messages alone, so the conversation keeps its place in `conversations`. An unknown id
// is a success that changes nothing.
Result<void> SqliteStorage::rename_conversation(const std::string& id, const std::string& title) {
  return with_conn<void>("rename_conversation", [&](Connection& conn) -> Result<void> {
    SB_CHECK(detail::run(conn, "UPDATE conversations SET title = ?1 WHERE id = ?2", title, id));
    return {};
  });
}

Result<bool> SqliteStorage::delete_conversation(const std::string& id) {
  return with_conn<bool>("delete_conversation", [&](Connection& conn) -> Result<bool> {
    // Both deletes share a transaction that is committed only after each has succeeded, so
    // messages are not removed without their conversation.
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    SB_CHECK(detail::run(conn, "DELETE FROM messages WHERE conversation_id = ?1", id));
    // The result rests on this count alone; messages deleted above do not make it true.
    SB_TRY(rows, detail::run(conn, "DELETE FROM conversations WHERE id = ?1", id));
    SB_CHECK_DB(tx.commit());
    return rows > 0;
  });
}

// The three lists are encoded before the lock is taken, and an encoding error returns without
// inserting. The message returned carries the generated id and time exactly as stored.
Result<model::ChatMessage> SqliteStorage::add_message(const std::string& conversation_id,
                                                      const model::NewMessage& message) {
  model::ChatMessage m;
  m.id = sb_domain::new_id("msg");
  m.role = message.role;
  m.content = message.content;
  m.created_at = sb_domain::now();
  m.citations = message.citations;
  m.steps = message.steps;
  m.pages = message.pages;
  // A null usage is stored and returned as an empty object.
  m.usage = message.usage.is_null() ? json::Value(json::Object{}) : message.usage;
  SB_TRY(citations, to_json(m.citations));
  SB_TRY(steps, to_json(m.steps));
  SB_TRY(pages, to_json(m.pages));
  const std::string usage = detail::write_json(m.usage);
  SB_CHECK((with_conn<void>("add_message", [&](Connection& conn) -> Result<void> {
    SB_CHECK(detail::run(conn,
                         "INSERT INTO messages (id, conversation_id, role, content, citations, steps, pages, usage, "
                         "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                         m.id, conversation_id, m.role, m.content, citations, steps, pages, usage, m.created_at));
    return {};
  })));
  return m;
}

Result<std::optional<std::pair<model::ChatMessage, std::string>>> SqliteStorage::message(const std::string& id) {
  using Out = std::optional<std::pair<model::ChatMessage, std::string>>;
  return with_conn<Out>("message", [&](Connection& conn) -> Result<Out> {
    // SELECT * leaves out SQLite's implicit rowid, so it is requested by name for the search
    // below.
    SB_TRY(stmt, detail::prepare(conn, "SELECT rowid AS rid, * FROM messages WHERE id = ?1", id));
    SB_TRY_DB(more, stmt.step());
    if (!more) return Out();
    SB_TRY(m, chats::message(stmt));
    SB_TRY_DB(conversation_id, stmt.text("conversation_id"));
    SB_TRY_DB(rid, stmt.integer("rid"));
    // Rowid stands for insertion order here. With user rows 5 and 7 and replies 6 and 8, message 8
    // gets the text of 7; message 7 gets that of 5, as the strict comparison keeps a question from
    // matching itself.
    SB_TRY(question_stmt, detail::prepare(conn,
                                          "SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'user' "
                                          "AND rowid < ?2 ORDER BY rowid DESC LIMIT 1",
                                          conversation_id, rid));
    std::string question;
    SB_TRY_DB(has_question, question_stmt.step());
    // Without an earlier user message the question stays empty and the message is still returned.
    if (has_question) {
      SB_TRY_DB(content, question_stmt.text(0));
      question = std::move(content);
    }
    return Out(std::in_place, std::move(m), std::move(question));
  });
}

// Oldest conversation first, with rowid settling equal creation times. `last` is not looked up
// here: each summary carries its creation time there, even when it has messages.
Result<std::vector<std::pair<model::ConversationSummary, std::vector<model::ChatMessage>>>>
SqliteStorage::all_messages() {
  using Out = std::vector<std::pair<model::ConversationSummary, std::vector<model::ChatMessage>>>;
  return with_conn<Out>("all_messages", [&](Connection& conn) -> Result<Out> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM conversations ORDER BY created_at, rowid"));
    SB_TRY(summaries, detail::read_all<model::ConversationSummary>(
                          stmt, [](const Statement& row) { return summary_row(row, false); }));
    Out out;
    for (auto& s : summaries) {
      // Runs one query per conversation, and must come before the summary holding the id is moved
      // into the result.
      SB_TRY(messages, chats::messages_of(conn, s.id));
      out.emplace_back(std::move(s), std::move(messages));
    }
    return out;
  });
}

}  // namespace sb_store::sqlite
