#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <platform/json/parse.hpp>

#include "service_fixture.hpp"

extern char** environ;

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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string root = env.root().string();
    char* argv[] = {const_cast<char*>(SB_SERVICE_RENAME_CHILD), const_cast<char*>(root.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, SB_SERVICE_RENAME_CHILD, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr) << "the child ended early";
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::fclose(out);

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
