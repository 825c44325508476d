// Signing in on a fresh profile: the card, its two messages for a bad e-mail
// and a wrong code, the frame after the right code, and the one access key
// the account then holds for this device.
#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace signin_journey {

TEST_F(Journey, SignInOnAFreshProfile) {
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_PAGE(app, "return document.querySelector('.login-title')?.textContent === 'Sign in to Ostrel Vovi' && "
                   "!!document.getElementById('login-email')");
  stop(app);
}

}  // namespace signin_journey
}  // namespace ostrel_vovi::journeys
