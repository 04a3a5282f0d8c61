/*
 * Holds the one installed plug-in host and forwards the tabs' calls to it.
 */
#include "ui/browser/PluginHost.h"

namespace velm {

namespace {
IPluginHost* gPluginHost = nullptr;
}

IPluginHost* PluginHost() {
  return gPluginHost;
}

// Returns the previous host so the caller can put it back.
IPluginHost* SetPluginHost(IPluginHost* host) {
  IPluginHost* old = gPluginHost;
  gPluginHost = host;
  return old;
}

void OpenPluginPages(TTab& tab, TPluginEvents& events) {
  events.clear();
  if (gPluginHost) gPluginHost->OpenPluginPages(tab, events);
}

void ClosePluginPages(TTab& tab) {
  if (gPluginHost) gPluginHost->ClosePluginPages(tab);
}

}  // namespace velm
