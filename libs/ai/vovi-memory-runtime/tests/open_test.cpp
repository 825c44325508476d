// Opening a profile: a new profile, every refusal with its exact text and
// the document left as it was, the writer lease across processes and handed
// in, the bounds of both documents, and the selection and account operations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <brenvik_storage/json.hpp>
#include <memory_domain/dag/payload.hpp>
#include <platform/json/codec.hpp>
#include <testing_support/small_disk.hpp>

#include "runtime_fixture.hpp"
#include "vovi_memory_runtime/capture.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/manage/forgetting.hpp"

namespace vovi_memory_runtime::testing_fixture {
namespace {

namespace json = platform::json;

// The selection document of a settled profile whose memory is `id`.
std::string settled_golden(const std::string& id) {
  // The tests compare whole texts, so key order, the two-space indent and the missing newline at
  // the end are part of what is checked. Any change to the stored layout has to change this string
  // too.
  return "{\n  \"schema\": 1,\n  \"default_memory\": \"" + id + "\",\n  \"selected_memory\": \"" + id +
         "\",\n  \"pending\": null\n}";
}

// A text that does not parse records a failure with the reader's message and gives back an empty
// Selection, so the caller's own comparison still runs and fails beside it.
Selection read_selection(const Profile& profile) {
  auto read = json::read_text<Selection>(profile.selection_text());
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return read ? *read : Selection{};
}

// Follows a first opening down to the bytes on disk: the id is taken from the single memory
// folder, then the selection document, the runtime's answers and the account state must all name
// that same id.
TEST(Open, ANewProfileGetsOnePersonalMemoryAsDefaultSelectedAndPersonal) {
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const auto folders = profile.memory_folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string id = folders.front();
  EXPECT_TRUE(id.starts_with("prj_"));
  EXPECT_EQ(profile.selection_text(), settled_golden(id));
  EXPECT_EQ(*runtime->default_id(none()), id);
  EXPECT_EQ(*runtime->selected_id(none()), id);
  EXPECT_EQ(runtime->get(id, none())->meta().name, "Personal");
  auto account = runtime->account(none());
  ASSERT_TRUE(account) << account.error();
  // The fields are the personal memory's id, whether one was ever set, and the forgotten ids,
  // followed by a last list that is empty here.
  EXPECT_EQ(*account, (manage::AccountState{id, true, {}, {}}));

  // Both documents and the lease file are private.
  struct stat st {};
  for (const auto& file : {profile.selection_file(), profile.account_file(), profile.lock_file()}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits, so the comparison demands exactly read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // Opening again changes nothing.
  const std::string before = profile.selection_text();
  // The runtime holds the writer lease, so it has to be dropped before the profile can be opened a
  // second time.
  runtime.reset();
  ASSERT_TRUE(profile.opened());
  EXPECT_EQ(profile.selection_text(), before);
  EXPECT_EQ(profile.memory_folders(), folders);
}

TEST(Open, ARelativeProfileCreatesNothing) {
  const fs::path relative = "ov-relative-profile";
  platform::async::Runtime runtime;
  auto opened = MemoryRuntime::open(relative, silent_model(), runtime.handle(), std::nullopt, none());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Choose an absolute Vovi profile");
  // A relative path resolves against the working directory, so a folder made by a premature create
  // would show up here.
  EXPECT_FALSE(fs::exists(relative));
}

TEST(Open, TheLabelIsSplicedIntoItsTexts) {
  platform::async::Runtime runtime;
  MemoryRuntime::Names names;
  // Only the label differs from the default names. The refusal that reads "an absolute Vovi
  // profile" in the test above must now carry "Notebook" in the same place.
  names.label = "Notebook";
  auto opened = MemoryRuntime::open_with("relative", silent_model(), names, runtime.handle(), std::nullopt, none());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Choose an absolute Notebook profile");
}

// A profile opened once (one memory, "Personal"), then closed; its memory id.
std::string settled(Profile& profile) {
  // The id is copied out before the runtime goes out of scope, and the lease goes with the
  // runtime, so a caller can edit the files and open again at once. A failed opening gives an
  // empty string, which callers that depend on the id assert against.
  auto runtime = profile.opened();
  return runtime ? *runtime->default_id(none()) : std::string();
}

// Builds the document in compact form, with an absent id written as null. `pending` is spliced in
// as raw JSON, so it must be "null" or a whole object, and ids are not escaped. For ("a", nullopt)
// the result is {"schema":1,"default_memory":"a","selected_memory":null,"pending":null}. The
// stored form is indented, so a runtime that rewrote such a document would change its bytes.
std::string selection_json(const std::optional<std::string>& default_memory,
                           const std::optional<std::string>& selected, const std::string& pending = "null",
                           int schema = 1) {
  auto text = [](const std::optional<std::string>& id) { return id ? "\"" + *id + "\"" : std::string("null"); };
  return "{\"schema\":" + std::to_string(schema) + ",\"default_memory\":" + text(default_memory) +
         ",\"selected_memory\":" + text(selected) + ",\"pending\":" + pending + "}";
}

// The pair in `meta` is the id and name inside the reservation, given apart from the outer `id`
// and `name` so that a case can make the two disagree. Without it the reservation is null.
std::string pending_json(const std::string& id, const std::string& name, const std::string& role,
                         const std::optional<std::pair<std::string, std::string>>& meta = std::nullopt) {
  std::string meta_text = "null";
  if (meta) {
    meta_text = json::write_text(memory_domain::memory::MemoryMeta::create(
        meta->first, meta->second, memory_domain::config::MemoryConfig::unconfigured()));
  }
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"meta\":" + meta_text + ",\"role\":\"" + role + "\"}";
}

// Each case settles a fresh profile, damages it in one way and opens it again. The state is
// recorded after the damage and before the opening, so the comparisons show what the refused
// opening itself did.
TEST(Open, EveryRefusalGivesItsTextAndLeavesTheDocumentsAsTheyWere) {
  struct Case {
    const char* name;
    // Prepares the profile (already opened once) given its memory's id.
    std::function<void(Profile&, const std::string&)> prepare;
    std::string text;
    // When set, the test takes the writer lease itself before opening. The files are then intact
    // and the lease is the sole reason for refusal.
    bool hold_lease = false;
  };
  const std::vector<Case> cases{
      {"a held lease", [](Profile&, const std::string&) {}, "This Vovi memory profile already has a writer", true},
      {"8193 bytes",
       [](Profile& p, const std::string& id) {
         // The padding is blanks after a complete document, which JSON allows. The text would
         // parse, so its size, one byte over 8192, is what gets it refused.
         std::string text = selection_json(id, id);
         text.append(8193 - text.size(), ' ');
         p.write(p.selection_file(), text);
       },
       "Memory selection is unreadable"},
      {"bad JSON", [](Profile& p, const std::string&) { p.write(p.selection_file(), "{\"schema\":1,"); },
       "Memory selection is unreadable"},
      {"not a selection", [](Profile& p, const std::string&) { p.write(p.selection_file(), "[]"); },
       "Memory selection is unreadable"},
      {"a link",
       [](Profile& p, const std::string& id) {
         // The target holds a valid selection, so the link is what is refused and not the content
         // behind it. The old file has to go first because a symlink cannot be created over an
         // existing name.
         const fs::path target = p.coordination() / "vovi_memory" / "elsewhere.json";
         p.write(target, selection_json(id, id));
         fs::remove(p.selection_file());
         fs::create_symlink(target, p.selection_file());
       },
       "Memory selection is unreadable"},
      {"mode 0644",
       [](Profile& p, const std::string& id) { p.write(p.selection_file(), selection_json(id, id), 0644); },
       "Memory selection is unreadable"},
      {"a second hard link",
       [](Profile& p, const std::string&) {
         // The selection keeps its bytes and its mode; only its link count rises from 1 to 2.
         fs::create_hard_link(p.selection_file(), p.coordination() / "vovi_memory" / "twin.json");
       },
       "Memory selection is unreadable"},
      {"schema 2", [](Profile& p, const std::string& id) { p.write(p.selection_file(), selection_json(id, id, "null", 2)); },
       "Unsupported Vovi memory profile schema"},
      {"memories without a selection", [](Profile& p, const std::string&) { fs::remove(p.selection_file()); },
       "Memory selection is missing for an existing store"},
      {"no default for an existing store",
       [](Profile& p, const std::string&) { p.write(p.selection_file(), selection_json(std::nullopt, std::nullopt)); },
       "Default memory selection is missing for an existing profile"},
      {"a mismatched reservation",
       [](Profile& p, const std::string& id) {
         // The ids agree here and the names differ, "Work" against "Play". The next case turns
         // this round, so both halves of the identity are checked.
         p.write(p.selection_file(),
                 selection_json(id, id, pending_json("prj_01NEW", "Work", "Additional", std::pair{"prj_01NEW", "Play"})));
       },
       "Creation reservation does not match its identity"},
      {"a reservation of another id",
       [](Profile& p, const std::string& id) {
         p.write(p.selection_file(),
                 selection_json(id, id, pending_json("prj_01NEW", "Work", "Additional", std::pair{"prj_01OLD", "Work"})));
       },
       "Creation reservation does not match its identity"},
      {"an initial default beside another default",
       [](Profile& p, const std::string& id) {
         // The InitialDefault role is for a profile that has no default yet, but the document
         // already names one under a different id.
         p.write(p.selection_file(), selection_json(id, id, pending_json("prj_01NEW", "Personal", "InitialDefault")));
       },
       "Pending creation cannot replace the existing default"},
      {"an additional memory without a default",
       [](Profile& p, const std::string& id) {
         // The Additional role leaves the default as it is, so it needs one to exist. A selected
         // memory does not make up for the missing default.
         p.write(p.selection_file(), selection_json(std::nullopt, id, pending_json("prj_01NEW", "Work", "Additional")));
       },
       "Additional memory cannot replace a missing default"},
      {"a default gone from the store",
       [](Profile& p, const std::string& id) {
         // The selected memory still exists, so the error has to come from looking up the default.
         // The next case swaps the two.
         p.write(p.selection_file(), selection_json("prj_01GONE", id));
       },
       "memory prj_01GONE not found"},
      {"a selected memory gone from the store",
       [](Profile& p, const std::string& id) {
         p.write(p.selection_file(), selection_json(id, "prj_01GONE"));
       },
       "memory prj_01GONE not found"},
      {"no selected memory",
       [](Profile& p, const std::string& id) { p.write(p.selection_file(), selection_json(id, std::nullopt)); },
       "Selected memory is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    const std::string id = settled(profile);
    ASSERT_FALSE(id.empty());
    c.prepare(profile, id);
    // symlink_status looks at the link and not at its target, so the linked case counts as having
    // a selection. It is false where the case removed the file.
    const bool had_selection = fs::exists(fs::symlink_status(profile.selection_file()));
    const std::string selection = had_selection ? profile.selection_text() : "";
    const std::string account = read_file(profile.account_file());
    const auto folders = profile.memory_folders();

    std::optional<brenvik_storage::transaction::OperationLease> lease;
    // A second store over the same coordination folder reaches the same lease as the runtime does,
    // so it can both block the opening and later ask whether the lease is free.
    brenvik_storage::json::JsonStorage store(profile.coordination(), brenvik_storage::json::StoreKind::Private,
                                             profile.handle());
    if (c.hold_lease) {
      auto taken = store.try_operation_lease({"session_writer", "vovi-memory", "profile"}).get();
      ASSERT_TRUE(taken);
      lease.emplace(std::move(*taken));
    }
    auto opened = profile.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    // Covers both directions: a selection that was there must not vanish, and one that was removed
    // must not be written anew.
    EXPECT_EQ(fs::exists(fs::symlink_status(profile.selection_file())), had_selection);
    if (had_selection) {
      EXPECT_EQ(profile.selection_text(), selection);
    }
    EXPECT_EQ(read_file(profile.account_file()), account);
    EXPECT_EQ(profile.memory_folders(), folders);
    // A refused open gives the lease back.
    lease.reset();
    // The lease taken here is a temporary and ends with the statement. Had the refused opening
    // kept its own, this attempt would fail.
    EXPECT_TRUE(store.try_operation_lease({"session_writer", "vovi-memory", "profile"}).get());
  }
}

// Finishes a pending creation twice from hand-written documents, first without a reservation and
// then with a matching one for a memory that already exists. Both must end in the same settled
// selection.
TEST(Open, APendingCreationIsFinishedOnceAndAReservationIsWrittenFirst) {
  Profile profile;
  const std::string id = settled(profile);
  // A crash after the creation began, without a reservation (an older form).
  profile.write(profile.selection_file(), selection_json(id, id, pending_json("prj_01WORK", "Work", "Additional")));
  {
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    // Finishing an additional memory also selects it, while the default stays the one the document
    // named.
    EXPECT_EQ(*runtime->selected_id(none()), "prj_01WORK");
    EXPECT_EQ(*runtime->default_id(none()), id);
    EXPECT_EQ(runtime->get("prj_01WORK", none())->meta().name, "Work");
  }
  EXPECT_EQ(read_selection(profile), (Selection{1, id, "prj_01WORK", std::nullopt}));
  // The memory already exists: finishing again creates no second one.
  const std::string account = read_file(profile.account_file());
  // The same id and name as the outer fields, so the reservation matches and the opening gets as
  // far as finding the memory already in place.
  auto meta = std::pair{std::string("prj_01WORK"), std::string("Work")};
  profile.write(profile.selection_file(), selection_json(id, id, pending_json("prj_01WORK", "Work", "Additional", meta)));
  ASSERT_TRUE(profile.opened());
  auto expected = std::vector<std::string>{id, "prj_01WORK"};
  // The two ids have no known order beforehand, and the folders are compared as a sorted list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(profile.memory_folders(), expected);
  EXPECT_EQ(read_selection(profile), (Selection{1, id, "prj_01WORK", std::nullopt}));
  // An additional memory leaves the personal memory alone.
  EXPECT_EQ(read_file(profile.account_file()), account);
}

// Admits an attempt in a new chat of the memory `id` and leaves it running.
std::string admit_running_attempt(const Runtime& runtime, const std::string& id) {
  // Goes from memory to chat to captured execution to admitted attempt, and never completes the
  // attempt, so dropping the runtime leaves it running on disk. An empty string means that
  // admission failed or the memory was not found.
  auto memory = runtime->get(id, none());
  // The fatal ASSERT macros of GoogleTest need a function that returns void, so helpers that
  // return a value use EXPECT and leave by hand.
  EXPECT_TRUE(memory);
  if (!memory) return {};
  EXPECT_TRUE(memory->update_config(test_config()));
  auto chat = runtime->create_chat(memory->id(), none());
  EXPECT_TRUE(chat) << chat.error();
  auto view = runtime->chat(*chat, none());
  EXPECT_TRUE(view);
  capture::MemoryExecution execution;
  execution.binding = {"ostrel", "acct-1"};
  execution.authority.provider = "openai-compatible";
  execution.authority.model = "test-model";
  execution.authority.route = "route-1";
  execution.authority.credential_source = "configured";
  execution.authority.credential_identity = "id-1";
  auto captured = execution.capture_text(*view, "Hello");
  EXPECT_TRUE(captured) << captured.error();
  // The capture yields a pair, and both halves are handed over together: the first by itself and
  // the second by pointer.
  auto admitted = memory->admit_attempt(captured->first, &captured->second);
  EXPECT_TRUE(admitted) << admitted.error().message();
  return admitted ? admitted->id() : std::string();
}

// Opens the profile three times: to leave an attempt running, to see it interrupted, and to see
// that a later opening has nothing left to do. The blocks close each runtime so that the next
// opening gets the lease.
TEST(Open, AnAttemptLeftRunningIsInterruptedOnce) {
  Profile profile;
  std::string attempt_id;
  {
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    attempt_id = admit_running_attempt(runtime, *runtime->default_id(none()));
    ASSERT_FALSE(attempt_id.empty());
  }
  std::uint64_t revision = 0;
  {
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    auto view = runtime->get(*runtime->default_id(none()), none())->attempt(attempt_id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->phase(), brenvik_message::attempt_record::Phase::Interrupted);
    revision = view->state.revision;
  }
  auto runtime = profile.opened();
  auto view = runtime->get(*runtime->default_id(none()), none())->attempt(attempt_id);
  // Interrupting the attempt a second time would be a further change to it, so an equal revision
  // shows that recovery passed it over.
  EXPECT_EQ(view->state.revision, revision);
}

// The memories are loaded side by side: every one of them is still recovered.
TEST(Open, AttemptsLeftRunningInEveryMemoryAreAllInterrupted) {
  Profile profile;
  std::vector<std::pair<std::string, std::string>> attempts;  // memory, attempt
  {
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    // Six new memories beside Personal give the seven attempts counted below, one for each memory.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(runtime->create_memory("Memory " + std::to_string(i), none()));
    const std::vector<std::string> ids = *runtime->local_memory_ids(none());
    for (const std::string& id : ids) attempts.emplace_back(id, admit_running_attempt(runtime, id));
  }
  ASSERT_EQ(attempts.size(), 7u);
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  for (const auto& [memory_id, attempt_id] : attempts) {
    SCOPED_TRACE(memory_id);
    auto view = runtime->get(memory_id, none())->attempt(attempt_id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->phase(), brenvik_message::attempt_record::Phase::Interrupted);
  }
}

// ---- memories that do not load ---------------------------------------------------------

// Every file below a memory's folder with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  // Keys are paths relative to the folder, so comparing two of these maps finds files added,
  // removed or changed. Empty directories do not appear in it.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

// Damages the ledger line in the middle of a memory's dag.jsonl: still JSON,
// but its content no longer matches its id.
void damage_ledger(const Profile& profile, const std::string& id) {
  const fs::path ledger = profile.memories() / id / "dag.jsonl";
  std::vector<std::string> lines;
  std::istringstream in(read_file(ledger));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // With three lines the middle index is 1, so the damaged line has intact ones on both sides and
  // is neither the start nor a torn end of the ledger.
  ASSERT_GE(lines.size(), 3u) << id;
  std::string& middle = lines[lines.size() / 2];
  const auto author = middle.find("\"author\":\"");
  ASSERT_NE(author, std::string::npos) << middle;
  // The searched text is 10 characters long, opening quote included, so the insertion lands at the
  // start of the value: "abc" becomes "xabc". The quotes stay balanced and the line still parses.
  middle.insert(author + 10, "x");
  std::string text;
  // getline strips the line ends, so each one is put back and the file keeps its final newline.
  for (const auto& line : lines) text += line + "\n";
  profile.write(ledger, text, 0644);
}

// A single letter is not JSON, so nothing can be read from the file, the memory's name included.
// This is why such a memory is set aside without a name.
void damage_meta(const Profile& profile, const std::string& id) {
  profile.write(profile.memories() / id / "meta.json", "x", 0644);
}

// A profile with Personal (the default) and Memory 0 to Memory 4, each with
// a titled chat (three ledger lines); the ids of the five, in id order.
std::vector<std::string> five_more(const Profile& profile, std::string& personal) {
  // The runtime is local, so the profile is closed again on return and the caller can edit its
  // files. An empty result means a step failed; callers assert that they got five.
  auto runtime = profile.opened();
  EXPECT_TRUE(runtime);
  if (!runtime) return {};
  personal = *runtime->default_id(none());
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) {
    auto id = runtime->create_memory("Memory " + std::to_string(i), none());
    EXPECT_TRUE(id) << id.error();
    if (!id) return {};
    auto chat = runtime->create_chat(*id, none());
    EXPECT_TRUE(chat) << chat.error();
    if (chat) EXPECT_TRUE(runtime->rename_chat(*chat, "Chat " + std::to_string(i), none()));
    others.push_back(*id);
  }
  // Creating a memory selects it, so after the loop the last one would be selected. Personal is
  // chosen again so that callers start from Personal as both default and selected.
  EXPECT_TRUE(runtime->select(personal, none()));
  // Sorting by id means that a position says nothing about the name: others[1] need not be "Memory
  // 1".
  std::sort(others.begin(), others.end());
  return others;
}

// A damaged meta.json or ledger line keeps only its own memory shut: it is
// left as it is, named as well as its files allow, and no listing holds it.
TEST(Open, AMemoryThatDoesNotLoadIsSetAsideAndTheOthersOpen) {
  Profile profile;
  std::string personal;
  const std::vector<std::string> others = five_more(profile, personal);
  ASSERT_EQ(others.size(), 5u);
  const std::string& bad_ledger = others[1];
  const std::string& bad_meta = others[3];
  std::string bad_ledger_name;
  {
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    // The name has to be read while the memory still loads, since its position in the sorted list
    // does not tell it.
    bad_ledger_name = runtime->get(bad_ledger, none())->meta().name;
  }
  damage_ledger(profile, bad_ledger);
  damage_meta(profile, bad_meta);
  const auto ledger_files = files_of(profile.memories() / bad_ledger);
  const auto meta_files = files_of(profile.memories() / bad_meta);
  const std::string selection = profile.selection_text();

  // The second round opens what the first one left behind, so a repair or a rewrite made by the
  // first opening would show as a different result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    const auto& aside = runtime->set_aside();
    ASSERT_EQ(aside.size(), 2u);
    // The memories set aside come in id order, and others[1] sorts before others[3], so the
    // damaged ledger is first.
    EXPECT_EQ(aside[0].id, bad_ledger);
    // Only the ledger is damaged here. The meta.json still reads and supplies the name.
    EXPECT_EQ(aside[0].name, bad_ledger_name);
    EXPECT_NE(aside[0].reason.find("DAG node content does not match its ID"), std::string::npos) << aside[0].reason;
    EXPECT_EQ(aside[1].id, bad_meta);
    EXPECT_EQ(aside[1].name, std::nullopt);
    EXPECT_FALSE(aside[1].reason.empty());

    // Six memories less the two damaged ones. Personal is sorted in with the rest because its id
    // can fall anywhere among them.
    std::vector<std::string> intact{personal, others[0], others[2], others[4]};
    std::sort(intact.begin(), intact.end());
    EXPECT_EQ(runtime->local_memory_ids(none()), intact);
    auto catalogue = runtime->catalogue(none());
    ASSERT_TRUE(catalogue) << catalogue.error();
    std::vector<std::string> listed;
    for (const auto& meta : catalogue->memories) listed.push_back(meta.id);
    EXPECT_EQ(listed, intact);
    auto chats = runtime->all_chats(none());
    ASSERT_TRUE(chats) << chats.error();
    // Each of the five added memories has one chat and Personal has none, so two damaged memories
    // leave three.
    EXPECT_EQ(chats->size(), 3u);
    for (const auto& chat : *chats) EXPECT_TRUE(chat.memory_id != bad_ledger && chat.memory_id != bad_meta);

    for (const SetAside& memory : aside) {
      // Asking for the memory or selecting it repeats the stored reason word for word. The calls
      // below are held only to failing.
      EXPECT_EQ(runtime->get(memory.id, none()).error(), memory.reason);
      EXPECT_EQ(runtime->select(memory.id, none()).error(), memory.reason);
      EXPECT_FALSE(runtime->node_blobs(memory.id, none()));
      EXPECT_FALSE(runtime->ingest_node_blobs(memory.id, {}, none()));
      EXPECT_FALSE(runtime->onboard(memory.id, {}, none()));
      EXPECT_FALSE(runtime->create_chat(memory.id, none()));
    }
    // The refused selections above must not have moved the selection.
    EXPECT_EQ(*runtime->selected_id(none()), personal);
  }
  EXPECT_TRUE(files_of(profile.memories() / bad_ledger) == ledger_files) << "the damaged ledger's memory changed";
  EXPECT_TRUE(files_of(profile.memories() / bad_meta) == meta_files) << "the memory of the damaged meta.json changed";
  EXPECT_EQ(profile.selection_text(), selection);
}

// When the default or the selected memory is the one that does not load,
// an intact memory takes its place, and the choice is saved.
TEST(Open, ADefaultOrSelectedMemoryThatDoesNotLoadIsReplaced) {
  // When one of the two is intact, it stands in for the other: with default 0 damaged and selected
  // 1 intact, both become 1. When neither is, both become the first intact memory.
  const struct {
    std::string_view name;
    int default_at, selected_at;  // -1: Personal; else one of the five
    std::vector<int> damaged;
    // Here -1 means the first intact memory in id order, which need not be Personal as it is in
    // the fields above.
    int default_after, selected_after;
  } cases[] = {
      {"the default", 0, 1, {0}, 1, 1},
      {"the selected", 0, 1, {1}, 0, 0},
      {"both, one memory", 2, 2, {2}, -1, -1},
      {"both, two memories", 3, 4, {3, 4}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    std::string personal;
    const std::vector<std::string> others = five_more(profile, personal);
    ASSERT_EQ(others.size(), 5u);
    const auto id_at = [&](int at) { return at < 0 ? personal : others[static_cast<std::size_t>(at)]; };
    // Written straight into the document while the profile is closed, which sets both ids without
    // going through the runtime.
    profile.write(profile.selection_file(), selection_json(id_at(c.default_at), id_at(c.selected_at)));
    for (int at : c.damaged) damage_meta(profile, id_at(at));

    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    // Personal sorts by its id like any other; the first intact one is taken
    // when neither of the two is intact.
    std::vector<std::string> intact = *runtime->local_memory_ids(none());
    const std::string first_intact = intact.front();
    const auto expected = [&](int at) { return at < 0 ? first_intact : id_at(at); };
    EXPECT_EQ(*runtime->default_id(none()), expected(c.default_after));
    EXPECT_EQ(*runtime->selected_id(none()), expected(c.selected_after));
    // Reads the file and not the runtime, to show that the replacement was saved and is not just
    // held in memory.
    EXPECT_EQ(read_selection(profile),
              (Selection{1, expected(c.default_after), expected(c.selected_after), std::nullopt}));
    EXPECT_TRUE(runtime->catalogue(none()));
  }
}

TEST(Open, WhenNoMemoryLoadsTheOpeningFailsWithTheFirstReason) {
  Profile profile;
  const std::string id = settled(profile);
  ASSERT_FALSE(id.empty());
  damage_meta(profile, id);
  const auto files = files_of(profile.memories() / id);
  // The second round also shows that the failed opening gave its lease back. Otherwise the error
  // would be about a writer and would not contain the id.
  for (int round = 0; round < 2; ++round) {
    auto opened = profile.open();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(id), std::string::npos) << opened.error();
  }
  EXPECT_TRUE(files_of(profile.memories() / id) == files) << "the damaged memory changed";
}

// ---- the writer lease ------------------------------------------------------------------

TEST(WriterLease, ASecondOpenInThisProcessIsRefusedUntilTheFirstIsDropped) {
  Profile profile;
  auto first = profile.opened();
  ASSERT_TRUE(first);
  auto second = profile.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This Vovi memory profile already has a writer");
  first.reset();
  EXPECT_TRUE(profile.opened());
}

TEST(WriterLease, AChildHoldingTheProfileKeepsOthersOutUntilItIsKilled) {
  Profile profile;
  Child child({"hold", profile.path().string()});
  // Waiting for this line makes sure that the child already holds the lease before the test tries
  // to open the profile.
  ASSERT_EQ(child.line(), "open");
  EXPECT_TRUE(fs::is_regular_file(profile.lock_file()));
  auto path = MemoryRuntime::writer_lock_path(profile.coordination(), {"vovi-memory", "profile"});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, profile.lock_file());
  // Tried twice because a refused opening must not loosen the lease that the child holds.
  for (int i = 0; i < 2; ++i) {
    auto refused = profile.open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This Vovi memory profile already has a writer");
  }
  // The child is not asked to close the profile, so the lease has to end with its process.
  child.kill();
  EXPECT_TRUE(profile.opened());
}

// Takes the lease before any runtime exists and moves it into the opening, which must accept it in
// place of taking its own. Were it to ask for the lease again, it would be refused.
TEST(WriterLease, AHeldLeaseIsKeptAndReleasedWithTheRuntime) {
  Profile profile;
  brenvik_storage::json::JsonStorage store(profile.coordination(), brenvik_storage::json::StoreKind::Private,
                                           profile.handle());
  // The last two parts are the pair that writer_lock_path is given in the test above.
  const brenvik_storage::Key key{"session_writer", "vovi-memory", "profile"};
  auto lease = store.try_operation_lease(key).get();
  ASSERT_TRUE(lease) << lease.error().message();
  auto runtime = profile.open(silent_model(), std::move(*lease));
  ASSERT_TRUE(runtime) << runtime.error();
  // The lease was moved away from the test, so this refusal shows that the runtime now holds it.
  // The child below shows the same from another process.
  EXPECT_FALSE(store.try_operation_lease(key).get());
  Child child({"open", profile.path().string()});
  EXPECT_EQ(child.line(), "error This Vovi memory profile already has a writer");
  // Resets the runtime inside the result, not the result itself. Dropping it is what frees the
  // lease.
  runtime->reset();
  EXPECT_TRUE(store.try_operation_lease(key).get());
}

// ---- crashes -------------------------------------------------------------------------------

// How long a child takes to open a new profile, to spread the kills over it.
std::chrono::microseconds first_open_time() {
  // The time covers the start and exit of the child as well as the opening, so kills spread over
  // it also fall before and after the work on the profile.
  Profile profile;
  const auto start = std::chrono::steady_clock::now();
  Child child({"open", profile.path().string()});
  EXPECT_EQ(child.line(), "open");
  EXPECT_EQ(child.wait(), 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Crash, AKilledFirstOpenIsFinishedByTheNextOpen) {
  const auto span = first_open_time();
  // The kill comes after round/20 of the measured time: at once in round 0, halfway in round 10
  // and at 95 percent in round 19. Each round uses a new profile.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Profile profile;
    {
      Child child({"open", profile.path().string()});
      ::usleep(static_cast<useconds_t>(span.count() * round / 20));
      child.kill();
    }
    auto runtime = profile.open();
    ASSERT_TRUE(runtime) << runtime.error();
    const auto folders = profile.memory_folders();
    // Exactly one folder means that a creation already begun was taken up again and not started a
    // second time under another id.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ((*runtime)->get(folders.front(), none())->meta().name, "Personal");
    EXPECT_EQ(profile.selection_text(), settled_golden(folders.front()));
    EXPECT_EQ(*(*runtime)->account(none()), (manage::AccountState{folders.front(), true, {}, {}}));
  }
}

TEST(Crash, CreationsKilledAtAnyPointAreFinishedOnceByTheNextOpen) {
  Profile profile;
  const std::string personal = settled(profile);
  ASSERT_FALSE(personal.empty());
  std::set<std::string> created;
  // The profile and the set of created ids carry over from round to round. The lines read first go
  // from 0 to 3 and the wait from 0 to 3000 microseconds in steps of 500; round 9 reads one line
  // and waits 1000. No two of the 20 rounds share the same pair.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      Child child({"create", profile.path().string()});
      ASSERT_EQ(child.line(), "open");
      // Let it create a few (a different number each round), then kill it.
      for (int i = 0; i < round % 4; ++i) {
        auto line = child.line();
        ASSERT_TRUE(line && line->starts_with("created ")) << line.value_or("(end)");
        // "created " is 8 characters, so the rest of the line is the id. A failed insertion means
        // that the same id was handed out twice.
        EXPECT_TRUE(created.insert(line->substr(8)).second) << "reused " << *line;
      }
      ::usleep(static_cast<useconds_t>(500 * (round % 7)));
      // kill gives back the lines the child printed that were not read yet. Those memories exist,
      // so they must be counted too.
      for (const auto& line : child.kill()) {
        ASSERT_TRUE(line.starts_with("created ")) << line;
        EXPECT_TRUE(created.insert(line.substr(8)).second) << "reused " << line;
      }
    }
    // Has to be read before the opening, which finishes a pending creation and clears it from the
    // document.
    const Selection left = read_selection(profile);
    auto runtime = profile.open();
    ASSERT_TRUE(runtime) << runtime.error();
    auto ids = (*runtime)->local_memory_ids(none());
    ASSERT_TRUE(ids);
    for (const auto& id : created) EXPECT_NE(std::find(ids->begin(), ids->end(), id), ids->end()) << id;
    const Selection now = read_selection(profile);
    EXPECT_FALSE(now.pending);
    // With something pending, the kill fell inside a creation. With nothing pending, the selected
    // memory is the last one settled, and its line may never have been printed. Adding an id that
    // is already in the set changes nothing, so both branches are harmless when the line did
    // arrive.
    if (left.pending) {
      // The creation the kill interrupted is finished, under its reserved id.
      EXPECT_NE(std::find(ids->begin(), ids->end(), left.pending->id), ids->end());
      EXPECT_EQ(now.selected_memory, left.pending->id);
      created.insert(left.pending->id);
    } else if (left.selected_memory != personal) {
      // Killed between the settling write and its line.
      created.insert(*left.selected_memory);
    }
    // Every memory is one that was begun: Personal and the created ones.
    EXPECT_EQ(ids->size(), created.size() + 1);
  }
}

