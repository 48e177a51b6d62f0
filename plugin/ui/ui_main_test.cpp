// The windows' tests run with a QApplication on the offscreen platform, on the test's main thread
// (the Qt GUI thread, as OBS's UI thread is); dialogs are called from worker threads.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "testing/qt_leaks.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
