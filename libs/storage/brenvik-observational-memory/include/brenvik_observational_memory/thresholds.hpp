#pragma once
// `TokenStateMachine`: the unobserved message tokens and the observation
// tokens of one conversation against their thresholds, and whether an
// observer or reflector run is due or running. Owned by one turn loop; no
// locking.

#include <cstdint>

namespace brenvik_observational_memory {

enum class ThresholdState { Idle, ObserverPending, Observing, ReflectorPending, Reflecting };

class TokenStateMachine {
 public:
  TokenStateMachine(std::uint32_t observer_threshold, std::uint32_t reflector_threshold)
      : observer_threshold_(observer_threshold), reflector_threshold_(reflector_threshold) {}

  std::uint32_t observer_threshold() const { return observer_threshold_; }
  std::uint32_t reflector_threshold() const { return reflector_threshold_; }
  std::uint32_t message_tokens() const { return message_tokens_; }
  std::uint32_t observation_tokens() const { return observation_tokens_; }
  ThresholdState state() const { return state_; }

  // Records the total; from Idle, asks for observation first, then reflection.
  void update_message_tokens(std::uint32_t total);
  void complete_observer(std::uint32_t observation_tokens);
  void start_observer();
  void start_reflector();
  void complete_reflector(std::uint32_t observation_tokens);

 private:
  std::uint32_t observer_threshold_;
  std::uint32_t reflector_threshold_;
  std::uint32_t message_tokens_ = 0;
  std::uint32_t observation_tokens_ = 0;
  ThresholdState state_ = ThresholdState::Idle;
};

}  // namespace brenvik_observational_memory
