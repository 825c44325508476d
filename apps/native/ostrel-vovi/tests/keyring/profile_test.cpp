// Profile opening against a real keyring (run by run_in_keyring.sh).
#include "ostrel_vovi/native_access/profile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <brenvik_storage/json.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_vovi::native_access::profile {
namespace {

namespace fs = std::filesystem;
using platform::async::CancellationToken;
using platform::async::Deadline;

// A file that can't be opened gives an empty string, not a failure, so a missing document shows up
// in the comparison that follows.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary and closes at the end of its statement, so the text is on file before
// chmod runs. The explicit chmod makes the mode exact whatever the umask is, and also resets the
// mode of a file left by an earlier case.
void write_private(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Members are built in this order: folder is derived from temp, so temp must stay above it. The
// folder itself isn't created here, which lets a test start from a profile that doesn't exist yet.
struct ProfileTest : ::testing::Test {
  platform::async::Runtime runtime;
  testing_support::TempDir temp;
  fs::path folder = temp.path() / "profile";

  tl::expected<OpenProfile, std::string> open_with(const ProfileConnector& connector) {
    return open(folder, connector, runtime.handle(), CancellationToken::none());
  }
  tl::expected<OpenProfile, std::string> open_plain() { return open_with(ProfileConnector::empty()); }

  // Both leases of opening can be taken again.
  void expect_leases_free() {
    // The lease is kept in a local and given back when this function returns, so the next case can
    // open the same folder.
    auto writer = take_writer_lease(folder, runtime.handle());
    EXPECT_TRUE(writer.has_value()) << writer.error();
    brenvik_storage::json::JsonStorage store(folder / "access", brenvik_storage::json::StoreKind::Private,
                                             runtime.handle());
    auto pool = runtime.handle();
    // The blocking attempt runs on the pool, and the lambda reduces the lease to a bool, so the
    // lease is dropped there. The outer ASSERT checks that the task ran, the inner value that the
    // lease was free.
    auto lease = pool.spawn_blocking([store] { return store.try_private_json_lease_blocking({"profile"}).has_value(); })
                     .get(CancellationToken::none());
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(*lease);
  }

  // Runs the helper program in a process of its own, with the mode and the profile folder as
  // arguments. Only "hold" gets a pipe as stdin, since that test ends the helper by closing it;
  // the other modes read from the null device.
  platform::process::Child helper(const std::string& mode,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::process::Command command(OSTREL_VOVI_PROFILE_HELPER, {mode, folder.string()});
    command.env = std::move(env);
    command.stdin_mode = mode == "hold" ? platform::process::Stdio::kPipe : platform::process::Stdio::kNull;
    auto child = platform::process::Child::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
  // Waits up to 60 seconds of real time, which also makes it a way to wait until the helper has
  // reached a known point. On failure it returns a marker text, so the caller's comparison fails
  // and shows it.
  static std::string first_line(platform::process::Child& child) {
    auto out = child.take_stdout();
    auto line = out->read_line(4096, CancellationToken::none(),
                               Deadline::after(platform::async::Clock::real(), std::chrono::seconds(60)));
    return line ? *line : "(no line)";
  }
};

// The first opening must create the document and the second must leave it untouched, which the
// equal text and write time show.
TEST_F(ProfileTest, FreshProfileGetsOneIdentityAndKeepsIt) {
  auto opened = open_plain();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const fs::path document = folder / "access" / "profile.json";
  const std::string text = read_file(document);
  struct stat st {};
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, here read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto value = platform::json::parse(text);
  ASSERT_TRUE(value.has_value());
  const std::string id = value->find("id")->string();
  EXPECT_TRUE(std::regex_match(id, std::regex("vovi_prj_[0-9a-z]{26}"))) << id;
  // The bytes are compared, not just the parsed value: two spaces of indentation, schema before
  // id, and no newline at the end.
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"id\": \"" + id + "\"\n}");
  EXPECT_EQ(opened->identity.id, id);
  ASSERT_NE(opened->backend, nullptr);
  EXPECT_EQ(opened->backend->identity().rfind("secret-service:", 0), 0u);
  ASSERT_NE(opened->writer, nullptr);
  // Assigning an error destroys the OpenProfile and the writer lease in it. Without this the
  // second opening would fail with kWriterHeld.
  opened = tl::unexpected(std::string("closed"));

  // A second opening reads the same identity and writes nothing.
  const auto before = fs::last_write_time(document);
  auto again = open_plain();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->identity.id, id);
  EXPECT_EQ(read_file(document), text);
  EXPECT_EQ(fs::last_write_time(document), before);
}

// Two errors are told apart. A document that parses but has a wrong schema number or id text is
// kIdentityInvalid; one that is no JSON object, has an id of the wrong type, is too large or is
// open to other users is kIdentityUnreadable. The longest id allowed is 128 characters: "vovi_" is
// 5, so 124 more make 129 and are refused, while 123 more make 128 and pass.
TEST_F(ProfileTest, StoredIdentitiesAreCheckedAndLeasesFreed) {
  const std::string pad(200, 'a');
  const struct {
    std::string_view name;
    std::string document;
    mode_t mode;
    std::string_view want;
  } cases[] = {
      {"schema 2", R"({"schema": 2, "id": "vovi_prj_01"})", 0600, kIdentityInvalid},
      {"id of six characters", R"({"schema": 1, "id": "vovi_a"})", 0600, kIdentityInvalid},
      {"id of 129 characters", R"({"schema": 1, "id": "vovi_)" + std::string(124, 'a') + R"("})", 0600,
       kIdentityInvalid},
      {"id with a slash", R"({"schema": 1, "id": "vovi_prj/0123456"})", 0600, kIdentityInvalid},
      {"id with a space", R"({"schema": 1, "id": "vovi_prj 0123456"})", 0600, kIdentityInvalid},
      {"another prefix", R"({"schema": 1, "id": "prj_0123456789ab"})", 0600, kIdentityInvalid},
      {"not JSON", "{schema", 0600, kIdentityUnreadable},
      {"not an object", "[1]", 0600, kIdentityUnreadable},
      {"id not a text", R"({"schema": 1, "id": 5})", 0600, kIdentityUnreadable},
      {"over 4096 bytes", R"({"schema": 1, "id": "vovi_prj_0123456789", "pad": ")" + std::string(4096, 'x') + "\"}",
       0600, kIdentityUnreadable},
      {"not private", R"({"schema": 1, "id": "vovi_prj_0123456789"})", 0644, kIdentityUnreadable},
  };
  // The cases share one folder and each overwrites the document. A lease left behind by a refused
  // opening would spoil the cases after it, so both are checked every time round.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    write_private(folder / "access" / "profile.json", c.document, c.mode);
    auto opened = open_plain();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want);
    expect_leases_free();
  }
  // One of 128 characters passes.
  write_private(folder / "access" / "profile.json", R"({"schema": 1, "id": "vovi_)" + std::string(123, 'a') + R"("})");
  EXPECT_TRUE(open_plain().has_value());
}

