/*
 * Installs a TTabStrip as the tab bar and turns on document mode.
 */
#include "ui/browser/PageControl.h"

namespace velm {

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent), fStrip(new TTabStrip(this)) {
  setTabBar(fStrip);
  setDocumentMode(true);
}

}  // namespace velm
