// Connection settings: INI keys first, the system proxy (through the registry) for what the INI
// file leaves out, and whole snapshots for readers on other threads.
#include "net/Transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/Encoding.h"
#include "platform/Registry.h"
#include "support/TestFolder.h"

namespace velm {
namespace {

// A program folder with its own INI file and an in-memory registry for the test's scope.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshRegistry(); }
  void FreshRegistry() {
    auto registry = std::make_unique<TMemoryRegistry>();
    fRegistry = registry.get();
    SetRegistry(std::move(registry));
  }
  void TearDown() override {
    SetRegistry(nullptr);
    FinalizeTransport();
  }
  void SetSystem(const std::optional<std::string>& proxyServer,
                 const std::optional<TRegValue>& proxyEnable) {
    if (proxyServer)
      fRegistry->WriteValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyServer",
                            TRegValue::FromString(*proxyServer));
    if (proxyEnable)
      fRegistry->WriteValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyEnable",
                            *proxyEnable);
  }
  void WriteIni(const std::string& text) { test::WriteWholeFile(fFolder.ExePath() + ".ini", text); }

  test::TTestProgramFolder fFolder;
  TMemoryRegistry* fRegistry = nullptr;
};

struct TDefaultsCase {
  const char* Name;
  std::optional<std::string> ProxyServer;
  std::optional<TRegValue> ProxyEnable;
  std::string Ini;  // INI file text; empty: no file
  TTransportSettings Expected;
};

TEST_F(TransportTest, DefaultsComeFromTheSystemProxyUnlessTheIniFileHasTheKey) {
  using V = TRegValue;
  const std::vector<TDefaultsCase> cases = {
      {"nothing anywhere: direct", {}, {}, "", {false, "", 80, false, "", ""}},
      {"http= part of a list",
       "http=Proxy.Local:3128;ftp=f.local:21",
       {},
       "",
       {true, "proxy.local", 3128, false, "", ""}},
      {"http= part last", "ftp=f:21;http=p:8080", {}, "", {true, "p", 8080, false, "", ""}},
      {"single host and port", "10.0.0.1:8080", {}, "", {true, "10.0.0.1", 8080, false, "", ""}},
      {"other protocols only: taken whole",
       "ftp=f:21;https=s:443",
       {},
       "",
       {true, "ftp=f", 80, false, "", ""}},
      {"host without colon", "proxyhost", {}, "", {true, "proxyhost", 80, false, "", ""}},
      {"empty http= part", "http=;ftp=f:21", {}, "", {false, "", 80, false, "", ""}},
      {"port not a number", "p:abc", {}, "", {true, "p", 80, false, "", ""}},
      {"enable 0 keeps address and port",
       "h:3128",
       V::FromDWord(0),
       "",
       {false, "h", 3128, false, "", ""}},
      {"enable dword 5", {}, V::FromDWord(5), "", {true, "", 80, false, "", ""}},
      {"enable binary 0", "h:1", V::FromBinary({0, 1}), "", {false, "h", 1, false, "", ""}},
      {"enable binary 1", {}, V::FromBinary({1}), "", {true, "", 80, false, "", ""}},
      {"enable binary empty", "h:1", V::FromBinary({}), "", {false, "h", 1, false, "", ""}},
      {"INI UseProxy wins for its key only",
       "h:3128",
       {},
       "[Transport]\r\nUseProxy=0\r\n",
       {false, "h", 3128, false, "", ""}},
      {"INI port wins, address still from system",
       "h:3128",
       {},
       "[Transport]\r\nProxyPort=8000\r\n",
       {true, "h", 8000, false, "", ""}},
      {"INI port not a number gives the system port",
       "h:3128",
       {},
       "[Transport]\r\nProxyPort=80a\r\n",
       {true, "h", 3128, false, "", ""}},
      {"INI boolean: any integer but 0 is true",
       {},
       {},
       "[Transport]\r\nUseProxy=7\r\n",
       {true, "", 80, false, "", ""}},
      {"all six from the INI file",
       "h:3128",
       V::FromDWord(1),
       "[Transport]\r\nUseProxy=0\r\nProxyAddress=px\r\nProxyPort=-5\r\nUseProxyAuth=1\r\n"
       "ProxyUserName=u\r\nProxyPassword=p:w\r\n",
       {false, "px", -5, true, "u", "p:w"}},
  };
  for (const TDefaultsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FreshRegistry();
    SetSystem(c.ProxyServer, c.ProxyEnable);
    if (!c.Ini.empty())
      WriteIni(c.Ini);
    else
      std::remove((fFolder.ExePath() + ".ini").c_str());
    LoadTransportSettings();
    const TTransportSettings s = TransportSettings();
    EXPECT_EQ(s.UseProxy, c.Expected.UseProxy);
    EXPECT_EQ(s.ProxyAddress, c.Expected.ProxyAddress);
    EXPECT_EQ(s.ProxyPort, c.Expected.ProxyPort);
    EXPECT_EQ(s.UseProxyAuth, c.Expected.UseProxyAuth);
    EXPECT_EQ(s.ProxyUserName, c.Expected.ProxyUserName);
    EXPECT_EQ(s.ProxyPassword, c.Expected.ProxyPassword);
  }
}

