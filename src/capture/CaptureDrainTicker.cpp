#include "capture/CaptureDrainTicker.h"

#include <algorithm>
#include <utility>

#include "core/Check.h"

namespace lw {

std::shared_ptr<CaptureDrainTicker> CaptureDrainTicker::make(ActorStrand strand, Sleeper& sleeper) {
  return std::shared_ptr<CaptureDrainTicker>(new CaptureDrainTicker(std::move(strand), sleeper));
}

CaptureDrainTicker::~CaptureDrainTicker() { timer_.cancel(); }

CaptureDrainTicker::PassID CaptureDrainTicker::add(std::function<void()> pass) {
  LW_DCHECK(strand_.running_in_this_thread(), "the ticker's passes live on its strand");
  const PassID id = ++nextID_;
  passes_.push_back(Pass{id, std::move(pass)});
  if (timer_.isFinished()) timer_ = spawnTask(strand_, loop(weak_from_this(), &sleeper_));
  // A pass starts at once: what waits in the queue from before the start is not held a tick.
  passes_.back().run();
  return id;
}

void CaptureDrainTicker::remove(PassID id) {
  LW_DCHECK(strand_.running_in_this_thread(), "the ticker's passes live on its strand");
  std::erase_if(passes_, [id](const Pass& pass) { return pass.id == id; });
  if (passes_.empty()) {
    timer_.cancel();
    timer_ = TaskHandle();
  }
}

asio::awaitable<void> CaptureDrainTicker::loop(std::weak_ptr<CaptureDrainTicker> ticker, Sleeper* sleeper) {
  for (;;) {
    co_await sleeper->sleep(kInterval);
    const std::shared_ptr<CaptureDrainTicker> self = ticker.lock();
    if (!self) co_return;
    // By index: a pass may remove itself or add another.
    for (std::size_t index = 0; index < self->passes_.size(); ++index) {
      const PassID id = self->passes_[index].id;
      self->passes_[index].run();
      if (index < self->passes_.size() && self->passes_[index].id != id) --index;
    }
  }
}

}  // namespace lw
