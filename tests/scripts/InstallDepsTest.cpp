// scripts/install-deps while another process holds the package locks, as unattended upgrades do
// at boot: it waits for them and then succeeds. The real apt and dpkg lock files are used; apt
// reads its indexes from an empty folder of the test's (no sources, so nothing is fetched), and
// the installed-package check finds every package missing, so that the script runs apt at all
// (installing what is installed changes nothing).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Takes the lock as apt and dpkg do (a write lock over the whole file); released when closed.
int holdLock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool stillRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(InstallDepsTest, WaitsForThePackageLocksAnotherProcessHoldsAndSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may take dpkg's lock";
  TempDirectory folder;
  const fs::path root = folder.path();
  for (const char* sub : {"lists/partial", "cache/archives/partial", "parts", "bin"}) fs::create_directories(root / sub);
  writeFile(root / "sources.list", "");
  writeFile(root / "apt.conf", "Dir::Etc::sourcelist \"" + (root / "sources.list").string() + "\";\n" +
                                   "Dir::Etc::sourceparts \"" + (root / "parts").string() + "\";\n" +
                                   "Dir::State::Lists \"" + (root / "lists").string() + "\";\n" +
                                   "Dir::Cache \"" + (root / "cache").string() + "\";\n");
  writeFile(root / "bin/dpkg-query", "#!/bin/sh\nexit 1\n");
  fs::permissions(root / "bin/dpkg-query", fs::perms::owner_all);

  // The index lock and dpkg's front-end lock, as a package manager running beside holds them.
  const int lists = holdLock(root / "lists/lock");
  ASSERT_GE(lists, 0);
  const int frontend = holdLock("/var/lib/dpkg/lock-frontend");
  if (frontend < 0) {
    ::close(lists);
    GTEST_SKIP() << "another package manager holds dpkg's lock right now";
  }

  const fs::path log = root / "install-deps.log";
  const pid_t script =
      spawn({"/bin/bash", std::string(LW_SOURCE_DIR) + "/scripts/install-deps"},
            {"PATH=" + (root / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "APT_CONFIG=" + (root / "apt.conf").string(),
             "DEBIAN_FRONTEND=noninteractive"},
            log.string());
  ASSERT_GT(script, 0);

  // The update waits for dpkg's lock by apt's own option; once that is free, the index lock
  // still held stops it, and the script tries it again until that is free too.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(stillRunning(script)) << "gave up while dpkg's lock was held";
  ::close(frontend);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(stillRunning(script)) << "gave up while the index lock was held";
  ::close(lists);

  const int status = reap(script, 240'000);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("waiting for another package manager"), std::string::npos) << output;
}

}  // namespace
}  // namespace lw::test
