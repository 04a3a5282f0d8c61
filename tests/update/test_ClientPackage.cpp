// The client package against the loopback test site in a temporary program folder: only
// executables signed as the very file they replace, of this version or newer and of a release not
// older than the installed one, are installed, each renamed over its target once checked;
// a refused file is deleted, reported and leaves the build unsaved; names that are not the
// client's own are never written; the emulator's files pass only through its signed manifest;
// the executable that the self-update rolled back is not installed again.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/DataFolder.h"
#include "support/Signing.h"
#include "update/ClientPackage.h"
#include "update/UpdateTestFixture.h"

namespace velm::test {
namespace {

const TDateTime kSiteDate = EncodeDateTime(2025, 3, 14, 10, 20, 30);
constexpr TDateTime kMinute = 1.0 / (24 * 60);
const std::string kRunning = "ELF-running-client";
const std::string kProxy = "ELF-installed-proxy";

// A new client or proxy program as the build signs it.
std::string NewClient(const std::string& payload, const std::string& version = kSignedVersion) {
  return Signed(Program(payload), version, "VelmC2");
}
std::string NewProxy(const std::string& payload, const std::string& version = kSignedVersion) {
  return Signed(Program(payload), version, "velm-proxy");
}

class ClientPackageTest : public UpdateTest {
 protected:
  ClientPackageTest() {
    WriteWholeFile(Folder.ExePath(), kRunning);
    WriteWholeFile(Folder.Path("velm-proxy"), kProxy);
    chmod(Folder.Path("velm-proxy").c_str(), 0755);
    for (const char* file : {"VelmC2", "velm-proxy"})
      EXPECT_TRUE(SetFileDate(Folder.Path(file), kSiteDate - 60 * kMinute));
  }

  std::string DebugLog() const {
    return Cp1251ToUtf8(ReadWholeFile(ChangeFileExt(Folder.ExePath(), ".log")));
  }
  // Every file in the program folder and below, hidden ones included.
  std::vector<std::string> FolderFiles(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* dir = opendir(Folder.Path(sub).c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) {
        for (const auto& inner : FolderFiles(sub + name + "/")) names.push_back(inner);
      } else {
        names.push_back(sub + name);
      }
    }
    closedir(dir);
    return names;
  }
  // A download left beside its target: a temporary file of the writer (".NAME.PID.N.tmp").
  bool HasUnverifiedFile() const {
    for (const auto& name : FolderFiles()) {
      const std::string base = name.substr(name.rfind('/') + 1);
      if (base.starts_with(".") && base.ends_with(".tmp")) return true;
    }
    return false;
  }
  static bool Executable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
  }
};

TEST_F(ClientPackageTest, ASignedNewerExecutableIsStoredRunnableAsNewExeAndTheProxyReplaced) {
  const std::string client = NewClient("new-client");
  const std::string proxy = NewProxy("new-proxy", "2.06");
  Site.PutFile("info/client/VelmC2", client, kSiteDate);
  Site.PutFile("info/client/velm-proxy", proxy, kSiteDate);
  Run();

  EXPECT_TRUE(ClientUpdated);
  EXPECT_EQ(ReadWholeFile(Folder.ExePath()), kRunning);
  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2.new-exe")), client);
  EXPECT_TRUE(Executable(Folder.Path("VelmC2.new-exe")));
  ExpectDated("VelmC2.new-exe", kSiteDate);
  // Not the running executable: renamed over the old one at once.
  EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")), proxy);
  EXPECT_TRUE(Executable(Folder.Path("velm-proxy")));
  EXPECT_TRUE(Log.HasLine("Загрузка VelmC2.new-exe ... [1kb]. Oк"));
  EXPECT_EQ(IniString("Build1"), "300");
  EXPECT_FALSE(HasUnverifiedFile());
}

