/*
 * Drives a TokenStateMachine through short scripts of steps and checks the final state and both
 * token counters. Each step is a function applied to the machine, so one table can mix token
 * updates with starts and completions in any order. Every case begins with a new machine, and only
 * the end of a script is checked.
 */
#include <gtest/gtest.h>

#include <functional>

#include "brenvik_observational_memory/thresholds.hpp"

namespace brenvik_observational_memory {
namespace {

using S = ThresholdState;

TEST(TokenStateMachine, Moves) {
  using Step = std::function<void(TokenStateMachine&)>;
  // Each of these turns a number into a step that holds its own copy, so the steps can be stored
  // in the table and run later.
  const auto update = [](std::uint32_t t) { return Step([t](TokenStateMachine& m) { m.update_message_tokens(t); }); };
  const auto observed = [](std::uint32_t o) { return Step([o](TokenStateMachine& m) { m.complete_observer(o); }); };
  const auto reflected = [](std::uint32_t o) { return Step([o](TokenStateMachine& m) { m.complete_reflector(o); }); };
  const Step start_observer = [](TokenStateMachine& m) { m.start_observer(); };
  const Step start_reflector = [](TokenStateMachine& m) { m.start_reflector(); };

  // With threshold 10, update(10) gives ObserverPending. Starting the observer and completing it
  // with 25 sets the messages to 0 and the observations to 25, which is over 20, so a reflection
  // is due; 19 leads back to Idle. With a threshold of 0, the reset count of 0 already reaches it,
  // so the observer stays pending.
  const struct {
    std::string_view name;
    std::uint32_t observer_threshold;
    std::vector<Step> steps;
    S state;
    std::uint32_t message_tokens;
    std::uint32_t observation_tokens;
  } cases[] = {
      {"one below the threshold", 10, {update(9)}, S::Idle, 9, 0},
      {"at the threshold", 10, {update(10)}, S::ObserverPending, 10, 0},
      {"updates only record once pending", 10, {update(10), update(50)}, S::ObserverPending, 50, 0},
      {"observer run to reflection due", 10, {update(10), start_observer, observed(25)}, S::ReflectorPending, 0, 25},
      {"observer run below the reflector threshold", 10, {update(10), start_observer, observed(19)}, S::Idle, 0, 19},
      {"zero observer threshold stays pending", 0, {observed(5)}, S::ObserverPending, 0, 5},
      {"observation tokens over their threshold", 10, {observed(30), reflected(30), update(5)}, S::ReflectorPending,
       5, 30},
      {"observer check first", 10, {observed(30), reflected(30), update(12)}, S::ObserverPending, 12, 30},
      {"start_observer when idle changes nothing", 10, {start_observer}, S::Idle, 0, 0},
      {"start_observer from pending", 10, {update(10), start_observer}, S::Observing, 10, 0},
      {"a running observer ignores updates", 10, {update(10), start_observer, update(0)}, S::Observing, 0, 0},
      {"start_reflector needs reflector pending", 10, {update(10), start_reflector}, S::ObserverPending, 10, 0},
      {"reflection cycle", 10, {observed(25), start_reflector, reflected(4)}, S::Idle, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reflector threshold is 20 in every case.
    TokenStateMachine machine(c.observer_threshold, 20);
    for (const auto& step : c.steps) step(machine);
    EXPECT_EQ(machine.state(), c.state);
    EXPECT_EQ(machine.message_tokens(), c.message_tokens);
    EXPECT_EQ(machine.observation_tokens(), c.observation_tokens);
  }
}

}  // namespace
}  // namespace brenvik_observational_memory