TEST_F(TransportTest, ProxyEnableTextForms) {
  // The text is lower-cased but not trimmed; an unlisted text leaves the proxy on.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"yes", true},       {"t", true},   {"1", true},         {"TRUE", true}, {"none", false},
      {"disabled", false}, {"No", false}, {"0", false},        {"f", false},   {"maybe", true},
      {" no", true},       {"", true},    {"no false", false}, {"es", true},
  };
  for (const auto& [text, enabled] : cases) {
    SCOPED_TRACE("ProxyEnable=\"" + text + "\"");
    FreshRegistry();
    SetSystem({}, TRegValue::FromString(text));
    std::string address = "x";
    int32_t port = 0;
    bool on = !enabled;
    ReadSystemProxy(address, port, on);
    EXPECT_EQ(on, enabled);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 80);
  }
}

TEST(TransportSystemProxy, LinuxRegistryTakesTheProxyAndItsLoginFromHttpProxy) {
  struct {
    const char* Name;
    const char* Env;  // http_proxy
    std::string Ini;
    TTransportSettings Expected;
  } cases[] = {
      {"login percent-decoded",
       "http://us%65r:p%40ss%3Aw%25rd@Proxy.Example:3128/",
       "",
       {true, "proxy.example", 3128, true, "user", "p@ss:w%rd"}},
      {"user without password", "http://user@px:8080", "", {true, "px", 8080, true, "user", ""}},
      {"no login", "http://px:8080/", "", {true, "px", 8080, false, "", ""}},
      {"INI keys win one by one",
       "http://user:secret@px:3128/",
       "[Transport]\r\nProxyPassword=typed\r\n",
       {true, "px", 3128, true, "user", "typed"}},
      {"authentication switched off in the INI file",
       "http://user:secret@px:3128/",
       "[Transport]\r\nUseProxyAuth=0\r\n",
       {true, "px", 3128, false, "user", "secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTestProgramFolder folder;
    if (!c.Ini.empty()) test::WriteWholeFile(folder.ExePath() + ".ini", c.Ini);
    SetRegistry(nullptr);  // the platform's own registry
    setenv("http_proxy", c.Env, 1);
    LoadTransportSettings();
    unsetenv("http_proxy");
    const TTransportSettings s = TransportSettings();
    FinalizeTransport();
    EXPECT_EQ(s, c.Expected);
  }
}

TEST(ExtractBetween, FirstStartMarkerUpToNextEndMarkerOrEnd) {
  struct {
    const char* S;
    bool Found;
    const char* R;
  } cases[] = {
      {"a=1;http=h:1;b=2", true, "h:1"}, {"http=h:1", true, "h:1"},     {"http=h:1;", true, "h:1"},
      {";x;http=;", true, ""},           {"xhttp=a;http=b", true, "a"}, {"h:1", false, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.S);
    std::string r = "untouched";
    EXPECT_EQ(ExtractBetween(c.S, "http=", ";", r), c.Found);
    EXPECT_EQ(r, c.R);
  }
}

TEST_F(TransportTest, SaveWritesAllSixKeysInOrderAndLoadReadsThemBack) {
  SetSystem("sys:1", TRegValue::FromDWord(1));
  const TTransportSettings typed{false, "proxy.example", 70000, true, Ansi("Пользователь"), "p=w"};
  SetTransportSettings(typed);
  SaveTransportSettings();

  const std::string ini = test::ReadWholeFile(fFolder.ExePath() + ".ini");
  size_t at = ini.find("[Transport]");
  ASSERT_NE(at, std::string::npos) << ini;
  for (const char* line : {"UseProxy=0", "ProxyAddress=proxy.example", "ProxyPort=70000",
                           "UseProxyAuth=1", "ProxyUserName=", "ProxyPassword=p=w"}) {
    size_t next = ini.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " missing or out of order in\n" << ini;
    at = next;
  }

  SetTransportSettings({});
  LoadTransportSettings();
  EXPECT_EQ(TransportSettings(), typed);
}

TEST(TransportSettingsSnapshot, ReadersNeverSeeAMixOfOldAndNew) {
  const TTransportSettings a{true, std::string(4000, 'a'), 1111, true, std::string(300, 'u'), "pa"};
  const TTransportSettings b{false, std::string(10, 'b'), 2222, false, "", std::string(5000, 'p')};
  SetTransportSettings(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        TTransportSettings s = TransportSettings();
        if (!(s == a) && !(s == b)) ++torn;
      }
    });
  for (int i = 0; i < 20000; ++i) SetTransportSettings(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  FinalizeTransport();
  EXPECT_EQ(TransportSettings(), TTransportSettings{});
}

}  // namespace
}  // namespace velm
