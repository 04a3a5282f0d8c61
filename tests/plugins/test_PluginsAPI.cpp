/*
 * Tests the plug-in interface's data types and entry points. It covers the wide-string layout with
 * its byte-count prefix, reference-counted ANSI strings and their constants, and lenient reading
 * of variants, including a reference that points back at itself. It also covers the browser page
 * table of function and context pairs that plug-ins call, how a failing browser operation is
 * handled, and PluginMenuClick routing to the plug-in at the tag with hot keys off.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/HotKeys.h"
#include "platform/ExceptionInfo.h"
#include "plugins/Plugins.h"
#include "plugins/PluginsAPI.h"
#include "plugins/support/PluginTestSupport.h"

using namespace velm;
using velm::test::PointerText;
using velm::test::TPluginFolder;
using velm::test::TRecording;
using velm::test::TRecordingBrowser;

TEST(PluginTexts, WideStringLayout) {
  VelmWideString s = NewWideString(u"Аб1");
  ASSERT_NE(s, nullptr);
  uint32_t bytes = 0;
  // The four bytes before the text hold its size in bytes: three UTF-16 units make 6.
  std::memcpy(&bytes, reinterpret_cast<const char*>(s) - 4, 4);
  EXPECT_EQ(bytes, 6u);  // a byte count, not a character count
  EXPECT_EQ(s[0], u'А');
  // A zero unit follows the three characters.
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(VelmWideStringLength(s), 3u);
  EXPECT_EQ(WideStringText(s), u"Аб1");
  VelmWideStringFree(s);

  // The empty text is null; null reads back as empty and can be freed.
  EXPECT_EQ(NewWideString(u""), nullptr);  // the empty text is the null pointer
  EXPECT_EQ(WideStringText(nullptr), u"");
  VelmWideStringFree(nullptr);
}

TEST(PluginTexts, CountedStringReferences) {
  VelmAnsiString s = VelmAnsiStringAlloc("abc", 3);
  int32_t header[2];
  // The eight bytes before the text hold two 32-bit fields, reference count then length.
  std::memcpy(header, s - 8, 8);
  EXPECT_EQ(header[0], 1);  // reference count
  EXPECT_EQ(header[1], 3);  // length
  EXPECT_EQ(s[3], '\0');

  VelmAnsiString second = VelmAnsiStringAddRef(s);
  // Release nulls the caller's pointer and drops one of the two references, so second still holds
  // the text.
  VelmAnsiStringRelease(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(second, "abc");                // still alive: the second reference holds it
  VelmAnsiStringAssign(&second, "replaced");  // frees the old text with its last reference
  // "replaced" has 8 characters.
  EXPECT_EQ(VelmAnsiStringLength(second), 8);
  VelmAnsiStringRelease(&second);

  VELM_ANSI_CONSTANT(constant, "fixed");
  VelmAnsiString c = VELM_ANSI_CONSTANT_TEXT(constant);
  // A constant is not counted: AddRef returns the same pointer, and RefCount stays -1.
  EXPECT_EQ(VelmAnsiStringAddRef(c), c);
  VelmAnsiStringRelease(&c);  // never written, never freed
  EXPECT_EQ(constant.RefCount, -1);
  EXPECT_EQ(VelmAnsiStringLength(VELM_ANSI_CONSTANT_TEXT(constant)), 5);
}

TEST(PluginTexts, VariantsReadLeniently) {
  TVariant i, b, s, num, bad, empty, ref;
  i.Int(-7);
  b.Bool(true);
  s.String(u"текст");
  num.String(u"12");
  bad.String(u"12x");
  VelmVariant* target = s.Ptr();
  // ref points at s's variant without owning it, and it is set back to empty at the end.
  ref.Ptr()->Type = VELM_VT_BYREF_VARIANT;
  ref.Ptr()->Value.Ref = target;

  EXPECT_EQ(VariantInt(i.Ptr()), -7);
  EXPECT_EQ(VariantInt(num.Ptr()), 12);
  // Text that is not wholly a number gives the default, 9 here.
  EXPECT_EQ(VariantInt(bad.Ptr(), 9), 9);
  EXPECT_EQ(VariantInt(nullptr, 4), 4);
  EXPECT_EQ(VariantInt(empty.Ptr(), 4), 4);
  // A true Bool is stored as -1.
  EXPECT_EQ(b.Ptr()->Value.Bool, -1);
  EXPECT_TRUE(VariantBool(b.Ptr()));
  // A nonzero integer such as -7 reads as true.
  EXPECT_TRUE(VariantBool(i.Ptr()));
  // The by-reference variant is followed to s's text.
  EXPECT_EQ(VariantText(ref.Ptr()), u"текст");
  EXPECT_EQ(VariantText(i.Ptr()), u"-7");
  EXPECT_EQ(VariantText(nullptr), u"");

  // A by-reference variant pointing at itself must not hang the client.
  VelmVariant loop{};
  loop.Type = VELM_VT_BYREF_VARIANT;
  loop.Value.Ref = &loop;
  // The self-reference yields the empty text and the given default instead of looping.
  EXPECT_EQ(VariantText(&loop), u"");
  EXPECT_EQ(VariantInt(&loop, 3), 3);
  ref.Ptr()->Type = VELM_VT_EMPTY;  // the reference owns nothing
}

TEST(BrowserPage, EveryOperationReachesTheTabsBrowser) {
  TPluginFolder f;
  f.Install("Recorder", "R.so");
  f.Load();
  TRecordingBrowser browser;
  int document = 0;
  browser.DocumentHandle = ToPluginObject(&document);
  TBrowserPage page;
  FillBrowserPage(page, browser);
  // The page is VELM_BROWSER_PAGE_ENTRIES pairs of pointer-sized words: a function, then its
  // context.
  for (size_t k = 0; k < VELM_BROWSER_PAGE_ENTRIES; ++k) {
    void* const* entry = reinterpret_cast<void* const*>(&page) + 2 * k;
    EXPECT_NE(entry[0], nullptr) << k;
    EXPECT_EQ(entry[1], &browser) << k;  // the context word
  }

  TRecording rec;
  auto exercise = reinterpret_cast<void (*)(TBrowserPage*)>(
      test::PluginSymbol(LoadedPlugins[0], "RecorderExercisePage"));
  ASSERT_NE(exercise, nullptr);
  // The recorder calls every operation on the page; actions land in browser.Calls and the answers
  // to queries come back as recorder lines.
  exercise(&page);

  EXPECT_EQ(browser.Calls,
            (std::vector<std::string>{
                "GoBack", "GoForward", "Navigate http://site/a 1 [main] [a=1] [X-A: b\r\n]",
                "Navigate http://site/a 0 [] [] []", "Refresh", "Refresh2 3", "Stop"}));
  std::string self = PointerText(&browser);
  // The recorder prints the browser's name with escaped characters, and it prints the true Busy as
  // -1.
  EXPECT_EQ(rec.Lines,
            (std::vector<std::string>{
                "R.so: objects " + self + " " + self + " " + self + " " + PointerText(&document),
                "R.so: rect 1 2 640 -480",
                "R.so: location '\\u0413\\u043B\\u0430\\u0432\\u043D\\u0430\\u044F' "
                "'http://site/index.php'",
                "R.so: busy -1",
            }));
}

TEST(BrowserPage, FailingOperationIsLoggedAndNeverUnwindsIntoThePlugin) {
  TPluginFolder f;
  f.Install("Recorder", "R.so");
  f.Load();
  TRecordingBrowser browser;
  // Stop records itself and then throws.
  browser.StopThrows = true;
  TBrowserPage page;
  FillBrowserPage(page, browser);
  TRecording rec;
  auto exercise = reinterpret_cast<void (*)(TBrowserPage*)>(
      test::PluginSymbol(LoadedPlugins[0], "RecorderExercisePage"));
  exercise(&page);
  // The plug-in carried on after Stop and used the remaining operations.
  EXPECT_EQ(rec.Lines.size(), 4u);
  // The exception's message went to the debug log.
  EXPECT_NE(f.DebugLog().find("browser gone"), std::string::npos);
}

TEST(PluginMenu, ClickCallsShowSettingsOfThePluginAtTheTagWithHotKeysOff) {
  TPluginFolder f;
  f.Install("NoEvents", "A.so");
  f.Install("Recorder", "B.so");
  // The tail makes C.so a separate copy, with its own hook and counter apart from B.so's.
  f.Install("Recorder", "C.so", "copy");
  f.Install("Failing", "D.so");
  f.Load();
  ASSERT_EQ(LoadedPlugins.size(), 4u);
  HotKeysEnabled = true;
  struct TSeen {
    int calls = 0;
    bool hotKeys = true;
  } seen;
  using THook = void (*)(void*);
  auto setHook = reinterpret_cast<void (*)(THook, void*)>(
      test::PluginSymbol(LoadedPlugins[2], "RecorderSetShowSettingsHook"));
  setHook(
      [](void* context) {
        auto* s = static_cast<TSeen*>(context);
        ++s->calls;
        s->hotKeys = HotKeysEnabled;
      },
      &seen);
  auto count = [](const TPlugin& p) {
    return reinterpret_cast<int (*)()>(test::PluginSymbol(p, "RecorderShowSettingsCount"))();
  };

  // Tag 2 is the third loaded plug-in, C.so, which holds the hook.
  PluginMenuClick(2);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.hotKeys);
  EXPECT_TRUE(HotKeysEnabled);
  // B.so, a copy of the same recorder, was not asked.
  EXPECT_EQ(count(LoadedPlugins[1]), 0);
  EXPECT_EQ(count(LoadedPlugins[2]), 1);

  // A plug-in that fails in ShowSettings: the failure goes on to the application's hook, and
  // the shortcuts are back on.
  try {
    // D.so fails in ShowSettings, and the failure arrives as an EExternal that names the module.
    PluginMenuClick(3);
    ADD_FAILURE() << "no exception";
  } catch (const EExternal& e) {
    EXPECT_NE(std::string(e.what()).find("in module 'D.so'"), std::string::npos) << e.what();
  }
  // Hot keys are back on even though the call threw.
  EXPECT_TRUE(HotKeysEnabled);

  // Tags outside the table, 4 with four plug-ins and -1, call nothing and do not throw.
  PluginMenuClick(4);  // no such plug-in
  PluginMenuClick(-1);
  EXPECT_EQ(seen.calls, 1);
  setHook(nullptr, nullptr);
}
