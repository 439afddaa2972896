/*
 * Keeps one run's closing facts behind a mutex and hands out copies, so a reader never holds a
 * reference into the guarded state.
 */
#include "capture/ProductionManifestCloseFacts.h"

#include <utility>

namespace lw {

void ProductionCaptureFinalFactsStore::record(ProductionManifestCloseFacts facts) {
  if (facts.captureGeneration != facts.run.value) return;
  const std::lock_guard lock(mutex_);
  if (captured_) return;
  captured_ = std::move(facts);
}

std::optional<ProductionManifestCloseFacts> ProductionCaptureFinalFactsStore::facts() const {
  const std::lock_guard lock(mutex_);
  return captured_;
}

}  // namespace lw
