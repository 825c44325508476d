// Files of a stopped profile damaged by hand: the program still opens, on
// what is intact, and says what it could not read. A second memory whose
// meta.json is junk is named in a notice and left out of the memory picker;
// a junk saved-server document is named in the tools settings beside the
// intact server; a SourceBook whose database is junk is shown as one that
// could not be opened. None of the damaged files is changed.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace damage_journey {

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& file, std::string_view text, mode_t mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ::chmod(file.c_str(), mode);
}

TEST_F(Journey, DamagedFilesOfAStoppedProfileKeepOnlyThemselvesShut) {
  Program& first = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(first));
  // A second memory, made in the composer's memory picker.
  ASSERT_TRUE(first.click("#memory-trigger"));
  ASSERT_TRUE(first.click("button.new-memory"));
  ASSERT_TRUE(first.fill("#new-memory-name", "Work"));
  ASSERT_TRUE(first.click(".memory-create button"));
  ASSERT_PAGE(first, "return document.querySelector('#memory-trigger .memory-name')?.textContent === 'Work'");
  ASSERT_TRUE(first.click("#memory-trigger"));
  const auto work = first.run(
      "const row = [...document.querySelectorAll('#memory-menu [data-memory]')]"
      ".find(b => b.textContent === 'Work'); return row ? row.dataset.memory : ''");
  ASSERT_TRUE(work && work->is_string() && !work->string().empty());
  const std::string work_id = work->string();
  const fs::path profile = first.profile();
  stop(first);

  const fs::path meta = profile / "memory_engine" / "store" / "memories" / work_id / "meta.json";
  ASSERT_TRUE(fs::exists(meta));
  write(meta, "x", 0600);
  const std::string alpha = "prj_01aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string broken_server = "prj_01bbbbbbbbbbbbbbbbbbbbbbbb";
  write(profile / "data" / "rezu_vod" / (alpha + ".json"),
        R"({"id":")" + alpha +
            R"(","name":"Alpha","transport":{"type":"http","url":"https://mcp.example/mcp","headers":{}}})",
        0600);
  write(profile / "data" / "rezu_vod" / (broken_server + ".json"), "{\"id\":", 0600);
  const fs::path book = profile / "sourcebooks" / "books" / "old-notes";
  write(book / "book.json", R"({"id":"old-notes","name":"Old notes","created_at":"2020-01-01T00:00:00+00:00"})", 0600);
  write(book / "sourcebook.db", "x", 0600);

  Program& second = start();
  // The memory whose meta.json is junk is named by its id, once.
  EXPECT_PAGE(second, "return document.querySelector('.toast p')?.textContent === " +
                          js("The memory " + work_id + " could not be opened; its files are left as they are."));
  ASSERT_TRUE(second.click("#memory-trigger"));
  EXPECT_PAGE(second, "return document.querySelectorAll('#memory-menu [data-memory]').length === 1 && "
                      "!document.querySelector('#memory-menu [data-memory=" + js(work_id) + "]')");
  ASSERT_TRUE(second.click(".memory-picker .menu-scrim"));

  // The junk server document: one line naming it in the tools settings, the
  // intact server listed there and in the composer's menu.
  ASSERT_TRUE(second.click("#tools-trigger"));
  ASSERT_PAGE(second, "return !!document.getElementById('quick-mcp-" + alpha + "')");
  // The menu's own entry, not the SourceBooks part's "Manage SourceBooks".
  const auto managed = second.run(
      "const b = [...document.querySelectorAll('button.quick-tools-manage')]"
      ".find(e => e.textContent.includes('Tools & connections')); b?.click(); return !!b");
  ASSERT_TRUE(managed && managed->is_bool() && managed->boolean());
  ASSERT_TRUE(second.click("[data-tab=\"Tools & connections\"]"));
  EXPECT_PAGE(second, "return [...document.querySelectorAll('.mcp-unreadable')].map(p => p.textContent).join('|') "
                      "=== " + js("The saved server " + broken_server + " could not be read, so it is left out."));
  EXPECT_PAGE(second, "return !!document.querySelector('[aria-label=\"Enable Alpha\"]')");

  // The book whose database is junk stays on the shelf with its sentence.
  ASSERT_TRUE(second.click("#user-menu-button"));
  ASSERT_TRUE(second.click("#sourcebooks-place"));
  EXPECT_PAGE(second, "const item = document.querySelector('.library-item.unopened[data-book=\"old-notes\"]');"
                      "return !!item && item.textContent.includes('Old notes') && item.textContent.includes("
                      "'This SourceBook could not be opened; its files are left as they are.')");
  stop(second);

  EXPECT_EQ(read(meta), "x");
  EXPECT_EQ(read(profile / "data" / "rezu_vod" / (broken_server + ".json")), "{\"id\":");
  EXPECT_EQ(read(book / "sourcebook.db"), "x");
  EXPECT_FALSE(fs::exists(book / "sourcebook.db-wal"));
}

}  // namespace damage_journey
}  // namespace ostrel_vovi::journeys
