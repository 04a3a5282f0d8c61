// A package's files over several connections at once: the run leaves what a run over one
// connection leaves and tells the same log, a stop ends the downloads under way at once, and a
// site or proxy that says nothing costs the run its time-outs, not minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "net/DataLoader.h"
#include "net/Transport.h"
#include "update/UpdateTestFixture.h"

namespace velm::test {
namespace {

const TDateTime kSiteDate = EncodeDateTime(2025, 3, 14, 10, 20, 30);
constexpr TDateTime kMinute = 1.0 / (24 * 60);

std::string Name(int i) {
  return "images/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".gif";
}
std::string Body(int i) {
  return "GIF89a" + std::string(static_cast<size_t>(500 + 97 * i), static_cast<char>('a' + i % 26));
}

// What a run leaves behind, to compare one run with another.
struct TOutcome {
  std::map<std::string, std::pair<std::string, TDateTime>> Files;  // bytes and date
  std::map<std::string, std::string> Ini;
  std::vector<std::string> Lines;
  std::vector<double> Progress;
  size_t Downloads = 0;  // kind 5 events
};

class ParallelDownloads : public UpdateTest {
 protected:
  void SetConnections(int n) { GetIniFile()->WriteInteger("Main", "UpdateConnections", n); }

  // A whole run with its own log, like the splash's.
  TOutcome RunAndLook(TRecordingLogger& log) {
    TUpdateProcessor processor(&log);
    processor.RunUpdate();
    TOutcome o;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder.Dir())) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string().substr(Folder.Dir().size());
      if (path.ends_with(".log") || path.ends_with(".ini")) continue;
      o.Files[path] = {ReadWholeFile(entry.path().string()), GetFileDate(entry.path().string())};
    }
    for (const char* key : {"Build1", "Build2", "Build3", "UpdatedSuccessfully"})
      o.Ini[key] = IniString(key);
    o.Lines = log.Lines();
    o.Progress = log.Progress();
    for (const auto& [kind, text] : log.Events()) o.Downloads += kind == kUpdEventDownload;
    return o;
  }
};

