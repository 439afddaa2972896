#pragma once

#include <vector>

#include "ui/UserIntentSink.h"

namespace lw::test {

// Keeps every intent a view, menu or prompt sends; reports termination when told to.
class RecordingIntentSink final : public UserIntentSink {
 public:
  void send(const UserIntent& intent) override { sent.push_back(intent); }
  bool applicationHasTerminated() const override { return terminated; }
  std::vector<UserIntent> sent;
  bool terminated = false;
};

}  // namespace lw::test
