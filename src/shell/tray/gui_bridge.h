// The way from the core's hooks (on the loop thread) into the GUI thread: `target`
// is read and the call queued under `lock`, and the owner clears `target` under the
// same lock before it goes, so no call reaches a dead object.
#pragma once

#include <QMetaObject>

#include <memory>
#include <mutex>
#include <utility>

#include "core/core.h"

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

// A GUI object's hooks on a server, reaching it through a bridge. detach() cuts the
// bridge and removes the hooks, so a hook call still under way queues nothing.
template <typename Target>
class GuiHooks {
  public:
    using Bridge = GuiBridge<Target>;
    using WeakBridge = std::weak_ptr<Bridge>;

    GuiHooks() = default;
    GuiHooks(const GuiHooks&) = delete;
    GuiHooks& operator=(const GuiHooks&) = delete;
    ~GuiHooks() { detach(); }

    // Adds the hooks that make(bridge) returns; they queue calls to target through
    // bridge (held weakly). Returns the bridge, for work of the caller's own.
    template <typename Make>
    WeakBridge attach(bm_server* server, Target* target, Make make) {
        detach();
        m_bridge = std::make_shared<Bridge>();
        m_bridge->target = target;
        m_server = server;
        m_token = server_add_hooks(server, make(WeakBridge(m_bridge)));
        return m_bridge;
    }

    void detach() {
        if (m_bridge) {
            std::lock_guard<std::mutex> guard(m_bridge->lock);
            m_bridge->target = nullptr;
        }
        if (m_server != nullptr) server_remove_hooks(m_server, m_token);
        m_server = nullptr;
        m_bridge.reset();
    }

  private:
    bm_server* m_server = nullptr;
    int m_token = 0;
    std::shared_ptr<Bridge> m_bridge;
};
