// The X11 desk of the injection tests (injection_desk.h): a private Xvfb with an
// observer window that has the focus and covers the screen. Include it last: Xlib's
// macros clash with names in other headers.
#pragma once

#include "input/backends/backends.h"
#include "input/injection_desk.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_observer.h"

namespace injtest {

class X11Desk : public LosableDesk {
  public:
    ~X11Desk() override {
        close();
        observer.reset();
    }

    void start() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        observer = std::make_unique<x11test::Observer>(xvfb.display());
        ASSERT_TRUE(observer->ok());
        std::string error;
        auto backend = injector_create_x11(xvfb.display(), &error);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), "x11");
        open(backend);
    }

    Lines take(std::size_t count, double timeout_s = bmtest::PATIENCE_S) override {
        return observer->take(count, timeout_s);
    }
    std::string typed() override { return observer->typed(); }
    void place(bm_point point) override { observer->warp(point.x, point.y); }
    // The injector's connection is only flushed; a round trip on it (a pointer
    // query) makes the server handle the move before the observer looks.
    bool pointer_at(bm_point point) override {
        sim().backend().pointer_location();
        return observer->pointer() == std::make_pair(point.x, point.y);
    }
    std::string pointer_text() override {
        return std::to_string(observer->pointer().first) + "," +
               std::to_string(observer->pointer().second);
    }
    bool left_held() override { return observer->last_motion_state() & Button1Mask; }

    std::string server_name() const override { return "X display " + xvfb.display(); }
    // The observer's connection goes first: Xlib ends a process whose connection
    // breaks under it.
    void kill_server() override {
        observer.reset();
        xvfb.kill();
    }
    void restart_server(const std::function<void()>& back) override {
        ASSERT_TRUE(xvfb.restart()) << xvfb.error();
        back();
        observer = std::make_unique<x11test::Observer>(xvfb.display());
        ASSERT_TRUE(observer->ok());
    }
    void close_window() override { observer.reset(); }
    bool forgets_displays() const override { return true; }
    pid_t server_pid() const override { return xvfb.pid(); }

    bmtest::Xvfb xvfb{WIDTH, HEIGHT};
    std::unique_ptr<x11test::Observer> observer;
};

}  // namespace injtest
