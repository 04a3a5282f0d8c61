// The window tests' main: the client's own application object for all tests, on the offscreen
// platform unless a display is asked for, with the seams the windows give the engine installed
// as the client installs them. Every other process-wide object is made by the tests that use it.
#include <gtest/gtest.h>

#include "ui/app/WindowModules.h"
#include "ui/widgets/VelmApplication.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  velm::TVelmApplication app(argc, argv);
  velm::TProcessModules seams(velm::WindowModules());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