// velm-proxy has no hand-over: its own new build, once checked, is renamed over its file (a
// running program's file may be replaced; the process keeps the build it started as), and no
// ".new-exe" is left that nothing would ever put in place.
TEST_F(ClientPackageTest, VelmProxyRenamesItsOwnCheckedNewBuildOverItselfAndKeepsNoNewExe) {
  struct TRunningAsProxy {
    TRunningAsProxy(const std::string& path) {
      OverrideExePathForTesting(path);
      SetOwnExeUpdate(TOwnExeUpdate::InPlace);
    }
    ~TRunningAsProxy() {
      SetOwnExeUpdate(TOwnExeUpdate::HandOver);
      OverrideExePathForTesting("");
    }
  } running(Folder.Path("velm-proxy"));
  struct stat before {};
  ASSERT_EQ(stat(Folder.Path("velm-proxy").c_str(), &before), 0);

  // The client's signed program under the tool's name is refused like anywhere else.
  Site.PutFile("info/client/velm-proxy", NewClient("as-proxy"), kSiteDate);
  Run();
  EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")), kProxy);
  EXPECT_TRUE(Log.HasLine("Загрузка velm-proxy ... ошибка: подпись файла не подтверждена"));

  const std::string proxy = NewProxy("new-proxy");
  const std::string client = NewClient("new-client");
  Site.PutFile("info/client/velm-proxy", proxy, kSiteDate + 2 * kMinute);
  Site.PutFile("info/client/VelmC2", client, kSiteDate);
  Run();
  EXPECT_FALSE(ClientUpdated);
  EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")), proxy);
  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2")), client);
  struct stat after {};
  ASSERT_EQ(stat(Folder.Path("velm-proxy").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, never written in place";
  EXPECT_TRUE(Executable(Folder.Path("velm-proxy")));
  ExpectDated("velm-proxy", kSiteDate + 2 * kMinute);
  EXPECT_TRUE(Log.HasLine("Загрузка velm-proxy ... [1kb]. Oк"));
  for (const auto& name : FolderFiles())
    EXPECT_EQ(name.find(".new-exe"), std::string::npos) << name;
  EXPECT_FALSE(HasUnverifiedFile());
  EXPECT_EQ(IniString("Build1"), "300");
}

// One rule: an executable whose signature is missing, broken, made with another key or for an
// older version, or that is no program of this machine, is never written, never installed, and
// reported; the run goes on with the other files, and the build is not saved, so a correct
// publication is fetched later.
TEST_F(ClientPackageTest, RefusedExecutablesAreNeverWrittenReportedAndFetchedAgainWhenCorrect) {
  const TSigningKey foreign = ForeignSigningKey();
  // Each case makes the bytes for the file it is listed as.
  struct {
    const char* Name;
    std::function<std::string(const std::string& role)> Bytes;
    const char* Reason;
  } cases[] = {
      {"unsigned", [](const std::string&) { return Program("new"); }, "подписи нет"},
      {"one byte changed",
       [](const std::string& role) {
         std::string bytes = Signed(Program("new"), kSignedVersion, role);
         bytes[3] ^= 0x20;
         return bytes;
       },
       "подпись неверна"},
      {"bytes appended after signing",
       [](const std::string& role) {
         return Signed(Program("new"), kSignedVersion, role) +
                "\x7f"
                "ELF";
       },
       "подписи нет"},
      {"garbage", [](const std::string&) { return std::string(5000, '\xCC'); }, "подписи нет"},
      {"signed with another key",
       [&](const std::string& role) {
         return SignContent(Program("new"), {kSignedVersion, role, kSignedCounter}, foreign);
       },
       "подпись неверна"},
      {"older version",
       [](const std::string& role) { return Signed(Program("old"), "2.04", role); },
       "подписана версия 2.04, старее работающей 2.05"},
      {"signed, but a text",
       [](const std::string& role) { return Signed("#!/bin/sh\nexit 0\n", kSignedVersion, role); },
       "это не программа для этого компьютера"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A newer date every round, so each variant is downloaded.
    const TDateTime date = kSiteDate + ++round * 2 * kMinute;
    Site.PutFile("info/client/VelmC2", c.Bytes("VelmC2"), date);
    Site.PutFile("info/client/velm-proxy", c.Bytes("velm-proxy"), date);
    Site.PutFile("info/client/readme.txt", "read me " + std::to_string(round), date);
    const size_t lines = Log.Lines().size();
    Run();

    EXPECT_FALSE(ClientUpdated);
    EXPECT_EQ(ReadWholeFile(Folder.ExePath()), kRunning);
    EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")), kProxy);
    EXPECT_FALSE(FileExists(Folder.Path("VelmC2.new-exe")));
    EXPECT_FALSE(HasUnverifiedFile());
    EXPECT_EQ(ReadWholeFile(Folder.Path("readme.txt")), "read me " + std::to_string(round));
    EXPECT_EQ(IniString("Build1"), "<none>");
    const auto all = Log.Lines();
    const std::vector<std::string> now(all.begin() + static_cast<long>(lines), all.end());
    EXPECT_EQ(std::count(now.begin(), now.end(),
                         "Загрузка VelmC2.new-exe ... ошибка: подпись файла не подтверждена"),
              1);
    EXPECT_EQ(std::count(now.begin(), now.end(),
                         "Загрузка velm-proxy ... ошибка: подпись файла не подтверждена"),
              1);
    EXPECT_NE(DebugLog().find("подпись файла не подтверждена (" + std::string(c.Reason) +
                              ") - VelmC2, " + Site.Root() + "info/client/VelmC2"),
              std::string::npos)
        << DebugLog();
  }

  Site.PutFile("info/client/VelmC2", NewClient("good"), kSiteDate + 30 * kMinute);
  Site.PutFile("info/client/velm-proxy", NewProxy("good"), kSiteDate + 30 * kMinute);
  Run();
  EXPECT_TRUE(ClientUpdated);
  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2.new-exe")), NewClient("good"));
  EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")), NewProxy("good"));
  EXPECT_EQ(IniString("Build1"), "300");
}

// One rule for the client's signed files: each is taken only as the file its signature names,
// and only from a release not older than the installed file's. Every signed file is delivered
// under every other name, and each again from an older release.
TEST_F(ClientPackageTest, ASignedFileIsTakenOnlyAsTheFileItWasSignedForAndNeverFromAnOlderRelease) {
  const std::string kManifest = "ruffle/SHA256SUMS";
  const std::vector<std::string> roles = {"VelmC2", "velm-proxy", kManifest};
  auto content = [&](const std::string& role, const std::string& what) {
    return role == kManifest ? std::string() : Program(role + " " + what);
  };
  std::map<std::string, std::string> installed;
  mkdir(Folder.Path("ruffle").c_str(), 0755);
  for (const auto& role : roles) {
    installed[role] = Signed(content(role, "installed"), kSignedVersion, role, 5);
    WriteWholeFile(Folder.Path(role), installed[role]);
    chmod(Folder.Path(role).c_str(), 0755);
    EXPECT_TRUE(SetFileDate(Folder.Path(role), kSiteDate - 60 * kMinute));
  }
  struct TCase {
    std::string Listed, Bytes, Reason;
  };
  std::vector<TCase> cases;
  for (const auto& listed : roles) {
    for (const auto& role : roles)
      if (role != listed)
        cases.push_back({listed, Signed(content(role, "new"), kSignedVersion, role, 6),
                         "подписан как другой файл клиента: " + role});
    cases.push_back({listed, Signed(content(listed, "old"), kSignedVersion, listed, 4),
                     "выпуск 4 старее установленного 5"});
  }
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Listed + ": " + c.Reason);
    Site.PutFile("info/client/" + c.Listed, c.Bytes, kSiteDate + ++round * 2 * kMinute);
    const size_t logged = DebugLog().size();
    Run();
    EXPECT_FALSE(ClientUpdated);
    for (const auto& role : roles) EXPECT_EQ(ReadWholeFile(Folder.Path(role)), installed[role]);
    EXPECT_FALSE(FileExists(Folder.Path("VelmC2.new-exe")));
    EXPECT_FALSE(HasUnverifiedFile());
    EXPECT_NE(
        DebugLog().find("подпись файла не подтверждена (" + c.Reason + ") - " + c.Listed, logged),
        std::string::npos)
        << DebugLog().substr(logged);
    EXPECT_EQ(IniString("Build1"), "<none>");
  }

  // The same release as installed, each under its own name, is taken.
  for (const auto& role : roles)
    Site.PutFile("info/client/" + role,
                 Signed(content(role, "same release"), kSignedVersion, role, 5),
                 kSiteDate + 40 * kMinute);
  Run();
  EXPECT_TRUE(ClientUpdated);
  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2.new-exe")),
            Signed(content("VelmC2", "same release"), kSignedVersion, "VelmC2", 5));
  EXPECT_EQ(ReadWholeFile(Folder.Path("velm-proxy")),
            Signed(content("velm-proxy", "same release"), kSignedVersion, "velm-proxy", 5));
  EXPECT_EQ(ReadWholeFile(Folder.Path(kManifest)),
            Signed(content(kManifest, "same release"), kSignedVersion, kManifest, 5));
  EXPECT_EQ(IniString("Build1"), "300");
}

