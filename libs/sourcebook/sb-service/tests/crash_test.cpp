/*
 * Kills a child process in the middle of endless renames, twenty times over one library root, and
 * checks after each kill that the manifest on disk parses, holds one of two complete names and
 * agrees with a freshly opened library.
 */
#include <gtest/gtest.h>

#include <string>

#include <platform/json/parse.hpp>
#include <testing_support/child.hpp>

#include "service_fixture.hpp"

namespace sb_service_test {
namespace {

#ifdef SB_SERVICE_RENAME_CHILD
TEST(LibraryCrash, AKilledRenameLeavesTheOldOrTheNewName) {
  ServiceEnv env;
  ASSERT_TRUE(env.opened());  // makes my-sourcebook
  const std::string old_name = "Old " + std::string(100'000, 'o');
  const std::string new_name = "New " + std::string(100'000, 'n');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing_support::Child child(SB_SERVICE_RENAME_CHILD, {env.root().string()});
    // The child prints its line after the first rename; killed before that, the first round could
    // still find the initial name.
    ASSERT_TRUE(child.line()) << "the child ended early";
    child.kill();

    auto manifest = platform::json::parse(read_file(env.books() / "my-sourcebook" / "book.json"));
    ASSERT_TRUE(manifest) << manifest.error().message();
    const std::string name = member(*manifest, "name");
    EXPECT_TRUE(name == old_name || name == new_name) << name.substr(0, 8);
    auto library = env.opened();
    ASSERT_EQ(library->manifests().size(), 1u);
    EXPECT_EQ(library->get("my-sourcebook").value()->name(), name);
  }
}
#endif

}  // namespace
}  // namespace sb_service_test
