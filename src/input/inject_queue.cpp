#include "input/inject_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "input/simulator.h"

namespace {

struct Event {
    enum class Kind { Key, Tap, Move, Button, Scroll } kind = Kind::Key;
    std::uint16_t code = 0;  // Key, Tap
    bool down = false;       // Key, Button
    unsigned modifiers = 0;  // Tap
    bm_point point{};        // Move
    int held = BM_BUTTON_NONE;
    int button = 0;  // Button
    int clicks = 0;
    std::int32_t wheel1 = 0, wheel2 = 0;  // Scroll
    std::uint64_t session = 0;            // the backend's input session when it was made
};

bool scroll_fits(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t(a) + b;
    return sum >= -BM_MAX_MERGED_SCROLL && sum <= BM_MAX_MERGED_SCROLL;
}

class QueuedInjector final : public Injector {
  public:
    explicit QueuedInjector(std::shared_ptr<Injector> backend) : m_backend(std::move(backend)) {
        m_backend->set_flight_listener([this](std::size_t count) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_in_flight = count;
            if (count == 0) m_wake.notify_all();
        });
        m_thread = std::thread([this] { run(); });
    }

    ~QueuedInjector() override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        m_backend->set_flight_listener(nullptr);
    }

    QueuedInjector(const QueuedInjector&) = delete;
    QueuedInjector& operator=(const QueuedInjector&) = delete;

    const char* kind() const override { return m_backend->kind(); }

    void key(std::uint16_t code, bool down) override {
        push({.kind = Event::Kind::Key, .code = code, .down = down});
    }
    void key_tap(std::uint16_t code, unsigned modifiers) override {
        push({.kind = Event::Kind::Tap, .code = code, .modifiers = modifiers});
    }
    void move_to(bm_point point, int held) override {
        push({.kind = Event::Kind::Move, .point = point, .held = held});
    }
    void button(int button, bool down, int click_count) override {
        push({.kind = Event::Kind::Button, .down = down, .button = button, .clicks = click_count});
    }
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        push({.kind = Event::Kind::Scroll, .wheel1 = wheel1, .wheel2 = wheel2});
    }

    bm_point pointer_location() override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_moves > 0) return m_target;
        }
        return m_backend->pointer_location();
    }

    std::vector<bm_rect> displays() override {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_moves > 0 && m_displays_known) return m_displays;
        }
        std::vector<bm_rect> out = m_backend->displays();
        std::lock_guard<std::mutex> hold(m_lock);
        m_displays = out;
        m_displays_known = true;
        return out;
    }

    std::uint64_t input_session() const override { return m_backend->input_session(); }
    std::shared_ptr<KeyLayout> layout() override { return m_backend->layout(); }
    void set_layout_listener(std::function<void()> listener) override {
        m_backend->set_layout_listener(std::move(listener));
    }
    void attach(struct ev_loop* loop, InjectorStore store) override {
        m_backend->attach(loop, std::move(store));
    }
    void detach() override {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            ++m_hurry;
            m_wake.notify_all();
            m_idle.wait(lock, [this] { return m_queue.empty() && !m_delivering; });
            --m_hurry;
        }
        m_backend->detach();
    }

  private:
    // Delivers e on the calling thread when nothing waits, nothing is being
    // delivered, the backend has nothing in flight and it was quick last time: a
    // hand-over to the delivery thread would cost a wake-up, which on a busy
    // machine takes longer than most backends' whole work. Otherwise queues it.
    void push(Event e) {
        // Input that no session takes is dropped here, not kept for the next one.
        e.session = m_backend->input_session();
        if (e.session == 0) return;
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_queue.empty() && !m_delivering && m_in_flight == 0 && !m_slow) {
            if (e.kind == Event::Kind::Move) {
                m_target = e.point;
                ++m_moves;
            }
            m_delivering = true;
            lock.unlock();
            delivered(e, lock, timed_deliver(e));
            return;
        }
        Event* last =
            m_queue.empty() || m_queue.back().session != e.session ? nullptr : &m_queue.back();
        if (e.kind == Event::Kind::Move) {
            m_target = e.point;
            if (last && last->kind == Event::Kind::Move && last->held == e.held) {
                last->point = e.point;
                return;
            }
            ++m_moves;
        } else if (e.kind == Event::Kind::Scroll && last && last->kind == Event::Kind::Scroll &&
                   scroll_fits(last->wheel1, e.wheel1) && scroll_fits(last->wheel2, e.wheel2)) {
            last->wheel1 += e.wheel1;
            last->wheel2 += e.wheel2;
            return;
        }
        m_queue.push_back(e);
        m_wake.notify_all();
    }

    // Posts e (m_lock not held); how long the backend took.
    std::chrono::steady_clock::duration timed_deliver(const Event& e) {
        const auto start = std::chrono::steady_clock::now();
        deliver(e);
        return std::chrono::steady_clock::now() - start;
    }

    // After e was posted: relocks lock and updates the state.
    void delivered(const Event& e, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::duration took) {
        lock.lock();
        m_delivering = false;
        m_slow = took > BM_QUICK_DELIVERY;
        if (e.kind == Event::Kind::Move) --m_moves;
        m_settle_by = std::chrono::steady_clock::now() + BM_SETTLE_LIMIT;
        if (m_queue.empty())
            m_idle.notify_all();
        else
            m_wake.notify_all();
    }

    // An event whose session ended while it waited goes nowhere: the session that
    // input reaches now (if any) came later.
    void deliver(const Event& e) {
        if (e.session != m_backend->input_session()) return;
        switch (e.kind) {
            case Event::Kind::Key:
                m_backend->key(e.code, e.down);
                break;
            case Event::Kind::Tap:
                m_backend->key_tap(e.code, e.modifiers);
                break;
            case Event::Kind::Move:
                m_backend->move_to(e.point, e.held);
                break;
            case Event::Kind::Button:
                m_backend->button(e.button, e.down, e.clicks);
                break;
            case Event::Kind::Scroll:
                m_backend->scroll(e.wheel1, e.wheel2);
                break;
        }
    }

    // The delivery thread: one event at a time, each once the backend has settled
    // after the one before (or SETTLE_LIMIT passed: a backend that lost its
    // session may never say so).
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (m_queue.empty() || m_delivering) {
                if (m_stop && m_queue.empty()) return;
                m_wake.wait(lock);
                continue;
            }
            if (m_in_flight > 0 && !m_stop && m_hurry == 0 &&
                std::chrono::steady_clock::now() < m_settle_by) {
                m_wake.wait_until(lock, m_settle_by);
                continue;
            }
            const Event e = m_queue.front();
            m_queue.pop_front();
            m_delivering = true;
            lock.unlock();
            delivered(e, lock, timed_deliver(e));
        }
    }

    std::shared_ptr<Injector> m_backend;

    std::mutex m_lock;               // everything below but the thread
    std::condition_variable m_wake;  // the delivery thread: an event, a settled backend, stop,
                                     // the end of a caller's delivery
    std::condition_variable m_idle;  // detach: nothing waits any more
    std::deque<Event> m_queue;
    bool m_delivering = false;  // by the delivery thread or a caller
    bool m_slow = false;        // the latest delivery took longer than BM_QUICK_DELIVERY
    std::size_t m_moves = 0;    // moves queued or being delivered
    bm_point m_target{};        // the last move's point
    std::vector<bm_rect> m_displays;
    bool m_displays_known = false;
    std::size_t m_in_flight = 0;  // as the backend last reported
    std::chrono::steady_clock::time_point m_settle_by{};
    int m_hurry = 0;  // detaching: deliver without waiting for the backend to settle
    bool m_stop = false;

    std::thread m_thread;  // started last: reads everything above
};

}  // namespace

std::shared_ptr<Injector> injector_queued(std::shared_ptr<Injector> backend) {
    return std::make_shared<QueuedInjector>(std::move(backend));
}
