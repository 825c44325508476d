// The updater host against the loopback HTTPS server: the watch's timing on a
// manual clock, checks on request, refused installs that leave the old tree,
// and a real install that replaces a running stand-in program.
#include "ostrel_vovi_updater_host/updater_host.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/process/process.hpp>

#include "release_kit.hpp"
#include "testing_support/http_server.hpp"
#include "testing_support/temp_dir.hpp"

namespace ostrel_vovi_updater_host {
namespace {

namespace fs = std::filesystem;
using ostrel_self_update::manifest::Offer;
using release_kit::install_tree;
using release_kit::tar_gz;
using testing_support::HttpServer;
using testing_support::Reply;
namespace checks = ostrel_vovi_updates::check_result;

// Each row puts one offer in the cell, offers a second and names the version that must remain. The
// rule under test is that numbers are read up to the first piece that is not one: "1.0.0+5" reads
// as 1, 0, 0, 5 and wins over 1, 0, 0, while "1.0.0+build.5" stops at "build" and only ties.
TEST(KeepNewest, ComparesLeadingNumbersOnly) {
  const struct {
    std::string_view waiting, offered, kept;
  } cases[] = {
      {"", "1.2.0", "1.2.0"},  // nothing waiting
      {"1.2.0", "1.10.0", "1.10.0"},
      {"1.2.0", "1.2.0-rc.1", "1.2.0"},
      {"1.2.0", "1.2.0", "1.2.0"},
      {"1.2", "1.2.0", "1.2.0"},  // a longer list is newer
      {"v1.2.0", "1.0.0", "1.0.0"},
      {"1.0.0", "v2.0.0", "1.0.0"},
      {"1.0.0", "1.0.0+5", "1.0.0+5"},  // a numeric build piece still counts
      {"1.0.0", "1.0.0+build.5", "1.0.0"},
      {"1.0.0", "18446744073709551616.0.0", "1.0.0"},  // too large: no numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.waiting) + " then " + std::string(c.offered));
    WaitingUpdate cell;
    // An empty text in the table means an empty cell, not an offer with an empty version.
    if (!c.waiting.empty()) cell.offer = Offer{std::string(c.waiting), "", "https://w", "s"};
    EXPECT_EQ(keep_newest(cell, Offer{std::string(c.offered), "", "https://o", "s"}), c.kept);
    // The returned text and the stored offer must agree, since the install uses the stored one.
    EXPECT_EQ(cell.offer->version, c.kept);
  }
}

std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature) {
  std::string sig;
  // The signature may hold line breaks, so it is written as an escaped JSON string with its
  // quotes. Version and url go in as they are and must need no escaping.
  platform::json::append_string(sig, signature);
  return R"({"version":")" + std::string(version) + R"(","platforms":{")" +
         std::string(ostrel_self_update::manifest::platform_key()) + R"(":{"url":")" + std::string(url) +
         R"(","signature":)" + sig + "}}}";
}

