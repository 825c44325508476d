// Updating the installed program: a tree of its own (the updater replaces
// it), whose release.json names a manifest served over https from 127.0.0.1
// (the test certificate trusted through the override file) and a minisign
// key made for the journey. The release offered is the same build with
// another version in its release.json.
#include <signal.h>

#include <cstdio>

#include <fstream>
#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/process/process.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace update_journey {

namespace json = platform::json;
using platform::async::CancellationToken;

// Runs a program to its end; its standard error when it failed.
::testing::AssertionResult run(const std::string& program, std::vector<std::string> args) {
  platform::process::Command command(program, std::move(args));
  command.stdout_mode = platform::process::Stdio::kNull;
  command.stderr_mode = platform::process::Stdio::kPipe;
  auto child = platform::process::Child::spawn(command);
  if (!child) return ::testing::AssertionFailure() << program << " did not start: " << child.error().message();
  auto err = child->take_stderr();
  const std::string said = err->read_to_end(1 << 16, CancellationToken::none()).value_or("");
  auto status = child->wait(CancellationToken::none());
  if (!status || !status->success()) return ::testing::AssertionFailure() << program << " failed: " << said;
  return ::testing::AssertionSuccess();
}

std::string slurp(const fs::path& path) { return testing_support::read_file(path).value_or(std::string()); }

// The parent of a process, from /proc; 0 when it is gone.
int parent_of(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// Every path below `root` with its size and the first bytes of its content:
// enough to tell whether an install touched the tree.
std::string tree_summary(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string line = it->path().lexically_relative(root).string();
    if (it->is_regular_file(ec)) line += " " + std::to_string(it->file_size(ec));
    if (it->path().extension() == ".json") line += " " + slurp(it->path());
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The names beside the tree that look like an updater's staging folder.
std::vector<std::string> staging_folders(const fs::path& parent) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(parent)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.front() == '.' && name.ends_with("-update")) out.push_back(name);
  }
  return out;
}

// A minisign key pair without a password, in `folder`.
struct Key {
  fs::path secret;
  std::string public_text;

  static Key make(const fs::path& folder) {
    Key key;
    key.secret = folder / "release.key";
    const fs::path pub = folder / "release.pub";
    EXPECT_TRUE(run("minisign", {"-G", "-W", "-p", pub.string(), "-s", key.secret.string()}));
    key.public_text = slurp(pub);
    return key;
  }

  // The minisign signature text of `file`.
  std::string sign(const fs::path& file) const {
    const fs::path signature = fs::path(file.string() + ".minisig");
    EXPECT_TRUE(run("minisign", {"-S", "-s", secret.string(), "-m", file.string(), "-x", signature.string()}));
    return slurp(signature);
  }
};

// release.json of a tree, with `version` and the update settings.
void write_release(const fs::path& tree, const std::string& version, const std::string& endpoint,
                   const std::string& public_key) {
  const fs::path file = tree / "share" / "ostrel-vovi" / "release.json";
  auto parsed = json::parse(slurp(file));
  ASSERT_TRUE(parsed && parsed->is_object()) << file;
  json::Object release = parsed->object();
  release.insert_or_assign("channel", "journey");
  release.insert_or_assign("version", version);
  release.insert_or_assign("updater_endpoint", endpoint);
  release.insert_or_assign("updater_pubkey", public_key);
  std::ofstream(file, std::ios::trunc) << json::to_text(Value(std::move(release))) << "\n";
}

// The manifest of a release of `version` at `url`.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  json::Object entry;
  entry.insert_or_assign("url", url);
  entry.insert_or_assign("signature", signature);
  json::Object platforms;
  platforms.insert_or_assign("linux-x86_64", Value(std::move(entry)));
  json::Object out;
  out.insert_or_assign("version", version);
  out.insert_or_assign("notes", "A journey's release");
  out.insert_or_assign("platforms", Value(std::move(platforms)));
  return json::to_text(Value(std::move(out)));
}

