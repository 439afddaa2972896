#pragma once

#include "state/UserIntent.h"

namespace lw {

// The one way views, menus and prompts act: each control sends one intent. The application
// connects it to the coordinator's core queue; after termination it reports true and takes
// nothing.
class UserIntentSink {
 public:
  virtual ~UserIntentSink() = default;
  virtual void send(const UserIntent& intent) = 0;
  virtual bool applicationHasTerminated() const = 0;
};

}  // namespace lw
