/*
 * Exercises the wrapper against a real ONNX Runtime library, with small models built in memory.
 * Tests that need the shared runtime get it through `loaded`, which picks the library before the
 * first call to `runtime`; the missing-library test calls `load_runtime` directly, so its failures
 * are not kept for the process. Together they cover loading, status handling, exact output values
 * and the error texts.
 */
#include "platform/onnx/onnx.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/onnx_model.hpp>

#include "api.hpp"
#include "state.hpp"

// The runtime keeps one small block until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace platform::onnx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<Runtime> loaded() {
  // The last argument, 0, keeps a value already set, so another library can be chosen from
  // outside. This has to come before `runtime`, which reads the variable on its first call only.
  setenv("OSTREL_VOVI_ONNXRUNTIME", OV_ONNXRUNTIME_LIBRARY, 0);
  auto rt = runtime();
  EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error());
  // A failed load is recorded above and gives null, which callers must check before using it.
  return rt ? *rt : nullptr;
}

// Twenty rows of four, where each value tells its row and column: row 19 is 19, 19.25, 19.5,
// 19.75. Quarters are exact in binary floating point, so results can be compared with plain
// equality.
std::vector<float> table() {
  std::vector<float> values;
  for (int row = 0; row < 20; ++row) {
    for (int column = 0; column < 4; ++column) values.push_back(static_cast<float>(row) + 0.25F * column);
  }
  return values;
}

TEST(OnnxRuntime, LoadsTheNpmCopyAndNamesItsVersion) {
  auto rt = loaded();
  ASSERT_NE(rt, nullptr);
  EXPECT_THAT(rt->version(), StartsWith("1."));
  // The file name comes from the candidate that opened, so the configured path must end in this
  // name.
  EXPECT_EQ(rt->path().filename(), "libonnxruntime.so.1");
  // A second call gives the same runtime.
  EXPECT_EQ(*runtime(), rt);
}

// Makes statuses by hand to check the slots for creating and reading them, including
// `GetErrorCode`, which the wrapper itself does not call. The first status is released here
// explicitly, the second by `failure`.
TEST(OnnxRuntime, StatusRoundTrip) {
  auto rt = loaded();
  ASSERT_NE(rt, nullptr);
  const Runtime::State& state = rt->state();
  api::OrtStatus* status = state.fn<api::CreateStatus>()(api::kErrorCodeFail, "boom");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(state.fn<api::GetErrorCode>()(status), api::kErrorCodeFail);
  EXPECT_STREQ(state.fn<api::GetErrorMessage>()(status), "boom");
  state.fn<api::ReleaseStatus>()(status);
  // `failure` reads the text and releases the status itself.
  EXPECT_EQ(state.failure(state.fn<api::CreateStatus>()(api::kErrorCodeFail, "again")), "again");
  EXPECT_EQ(state.failure(nullptr), std::nullopt);
}

TEST(OnnxRuntime, GatherModelGivesItsNamesAndExactRows) {
  auto rt = loaded();
  ASSERT_NE(rt, nullptr);
  testing_support::onnx_model::Gather model;
  model.table = table();
  model.token_type_ids = true;
  auto session = Session::from_bytes(rt, testing_support::onnx_model::gather(model), {.intra_op_threads = 1});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_THAT(session->input_names(), ElementsAre("input_ids", "attention_mask", "token_type_ids"));
  EXPECT_THAT(session->output_names(),
              ElementsAre("last_hidden_state", "attention_mask_out", "token_type_ids_out"));

  const std::vector<std::int64_t> shape = {2, 3};
  // Covers the first and last rows, 0 and 19, and a repeated row, 3.
  const std::vector<std::int64_t> ids = {1, 2, 0, 19, 3, 3};
  const std::vector<std::int64_t> mask = {1, 1, 0, 1, 1, 1};
  const std::vector<std::int64_t> types(6, 0);
  const Int64Input inputs[] = {{"input_ids", shape, ids}, {"attention_mask", shape, mask}, {"token_type_ids", shape, types}};
  const std::string wanted[] = {"last_hidden_state"};
  auto outputs = session->run(inputs, wanted);
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  ASSERT_EQ(outputs->size(), 1U);
  // The ids' shape with the row width added: 2 by 3 ids, each giving 4 floats, so 24 values in
  // all.
  EXPECT_THAT((*outputs)[0].shape, ElementsAre(2, 3, 4));
  std::vector<float> expected;
  // The mask plays no part in the expected values: the third id is masked with 0, yet its row is
  // still expected.
  for (std::int64_t id : ids) {
    for (int column = 0; column < 4; ++column) expected.push_back(static_cast<float>(id) + 0.25F * column);
  }
  EXPECT_EQ((*outputs)[0].data, expected);

  // An int64 output is refused by name, not misread.
  const std::string echo[] = {"attention_mask_out"};
  // The model runs here too; the refusal comes from the type check on the finished output. It also
  // shows that a session can be run again.
  auto refused = session->run(inputs, echo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "output attention_mask_out is not a float tensor");
}

TEST(OnnxRuntime, ErrorsAreTheRuntimesOwnTexts) {
  auto rt = loaded();
  ASSERT_NE(rt, nullptr);
  auto garbage = Session::from_bytes(rt, "this is not a model", {});
  ASSERT_FALSE(garbage.has_value());
  // Compared in full, so a runtime that words this differently fails the test.
  EXPECT_EQ(garbage.error(), "Failed to load model because protobuf parsing failed.");

  testing_support::onnx_model::Gather model;
  model.table = table();
  auto session = Session::from_bytes(rt, testing_support::onnx_model::gather(model), {.intra_op_threads = 1});
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::vector<std::int64_t> shape = {1, 1};
  const std::vector<std::int64_t> ids = {1};
  // Both inputs fill their shape, so they pass the wrapper's own check and the unknown name is
  // left for the runtime to report.
  const Int64Input wrong[] = {{"input_ids", shape, ids}, {"no_such_input", shape, ids}};
  const std::string wanted[] = {"last_hidden_state"};
  auto failed = session->run(wrong, wanted);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("no_such_input"));

  const std::vector<std::int64_t> too_few = {};
  const Int64Input short_input[] = {{"input_ids", shape, too_few}};
  // Shape {1, 1} needs one value and gets none, so `run` returns before any tensor is made.
  EXPECT_EQ(session->run(short_input, wanted).error(), "input input_ids does not fill its shape");

  // Fails on opening the file, before the runtime is asked for anything.
  EXPECT_THAT(Session::open(rt, "/nonexistent/model.onnx", {}).error(), HasSubstr("/nonexistent/model.onnx"));
}

TEST(OnnxRuntime, MissingLibraryIsReportedWithTheLoadersText) {
  const std::vector<std::string> candidates = {"/nonexistent/libonnxruntime.so.1"};
  auto missing = load_runtime(candidates);
  ASSERT_FALSE(missing.has_value());
  // The loader's message begins with the file it could not open, and `load_runtime` puts its own
  // prefix before it.
  EXPECT_THAT(missing.error(), StartsWith("ONNX Runtime could not be loaded: /nonexistent/libonnxruntime.so.1"));

  // A library without the runtime's entry point is refused too.
  const std::vector<std::string> other = {"libz.so.1"};
  // libz opens normally but lacks the symbol, which reaches the second failure branch; the text
  // there is the wrapper's own, not the loader's.
  EXPECT_EQ(load_runtime(other).error(), "ONNX Runtime could not be loaded: libz.so.1 does not export OrtGetApiBase");
}

}  // namespace
}  // namespace platform::onnx