// Gives each test its own install tree, HTTPS server, signing key and options. The members
// initialise in the order they are declared, and that order matters: the certificate needs its
// folder, the server needs the certificate, and the resources path is built from the bundle path.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_kit::write_tree(root_.path(), install_tree("ostrel-vovi", "0.1.10"));
    // This replaces the release.json in the tree with one that names this server's port and this
    // test's key.
    write_release("https://127.0.0.1:" + std::to_string(server_.port()) + "/manifest.json", key_.public_key());
    // The digest is taken after release.json is in its final form, because that file is part of
    // the tree being compared.
    old_digest_ = release_kit::tree_digest(bundle_);
    options_.ca_file = certificate_.cert_file.string();
    // The test binary does not run from an install folder, so the lookup is replaced by the
    // fixture's tree.
    options_.running_bundle = [this] { return std::optional<fs::path>(bundle_); };
    // By default the server offers the version already installed, so a check finds nothing until a
    // test calls offer.
    serve_manifest(R"({"version":"0.1.10"})");
  }

  void write_release(const std::string& endpoint, const std::string& key) const {
    std::string text = R"({"product":"Ostrel Vovi","channel":"dev","version":"0.1.10","bundle_identifier":"ai.ostrel.vovi","updater_endpoint":")" +
                       endpoint + R"(","updater_pubkey":)";
    // The key can hold line breaks and is escaped here; the endpoint is inserted as it is.
    platform::json::append_string(text, key);
    std::ofstream(resources_ / "release.json", std::ios::binary) << text << "}";
  }

  void serve_manifest(std::string text) {
    server_.route("GET", "/manifest.json", Reply::json(std::move(text)));
  }

  // Serves `archive` with the manifest offering `version`, signed by `signer`.
  void offer(std::string_view version, const std::string& archive, const std::string& signature) {
    // The archive route is set before the manifest that points to it, so a manifest seen by a
    // client never names a missing archive.
    server_.route("GET", "/a.tar.gz", Reply::text(archive));
    serve_manifest(manifest_json(version, server_.url("/a.tar.gz"), signature));
  }

  ostrel_vovi_updates::Updater make_updater() {
    // The options are copied at this point, so a test has to change them before it makes the
    // updater.
    auto made = updater_with(resources_, [this] { ++exit_hooks_; }, options_);
    EXPECT_TRUE(made);
    // A fatal assertion cannot be used in a function that returns a value. After a failure the
    // caller gets empty callbacks, and calling one throws.
    return made ? std::move(*made) : ostrel_vovi_updates::Updater{};
  }

  testing_support::TempDir root_;
  testing_support::TempDir cert_dir_;
  testing_support::TestCertificate certificate_ = testing_support::TestCertificate::make(cert_dir_.path());
  HttpServer server_{certificate_};
  release_kit::MinisignKey key_;
  fs::path bundle_ = root_ / "ostrel-vovi";
  fs::path resources_ = bundle_ / "share/ostrel-vovi";
  std::string old_digest_;
  HostOptions options_;
  int exit_hooks_ = 0;
  platform::async::CancellationToken token_;
};

TEST_F(HostTest, UpdaterLogsWhereItChecksAndIsAbsentWhenOff) {
  // The capture starts first because the line is logged while the updater is being made, not at
  // the first check.
  platform::log::Capture log(platform::log::Level::kInfo);
  make_updater();
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0].message, "updates are checked at " + server_.url("/manifest.json"));
  EXPECT_EQ(*log.records()[0].field("channel"), "dev");
  EXPECT_EQ(*log.records()[0].field("version"), "0.1.10");
  // The same key with a plain http endpoint is enough to turn updates off.
  write_release("http://127.0.0.1/manifest.json", key_.public_key());
  EXPECT_FALSE(updater_with(resources_, {}, options_));
}

// Pins both edges of each wait: no request at 59 seconds and one at 60, then no second request
// 21599 seconds later and one at 21600. The watch runs on its own thread while this one moves the
// clock.
TEST_F(HostTest, TheWatchChecksAfterAMinuteThenEverySixHoursUntilAnOffer) {
  platform::async::ManualClock clock;
  options_.clock = &clock;
  auto updater = make_updater();
  std::optional<std::string> found;
  std::thread watch([&] { found = updater.watch(token_); });

  // The clock may move only once the watch is asleep. If it moved earlier, the sleep would start
  // from the later time and the expected edges would shift.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(server_.request_count(), 0u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.wait_for_requests(1));
  // A request reaching the server does not mean the check is over. A new sleeper does: the answer
  // was handled and the next wait has begun.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(21599));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(server_.request_count(), 1u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.wait_for_requests(2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  // The manifest changes while the watch sleeps, so the third check is sure to see the offer.
  offer("0.2.0", "archive", "untrusted comment: s");
  clock.advance(std::chrono::seconds(21600));
  // The join also makes it safe to read the result that the other thread wrote.
  watch.join();
  EXPECT_EQ(found, "0.2.0");
  // Three more intervals pass without a sleeper or a request, which shows that the watch ended
  // with its offer. The total stays at three manifest requests; the archive is not fetched by a
  // check.
  clock.advance(std::chrono::seconds(21600 * 3));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(server_.request_count(), 3u);
  // The found update waits: a check that finds nothing newer says nothing.
  serve_manifest(R"({"version":"0.1.10"})");
  EXPECT_EQ(updater.check_now(token_), ostrel_vovi_updates::CheckResult(checks::Nothing{}));
}

