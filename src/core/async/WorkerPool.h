#pragma once

// The shared worker pool on which actors run. An actor owns one strand of it, so that its
// methods never run at the same time; it is called only through callActor (ActorCall.h).
//
//   class Closer {
//    public:
//     explicit Closer(ActorStrand strand) : strand_(std::move(strand)) {}
//     const ActorStrand& strand() const { return strand_; }
//     asio::awaitable<void> close(RecordingId id);   // runs on strand_
//    private:
//     ActorStrand strand_;
//   };
//   Closer closer(workerPool.makeStrand());
//   co_await callActor(closer.strand(), closer.close(id));
//
// Tests give actors a strand over their own io_context instead (makeStrand(executor)).

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>

namespace lw {

using ActorStrand = asio::strand<asio::any_io_executor>;

inline ActorStrand makeStrand(const asio::any_io_executor& executor) {
  return asio::make_strand(executor);
}

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threadCount) : pool_(threadCount) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the work in hand; call stop() first to abandon what has not started.
  ~WorkerPool() { pool_.join(); }

  ActorStrand makeStrand() { return lw::makeStrand(pool_.get_executor()); }
  asio::any_io_executor executor() { return pool_.get_executor(); }
  void stop() noexcept { pool_.stop(); }
  // Waits as the destructor does, but keeps the pool's context, so that strands of it may still
  // be destroyed afterwards.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

}  // namespace lw
