/*
 * Starts the pool's threads and, on destruction, waits for queued work.
 */
#include "core/async/BlockingPool.h"

namespace lw {

BlockingPool::BlockingPool(std::size_t threadCount) : pool_(threadCount) {}

BlockingPool::~BlockingPool() { pool_.join(); }

}  // namespace lw