// Each connector replaces a single step of the empty one, so the error can come from that step
// alone. The text must reach the caller unchanged.
TEST_F(ProfileTest, ConnectorFailuresPassThroughAndReleaseEverything) {
  auto failing_access = ProfileConnector::empty();
  failing_access.with_native_backend = [](const fs::path&, SecretBackendPtr)
      -> tl::expected<std::shared_ptr<AccessProfile>, std::string> { return tl::unexpected(std::string("No access.")); };
  auto failing_memory = ProfileConnector::empty();
  // The WriterLease arrives by value, so a failing connect step drops it with its parameter; the
  // lease check below covers this way of giving it back too.
  failing_memory.connect = [](const fs::path&, const std::shared_ptr<AccessProfile>&, WriterLease,
                              const platform::async::CancellationToken&)
      -> tl::expected<std::shared_ptr<memory_ui::MemoryConnection>, std::string> {
    return tl::unexpected(std::string("Memory runtime failed"));
  };
  const struct {
    std::string_view name;
    const ProfileConnector* connector;
    std::string_view want;
  } cases[] = {
      {"access profile", &failing_access, "No access."},
      {"memory connection", &failing_memory, "Memory runtime failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto opened = open_with(*c.connector);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want);
    expect_leases_free();
  }
}

// The last check looks under the working directory of the test, where a relative folder would have
// been created.
TEST_F(ProfileTest, RelativeFolderIsRefused) {
  auto opened = open(fs::path("relative/profile"), ProfileConnector::empty(), runtime.handle(),
                     CancellationToken::none());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kRelativeFolder);
  EXPECT_FALSE(fs::exists("relative"));
}

// The bus address names a socket that doesn't exist, so the keyring can't be reached. It is given
// to a child process, which leaves the environment of this one, and its real keyring, as they are.
TEST_F(ProfileTest, MissingKeyringEndsTheOpeningAndFreesTheLeases) {
  auto child = helper("open", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string()},
                               {"DISPLAY", ""}});
  EXPECT_EQ(first_line(child), "error: " + std::string(kStoreUnavailable));
  auto status = child.wait(CancellationToken::none());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  // The identity was made before the keyring step and stays.
  EXPECT_TRUE(fs::exists(folder / "access" / "profile.json"));
  expect_leases_free();
}