TEST_F(ParallelDownloads, SixConnectionsLeaveTheSameMirrorDatesIniAndLogAsOne) {
  // Thirty game files; every fourth is slow, so over six connections files end out of order.
  for (int i = 0; i < 30; ++i) {
    Site.PutFile(Name(i), Body(i), kSiteDate + i * kMinute);
    if (i % 4 == 0) Site.SetAnswerDelay(Name(i), 150);
  }
  Site.PutFile("info/pics/logo.gif", "GIF89a-logo", kSiteDate);
  Site.PutFile("info/client/readme.txt", "read me", kSiteDate);
  Site.SetBroken(Name(13), true);  // a failure in the middle
  // A local copy newer than the site's is adopted, not fetched.
  auto placeKept = [&] {
    WriteWholeFile(Folder.Path("pub/" + Name(7)), "GIF89a-local");
    ASSERT_TRUE(SetFileDate("pub/" + Name(7), kSiteDate + 9 * kMinute));
  };
  placeKept();

  SetConnections(1);
  TRecordingLogger oneLog;
  const TOutcome one = RunAndLook(oneLog);
  const auto oneRequests = Site.Requests();

  std::filesystem::remove_all(Folder.Path("pub"));
  std::filesystem::remove(Folder.Path("readme.txt"));
  WriteWholeFile(Folder.Path("VelmC2.ini"), "[Main]\r\nUpdateConnections=6\r\n");
  placeKept();
  TRecordingLogger sixLog;
  const TOutcome six = RunAndLook(sixLog);
  const auto all = Site.Requests();
  const std::vector<TRecordedRequest> sixRequests(
      all.begin() + static_cast<long>(oneRequests.size()), all.end());

  EXPECT_EQ(six.Files, one.Files);
  EXPECT_EQ(six.Ini, one.Ini);
  EXPECT_EQ(six.Lines, one.Lines);
  EXPECT_EQ(six.Progress, one.Progress);
  EXPECT_EQ(six.Downloads, one.Downloads);
  EXPECT_EQ(one.Ini.at("Build2"), "<none>");  // the failed file keeps the build unstored
  EXPECT_EQ(one.Ini.at("Build3"), "100");
  EXPECT_TRUE(oneLog.HasLine("Загрузка f13.gif ... ошибка: загрузить не удалось"));
  EXPECT_TRUE(oneLog.HasLine("Загрузка f29.gif ... [4kb]. Oк")) << "files after it still come";
  EXPECT_EQ(one.Files.at("pub/" + Name(7)).first, "GIF89a-local");

  // One connection: the requests in list order, as the walk over one connection makes them.
  std::vector<std::string> expected = {TUpdateTestSite::kInfoBuild, TUpdateTestSite::kInfoList,
                                       "info/pics/logo.gif", TUpdateTestSite::kGameBuild,
                                       TUpdateTestSite::kGameList};
  for (int i = 0; i < 30; ++i)
    if (i != 7) expected.push_back(Name(i));
  for (const char* t :
       {TUpdateTestSite::kClientBuild, TUpdateTestSite::kClientList, "info/client/readme.txt"})
    expected.push_back(t);
  std::vector<std::string> oneTargets, sixTargets;
  std::set<int> sixConnections;
  for (const auto& r : oneRequests) {
    oneTargets.push_back(r.Target.substr(1));
    EXPECT_EQ(r.Connection, oneRequests.front().Connection) << r.Target;
  }
  for (const auto& r : sixRequests) {
    sixTargets.push_back(r.Target.substr(1));
    sixConnections.insert(r.Connection);
  }
  EXPECT_EQ(oneTargets, expected);
  std::sort(expected.begin(), expected.end());
  std::sort(sixTargets.begin(), sixTargets.end());
  EXPECT_EQ(sixTargets, expected);
  EXPECT_GT(sixConnections.size(), 1u);
  EXPECT_LE(sixConnections.size(), 6u);
}

TEST_F(ParallelDownloads, StopInTheMiddleEndsTheDownloadsUnderWayAndLeavesNoPartOfThem) {
  // Four files come; the rest never answer until the site goes.
  for (int i = 0; i < 24; ++i) {
    Site.PutFile(Name(i), Body(i), kSiteDate);
    if (i >= 4) Site.Server.SetAnswer("/" + Name(i), TScriptedAnswer{"", false, true});
  }
  Site.PutFile("info/client/readme.txt", "read me", kSiteDate);
  // The stop comes once a silent download is at the site.
  auto stalledAsked = [&] {
    size_t n = 0;
    for (int i = 4; i < 24; ++i) n += Site.CountTarget(Name(i));
    return n;
  };
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && stalledAsked() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Log.Cancel = true;
  });
  TUpdateProcessor processor(&Log);
  const auto began = std::chrono::steady_clock::now();
  processor.RunUpdate();
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();

  // Ended by the stop, not by the loader's 30 s limit on the silent downloads.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(stalledAsked(), 0u) << "downloads were under way at the stop";
  auto lines = Log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Обновление прервано пользователем");
  EXPECT_EQ(lines.back(), "");
  for (const auto& line : lines) EXPECT_EQ(line.find("ошибка"), std::string::npos) << line;
  // A file is there whole, or not at all; no temporary file is left.
  std::filesystem::create_directories(Folder.Path("pub/images"));
  for (const auto& entry : std::filesystem::directory_iterator(Folder.Path("pub/images"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << name;
    const int i = std::stoi(name.substr(1, 2));
    EXPECT_LT(i, 4) << name;
    EXPECT_EQ(ReadWholeFile(entry.path().string()), Body(i)) << name;
  }
  EXPECT_EQ(IniString("Build2"), "<none>");
  EXPECT_EQ(IniString("UpdatedSuccessfully"), "<none>");
  EXPECT_EQ(Site.CountTarget(TUpdateTestSite::kClientBuild), 0u);
  EXPECT_FALSE(FilesUpdated);
}

TEST_F(ParallelDownloads, StopWhileTheListIsAskedForEndsTheRunAtOnce) {
  Site.PutFile(Name(0), Body(0), kSiteDate);
  Site.Server.SetAnswer("/" + std::string(TUpdateTestSite::kGameList),
                        TScriptedAnswer{"", false, true});
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && Site.CountTarget(TUpdateTestSite::kGameList) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Log.Cancel = true;
  });
  const auto began = std::chrono::steady_clock::now();
  Run();
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the list's request was not ended";
  auto lines = Log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Запрос свежих обновлений ... ");
  EXPECT_EQ(lines[lines.size() - 2], "Обновление прервано пользователем");
  EXPECT_FALSE(FileExists(Folder.Path("pub/" + Name(0))));
}

