/*
 * Checks, against a real temporary directory, that a guarded open run as root follows root's
 * symlinks and refuses another user's with ELOOP. The fixture builds the directory anew for each
 * test and removes it afterwards; its helpers plant links with a chosen owner and read back what
 * was opened. One parameterized test walks a chain of two links, and another covers creating
 * files.
 */
#include "platform/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::files {
namespace {

namespace fs = std::filesystem;

// A directory with a file that root owns and links to it, each owned by
// root or by another user.
class GuardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root: links are given to another user";
    std::string tmpl = (fs::temp_directory_path() / "files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists: after a skip or a failed mkdtemp it stays empty, and
    // TearDown then removes nothing.
    dir = tmpl;
    std::ofstream(dir + "/real") << "root's text";
    std::ofstream(dir + "/secret") << "not for the user";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // A link at name to target, owned by uid.
  std::string link(const std::string& name, const std::string& target, uid_t uid) {
    const std::string path = dir + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // lchown changes the link itself; chown would follow it to the target, and fail on a dangling
    // link.
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
    return path;
  }

  // Takes over fd and closes it; a read error ends the loop just as end of file does.
  static std::string readAll(int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::string dir;
};

constexpr uid_t kOther = 65534;

struct LinkCase {
  const char* label;
  uid_t firstOwner, secondOwner;  // a link to a link to "real"
  bool followed;
};

class GuardedLinkTest : public GuardedTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(GuardedLinkTest, RootFollowsOnlyRootsLinks) {
  const LinkCase& c = GetParam();
  link("second", dir + "/real", c.secondOwner);
  // The relative target "second" resolves against the directory that holds the link, not the
  // working directory.
  const std::string first = link("first", "second", c.firstOwner);
  const int fd = openGuarded(first, O_RDONLY | O_CLOEXEC);
  if (c.followed) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readAll(fd), "root's text");
    EXPECT_EQ(guardedTarget(first), dir + "/real");
    EXPECT_EQ(ownerOf(first), uid_t{0});
  } else {
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ELOOP);
    // With RootThenOther the first link is root's, yet 65534 is expected: the answer depends on
    // the whole chain, not on the first link alone.
    EXPECT_EQ(ownerOf(first), kOther);
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, GuardedLinkTest,
                         ::testing::Values(LinkCase{"RootThenRoot", 0, 0, true},
                                           LinkCase{"RootThenOther", 0, kOther, false},
                                           LinkCase{"OtherThenRoot", kOther, 0, false}),
                         [](const auto& p) { return std::string(p.param.label); });

// A file created through a planted dangling link is not created at all.
TEST_F(GuardedTest, CreateRefusesAnotherUsersDanglingLink) {
  const std::string planted = link("log", dir + "/made-by-root", kOther);
  EXPECT_LT(openGuarded(planted, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(dir + "/made-by-root"));

  // The same flags and mode succeed on a plain path, so the refusal above comes from the link.
  const std::string plain = dir + "/plain.log";
  const int fd = openGuarded(plain, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::is_regular_file(plain));
  EXPECT_EQ(ownerOf(dir + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::files
