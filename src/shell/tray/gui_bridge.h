// The way from the core's notification observers (on the loop thread) into the GUI
// thread: `target` is read and the call queued under `lock`, and the owner clears
// `target` under the same lock before it goes, so no call reaches a dead object.
#pragma once

#include <QMetaObject>

#include <mutex>
#include <utility>

template <typename Target>
struct GuiBridge {
    std::mutex lock;
    Target* target = nullptr;

    // Queues fn(target) on the GUI thread. Qt drops the call if target is destroyed
    // before it runs.
    template <typename Fn>
    void queue(Fn fn) {
        std::lock_guard<std::mutex> guard(lock);
        if (target == nullptr) return;
        Target* object = target;
        QMetaObject::invokeMethod(
            object, [object, fn = std::move(fn)] { fn(object); }, Qt::QueuedConnection);
    }
};
