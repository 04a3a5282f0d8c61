/*
 * Checks how the update progress log turns reported events into splash lines, a title and a
 * progress value, and how its stop state answers its own cancel request and the program's quit
 * hooks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Debug.h"
#include "platform/Encoding.h"
#include "update/UpdateProgressLog.h"

using namespace velm;

TEST(UpdateProgressLog, EventsJoinIntoLinesAndTheTitle) {
  TUpdateProgressLog log;
  log.OnEvent(kUpdEventResult, "first");  // no line yet: it becomes one
  // A package event adds its own line and also becomes the title.
  log.OnEvent(kUpdEventPackage, Ansi("Обновление файлов Клиента"));
  log.OnEvent(kUpdEventStep, Ansi("Запрос свежих обновлений"));
  // A result after an open step ends that step's line, joined with " ... ".
  log.OnEvent(kUpdEventResult, Ansi("новый список файлов получен"));
  log.OnEvent(kUpdEventLine, "");
  log.OnEvent(kUpdEventStep, "x");
  log.OnEvent(kUpdEventError, Ansi("ошибка"));
  log.OnDownloading(0.5);
  const TUpdateProgressSnapshot now = log.Snapshot();
  EXPECT_EQ(now.Lines, (std::vector<std::string>{
                           "first", Ansi("Обновление файлов Клиента"),
                           Ansi("Запрос свежих обновлений ... новый список файлов получен"), "",
                           "x ... " + Ansi("ошибка")}));
  EXPECT_EQ(now.Title, Ansi("Обновление файлов Клиента"));
  EXPECT_EQ(now.Progress, 0.5);

  // At most 20 lines; the oldest go first.
  for (int i = 0; i < 30; ++i) log.OnEvent(kUpdEventLine, "line " + std::to_string(i));
  const auto lines = log.LogLines();
  ASSERT_EQ(lines.size(), kSplashLogLines);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line 29");
}

TEST(UpdateProgressLog, ADownloadAndARefreshOnlyCallTheWindowAndTheStopHoldsUntilCleared) {
  int downloads = 0;
  int refreshes = 0;
  TUpdateProgressLog log({[&] { ++downloads; }, [&] { ++refreshes; }});
  // A download event only calls the first window callback and adds no line.
  log.OnEvent(kUpdEventDownload, "");
  log.RefreshUpdateProgress();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(log.LogLines().empty());

  EXPECT_FALSE(log.CancelUpdate());
  log.RequestCancel();
  EXPECT_TRUE(log.CancelUpdate());
  // Asking again does not consume the request.
  EXPECT_TRUE(log.CancelUpdate());
  log.ClearCancel();
  EXPECT_FALSE(log.CancelUpdate());

  // A quit request of the program stops a run too.
  bool quit = false;
  SetQuitRequestHooks({[&] { return quit; }, [&] { quit = true; }});
  EXPECT_FALSE(log.CancelUpdate());
  RequestQuit();
  EXPECT_TRUE(log.CancelUpdate());
  // With the hooks cleared, the quit flag still set no longer stops a run.
  SetQuitRequestHooks({});
  EXPECT_FALSE(log.CancelUpdate());
}
