#pragma once
// For tests whose main thread is Qt's GUI thread: every wait keeps Qt's events going until the
// awaited thing happened, within a generous deadline.
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace kvtest {

inline bool qt_pump_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

}  // namespace kvtest
