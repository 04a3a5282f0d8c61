/*
 * Checks how the browser version is read from the registry and judged. Values are written into an
 * in-memory registry installed with SetRegistry. ReadBrowserVersion must return the raw string, or
 * an empty one when there is no value, and BrowserVersionPasses must accept only what each case
 * marks good. Installing no registry brings back the default TLinuxRegistry, as the last test
 * shows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/BrowserVersion.h"
#include "platform/Registry.h"

using namespace velm;

TEST(BrowserVersion, RuleOnTheTextBeforeTheFirstDot) {
  // By the table, the text before the first dot must be a plain integer of 6 or more with a dot
  // after it: "9" alone fails though "9." passes, 5 fails, and spaces, signs, letters or an
  // integer too large all fail.
  struct Case {
    std::optional<std::string> version;  // nullopt: no value at all
    bool good;
  } cases[] = {
      {"6.0.2900.2180", true},
      {"6.0", true},
      {"9", false},  // a bare number without a dot
      {"9.", true},
      {"9.anything", true},
      {"108.0.5359.220", true},  // what the embedded engine reports
      {"5.5", false},
      {"5.99.6", false},
      {"", false},
      {".6", false},
      {"x6.0", false},
      {"6x.0", false},
      {" 6.0", false},
      {"-7.0", false},
      {"99999999999999999999.0", false},  // no integer fits
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh registry, so a nullopt case really has no value left over from the
    // case before it.
    auto registry = std::make_unique<TMemoryRegistry>();
    if (c.version)
      registry->WriteValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version",
                           TRegValue::FromString(*c.version));
    SetRegistry(std::move(registry));
    const std::string shown = c.version.value_or("<missing>");
    EXPECT_EQ(ReadBrowserVersion(), c.version.value_or("")) << shown;
    EXPECT_EQ(BrowserVersionPasses(), c.good) << shown;
  }
  SetRegistry(nullptr);
}

TEST(BrowserVersion, ValueOfAnotherKindOrUnderAnotherRootCountsAsMissing) {
  auto registry = std::make_unique<TMemoryRegistry>();
  // A DWORD under LocalMachine and a string under CurrentUser: neither one is read, so both calls
  // give the missing answer.
  registry->WriteValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version",
                       TRegValue::FromDWord(7));
  registry->WriteValue(TRegRoot::CurrentUser, kBrowserVersionKey, "Version",
                       TRegValue::FromString("8.0"));
  SetRegistry(std::move(registry));
  EXPECT_EQ(ReadBrowserVersion(), "");
  EXPECT_FALSE(BrowserVersionPasses());
  SetRegistry(nullptr);
}

TEST(BrowserVersion, DefaultRegistryAnswersTheEngineVersion) {
  SetRegistry(nullptr);
  auto* engine = dynamic_cast<TLinuxRegistry*>(&Registry());
  ASSERT_NE(engine, nullptr);
  engine->SetBrowserVersion("108.0.5359.220");
  EXPECT_TRUE(BrowserVersionPasses());
  engine->SetBrowserVersion("");
  EXPECT_FALSE(BrowserVersionPasses());
}