// One program start: a newer release whose signature does not match is
// offered and refused, the tree untouched; an older release offers nothing;
// a newer signed release replaces the tree and the program starts again as
// the new version.
TEST_F(Journey, UpdatesOfferInstallAndRefuse) {
  // The servers and the key.
  const auto certificate = testing_support::TestCertificate::make(temp.make_dir("tls"));
  testing_support::HttpServer releases(certificate);
  const Key key = Key::make(temp.make_dir("keys"));
  const std::string endpoint = releases.url("/manifest.json");

  // The running tree, and the releases built from the same build.
  const fs::path parent = temp.make_dir("opt");
  auto running = install_tree(parent / "ostrel-vovi");
  ASSERT_TRUE(running) << running.error();
  const std::string current = [&] {
    auto parsed = json::parse(slurp(running->root / "share" / "ostrel-vovi" / "release.json"));
    const Value* version = parsed ? parsed->find("version") : nullptr;
    return version != nullptr && version->is_string() ? std::string(version->string()) : std::string();
  }();
  ASSERT_FALSE(current.empty());
  ASSERT_NO_FATAL_FAILURE(write_release(running->root, current, endpoint, key.public_text));

  const fs::path staging = temp.make_dir("release");
  auto next = install_tree(staging / "ostrel-vovi-next");
  ASSERT_TRUE(next) << next.error();
  ASSERT_NO_FATAL_FAILURE(write_release(next->root, "99.0.1", endpoint, key.public_text));
  std::ofstream(next->root / "share" / "ostrel-vovi" / "journey-release.txt") << "99.0.1\n";
  const fs::path archive = staging / "ostrel-vovi-next.tar.gz";
  ASSERT_TRUE(run("tar", {"-C", staging.string(), "-I", "gzip -1", "-cf", archive.string(), "ostrel-vovi-next"}));
  const std::string archive_bytes = slurp(archive);
  const std::string good_signature = key.sign(archive);
  // A signature by the same key over other bytes.
  const fs::path other = temp.write_file("other.bin", "not the release");
  const std::string wrong_signature = key.sign(other);

  std::mutex mutex;
  std::string served;  // guarded by mutex
  auto serve = [&](std::string text) {
    std::lock_guard lock(mutex);
    served = std::move(text);
  };
  releases.route("GET", "/manifest.json", [&](const testing_support::Request&) {
    std::lock_guard lock(mutex);
    return testing_support::Response(testing_support::Reply::json(served));
  });
  releases.route("GET", "/ostrel-vovi-next.tar.gz", testing_support::Response(testing_support::Reply{
                                                        .status = 200, .body = archive_bytes}));
  const std::string archive_url = releases.url("/ostrel-vovi-next.tar.gz");

  // 1. A newer release whose signature is not of its archive: offered, and
  // refused when installed; the tree stays as it was.
  serve(manifest("99.0.0", archive_url, wrong_signature));
  overrides["ca_file"] = certificate.cert_file.string();
  overrides["first_update_check_seconds"] = "0";
  const std::string before = tree_summary(running->root);
  Program& app = start("profile", {{"OSTREL_VOVI_PREVIEW", "1"}}, running->program);
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(app.wait_for_log("updates are checked at " + endpoint));
  EXPECT_PAGE(app, "return document.querySelector('.update-bar p')?.textContent === 'Ostrel Vovi 99.0.0 is ready.'");
  ASSERT_TRUE(app.click("#install-update"));
  EXPECT_PAGE(app, "return (document.querySelector('.update-bar p')?.textContent ?? '').startsWith("
                   "'The update to 99.0.0 did not install: the update is not signed by Ostrel: ')");
  EXPECT_PAGE(app, "return document.getElementById('install-update')?.textContent === 'Try again'");
  EXPECT_EQ(tree_summary(running->root), before);
  EXPECT_TRUE(staging_folders(parent).empty());

  // 2. An older release offers nothing.
  serve(manifest("0.0.1", archive_url, good_signature));
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click("#settings-button"));
  ASSERT_TRUE(app.click("#check-updates"));
  EXPECT_PAGE(app, "return document.getElementById('update-check-status')?.textContent === "
                   "'Ostrel Vovi is up to date.'");
  EXPECT_PAGE(app, "return document.querySelector('.update-bar p')?.textContent.includes('99.0.0')");

  // 3. A newer signed release: found on request, shown in the bar, and
  // installed: the tree is the new one and the program starts again from it.
  serve(manifest("99.0.1", archive_url, good_signature));
  ASSERT_TRUE(app.click("#check-updates"));
  EXPECT_PAGE(app, "return document.getElementById('update-check-status')?.textContent === "
                   "'Ostrel Vovi 99.0.1 is available. Use Restart to update to install it.'");
  EXPECT_PAGE(app, "return document.querySelector('.update-bar p')?.textContent === 'Ostrel Vovi 99.0.1 is ready.'");
  // The driver ends the program it started once the page it drives goes, and
  // the new version takes the program's process: the driver goes before the
  // archive arrives, so it cannot end the new version.
  Event arrive;
  releases.route("GET", "/ostrel-vovi-next.tar.gz",
                 testing_support::Response(testing_support::Reply{.status = 200, .body = archive_bytes, .hold = arrive}));
  ASSERT_TRUE(app.click("#install-update"));
  ASSERT_TRUE(arrive.wait_for_waiting(1));
  const int driver = parent_of(app.pid());
  ASSERT_GT(driver, 1);
  ::kill(driver, SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return parent_of(app.pid()) != driver; }, kPatience));
  arrive.set();
  ASSERT_TRUE(app.wait_for_log("update installed; restarting"));
  ASSERT_TRUE(app.wait_for_log("updates are checked at " + endpoint + " channel=journey version=99.0.1"));
  EXPECT_EQ(slurp(running->root / "share" / "ostrel-vovi" / "journey-release.txt"), "99.0.1\n");
  EXPECT_TRUE(staging_folders(parent).empty());
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.stop());
}

}  // namespace update_journey
}  // namespace ostrel_vovi::journeys