// The lease is held by another process. Waiting for the line "open" matters: without it this
// opening could run before the helper has taken the lease, and succeed.
TEST_F(ProfileTest, SecondOpeningGetsTheWriterText) {
  auto holder = helper("hold");
  ASSERT_EQ(first_line(holder), "open");
  auto opened = open_plain();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kWriterHeld);

  // Closing the pipe tells the helper to end. The wait must come before the next opening, as the
  // lease may still be held until the process is gone.
  holder.take_stdin()->close();
  ASSERT_TRUE(holder.wait(CancellationToken::none()).has_value());
  EXPECT_TRUE(open_plain().has_value());
}

// Both helpers are started before either is read, so their first starts can overlap. Whichever
// comes second must take over the identity already stored: both print the same id, and the
// document holds that id.
TEST_F(ProfileTest, TwoFirstStartsMakeOneIdentity) {
  auto first = helper("identity");
  auto second = helper("identity");
  const std::string a = first_line(first);
  const std::string b = first_line(second);
  EXPECT_EQ(a.rfind("vovi_prj_", 0), 0u) << a;
  EXPECT_EQ(a, b);
  auto value = platform::json::parse(read_file(folder / "access" / "profile.json"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->find("id")->string(), a);
}

// Set but empty still counts as set. Both openers return a null profile as a success, so the test
// counts which one was called and needs no real vault.
TEST_F(ProfileTest, EmptyDevVaultSelectsTheVault) {
  ASSERT_EQ(setenv("OSTREL_VOVI_DEV_VAULT", "", 1), 0);
  int vault_calls = 0;
  int native_calls = 0;
  auto connector = ProfileConnector::empty();
  connector.open_with_file_vault = [&](const fs::path& f) -> tl::expected<std::shared_ptr<AccessProfile>, std::string> {
    EXPECT_EQ(f, folder);
    ++vault_calls;
    return std::shared_ptr<AccessProfile>();
  };
  connector.with_native_backend = [&](const fs::path&, SecretBackendPtr)
      -> tl::expected<std::shared_ptr<AccessProfile>, std::string> {
    ++native_calls;
    return std::shared_ptr<AccessProfile>();
  };
  auto opened = open_with(connector);
  // Cleared before the first ASSERT, which would leave the test at once and hand the variable on
  // to later tests in this process.
  unsetenv("OSTREL_VOVI_DEV_VAULT");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(vault_calls, 1);
  EXPECT_EQ(native_calls, 0);
  // The vault branch has neither a native backend nor a stored identity document, unlike the plain
  // opening in the first test.
  EXPECT_EQ(opened->backend, nullptr);
  EXPECT_FALSE(fs::exists(folder / "access" / "profile.json"));
  // The vault branch still holds the writer lock.
  EXPECT_EQ(take_writer_lease(folder, runtime.handle()).error(), kWriterHeld);
}

// Runs in a child because the hook ends in an abort. The log file must hold the start line and the
// panic text, and stderr must begin with the path of the log and then carry the text as well.
TEST_F(ProfileTest, TerminateHookRecordsThePanicAndPassesItOn) {
  auto child = helper("panic");
  auto err = child.take_stderr();
  auto status = child.wait(CancellationToken::none());
  ASSERT_TRUE(status.has_value());
  // The previous hook (the C++ runtime's) ran after ours: it reports and aborts.
  EXPECT_EQ(status->signal, SIGABRT);
  const std::string log = read_file(folder / "logs" / "vovi.log");
  EXPECT_NE(log.find("Ostrel Vovi started profile=" + folder.string()), std::string::npos);
  EXPECT_NE(log.find("Ostrel Vovi panicked panic=\"the helper gave up\""), std::string::npos) << log;
  const std::string text = *err->read_to_end(1 << 20, CancellationToken::none());
  // rfind with position 0 can match only at the start, so this is a test for a prefix: the log
  // path must come before whatever the runtime prints.
  EXPECT_EQ(text.rfind("Ostrel Vovi log: " + (folder / "logs" / "vovi.log").string() + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("the helper gave up"), std::string::npos);
}

// A new id is "vovi_prj_" (9 characters) and 26 more, which makes 35. The shortest valid id has
// 12: "vovi_abcdefg" passes and "vovi_abcdef", with 11, doesn't. Letters of both cases, digits,
// "-" and "_" are allowed.
TEST(Identity, Validity) {
  EXPECT_TRUE(valid(new_identity()));
  EXPECT_EQ(new_identity().id.size(), 35u);
  EXPECT_NE(new_identity().id, new_identity().id);
  EXPECT_TRUE(valid({1, "vovi_abcdefg"}));
  EXPECT_FALSE(valid({1, "vovi_abcdef"}));
  EXPECT_TRUE(valid({1, "vovi_a-b_c-D-9"}));
  // The literal is split because d, e and f are hex digits and would otherwise be read as part of
  // the \xa9 escape. The text is long enough, so it is refused for its non-ASCII letter.
  EXPECT_FALSE(valid({1, "vovi_abc\xc3\xa9" "defg"}));
}

}  // namespace
}  // namespace ostrel_vovi::native_access::profile