// A test build's override file may move the first check to the start.
TEST_F(HostTest, AShortenedFirstCheckNeedsNoWait) {
  // Nobody advances this clock and the watch runs on the test's own thread, so any wait above zero
  // would hang here.
  platform::async::ManualClock clock;
  options_.clock = &clock;
  options_.first_check = std::chrono::seconds(0);
  offer("0.2.0", "archive", "untrusted comment: s");
  auto updater = make_updater();
  EXPECT_EQ(updater.watch(token_), "0.2.0");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HostTest, ACheckOnRequestHidesTheReasonOfAFailure) {
  // No server is expected on port 1, so the connection itself fails.
  write_release("https://127.0.0.1:1/manifest.json", key_.public_key());
  auto updater = make_updater();
  platform::log::Capture log(platform::log::Level::kWarn);
  EXPECT_EQ(updater.check_now(token_), ostrel_vovi_updates::CheckResult(checks::Failed{std::string(kCheckFailed)}));
  // One failed check gives exactly one warning, and the detail that the caller does not get is in
  // its error field.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "the requested update check failed");
  EXPECT_TRUE(log.records()[0].field("error")->find("could not download the update: ") != std::string::npos);
}

// In each case the check itself succeeds and the refusal comes from the install. Whatever step
// refuses, the tree must keep its digest and the exit hook must not run, since that belongs to the
// restart.
TEST_F(HostTest, RefusedInstallsLeaveTheOldTree) {
  const std::string archive = tar_gz(install_tree("ostrel-vovi-0.2.0", "0.2.0"));
  const std::string good = key_.sign(archive);
  const release_kit::MinisignKey other;
  std::string tampered = archive;
  // Flipping a single bit in the middle keeps the length, so only the signature can tell the
  // difference.
  tampered[tampered.size() / 2] ^= 0x01;
  // An older release with a valid signature of its own: it passes the signature check and has to
  // be stopped by the version it holds.
  const std::string old_archive = tar_gz(install_tree("ostrel-vovi-0.1.0", "0.1.0"));
  auto redirect_to_http = Reply::text("", 302);
  redirect_to_http.headers.emplace("Location", "http://127.0.0.1:1/a.tar.gz");
  server_.route("GET", "/redirect", redirect_to_http);
  server_.route("GET", "/missing", Reply::text("gone", 404));
  auto truncated = Reply::text(archive.substr(0, archive.size() / 2));
  // The server announces the full length but sends half, so the body ends early.
  truncated.declared_length = archive.size();
  server_.route("GET", "/truncated", truncated);

  const struct {
    std::string_view name;
    std::string url_path;  // empty: the archive route
    std::string archive;
    std::string signature;
    std::string message;  // the start of the shown text
  } cases[] = {
      {"a tampered byte", "", tampered, good, "the update is not signed by Ostrel: the signature does not match"},
      {"a wrong key", "", archive, other.sign(archive), "the update is not signed by Ostrel: the signature was made with another key"},
      {"another file's signature", "", archive, key_.sign(old_archive),
       "the update is not signed by Ostrel: the signature does not match"},
      {"a bad signature text", "", archive, "not a signature", "the update is not signed by Ostrel: signature: neither"},
      {"a downgrade by the archive", "", old_archive, key_.sign(old_archive),
       "could not install the update: the archive: holds version 0.1.0, not 0.2.0"},
      {"404", "/missing", archive, good, "could not download the update: https://127.0.0.1:"},
      {"a truncated body", "/truncated", archive, good, "could not download the update: "},
      {"a redirect to http", "/redirect", archive, good, "could not download the update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/a.tar.gz", Reply::text(c.archive));
    serve_manifest(manifest_json("0.2.0", server_.url(c.url_path.empty() ? "/a.tar.gz" : c.url_path), c.signature));
    // Every case needs a new updater. With a shared one the first case's 0.2.0 offer would stay,
    // because an equal version does not replace it, and later cases would install the wrong url
    // and signature.
    auto updater = make_updater();
    ASSERT_EQ(updater.check_now(token_), ostrel_vovi_updates::CheckResult(checks::Waiting{"0.2.0"}));
    const std::string shown = updater.install_now(token_);
    // Only the start is compared, as the rest of a message can hold details such as the port.
    EXPECT_TRUE(shown.starts_with(c.message)) << shown;
    EXPECT_EQ(release_kit::tree_digest(bundle_), old_digest_);
    EXPECT_EQ(exit_hooks_, 0);
  }

  // A bad configured key (release.json lies in the tree).
  write_release(server_.url("/manifest.json"), "neither text nor base64");
  // Writing release.json changed the tree, so the digest to compare with is taken again.
  old_digest_ = release_kit::tree_digest(bundle_);
  offer("0.2.0", archive, good);
  auto bad_key = make_updater();
  (void)bad_key.check_now(token_);
  EXPECT_TRUE(bad_key.install_now(token_).starts_with("the update is not signed by Ostrel: public key: "));
  EXPECT_EQ(release_kit::tree_digest(bundle_), old_digest_);
}

