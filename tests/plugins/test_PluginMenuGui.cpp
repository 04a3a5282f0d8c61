/*
 * Tests BuildPluginMenu on a menu that already holds the main window's fixed entry and separator.
 * It checks that one action is added per loaded plug-in, in load order, tagged with the plug-in's
 * index and without shortcut or check. It also checks that triggering an action calls only that
 * plug-in's settings, with hot keys off during the call and on again afterwards.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "common/HotKeys.h"
#include "plugins/support/GuiTestSupport.h"
#include "plugins/support/PluginTestSupport.h"
#include "ui/app/PluginMenu.h"

using namespace velm;
using velm::test::TPluginFolder;

namespace {

// The plug-ins menu of the main window before the plug-ins are added.
void AddFixedEntries(QMenu& miPlugins) {
  miPlugins.addAction(QString::fromUtf8("Подключенные модули..."));
  miPlugins.addSeparator();
}

}  // namespace

TEST(PluginMenuGui, WithoutPluginsOnlyTheTwoFixedEntries) {
  test::GuiApp();
  TPluginFolder f;
  f.Load();
  QMenu miPlugins;
  AddFixedEntries(miPlugins);
  // With no plug-ins nothing is added to the menu, yet the returned object is still non-null and
  // kept for the test's scope.
  auto stub = BuildPluginMenu(&miPlugins);
  EXPECT_NE(stub, nullptr);
  EXPECT_EQ(miPlugins.actions().size(), 2);
}

TEST(PluginMenuGui, ThirdItemOpensTheThirdPluginsSettings) {
  test::GuiApp();
  TPluginFolder f;
  f.Install("NoEvents", "A.so");
  f.Install("RecorderCyrillic", "B.so");
  f.Install("Recorder", "C.so");
  f.Load();
  QMenu miPlugins;
  AddFixedEntries(miPlugins);
  auto stub = BuildPluginMenu(&miPlugins);

  const QList<QAction*> items = miPlugins.actions();
  // The two fixed entries plus the three plug-ins make 5.
  ASSERT_EQ(items.size(), 5);
  const char* captions[] = {"No events", "Журнал событий", "Recorder"};
  for (int i = 0; i < 3; ++i) {
    // Plug-in actions follow the two fixed entries, so item 2+i belongs to plug-in i.
    QAction* item = items[2 + i];
    EXPECT_EQ(item->text(), QString::fromUtf8(captions[i]));
    EXPECT_EQ(item->data().toInt(), i);  // the tag
    EXPECT_TRUE(item->shortcut().isEmpty());
    EXPECT_FALSE(item->isChecked());
    EXPECT_TRUE(item->isEnabled());
  }

  HotKeysEnabled = true;
  struct TSeen {
    int calls = 0;
    bool hotKeys = true;
  } seen;
  using THook = void (*)(void*);
  // The hook goes on the third loaded plug-in, C.so, which items[4] stands for.
  auto setHook = reinterpret_cast<void (*)(THook, void*)>(
      test::PluginSymbol(LoadedPlugins[2], "RecorderSetShowSettingsHook"));
  ASSERT_NE(setHook, nullptr);
  setHook(
      [](void* context) {
        auto* s = static_cast<TSeen*>(context);
        ++s->calls;
        s->hotKeys = HotKeysEnabled;
      },
      &seen);
  // trigger runs synchronously, so the hook has been called by the time it returns.
  items[4]->trigger();
  // The hook is removed before seen goes out of scope.
  setHook(nullptr, nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.hotKeys);
  EXPECT_TRUE(HotKeysEnabled);
  auto count = reinterpret_cast<int (*)()>(
      test::PluginSymbol(LoadedPlugins[1], "RecorderShowSettingsCount"));
  // LoadedPlugins[1] is the Cyrillic recorder; its count stays 0 because only the third plug-in
  // was asked.
  EXPECT_EQ(count(), 0);  // the other recorder was not asked
}