// ---- documents' bounds and the selection operations ------------------------------------

TEST(Documents, BothBoundsAre8192BytesInBothDirections) {
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const std::string id = *runtime->default_id(none());

  // Account state: write.
  manage::AccountState state{id, true, {""}, {}};
  // Measured with one empty entry already in the list, so its quotes are counted. Each added 'f'
  // then costs one byte, and 8192 - base of them fill the document exactly.
  const std::size_t base = manage::encode_account(state).size();
  state.forgotten[0] = std::string(8192 - base, 'f');
  ASSERT_EQ(manage::encode_account(state).size(), 8192u);
  ASSERT_TRUE(runtime->save_account(state, none()));
  const std::string stored = read_file(profile.account_file());
  // One more letter makes 8193 bytes. The refused save must leave the full-size document from
  // before in place.
  state.forgotten[0] += 'f';
  auto refused = runtime->save_account(state, none());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not persist memory account state");
  EXPECT_EQ(read_file(profile.account_file()), stored);

  // Account state: read.
  std::string text = "{\"personal_set\":true}";
  // The object takes 21 bytes and blanks fill the rest. The keys it leaves out read as no personal
  // memory and empty lists. The runtime sees this text without being reopened, so the account is
  // read from the file on each call.
  text.append(8192 - text.size(), ' ');
  profile.write(profile.account_file(), text);
  EXPECT_EQ(*runtime->account(none()), (manage::AccountState{std::nullopt, true, {}, {}}));
  // The same JSON with one more blank is 8193 bytes, so the size alone makes it unreadable.
  profile.write(profile.account_file(), text + " ");
  EXPECT_EQ(runtime->account(none()).error(), "Memory account state is unreadable");
  profile.write(profile.account_file(), "{\"personal\":");
  EXPECT_EQ(runtime->account(none()).error(), "Memory account state is unreadable");
  // A failed read must not replace the broken document with a new one.
  EXPECT_EQ(read_file(profile.account_file()), "{\"personal\":");

  // Selection: write.
  Selection big{1, id, id, PendingCreation{"prj_big", "", std::nullopt, CreationRole::Additional}};
  // Uses the indented layout because that is how the selection is stored; the compact form would
  // give a smaller size and the name would overshoot the bound.
  const std::size_t empty = json::write_text(big, {.layout = json::Layout::kIndented}).size();
  big.pending->name = std::string(8192 - empty, 'n');
  const std::string before = profile.selection_text();
  ASSERT_TRUE(runtime->persist(big, none()));
  EXPECT_EQ(profile.selection_text().size(), 8192u);
  big.pending->name += 'n';
  auto too_big = runtime->persist(big, none());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "Could not persist memory selection");
  EXPECT_EQ(profile.selection_text().size(), 8192u);
  // persist never touches the selection held in memory.
  EXPECT_EQ(*runtime->selected_id(none()), id);
  // Puts back the selection saved above, so that the document no longer names the pending creation
  // made up for this test.
  ASSERT_TRUE(runtime->persist(*json::read_text<Selection>(before), none()));
}