TEST_F(ClientPackageTest, NamesThatAreNotTheClientsOwnFilesAreNeverWritten) {
  const std::string settings = "[Main]\r\nAutoUpdateEnable=1\r\n";
  WriteWholeFile(Folder.Path("VelmC2.ini"), settings);
  const char* foreign[] = {
      "VelmC2.ini",     "evil.so",        "plugins/chat.so",  "LocalProxy.log", "pub/images/a.gif",
      "VelmC2.new-exe", "VelmC2.old-exe", "velm_client.lock", "ruffleX/a.js",   "Ruffle/a.js"};
  for (const char* name : foreign)
    Site.PutFile(std::string("info/client/") + name, Signed(Program("payload")), kSiteDate);
  // The same foreign name twice in one list is logged once.
  Site.AddRawListLine(TUpdateTestSite::kClientList, "info/client/evil.so\t" + ListDate(kSiteDate));
  Site.PutFile("info/client/README.TXT", "read me", kSiteDate);
  const auto before = FolderFiles();
  Run();

  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2.ini")).substr(0, settings.size()), settings);
  for (const char* name : foreign) {
    if (std::string(name) != "VelmC2.ini") {
      EXPECT_FALSE(FileExists(Folder.Path(name))) << name;
    }
    EXPECT_EQ(Site.CountTarget(std::string("info/client/") + name), 0u) << name;
  }
  // A text of the client's in other letter case lands under the client's spelling.
  EXPECT_EQ(ReadWholeFile(Folder.Path("readme.txt")), "read me");
  EXPECT_FALSE(FileExists(Folder.Path("README.TXT")));
  const std::string log = DebugLog();
  for (const char* name : foreign) {
    const std::string line =
        std::string("файл не принадлежит клиенту и пропущен: ") + name + "\r\n";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name;
  }
  // The client's own files are all there were to write: the build counts as done.
  EXPECT_EQ(IniString("Build1"), "300");
  EXPECT_FALSE(HasUnverifiedFile());
  EXPECT_GE(FolderFiles().size(), before.size());
}

