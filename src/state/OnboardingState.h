#pragma once

namespace lw {

// The first-run setup step.
enum class OnboardingState { checking, microphoneSetup, notificationSetup, murmletSetup, ready };

}  // namespace lw
