/*
 * Tests of the file helpers, run inside a TTestProgramFolder so that relative paths such as
 * "pub/a.gif" name the same file as folder.Path("pub/a.gif"). File dates are read and set as local
 * time of the current zone, and differences under a minute count as the same date. A save writes
 * the whole stream, replacing the old file without tearing it, keeping its permission bits and
 * leaving no temporary beside it. A save refuses symbolic links on the way, and it waits for
 * readers that hold the shared FileLock. Readers see either the old or the new file whole, and
 * TLocalFile keeps answering with the file it opened.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/FileIO.h"
#include "support/TestFolder.h"

using namespace velm;

namespace {

// Files of a folder, temporary ones included.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  // Sorted, so results compare equal to sorted expected vectors whatever order the directory lists
  // its entries in.
  std::sort(names.begin(), names.end());
  return names;
}

time_t ModificationTime(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on failure the
  // zeroed st_mtime is returned.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

}  // namespace

TEST(FileIO, MissingFileDateIsOlderThanAnyListDate) {
  test::TTestProgramFolder folder;
  // The missing-file date is 1 January of year 100, so it compares below every real date, 1980
  // included.
  EXPECT_DOUBLE_EQ(kNoFileDate, EncodeDate(100, 1, 1));
  EXPECT_DOUBLE_EQ(GetFileDate("pub/none.gif"), kNoFileDate);
  EXPECT_DOUBLE_EQ(GetFileDate(""), kNoFileDate);
  EXPECT_LT(GetFileDate("pub/none.gif"), EncodeDate(1980, 1, 1));
}

TEST(FileIO, FileDatesAreLocalTimeOfTheZone) {
  test::TTestProgramFolder folder;
  // POSIX zone strings give the offset west of UTC, so "-3" means three hours east: local 12:30:45
  // is 09:30:45 UTC.
  test::TScopedTimeZone tz("<+03>-3");
  test::WriteWholeFile(folder.Path("pub/a.gif"), "GIF89a");

  const TDateTime local = EncodeDateTime(2010, 5, 6, 12, 30, 45);
  ASSERT_TRUE(SetFileDate("pub/a.gif", local));
  struct tm utc {};
  utc.tm_year = 2010 - 1900;
  // tm_mon counts from zero, so 4 is May; timegm reads the fields as UTC.
  utc.tm_mon = 4;
  utc.tm_mday = 6;
  utc.tm_hour = 9;  // 12:30:45 at +03:00
  utc.tm_min = 30;
  utc.tm_sec = 45;
  EXPECT_EQ(ModificationTime(folder.Path("pub/a.gif")), timegm(&utc));
  // The tolerance is in TDateTime units of days, and 1e-9 of a day is under a tenth of a
  // millisecond.
  EXPECT_NEAR(GetFileDate("pub/a.gif"), local, 1e-9);
  // A folder has a date too.
  EXPECT_GT(GetFileDate("pub"), EncodeDate(2020, 1, 1));

  {
    // The same moment read in another zone.
    test::TScopedTimeZone other("UTC0");
    // The same stored moment reads as 09:30:45 here, which shows the conversion uses the zone in
    // force at read time.
    EXPECT_NEAR(GetFileDate("pub/a.gif"), EncodeDateTime(2010, 5, 6, 9, 30, 45), 1e-9);
  }

  // Nothing to open for writing: a missing file, a folder.
  EXPECT_FALSE(SetFileDate("pub/missing.gif", local));
  // A folder cannot be opened for writing, so its date cannot be set even though it has one.
  EXPECT_FALSE(SetFileDate("pub", local));
}

TEST(FileIO, SameFileDateWithinOneMinute) {
  const TDateTime base = EncodeDateTime(2010, 5, 6, 12, 0, 0);
  const struct {
    int seconds;
    bool same;
  } cases[] = {{0, true}, {59, true}, {-59, true}, {61, false}, {-61, false}, {3600, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SameFileDate(base, base + c.seconds * kOneSecond), c.same) << c.seconds;
}

TEST(FileIO, SaveCreatesFoldersAndWritesWholeStream) {
  test::TTestProgramFolder folder;
  TMemoryStream stream("whole content");
  stream.SetPosition(stream.Size());  // a stream positioned at its end
  SaveStreamToFile(stream, "pub/images/items/new/sword.gif");
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/images/items/new/sword.gif")), "whole content");
  // Position was at the end, yet the whole content was written and the position is where it was.
  EXPECT_EQ(stream.Position(), stream.Size());

  // Replacing: new content, the old permission bits, no temporary file left beside it.
  ASSERT_EQ(::chmod(folder.Path("pub/images/items/new/sword.gif").c_str(), 0750), 0);
  // An absolute path inside the folder works like a relative one.
  SaveStreamToFile(TMemoryStream("v2"), folder.Path("pub/images/items/new/sword.gif"));
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/images/items/new/sword.gif")), "v2");
  struct stat st {};
  ASSERT_EQ(::stat(folder.Path("pub/images/items/new/sword.gif").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0750 as before.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(FolderEntries(folder.Path("pub/images/items/new")),
            std::vector<std::string>{"sword.gif"});

  // An empty stream makes an empty file.
  SaveStreamToFile(TMemoryStream(), "empty.txt");
  EXPECT_TRUE(test::FileExists(folder.Path("empty.txt")));
  EXPECT_EQ(test::ReadWholeFile(folder.Path("empty.txt")), "");
}

TEST(FileIO, NoWriteFollowsASymbolicLinkInsideTheProgramFolder) {
  test::TTestProgramFolder folder;
  // The process id keeps concurrent runs from sharing the folder beside the program folder.
  const std::string outside = folder.Path("../") + "velm-outside-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ::mkdir(folder.Path("pub").c_str(), 0777);
  ::mkdir(folder.Path("pub/images").c_str(), 0777);
  // Links to a folder outside, to one inside, and to a file outside, at every depth.
  ASSERT_EQ(::symlink(outside.c_str(), folder.Path("pub/images/items").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), folder.Path("plugins").c_str()), 0);
  ASSERT_EQ(::symlink(folder.Path("pub/images").c_str(), folder.Path("pub/pictures").c_str()), 0);
  test::WriteWholeFile(outside + "/a.gif", "theirs");
  ASSERT_EQ(::symlink((outside + "/a.gif").c_str(), folder.Path("pub/images/a.gif").c_str()), 0);
  // Each path passes through a link: below a linked folder, one level deeper under it, at the top
  // level, and through a link that stays inside the folder. Relative and absolute forms are both
  // refused.
  for (const char* path : {"pub/images/items/a.gif", "pub/images/items/new/a.gif",
                           "plugins/evil.so", "pub/pictures/b.gif"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(SaveStreamToFile(TMemoryStream("ours"), path), EPathRefused);
    EXPECT_THROW(SaveStreamToFile(TMemoryStream("ours"), folder.Path(path)), EPathRefused);
  }
  // A link in the file's own place is replaced, never written through.
  SaveStreamToFile(TMemoryStream("ours"), "pub/images/a.gif");
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/images/a.gif")), "ours");
  EXPECT_EQ(test::ReadWholeFile(outside + "/a.gif"), "theirs");
  // The folder outside still holds only its own file, so nothing was created through the links.
  EXPECT_EQ(FolderEntries(outside), std::vector<std::string>{"a.gif"});
  std::filesystem::remove_all(outside);
}

TEST(FileIO, SaveErrorsRaiseAndLeaveNoTemporaryFile) {
  test::TTestProgramFolder folder;
  test::WriteWholeFile(folder.Path("pub/file"), "x");
  ::mkdir(folder.Path("pub/folder").c_str(), 0777);
  // Target is a folder, a parent is a regular file, and the name is empty after the slash: each
  // raises, and the listing below shows no temporary remains.
  EXPECT_THROW(SaveStreamToFile(TMemoryStream("a"), "pub/folder"), EInOutError);
  EXPECT_THROW(SaveStreamToFile(TMemoryStream("a"), "pub/file/below.gif"), EInOutError);
  EXPECT_THROW(SaveStreamToFile(TMemoryStream("a"), "pub/"), EInOutError);
  EXPECT_EQ(FolderEntries(folder.Path("pub")), (std::vector<std::string>{"file", "folder"}));
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/file")), "x");
  // The lock is free again after the errors.
  EXPECT_TRUE(FileLock.try_lock());
  FileLock.unlock();
}

TEST(FileIO, OldContentSurvivesAWriterThatDiesMidWrite) {
  test::TTestProgramFolder folder;
  const std::string old(1000, 'o');
  test::WriteWholeFile(folder.Path("pub/big.swf"), old);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel kills this process when a write passes 4 KiB (SIGXFSZ), half-way through.
    struct rlimit noCore {
      0, 0
    }, small{4096, 4096};
    setrlimit(RLIMIT_CORE, &noCore);
    setrlimit(RLIMIT_FSIZE, &small);
    signal(SIGXFSZ, SIG_DFL);
    try {
      SaveStreamToFile(TMemoryStream(std::string(1 << 20, 'n')), "pub/big.swf");
    } catch (...) {
    }
    // _exit keeps the child out of gtest's teardown; it is reached only if the write did not kill
    // it.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was expected to die mid-write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The killed write went to a temporary file, so the old 1000 bytes remain under the name.
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/big.swf")), old);

  // The dead writer's temporary file stays until a sweep of its folder; the sweep takes only
  // temporary files of processes that no longer run.
  const std::string dead = "." + std::to_string(child) + ".";
  // Each kept name breaks the shape of a dead writer's file or belongs to a live process: own pid,
  // pid 1, no pid part, no leading dot, a pid that is not a number, or a missing counter.
  const std::vector<std::string> kept = {
      "." + std::string("a.gif.") + std::to_string(getpid()) + ".3.tmp",  // this process's own
      ".a.gif.1.0.tmp",                                                   // a running process's
      ".hidden.tmp",
      "a.gif." + std::to_string(child) + ".1.tmp",
      ".a.gif.12x.1.tmp",
      ".a.gif." + std::to_string(child) + ".tmp",
      "big.swf"};
  for (const std::string& name : kept)
    if (name != "big.swf") test::WriteWholeFile(folder.Path("pub/" + name), "x");
  std::vector<std::string> before = FolderEntries(folder.Path("pub"));
  // Exactly one temporary of big.swf carries the dead child's pid, which is the one the sweep
  // should take.
  const size_t deadOnes = std::count_if(before.begin(), before.end(), [&](const std::string& n) {
    return n.starts_with(".big.swf") && n.find(dead) != std::string::npos;
  });
  EXPECT_EQ(deadOnes, 1u);
  // The return value is the number removed; the path may end with a slash.
  EXPECT_EQ(RemoveStaleTemporaries("pub/"), 1);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(folder.Path("pub")), expected);
}

TEST(FileIO, LoadAndReadStart) {
  test::TTestProgramFolder folder;
  std::string content(200000, '\0');
  // Multiplying by 31 and wrapping to a char spreads every byte value, zero included, through the
  // file.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  test::WriteWholeFile(folder.Path("pub/data.bin"), content);
  test::WriteWholeFile(folder.Path("four"), "1234");
  test::WriteWholeFile(folder.Path("zero"), "");

  auto stream = LoadFileToStream("pub/data.bin");
  EXPECT_EQ(stream->Position(), 0u);
  // Comparing inside EXPECT_TRUE keeps gtest from printing two 200000-byte values on failure.
  EXPECT_TRUE(stream->View() == content);
  EXPECT_EQ(LoadFileToStream("zero")->Size(), 0u);
  EXPECT_THROW(LoadFileToStream("pub/missing.bin"), EInOutError);
  EXPECT_THROW(LoadFileToStream("pub"), EInOutError);

  // A count beyond the file's size gives the whole file, and zero gives an empty string.
  EXPECT_EQ(ReadFileStart("four", 6), "1234");
  EXPECT_EQ(ReadFileStart("four", 2), "12");
  EXPECT_EQ(ReadFileStart("four", 0), "");
  EXPECT_EQ(ReadFileStart("pub/data.bin", 100000), content.substr(0, 100000));
  EXPECT_THROW(ReadFileStart("missing", 4), EInOutError);
}

TEST(FileIO, ReadersNeverSeeAHalfWrittenFile) {
  test::TTestProgramFolder folder;
  // The two contents differ in size and bytes, so a torn or truncated read matches neither.
  const std::string a(300000, 'a'), b(200000, 'b');
  SaveStreamToFile(TMemoryStream(a), "pub/game.swf");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) SaveStreamToFile(TMemoryStream(i % 2 ? a : b), "pub/game.swf");
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      auto s = LoadFileToStream("pub/game.swf");
      // A load that matches neither a nor b is counted as a half-written file seen.
      if (!(s->View() == a) && !(s->View() == b)) ++bad;
      ++reads;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Proves the reader overlapped the writer at least once rather than finding stop already set.
  EXPECT_GT(reads.load(), 0);
}

TEST(FileIO, WriterWaitsForReadersOfTheLock) {
  test::TTestProgramFolder folder;
  // The shared hold blocks the writer, which needs FileLock exclusively.
  std::shared_lock reading(FileLock);
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    SaveStreamToFile(TMemoryStream("new"), "pub/locked.gif");
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(saved.load());
  // After 50 ms the save has not placed the file, so it waits before touching the name.
  EXPECT_FALSE(test::FileExists(folder.Path("pub/locked.gif")));
  reading.unlock();
  writer.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(test::ReadWholeFile(folder.Path("pub/locked.gif")), "new");
}

TEST(FileIO, LocalFileAnswersWithTheFileItOpened) {
  test::TTestProgramFolder folder;
  const std::string name = folder.Path("pub/images/a.gif");
  test::WriteWholeFile(name, "GIF89a first");
  ASSERT_TRUE(SetFileDate(name, EncodeDateTime(2009, 12, 10, 14, 3, 27)));

  TLocalFile file;
  ASSERT_TRUE(file.Open(name));
  EXPECT_EQ(file.Size(), 12u);
  EXPECT_EQ(file.Date(), GetFileDate(name));
  // The updater replacing the file meanwhile changes neither the size nor the bytes answered.
  SaveStreamToFile(TMemoryStream("GIF89a second version"), name);
  // The save put a new file at the name, so the already opened one still answers the first twelve
  // bytes.
  EXPECT_EQ(file.ReadAll()->ToString(), "GIF89a first");

  // Only regular files open: not a missing one, a folder or a pipe.
  ASSERT_EQ(::mkfifo(folder.Path("pub/pipe.gif").c_str(), 0600), 0);
  // Open returns false for each of a missing name, a folder and a FIFO.
  for (const char* other : {"pub/missing.gif", "pub/images", "pub/pipe.gif"})
    EXPECT_FALSE(file.Open(folder.Path(other))) << other;
}
