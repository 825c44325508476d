/*
 * Builds memories on disk through the store and memory factories and reads their files back as
 * bytes, lines or nodes. new_memory and load put a Memory with the silent provider over a folder's
 * store, and add_message commits through such a memory. The reading helpers go back to the folder
 * instead of asking an open memory, so a test compares what was really written.
 */
#pragma once
// Shared pieces of the memory service's tests: a provider that never answers,
// stores in a temporary folder, sample changes and file reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_domain/memory.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_storage/store.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_service/memory.hpp"
#include "silent_provider.hpp"

namespace memory_service::fixture {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace md = memory_domain;
namespace payload = memory_domain::dag::payload;

// Leaves the whole configuration at its defaults; a test that needs another value changes the
// returned meta before it makes a store from it.
inline md::memory::MemoryMeta sample_meta(std::string id, std::string name = "Notes") {
  return md::memory::MemoryMeta::create(id, name, md::config::MemoryConfig{});
}

// A store made by the store itself: meta.json, an empty state and queue, no nodes.
inline std::shared_ptr<memory_storage::MemoryStore> new_store(const fs::path& folder, const md::memory::MemoryMeta& meta) {
  auto store = memory_storage::store::FsMemoryStore::create(folder, meta);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return std::shared_ptr<memory_storage::MemoryStore>(std::move(*store));
}

// A failed open is recorded as a test failure and gives null.
inline std::shared_ptr<memory_storage::MemoryStore> open_store(const fs::path& folder) {
  auto store = memory_storage::store::FsMemoryStore::open(folder);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  // EXPECT only records the failure and runs on, so the missing value is caught here before it is
  // dereferenced.
  if (!store) return nullptr;
  return std::shared_ptr<memory_storage::MemoryStore>(std::move(*store));
}

// A new memory in `folder` (its genesis committed).
inline memory::Memory new_memory(const fs::path& folder, std::string id = "m1", std::string name = "Notes") {
  // The same meta goes to the store and to the memory, so both start from one name and
  // configuration.
  auto meta = sample_meta(std::move(id), std::move(name));
  auto created = memory::Memory::create(new_store(folder, meta), silent(), meta);
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
  return std::move(*created);
}

// Reads the memory from its files, independent of a Memory that is already open on the folder.
inline memory::Memory load(const fs::path& folder) {
  auto loaded = memory::Memory::load(open_store(folder), silent());
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
  return std::move(*loaded);
}

// Starts a conversation and adds one user message; the message's id.
inline std::string add_message(const memory::Memory& memory, std::string text) {
  std::string conversation;
  // A conversation is started only when there is none, so two calls on a new memory give one
  // conversation with two messages.
  auto state = memory.state().snapshot();
  if (state.conversations.empty()) {
    auto started = memory.commit(payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
    EXPECT_TRUE(started.has_value());
    // The snapshot was taken before this commit and does not list the conversation, so the id
    // comes from the commit's own result.
    conversation = std::string(started->value.find("id")->string());
  } else {
    conversation = state.conversations.front().id;
  }
  auto added = memory.commit(payload::Message{conversation, md::models::Speaker::kUser, std::move(text), std::nullopt, true});
  EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
  return std::string(added->value.find("id")->string());
}

// Binary mode keeps line ends as they are stored. A file that cannot be opened reads as an empty
// string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the content of an existing file. The folder must exist, because a stream creates only
// the file.
inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Empty lines are left out and a missing file gives an empty list, so the size is the number of
// records.
inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Every regular file under `folder` with its bytes, to see that nothing changed.
inline std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // Keys are relative to the folder, so the contents of two folders can be compared directly.
  // Empty subfolders do not show.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  return files;
}

inline std::vector<md::dag::node::Node> stored_nodes(const fs::path& folder) {
  auto store = open_store(folder);
  auto nodes = store->load_nodes();
  EXPECT_TRUE(nodes.has_value());
  return nodes ? *nodes : std::vector<md::dag::node::Node>{};
}

// Callers pass a temporary node list and keep the views, so payload::kind has to return text that
// outlives the nodes.
inline std::vector<std::string_view> kinds_of(const std::vector<md::dag::node::Node>& nodes) {
  std::vector<std::string_view> kinds;
  for (const auto& node : nodes) kinds.push_back(payload::kind(node.payload));
  return kinds;
}

}  // namespace memory_service::fixture
