#pragma once

namespace lw {

// The login-item registration as last read.
enum class StartAtLoginStatus { disabled, enabled, requiresApproval, unavailable };

}  // namespace lw