TEST(Selection, MakeDefaultAndSelectChangeOneIdAndRefuseUnknownMemories) {
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const std::string personal = *runtime->default_id(none());
  // The blanks around the name are trimmed before it is stored, and the creation selects the new
  // memory without touching the default.
  auto work = runtime->create_memory("  Work  ", none());
  ASSERT_TRUE(work) << work.error();
  EXPECT_TRUE(work->starts_with("prj_"));
  EXPECT_EQ(runtime->get(*work, none())->meta().name, "Work");
  EXPECT_EQ(read_selection(profile), (Selection{1, personal, *work, std::nullopt}));

  // One name for each rule: empty, one character over 80, and a control character inside a name of
  // allowed length. They share one text, and the folder count below shows that none left anything
  // behind.
  for (const std::string& bad : {std::string(), std::string(81, 'w'), std::string("a\tb")}) {
    auto refused = runtime->create_memory(bad, none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Enter a memory name between 1 and 80 characters");
  }
  EXPECT_EQ(profile.memory_folders().size(), 2u);

  const std::string before = profile.selection_text();
  auto unknown = runtime->make_default("prj_01NONE", none());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "memory prj_01NONE not found");
  EXPECT_EQ(runtime->select("prj_01NONE", none()).error(), "memory prj_01NONE not found");
  // Both refusals come before any write, so the document keeps its bytes.
  EXPECT_EQ(profile.selection_text(), before);

  ASSERT_TRUE(runtime->make_default(*work, none()));
  EXPECT_EQ(read_selection(profile), (Selection{1, *work, *work, std::nullopt}));
  // Choosing what the document already names leaves the file in place (a
  // rewrite would replace it with a new one).
  struct stat kept {};
  ASSERT_EQ(::stat(profile.selection_file().c_str(), &kept), 0);
  ASSERT_TRUE(runtime->make_default(*work, none()));
  ASSERT_TRUE(runtime->select(*work, none()));
  struct stat again {};
  ASSERT_EQ(::stat(profile.selection_file().c_str(), &again), 0);
  // Equal inode numbers mean that the file was not replaced. Comparing the text could not show
  // this, since a rewrite of the same choice gives the same bytes.
  EXPECT_EQ(again.st_ino, kept.st_ino);
  ASSERT_TRUE(runtime->select(personal, none()));
  EXPECT_EQ(read_selection(profile), (Selection{1, *work, personal, std::nullopt}));
  struct stat changed {};
  ASSERT_EQ(::stat(profile.selection_file().c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, kept.st_ino) << "a new choice is written";
  EXPECT_EQ(*runtime->default_id(none()), *work);
  EXPECT_EQ(*runtime->selected_id(none()), personal);
  // The personal memory stays where creation put it.
  EXPECT_EQ(runtime->account(none())->personal, personal);
}

TEST(Selection, ACreationPendingInTheSelectionRefusesAnother) {
  Profile profile;
  const std::string id = settled(profile);
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  // The document now names a pending creation that this process has not seen.
  {
    // The lock lives until the end of the block, so it is released before create_memory is called.
    auto lock = runtime->lock(none());
    ASSERT_TRUE(lock);
    // A copy of the current selection, so the edit takes effect only through replace.
    Selection pending = runtime->current(*lock);
    pending.pending = PendingCreation{"prj_01PEND", "Later", std::nullopt, CreationRole::Additional};
    ASSERT_TRUE(runtime->replace(*lock, pending, none()));
  }
  auto refused = runtime->create_memory("Another", none());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A memory creation is already pending");
  // The lease has to be free before the profile can be reopened. That opening finishes
  // "prj_01PEND" and selects it, and with nothing pending a new creation goes through.
  runtime.reset();
  runtime = profile.opened();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime->selected_id(none()), "prj_01PEND");
  EXPECT_TRUE(runtime->create_memory("Another", none()));
}

