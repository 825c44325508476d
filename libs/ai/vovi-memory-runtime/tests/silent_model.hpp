#pragma once
// The runtime's tests call no model unless they bring one.

#include <testing_support/memory/silent_model.hpp>

namespace vovi_memory_runtime::testing_fixture {

using testing_support::memory::SilentModel;
using testing_support::memory::silent_model;

}  // namespace vovi_memory_runtime::testing_fixture
