#include "core/async/WorkerPool.h"

namespace lw {

WorkerPool::WorkerPool(std::size_t threadCount) : pool_(threadCount) {}

WorkerPool::~WorkerPool() { pool_.join(); }

ActorStrand WorkerPool::makeStrand() { return lw::makeStrand(pool_.get_executor()); }

}  // namespace lw
