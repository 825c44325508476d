/*
 * Compares message and observation token counts with two thresholds to decide when the observer or
 * the reflector is due, the observer first. A start call acts only from its own pending state,
 * while a complete call leaves the running state whatever came before.
 */
#include "brenvik_observational_memory/thresholds.hpp"

namespace brenvik_observational_memory {

void TokenStateMachine::update_message_tokens(std::uint32_t total) {
  message_tokens_ = total;
  if (state_ != ThresholdState::Idle) return;
  if (total >= observer_threshold_) {
    state_ = ThresholdState::ObserverPending;
    return;
  }
  if (observation_tokens_ >= reflector_threshold_) state_ = ThresholdState::ReflectorPending;
}

void TokenStateMachine::complete_observer(std::uint32_t observation_tokens) {
  message_tokens_ = 0;
  observation_tokens_ = observation_tokens;
  state_ = ThresholdState::Idle;
  if (observer_threshold_ == 0) {
    // Zero message tokens already reach a zero threshold.
    state_ = ThresholdState::ObserverPending;
  } else if (observation_tokens >= reflector_threshold_) {
    state_ = ThresholdState::ReflectorPending;
  }
}

void TokenStateMachine::start_observer() {
  if (state_ == ThresholdState::ObserverPending) state_ = ThresholdState::Observing;
}

void TokenStateMachine::start_reflector() {
  if (state_ == ThresholdState::ReflectorPending) state_ = ThresholdState::Reflecting;
}

// A count still at or over the threshold does not request another reflection here; the next
// `update_message_tokens` does.
void TokenStateMachine::complete_reflector(std::uint32_t observation_tokens) {
  observation_tokens_ = observation_tokens;
  state_ = ThresholdState::Idle;
}

}  // namespace brenvik_observational_memory