TEST_F(ParallelDownloads, ASilentSiteOrProxyEndsTheRunWithinTheTimeOuts) {
  LoaderTimeoutMs = 500;
  TLoopbackHttpServer silentProxy;
  for (auto* server : {&Site.Server, &silentProxy})
    server->SetHandler([](const TRecordedRequest&) { return TScriptedAnswer{"", false, true}; });
  const std::string site = Site.Root().substr(7, Site.Root().size() - 8);
  const std::string proxy = "127.0.0.1:" + std::to_string(silentProxy.Port());
  struct {
    const char* Name;
    TTransportSettings Settings;
    std::string Cause;
  } cases[] = {
      {"silent site", {}, "Сайт " + site + " не отвечает."},
      {"silent proxy",
       {true, "127.0.0.1", silentProxy.Port(), false, "", ""},
       "Запрос свежих обновлений ... ошибка: прокси-сервер " + proxy + " не отвечает"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetTransportSettings(c.Settings);
    TRecordingLogger log;
    TUpdateProcessor processor(&log);
    const auto began = std::chrono::steady_clock::now();
    processor.RunUpdate();
    // Three build pages and three lists, each given up after half a second without a byte.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(processor.AllListsFailed);
    EXPECT_EQ(log.CountLines(c.Cause), 3u) << ::testing::PrintToString(log.Lines());
  }
  SetTransportSettings({});
  LoaderTimeoutMs = kDataLoaderTimeoutMs;
}

TEST_F(ParallelDownloads, FilesWaitingForTheDiskHoldABoundedNumberOfDescriptors) {
  // A thousand small files from a loopback site come faster than the disk takes them (each
  // commit flushes the file and its folder): the walk stops starting downloads while 64 wait,
  // so the descriptors it holds stay bounded, and every file still lands whole and dated.
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i)
    Site.PutFile("images/many/m" + std::to_string(i) + ".gif", "GIF89a" + std::to_string(i),
                 kSiteDate);
  SetConnections(6);
  const auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  const size_t before = openDescriptors();
  std::atomic<bool> running{true};
  size_t most = 0;
  std::thread watch([&] {
    while (running) {
      most = std::max(most, openDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  TRecordingLogger log;
  TUpdateProcessor processor(&log);
  processor.RunUpdate();
  running = false;
  watch.join();
  std::printf("%d small files: at most %zu descriptors open beside %zu before\n", kFiles, most,
              before);
  // Two per waiting file, two per download (its socket and its file's), the site's side of the
  // loopback connections, and room for the rest of the process.
  EXPECT_LT(most, before + 2 * 64 + 4 * 6 + 64);
  for (int i = 0; i < kFiles; i += 97) {
    const std::string path = Folder.Path("pub/images/many/m" + std::to_string(i) + ".gif");
    EXPECT_EQ(ReadWholeFile(path), "GIF89a" + std::to_string(i));
    EXPECT_TRUE(SameFileDate(GetFileDate(path), kSiteDate));
  }
  EXPECT_EQ(test::FolderEntries(Folder.Path("pub/images/many")).size(), size_t{kFiles});
}

}  // namespace
}  // namespace velm::test
