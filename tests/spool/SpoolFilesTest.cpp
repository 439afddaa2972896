#include "spool/SpoolFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolTestManifest.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

void writeText(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

std::optional<Code> errorOf(const std::function<void()>& operation) {
  try {
    operation();
    return std::nullopt;
  } catch (const SpoolError& error) {
    return error.errorCase();
  }
}

class SpoolFiles : public ::testing::Test {
 protected:
  SpoolFiles() {
    ::mkdir(folder().c_str(), 0700);
    ::mkdir(outside().c_str(), 0700);
  }
  fs::path folder() const { return temp_.path() / "rec"; }
  fs::path outside() const { return temp_.path() / "outside"; }

  test::TempDirectory temp_;
};

// A symbolic link at each place the spool looks, a wrong mode, a wrong type, a size beyond the cap:
// each refused with its error, and a FIFO or socket refused at once instead of blocking the read.
TEST_F(SpoolFiles, RefusesUnsafePathsAndSizes) {
  const fs::path file = folder() / "record.json";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> setUp;
    std::function<void(const fs::path&)> operation;
    std::optional<Code> expected;
  } cases[] = {
      {"file of exactly the cap", [](auto& f) { writeText(f, std::string(4096, 'x')); },
       [](auto& f) { EXPECT_EQ(readBoundedRegularFile(f, 4096).bytes.size(), 4096u); }, std::nullopt},
      {"one byte beyond the cap", [](auto& f) { writeText(f, std::string(4097, 'x')); },
       [](auto& f) { readBoundedRegularFile(f, 4096); }, Code::partTooLarge},
      {"hash beyond the cap", [](auto& f) { writeText(f, std::string(4097, 'x')); },
       [](auto& f) { hashBoundedRegularFile(f, 4096); }, Code::partTooLarge},
      {"negative cap", [](auto& f) { writeText(f, "x"); },
       [](auto& f) { readBoundedRegularFile(f, -1); }, Code::partTooLarge},
      {"absent file", [](auto&) {}, [](auto& f) { readBoundedRegularFile(f, 10); },
       Code::unsafeLayout},
      {"link to a valid file",
       [this](auto& f) {
         writeText(outside() / "real", "{}");
         fs::create_symlink(outside() / "real", f);
       },
       [](auto& f) { readBoundedRegularFile(f, 10); }, Code::unsafeLayout},
      {"folder in place of a file", [](auto& f) { fs::create_directory(f); },
       [](auto& f) { readBoundedRegularFile(f, 10); }, Code::partTooLarge},
      {"FIFO in place of a file", [](auto& f) { ::mkfifo(f.c_str(), 0600); },
       [](auto& f) { readBoundedRegularFile(f, 10); }, Code::partTooLarge},
      {"FIFO to hash", [](auto& f) { ::mkfifo(f.c_str(), 0600); },
       [](auto& f) { hashBoundedRegularFile(f, 10); }, Code::partTooLarge},
      {"socket in place of a file",
       [](auto& f) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         f.native().copy(address.sun_path, sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       [](auto& f) { readBoundedRegularFile(f, 10); }, Code::partTooLarge},
      {"file mode 0644", [](auto& f) { writeText(f, "x", 0644); },
       [](auto& f) { requireSafeRegularFile(f); }, Code::unsafeLayout},
      {"file mode 0644 without the mode check", [](auto& f) { writeText(f, "x", 0644); },
       [](auto& f) { requireSafeRegularFile(f, SpoolModeCheck::anyMode); }, std::nullopt},
      {"link in place of a file to check",
       [this](auto& f) {
         writeText(outside() / "real", "x");
         fs::create_symlink(outside() / "real", f);
       },
       [](auto& f) { requireSafeRegularFile(f, SpoolModeCheck::anyMode); }, Code::unsafeLayout},
      {"folder mode 0755", [](auto& f) { ::mkdir(f.c_str(), 0755); },
       [](auto& f) { requireSafeDirectory(f); }, Code::unsafeLayout},
      {"regular file in place of a folder", [](auto& f) { writeText(f, "x"); },
       [](auto& f) { requireSafeDirectory(f, SpoolModeCheck::anyMode); }, Code::unsafeLayout},
      {"link in place of a folder",
       [this](auto& f) { fs::create_symlink(outside(), f); },
       [](auto& f) { requireSafeDirectory(f, SpoolModeCheck::anyMode); }, Code::unsafeLayout},
      {"new file over an existing one", [](auto& f) { writeText(f, "old"); },
       [](auto& f) { writeNewFile({}, f); }, Code::unsafeLayout},
      {"new file through a dangling link",
       [this](auto& f) { fs::create_symlink(outside() / "missing", f); },
       [](auto& f) { writeNewFile({}, f); }, Code::unsafeLayout},
      {"stale temporary that is a link",
       [this](auto& f) { fs::create_symlink(outside(), f); },
       [](auto& f) { removeStaleTemporaryFile(f); }, Code::unsafeLayout},
      {"removal of a link to a file",
       [this](auto& f) {
         writeText(outside() / "real", "x");
         fs::create_symlink(outside() / "real", f);
       },
       [](auto& f) { removeRegularFile(f, SpoolPresence::optional); }, Code::unsafeLayout},
      {"removal of a link to a folder", [this](auto& f) { fs::create_symlink(outside(), f); },
       [](auto& f) { removeDirectoryTree(f); }, Code::unsafeLayout},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.setUp(file);
    EXPECT_EQ(errorOf([&] { c.operation(file); }), c.expected) << c.name;
  }
  EXPECT_EQ(errorOf([] { readBoundedRegularFile("/dev/null", 10); }), Code::partTooLarge);
  EXPECT_TRUE(fs::exists(outside() / "real"));
}

TEST_F(SpoolFiles, ReadsAndHashesWithTheSameDigest) {
  const std::string text(200'000, 'q');
  writeText(folder() / "part", text);
  const auto contents = readBoundedRegularFile(folder() / "part", 200'000);
  const auto hash = hashBoundedRegularFile(folder() / "part", 200'000);
  const std::string expected = text::hexString(crypto::sha256(text));
  EXPECT_EQ(contents.sha256, expected);
  EXPECT_EQ(std::string(contents.bytes.begin(), contents.bytes.end()), text);
  EXPECT_EQ(hash.byteCount, 200'000);
  EXPECT_EQ(hash.sha256, expected);
}

TEST_F(SpoolFiles, WritesNewFilesPrivatelyWhateverTheUmask) {
  const mode_t previous = ::umask(0277);
  const std::string text = "hello";
  writeNewFile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
               folder() / "new");
  ::umask(previous);
  EXPECT_EQ(readText(folder() / "new"), "hello");
  EXPECT_EQ(modeOf(folder() / "new"), 0600u);
}

TEST_F(SpoolFiles, CommitsReplaceOnlyWhereAllowed) {
  const fs::path temporary = folder() / ".tmp";
  const fs::path final = folder() / "final";
  writeText(temporary, "new");
  writeText(final, "old");
  EXPECT_EQ(errorOf([&] { commitFile(temporary, final, folder(), SpoolReplace::never); }),
            Code::unsafeLayout);
  EXPECT_EQ(readText(temporary), "new");
  EXPECT_EQ(readText(final), "old");

  commitFile(temporary, final, folder(), SpoolReplace::ifExisting);
  EXPECT_EQ(readText(final), "new");
  EXPECT_FALSE(fs::exists(temporary));

  writeText(temporary, "first");
  commitFile(temporary, folder() / "fresh", folder(), SpoolReplace::ifExisting);
  EXPECT_EQ(readText(folder() / "fresh"), "first");

  // A link in the final name's place is never replaced, not even where replacing is allowed.
  writeText(outside() / "target", "outside");
  fs::create_symlink(outside() / "target", folder() / "linked");
  writeText(temporary, "new");
  EXPECT_EQ(errorOf([&] { commitFile(temporary, folder() / "linked", folder(), SpoolReplace::always); }),
            Code::unsafeLayout);
  EXPECT_EQ(readText(outside() / "target"), "outside");
}

TEST_F(SpoolFiles, ManifestWriterRemovesAStaleTemporaryAndRefusesOtherLeftovers) {
  const SpoolManifest manifest = test::testManifest();
  writeText(folder() / ".p11-manifest.tmp", "{\"half");
  writeManifest(manifest, folder());
  EXPECT_EQ(readManifest(folder()), manifest);
  EXPECT_FALSE(fs::exists(folder() / ".p11-manifest.tmp"));
  EXPECT_EQ(modeOf(folder() / "manifest.json"), 0600u);

  SpoolManifest changed = manifest;
  changed.serverRecordingID = "server-rec-0001";
  for (const auto& leftover : {std::function<void()>([&] { fs::create_directory(folder() / ".p11-manifest.tmp"); }),
                               std::function<void()>([&] {
                                 fs::create_symlink(outside() / "x", folder() / ".p11-manifest.tmp");
                               })}) {
    leftover();
    EXPECT_EQ(errorOf([&] { writeManifest(changed, folder()); }), Code::unsafeLayout);
    EXPECT_EQ(readManifest(folder()), manifest);
    fs::remove(folder() / ".p11-manifest.tmp");
  }
}

TEST_F(SpoolFiles, ManifestWriterWritesNothingThatCannotBeReadBack) {
  const SpoolManifest manifest = test::testManifest();
  writeManifest(manifest, folder());

  SpoolManifest invalid = manifest;
  invalid.protocolVersion = 1;
  EXPECT_EQ(errorOf([&] { writeManifest(invalid, folder()); }), Code::invalidManifest);
  EXPECT_FALSE(fs::exists(folder() / ".p11-manifest.tmp"));

  // Hours of parts grow the manifest towards the reader's limit: a write past it is refused and
  // the stored manifest stays readable.
  SpoolManifest grown = manifest;
  std::size_t size = encodeManifest(grown).size();
  for (std::int64_t sequence = 2; size <= 1'048'576; ++sequence) {
    SpoolPart part = test::testPart(SpoolTrack::microphone, sequence, 0);
    SpoolNonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    nonce[11] = 0xee;
    part.cipher.nonceB64 = encodeNonceBase64(nonce);
    size += encodeSpoolPart(part).dump().size() + 1;  // the part and its comma
    grown.parts.push_back(std::move(part));
  }
  ASSERT_EQ(encodeManifest(grown).size(), size);
  EXPECT_EQ(errorOf([&] { writeManifest(grown, folder()); }), Code::partTooLarge);
  EXPECT_EQ(readManifest(folder()), manifest);

  grown.parts.pop_back();
  writeManifest(grown, folder());
  EXPECT_EQ(readManifest(folder()), grown);
}

TEST_F(SpoolFiles, RemovesATreeWithoutFollowingLinks) {
  const fs::path tree = folder() / "tree";
  fs::create_directories(tree / "private" / "deep");
  writeText(tree / "private" / "deep" / "file", "x");
  writeText(outside() / "keep", "keep");
  fs::create_symlink(outside(), tree / "link-to-folder");
  fs::create_symlink(outside() / "keep", tree / "private" / "link-to-file");
  removeDirectoryTree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(readText(outside() / "keep"), "keep");
}

// Stops the writing process with SIGKILL when the write reaches one step.
class KillAt final : public SpoolFaultInjecting {
 public:
  explicit KillAt(SpoolWriteStep step) : step_(step) {}
  void reached(SpoolWriteStep step) override {
    if (step == step_) ::raise(SIGKILL);
  }

 private:
  SpoolWriteStep step_;
};

TEST_F(SpoolFiles, AManifestWriteKilledAtAnyStepLeavesTheOldOrTheNewManifest) {
  const SpoolManifest old = test::testManifest();
  SpoolManifest next = old;
  next.parts.push_back(test::testPart(SpoolTrack::system, 1, 9));
  next.endedAt = "2026-03-01T10:00:00Z";
  next.startedAt = "2026-03-01T09:15:01Z";
  next.startTimeZone = RecordingStartTimeZone{"Europe/Zurich", 60};

  for (int step = 0; step <= static_cast<int>(SpoolWriteStep::folderSynced); ++step) {
    const auto at = static_cast<SpoolWriteStep>(step);
    writeManifest(old, folder());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillAt killer(at);
      try {
        writeManifest(next, folder(), &killer);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
    const SpoolManifest stored = readManifest(folder());
    EXPECT_EQ(stored, at >= SpoolWriteStep::renamed ? next : old) << "step " << step;
  }
  // The next writer clears whatever temporary the killed one left.
  writeManifest(next, folder());
  EXPECT_EQ(readManifest(folder()), next);
}

}  // namespace
}  // namespace lw
