#pragma once

// A question with exactly two answers, as the prompts ask it. The texts are shown as plain text;
// what confirms is the first button, what declines the second (also Escape).

#include <functional>
#include <memory>
#include <string>

namespace lw {

struct AlertTexts {
  std::string windowTitle;
  std::string message;
  std::string informative;
  std::string confirm;
  std::string decline;

  bool operator==(const AlertTexts&) const = default;
};

// One alert on screen.
class AlertHandle {
 public:
  virtual ~AlertHandle() = default;
  virtual void setTexts(const AlertTexts& texts) = 0;
  virtual void setConfirmTitle(const std::string& title) = 0;
  // Takes the alert away without answering: the answer callback is not called any more.
  virtual void close() = 0;
};

class AlertPresenting {
 public:
  virtual ~AlertPresenting() = default;
  // `answered` is called at most once, with true for the first button; never after close().
  virtual std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool confirmed)> answered) = 0;
};

}  // namespace lw
