#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace lw {

// One lock per spool root, shared by every spool instance of the process over that root, so that
// the composition root's spool, the launch recovery's and the ad-hoc runtime's never read and
// rewrite the same manifest at once. The composition root makes one registry and hands it to
// every spool it builds; there is no process-wide instance.
class SpoolLockRegistry {
 public:
  // The lock of `root`, keyed by its canonical form; created on first use and kept while any
  // spool holds it.
  std::shared_ptr<std::mutex> lockFor(const std::filesystem::path& root);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace lw