TEST_F(HostTest, InstallNowNeedsAWaitingUpdateAndAnInstallFolder) {
  auto updater = make_updater();
  EXPECT_EQ(updater.install_now(token_), "no update is waiting");
  offer("0.2.0", "x", "untrusted comment: s");
  // The first updater has its own copy of the options and is not affected by this change.
  options_.running_bundle = [] { return std::optional<fs::path>(); };
  auto outside = make_updater();
  (void)outside.check_now(token_);
  EXPECT_EQ(outside.install_now(token_), "Ostrel Vovi is not running from its own install folder");
  // The single request is the second updater's manifest check. The first install ended for lack of
  // an offer and the second for lack of a folder, both before any download.
  EXPECT_EQ(server_.requests().size(), 1u);  // the archive was never fetched
}

// A stand-in program checks and installs through the host; the new version
// it execs reports its version and arguments.
TEST_F(HostTest, AnInstalledUpdateReplacesTheRunningProgram) {
  // The same binary serves as the old and the new program; it tells which one it is from the
  // release.json beside it.
  const std::string program = release_kit::read_whole(OV_UPDATER_CHILD);
  ASSERT_FALSE(program.empty());
  release_kit::write_tree(root_.path(), install_tree("ostrel-vovi", "0.1.10", "ai.ostrel.vovi", program));
  // Writing the tree again put back its own release.json, so the endpoint and key have to be set
  // once more.
  write_release(server_.url("/manifest.json"), key_.public_key());
  const std::string archive = tar_gz(install_tree("ostrel-vovi-0.2.0", "0.2.0", "ai.ostrel.vovi", program));
  offer("0.2.0", archive, key_.sign(archive));
  const testing_support::TempDir profile;
  profile.write_file("memory.json", "{\"kept\":true}");
  const std::string profile_before = release_kit::tree_digest(profile.path());

  const fs::path report = root_ / "report.txt";
  // The argument with a space shows that the restart passes arguments on one by one, without
  // splitting or joining them.
  platform::process::Command command((bundle_ / "bin/ostrel-vovi").string(), {"--flag", "two words"});
  command.set_env("OV_UPDATE_REPORT", report.string()).set_env("OV_UPDATE_CA", certificate_.cert_file.string());
  auto child = platform::process::Child::spawn(command);
  ASSERT_TRUE(child);
  auto err = child->take_stderr();
  // The new version takes over the same process, so this wait sees its exit status. The old
  // version exits with 1 if its install call returns, so success means that the new one ran.
  const auto status = child->wait(token_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << " "
                                 << err->read_to_end(1 << 16, token_).value_or("");
  EXPECT_EQ(release_kit::read_whole(report), "version 0.2.0\narg --flag\narg two words\n");
  // The old program's exit hook wrote this marker, so the hook ran before the restart.
  EXPECT_EQ(release_kit::read_whole(root_ / "report.txt.exit-hook"), "ran\n");
  // The old version's data file must be gone: the new tree replaces the old one and is not merged
  // into it.
  EXPECT_FALSE(fs::exists(bundle_ / "share/ostrel-vovi/data-0.1.10.txt"));
  EXPECT_TRUE(fs::exists(bundle_ / "share/ostrel-vovi/data-0.2.0.txt"));
  EXPECT_EQ(release_kit::tree_digest(profile.path()), profile_before);
}

}  // namespace
}  // namespace ostrel_vovi_updater_host
