// Real processes against one store: writers killed mid-write, and writers
// racing on one versioned document.

#include <csignal>
#include <random>

#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>

#include "brenvik_storage/json.hpp"
#include "test_support.hpp"
#include "versions.hpp"

namespace brenvik_storage::json {
namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using testing_support::Child;
using storage_test::helper_path;
using storage_test::Succeeded;
using storage_test::TempDir;

using storage_test::kind_name;

class Processes : public ::testing::TestWithParam<StoreKind> {
 protected:
  platform::async::Runtime runtime_;
  TempDir temp_;
  fs::path root_ = temp_ / "store";
  JsonStorage store_{root_, GetParam(), runtime_.handle()};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, Processes, ::testing::Values(StoreKind::Plain, StoreKind::Private),
                         [](const auto& info) { return info.param == StoreKind::Plain ? "Plain" : "Private"; });

// A writer replacing a 1 MiB document is killed at random moments; every time
// the document is whole and is one of the versions it wrote.
TEST_P(Processes, KilledWriterNeverLeavesAHalfWrittenDocument) {
  constexpr std::size_t kSize = 1 << 20;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child writer(helper_path(), {"rewrite", kind_name(GetParam()), root_.string(), std::to_string(kSize)});
    const int wait_for = std::uniform_int_distribution<int>(1, 3)(random);
    for (int i = 1; i <= wait_for; ++i) ASSERT_EQ(writer.line(), "wrote " + std::to_string(i));
    // Somewhere inside the next write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    std::uint64_t reported = static_cast<std::uint64_t>(wait_for);
    for (const auto& line : writer.kill()) reported = std::stoull(line.substr(6));
    EXPECT_EQ(writer.end_signal(), SIGKILL);

    auto document = store_.read<pj::Value>({"doc"}).get();
    ASSERT_THAT(document, Succeeded());
    ASSERT_TRUE(document->has_value());
    auto version = (*document)->find("version")->as_u64();
    ASSERT_TRUE(version.has_value());
    EXPECT_GE(*version, reported);
    EXPECT_LE(*version, reported + 1);
    EXPECT_TRUE(**document == storage_test::version_document(*version, kSize));
  }
}

// Four processes each add 1 fifty times, retrying on a concurrent change: no
// increment is lost.
TEST_P(Processes, RacingVersionedWritersLoseNoUpdate) {
  ASSERT_THAT(store_.write_versioned({"counter"}, std::uint64_t{0}, 0).get(), Succeeded());
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(std::make_unique<Child>(
        helper_path(), std::vector<std::string>{"increment", kind_name(GetParam()), root_.string(), "50"}));
  }
  for (auto& writer : writers) {
    EXPECT_EQ(writer->line(std::chrono::seconds(120)), "done");
    EXPECT_EQ(writer->wait(), 0);
  }
  auto counter = store_.read_versioned<std::uint64_t>({"counter"}).get();
  ASSERT_THAT(counter, Succeeded());
  ASSERT_TRUE(counter->has_value());
  EXPECT_EQ((*counter)->value, 200u);
  EXPECT_EQ((*counter)->revision, 201u);
  EXPECT_TRUE(storage_test::temporary_files(root_).empty());
}

}  // namespace
}  // namespace brenvik_storage::json
