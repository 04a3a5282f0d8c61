// The one file writer: a file appears under its name only whole, with the date and mode it was
// given, and a write that is given up, fails or dies leaves nothing a sweep does not take.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TestFolder.h"

namespace velm {
namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The one temporary file in dir, or "" when there is none.
std::string OnlyTemporary(const std::string& dir) {
  std::string found;
  for (const std::string& name : test::FolderEntries(dir))
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      EXPECT_TRUE(found.empty()) << "two temporary files: " << found << ", " << name;
      found = name;
    }
  return found;
}

TEST(AtomicFile, TheFileAppearsWholeWithItsDateAndModeOnlyAtCommit) {
  test::TTestProgramFolder folder;
  test::TScopedTimeZone tz("<+03>-3");
  const TDateTime siteDate = EncodeDateTime(2011, 2, 4, 9, 30, 15);
  time_t wantedTime;
  long wantedNsec;
  ASSERT_TRUE(LocalDateTimeToFileTime(siteDate, wantedTime, wantedNsec));
  test::WriteWholeFile(folder.Path("pub/old.swf"), "old");
  ASSERT_EQ(::chmod(folder.Path("pub/old.swf").c_str(), 0640), 0);
  struct TCase {
    const char* Name;
    bool SetMode;  // 0755; otherwise the replaced file's mode, or the creation mode less umask
    mode_t Expected;
  } cases[] = {
      {"pub/images/new/a.gif", false, 0644},  // a new file, in folders made for it
      {"pub/old.swf", false, 0640},           // a replaced file keeps its mode
      {"VelmC2", true, 0755},
  };
  const mode_t oldMask = ::umask(022);
  for (const TCase& c : cases) {
    const std::string target = folder.Path(c.Name);
    const std::string dir = target.substr(0, target.rfind('/'));
    TAtomicFile file(c.Name);
    EXPECT_EQ(file.Target(), target);
    for (int i = 0; i < 3; ++i) file.Write("piece " + std::to_string(i) + ";");
    EXPECT_EQ(file.Size(), 24u);
    // The pieces are in the temporary file, read through its descriptor; the target is as it was.
    char head[7] = {};
    EXPECT_EQ(::pread(file.Descriptor(), head, 6, 0), 6);
    EXPECT_STREQ(head, "piece ");
    const std::string temp = OnlyTemporary(dir);
    EXPECT_TRUE(temp.starts_with("." + target.substr(target.rfind('/') + 1) + "." +
                                 std::to_string(::getpid()) + "."))
        << temp;
    EXPECT_EQ(test::FileExists(target) ? test::ReadWholeFile(target) : "",
              std::string(c.Name) == "pub/old.swf" ? "old" : "");
    if (c.SetMode) file.SetMode(0755);
    ASSERT_TRUE(file.SetDate(siteDate));
    file.Commit();
    EXPECT_EQ(test::ReadWholeFile(target), "piece 0;piece 1;piece 2;") << c.Name;
    const struct stat st = StatOf(target);
    EXPECT_EQ(st.st_mtim.tv_sec, wantedTime) << c.Name;
    EXPECT_EQ(st.st_mode & 07777, c.Expected) << c.Name;
    EXPECT_EQ(OnlyTemporary(dir), "") << c.Name;
  }
  ::umask(oldMask);
}

TEST(AtomicFile, AWriteGivenUpFailedOrKilledLeavesOnlyWhatTheSweepTakes) {
  test::TTestProgramFolder folder;
  test::WriteWholeFile(folder.Path("pub/a.gif"), "old");
  {
    TAtomicFile abandoned("pub/a.gif");
    abandoned.Write("half of the new");
  }
  {
    TAtomicFile abandoned("pub/a.gif");
    abandoned.Write("given up");
    abandoned.Abandon();
  }
  // A folder in the target's place: the rename fails, and the temporary file goes with it.
  ASSERT_EQ(::mkdir(folder.Path("pub/dir").c_str(), 0755), 0);
  test::WriteWholeFile(folder.Path("pub/dir/inner"), "");
  TAtomicFile blocked("pub/dir");
  blocked.Write("x");
  EXPECT_THROW(blocked.Commit(), EInOutError);
  EXPECT_EQ(test::FolderEntries(folder.Path("pub")), (std::vector<std::string>{"a.gif", "dir"}));
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/a.gif")), "old");

  // A writer killed in the middle leaves its temporary file: the next sweep of the folder takes
  // it, and the file it was to replace is untouched.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TAtomicFile dying("pub/a.gif");
    dying.Write("never whole");
    ::_exit(0);  // no destructor runs, as after a kill
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string left = OnlyTemporary(folder.Path("pub"));
  EXPECT_NE(left.find("." + std::to_string(child) + "."), std::string::npos) << left;
  EXPECT_EQ(RemoveStaleTemporaries("pub/"), 1);
  EXPECT_EQ(test::FolderEntries(folder.Path("pub")), (std::vector<std::string>{"a.gif", "dir"}));
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/a.gif")), "old");
}

}  // namespace
}  // namespace velm
