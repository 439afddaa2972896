#include "platform/pipewire/PipeWireMicrophoneActivityObservationSource.h"

#include <asio/post.hpp>

#include "capture/CaptureErrors.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace lw {

std::shared_ptr<PipeWireMicrophoneActivityObservationSource> PipeWireMicrophoneActivityObservationSource::make(
    ActorStrand strand) {
  return std::shared_ptr<PipeWireMicrophoneActivityObservationSource>(
      new PipeWireMicrophoneActivityObservationSource(std::move(strand)));
}

PipeWireMicrophoneActivityObservationSource::PipeWireMicrophoneActivityObservationSource(ActorStrand strand)
    : strand_(std::move(strand)) {}

PipeWireMicrophoneActivityObservationSource::~PipeWireMicrophoneActivityObservationSource() { disconnect(); }

asio::awaitable<void> PipeWireMicrophoneActivityObservationSource::start(std::uint64_t generation, Emit emit) {
  currentGeneration_ = generation;
  emit_ = std::move(emit);
  requestRefresh();
  co_return;
}

asio::awaitable<void> PipeWireMicrophoneActivityObservationSource::stop() {
  currentGeneration_.reset();
  emit_ = nullptr;
  disconnect();
  co_return;
}

void PipeWireMicrophoneActivityObservationSource::requestRefresh() {
  postRefresh(strand_, refreshPending_, weak_from_this());
}

void PipeWireMicrophoneActivityObservationSource::postRefresh(
    const ActorStrand& strand, const std::shared_ptr<std::atomic<bool>>& pending,
    std::weak_ptr<PipeWireMicrophoneActivityObservationSource> source) {
  if (pending->exchange(true)) return;
  asio::post(strand, [source = std::move(source)] {
    if (std::shared_ptr<PipeWireMicrophoneActivityObservationSource> self = source.lock()) self->refresh();
  });
}

void PipeWireMicrophoneActivityObservationSource::refresh() {
  // Cleared first: a change that arrives while this refresh reads is read again.
  *refreshPending_ = false;
  if (!currentGeneration_ || !emit_) return;
  const std::uint64_t generation = *currentGeneration_;
  if (connection_ && !connection_->isConnected()) disconnect();
  if (!connection_) {
    try {
      connection_ = PipeWireConnection::connect(PipeWireConnection::Follow::captureStreams);
    } catch (const AudioServerError&) {
      emit_(generation, MicrophoneActivitySnapshot{MicrophoneActivitySnapshot::Unavailable{}});
      return;
    }
    connection_->setOnGraphChange([strand = strand_, pending = refreshPending_, source = weak_from_this()] {
      postRefresh(strand, pending, source);
    });
  }
  MicrophoneActivitySnapshot::Inputs inputs;
  for (const PipeWireConnection::SourceCapture& capture : connection_->runningSourceCaptures()) {
    MicrophoneActivitySnapshot::InputProcess process{capture.processID, capture.applicationName};
    bool known = false;
    if (process.pid) {
      for (const MicrophoneActivitySnapshot::InputProcess& listed : inputs.processes) known |= listed.pid == process.pid;
    }
    if (!known) inputs.processes.push_back(std::move(process));
  }
  emit_(generation, MicrophoneActivitySnapshot{std::move(inputs)});
}

void PipeWireMicrophoneActivityObservationSource::disconnect() {
  if (!connection_) return;
  connection_->setOnGraphChange(nullptr);
  connection_.reset();
}

}  // namespace lw