TEST_F(ClientPackageTest, AListFullOfForeignNamesLogsAFewAndThenOneLine) {
  for (size_t i = 0; i < 3 * kMaxSkippedNamesLogged; ++i)
    Site.AddRawListLine(TUpdateTestSite::kClientList,
                        "info/client/x" + std::to_string(i) + ".so\t" + ListDate(kSiteDate));
  Run();
  const std::string log = DebugLog();
  size_t named = 0;
  for (size_t at = log.find("и пропущен: x"); at != std::string::npos;
       at = log.find("и пропущен: x", at + 1))
    ++named;
  EXPECT_EQ(named, kMaxSkippedNamesLogged);
  EXPECT_NE(log.find("другие файлы, не принадлежащие клиенту, тоже пропущены"), std::string::npos);
  EXPECT_EQ(IniString("Build1"), "300");
}

// The emulator's files: each must be listed, with its SHA-256, in the signed manifest that the
// site publishes in the same folder.
class EmulatorFilesTest : public ClientPackageTest {
 protected:
  // Publishes files (name below ruffle/ -> bytes) with a manifest made from manifestFiles.
  void Publish(const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& manifestFiles, TDateTime date,
               bool signManifest = true) {
    // Made in a folder of its own, as the build makes it for its emulator folder.
    char staging[] = "/tmp/velm-staging-XXXXXX";
    ASSERT_TRUE(mkdtemp(staging));
    const std::string dir = std::string(staging) + "/";
    for (const auto& [name, bytes] : manifestFiles) WriteWholeFile(dir + name, bytes);
    std::string error;
    ASSERT_TRUE(
        WriteEmulatorManifestFile(dir, {"2.05", "", kSignedCounter}, BuildSigningKey(), error));
    std::string manifest = ReadWholeFile(dir + "SHA256SUMS");
    std::filesystem::remove_all(dir);
    if (!signManifest) manifest = std::string(WithoutSignature(manifest));
    Site.PutFile("info/client/ruffle/SHA256SUMS", manifest, date);
    for (const auto& [name, bytes] : files) Site.PutFile("info/client/ruffle/" + name, bytes, date);
  }
};

