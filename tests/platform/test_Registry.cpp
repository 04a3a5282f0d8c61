#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Registry.h"

using namespace velm;

TEST(Registry, MemoryRegistryIgnoresLetterCase) {
  TMemoryRegistry reg;
  reg.WriteValue(TRegRoot::CurrentUser, "Software\\Velm2", "Value", TRegValue::FromDWord(7));
  TRegValue v;
  ASSERT_TRUE(reg.ReadValue(TRegRoot::CurrentUser, "SOFTWARE\\velm2", "value", v));
  EXPECT_EQ(v.DWord, 7u);
  EXPECT_FALSE(reg.ReadValue(TRegRoot::LocalMachine, "Software\\Velm2", "Value", v));
}

TEST(Registry, ProxyServerFromUrl) {
  struct Case {
    const char* url;
    const char* server;
  } cases[] = {
      {"http://proxy.local:3128/", "proxy.local:3128"},
      {"http://user:secret@10.1.2.3:8080/", "10.1.2.3:8080"},
      {"proxy:80", "proxy:80"},
      {"http://proxy.local/", ""},
      {"http://proxy.local:/", ""},
      {"http://proxy.local:80a/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyServerFromUrl(c.url), c.server) << c.url;
}

TEST(Registry, ProxyCredentialsFromUrl) {
  struct Case {
    const char* url;
    bool found;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://user:secret@10.1.2.3:8080/", true, "user", "secret"},
      {"http://%D0%B8%D0%BC%D1%8F:a%3Ab%40c%2F%zz@px:1", true, "\xD0\xB8\xD0\xBC\xD1\x8F",
       "a:b@c/%zz"},
      {"http://a@b:c@px:1/", true, "a@b", "c"},  // the last "@" ends the login
      {"http://user@px:3128", true, "user", ""},
      {"http://px:3128/", false, "-", "-"},
      {"http://user:pw@px/", false, "-", "-"},  // no port: no proxy address at all
  };
  for (const auto& c : cases) {
    std::string user = "-", password = "-";
    EXPECT_EQ(ProxyCredentialsFromUrl(c.url, user, password), c.found) << c.url;
    EXPECT_EQ(user, c.user) << c.url;
    EXPECT_EQ(password, c.password) << c.url;
  }
}

TEST(Registry, LinuxRegistryAnswersFromTheEnvironment) {
  setenv("http_proxy", "http://u:p@px.example:3128/", 1);
  TLinuxRegistry reg;
  TRegValue v;
  ASSERT_TRUE(reg.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyServer", v));
  EXPECT_EQ(v.Text, "px.example:3128");
  ASSERT_TRUE(reg.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyEnable", v));
  EXPECT_EQ(v.Kind, TRegValue::TKind::DWord);
  EXPECT_EQ(v.DWord, 1u);
  unsetenv("http_proxy");
  EXPECT_FALSE(reg.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyServer", v));

  EXPECT_FALSE(reg.ReadValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version", v));
  reg.SetBrowserVersion("102.0.5005.177");
  ASSERT_TRUE(reg.ReadValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version", v));
  EXPECT_EQ(v.Text, "102.0.5005.177");
  // A written value wins over what the platform answers.
  reg.WriteValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version",
                 TRegValue::FromString("5.5"));
  ASSERT_TRUE(reg.ReadValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version", v));
  EXPECT_EQ(v.Text, "5.5");
}