TEST(Selection, TheRuntimeIsTheHostOfForgetting) {
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const std::string personal = *runtime->default_id(none());
  auto work = runtime->create_memory("Work", none());
  ASSERT_TRUE(work);
  // Personal is both the oldest memory and the default here, so forgetting it also has to move the
  // default to the one that remains.
  ASSERT_TRUE(manage::forget(*runtime, personal, none()));
  EXPECT_EQ(profile.memory_folders(), std::vector<std::string>{*work});
  EXPECT_EQ(read_selection(profile), (Selection{1, *work, *work, std::nullopt}));
  auto account = runtime->account(none());
  // The flag stays true although the id is gone. The state thus differs from a profile that never
  // had a personal memory, and the forgotten id is kept in the list.
  EXPECT_EQ(*account, (manage::AccountState{std::nullopt, true, {personal}, {}}));
  auto last = manage::forget(*runtime, *work, none());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "Vovi needs one memory. Create another before you forget this one.");
}

// ---- a full disk ------------------------------------------------------------------------

// On a disk with no byte left, the selection, an export and a ledger change
// each fail with their own text and say what to do about it.
TEST(FullDisk, TheTextsOfFailedWritesSayTheDiskIsFull) {
  Profile profile;
  fs::create_directories(profile.path());
  Child child({"full-disk", profile.path().string()});
  auto first = child.line();
  ASSERT_TRUE(first);
  // The child reports on its first line when it has no small disk to work with, and the test is
  // then skipped with that line as the reason.
  if (first->starts_with(testing_support::kNoSmallDisk)) GTEST_SKIP() << *first;
  std::map<std::string, std::string> said;
  // Each line is a word, a blank and the text of the failure, up to "done" or the end of the
  // output. "selection Could not persist" is stored under "selection" with the rest as its value.
  for (auto line = first; line && *line != "done"; line = child.line()) {
    if (*line == "open") continue;
    const auto space = line->find(' ');
    ASSERT_NE(space, std::string::npos) << *line;
    said[line->substr(0, space)] = line->substr(space + 1);
  }
  const std::string advice = "The disk is full; free some space and try again.";
  // A word the child never reported reads as an empty string from the map, so a missing line fails
  // the comparison.
  EXPECT_EQ(said["selection"], "Could not persist memory selection. " + advice);
  EXPECT_EQ(said["export"], "Could not write the export file. " + advice);
  // The middle of this text is left open; only its start and its end with the system's reason and
  // the advice are fixed.
  EXPECT_TRUE(said["chat"].starts_with("could not save a memory change: ")) << said["chat"];
  EXPECT_TRUE(said["chat"].ends_with("No space left on device. " + advice)) << said["chat"];
  // What the chat shows names the file, not the profile's folders.
  EXPECT_EQ(said["chat"].find(profile.path().string()), std::string::npos) << said["chat"];
  // The child uses "error" for failures outside the three expected ones. The count is taken first
  // because looking the word up with brackets would add it.
  EXPECT_EQ(said.count("error"), 0u) << said["error"];
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vovi_memory_runtime::testing_fixture