TEST_F(EmulatorFilesTest, FilesInTheSignedManifestAreInstalledAndOthersRefused) {
  const std::map<std::string, std::string> first = {{"ruffle.js", "ruffle 1"},
                                                    {"core.wasm", "wasm 1"}};
  Publish(first, first, kSiteDate);
  Run();
  EXPECT_EQ(ReadWholeFile(Folder.Path("ruffle/ruffle.js")), "ruffle 1");
  EXPECT_EQ(ReadWholeFile(Folder.Path("ruffle/core.wasm")), "wasm 1");
  EXPECT_TRUE(CheckSignedFile(Folder.Path("ruffle/SHA256SUMS"), {"2.05", "ruffle/SHA256SUMS", 0},
                              kClientPublicKey)
                  .Valid());
  EXPECT_EQ(IniString("Build1"), "300");

  struct {
    const char* Name;
    std::map<std::string, std::string> Files, Listed;
    bool SignManifest;
    const char* Reason;
  } cases[] = {
      {"changed file, old manifest",
       {{"ruffle.js", "ruffle 2"}},
       first,
       true,
       "SHA-256 не совпадает со списком эмулятора"},
      {"file the manifest does not name",
       {{"extra.js", "extra"}},
       first,
       true,
       "файла нет в списке эмулятора"},
      {"unsigned manifest",
       {{"ruffle.js", "ruffle 2"}},
       {{"ruffle.js", "ruffle 2"}},
       false,
       "список файлов эмулятора не подтверждён"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Site.SetBuild(TUpdateTestSite::kClientBuild, std::to_string(301 + round));
    Publish(c.Files, c.Listed, kSiteDate + ++round * 2 * kMinute, c.SignManifest);
    Run();
    EXPECT_EQ(ReadWholeFile(Folder.Path("ruffle/ruffle.js")), "ruffle 1");
    EXPECT_FALSE(FileExists(Folder.Path("ruffle/extra.js")));
    EXPECT_FALSE(HasUnverifiedFile());
    EXPECT_EQ(IniString("Build1"), "300");
    EXPECT_NE(DebugLog().find(c.Reason), std::string::npos);
  }
}

TEST_F(ClientPackageTest, ARolledBackExecutableIsReportedOnceAndNeverInstalledAgain) {
  const std::string failed = NewClient("did not start");
  Site.PutFile("info/client/VelmC2", failed, kSiteDate);
  // The self-update's record of the executable that did not start.
  RecordFailedClientFile(CheckSignedBytes(failed, {}, kClientPublicKey));
  Run();
  EXPECT_FALSE(ClientUpdated);
  EXPECT_FALSE(FileExists(Folder.Path("VelmC2.new-exe")));
  EXPECT_EQ(Log.CountLines("Обновление клиента отменено: новая версия не запустилась"), 1u);
  EXPECT_TRUE(
      Log.HasLine("Загрузка VelmC2.new-exe ... пропущено: эта сборка клиента уже не запустилась"));
  EXPECT_NE(DebugLog().find("Обновление клиента отменено"), std::string::npos);
  // Left out on purpose, not failed: the build is stored and the list not asked for again.
  EXPECT_EQ(IniString("Build1"), "300");
  Run();
  EXPECT_EQ(Log.CountLines("Обновление клиента отменено: новая версия не запустилась"), 1u);
  EXPECT_EQ(Site.CountTarget(TUpdateTestSite::kClientList), 1u);

  // Whatever a build page says, only other bytes are installed: the same file again is left out,
  // a fixed one (same release counter, other content) is taken.
  Site.SetBuild(TUpdateTestSite::kClientBuild, "301");
  Site.PutFile("info/client/VelmC2", failed, kSiteDate + 2 * kMinute);
  Run();
  EXPECT_FALSE(ClientUpdated);
  Site.SetBuild(TUpdateTestSite::kClientBuild, "302");
  Site.PutFile("info/client/VelmC2", NewClient("fixed"), kSiteDate + 4 * kMinute);
  Run();
  EXPECT_TRUE(ClientUpdated);
  EXPECT_EQ(ReadWholeFile(Folder.Path("VelmC2.new-exe")), NewClient("fixed"));
}

// An installed program is updated by the package manager: the client package is skipped without
// asking the site and said once on the splash and in the log; the graphics update as usual.
TEST_F(ClientPackageTest, AnInstalledProgramSkipsTheClientPackageAndUpdatesTheGraphics) {
  TScopedEnv xdg("XDG_DATA_HOME", Folder.Path("home"));
  WriteWholeFile(Folder.Path(kInstalledMarkerName), "");
  Site.PutFile("info/client/VelmC2", NewClient("new-client"), kSiteDate);
  Site.PutFile("images/a.gif", "GIF89a-a", kSiteDate);
  Run();

  const std::string skipped = kInstalledClientSkippedText;
  EXPECT_EQ(Log.CountLines(skipped), 1u);
  size_t logged = 0;
  const std::string log = DebugLog();
  for (size_t at = log.find(skipped); at != std::string::npos; at = log.find(skipped, at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u);
  for (const auto& target : Site.Targets())
    EXPECT_NE(target.rfind("info/client/", 0), 0u) << target;
  EXPECT_FALSE(ClientUpdated);
  EXPECT_FALSE(FileExists(Folder.Path("VelmC2.new-exe")));
  EXPECT_EQ(ReadWholeFile(Folder.ExePath()), kRunning);
  EXPECT_EQ(ReadWholeFile(Folder.Path("pub/images/a.gif")), "GIF89a-a");
  EXPECT_FALSE(LastAllListsFailed);
}

}  // namespace
}  // namespace velm::test
