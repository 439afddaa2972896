#pragma once

// Which applications take microphone input, read from PipeWire's graph: running capture streams
// linked to a source. Several streams of one process count as that process once. The source
// connects when started and lets go of the server when stopped; without a server a refresh
// reports the list unavailable and the next one connects again. Connecting waits for the server
// (bounded), so the strand belongs on the blocking pool.

#include <atomic>
#include <memory>
#include <optional>

#include "capture/MicrophoneActivityObservationSource.h"

namespace lw {

class PipeWireConnection;

class PipeWireMicrophoneActivityObservationSource final
    : public MicrophoneActivityObservationSource,
      public std::enable_shared_from_this<PipeWireMicrophoneActivityObservationSource> {
 public:
  static std::shared_ptr<PipeWireMicrophoneActivityObservationSource> make(ActorStrand strand);
  ~PipeWireMicrophoneActivityObservationSource() override;

  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<void> start(std::uint64_t generation, Emit emit) override;
  asio::awaitable<void> stop() override;
  void requestRefresh() override;

 private:
  explicit PipeWireMicrophoneActivityObservationSource(ActorStrand strand);

  // Never locks the source where it is called: PipeWire's thread must not end up releasing it.
  static void postRefresh(const ActorStrand& strand, const std::shared_ptr<std::atomic<bool>>& pending,
                          std::weak_ptr<PipeWireMicrophoneActivityObservationSource> source);
  void refresh();
  void disconnect();

  const ActorStrand strand_;
  const std::shared_ptr<std::atomic<bool>> refreshPending_ = std::make_shared<std::atomic<bool>>(false);
  // On the strand.
  std::optional<std::uint64_t> currentGeneration_;
  Emit emit_;
  std::unique_ptr<PipeWireConnection> connection_;
};

}  // namespace lw
