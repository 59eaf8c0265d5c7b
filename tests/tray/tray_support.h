// What the tray's tests under Qt's offscreen platform share: pumping the GUI
// thread's queued calls, and a status item without the game launcher.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

#include "tray/app_controller.h"

namespace traytest {

// Runs the GUI thread's queued calls until pred holds (false after timeout_s).
inline bool pump_until(const std::function<bool()>& pred, double timeout_s = 10.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs the GUI thread's queued calls for seconds.
inline void pump_for(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The tests start no browsers.
inline AppController::Options no_launcher() {
    AppController::Options options;
    options.create_launcher = false;
    return options;
}

}  // namespace traytest
