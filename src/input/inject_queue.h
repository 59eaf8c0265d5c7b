// The queue between the server's injector and its backend, so that input lag
// cannot grow when a backend takes longer per event than controllers send them.
//
// When the backend is idle and was quick with the event before (under
// BM_QUICK_DELIVERY: most events on most backends), an event is posted at once on
// the thread that injects it. Otherwise it waits, and one delivery thread posts
// what waits in order: while the event before it is still being posted, or while
// the backend has events on their way (Injector::report_in_flight: a D-Bus call
// waiting for its answer), at most BM_SETTLE_LIMIT after each. Meanwhile what
// waits is merged:
//   - a pointer move behind another move of the same held button replaces it:
//     the injector turns relative motion into absolute points, so the last point
//     is where the sum of the motions leads;
//   - a scroll behind another scroll adds to it, up to BM_MAX_MERGED_SCROLL per wheel
//     (the backends' own ceiling per event);
//   - keys, taps and buttons are never merged, dropped or reordered, and no move
//     or scroll is merged across one of them, so a click lands where it was
//     meant to.
// Every event belongs to the backend's input session of the moment it was pushed
// (Injector::input_session): pushed while no session takes input, it is dropped at
// once; still waiting when its session ends, it is dropped at its turn. So nothing
// pressed before a session was ready is posted into it.
// While moves wait, the pointer's location is the last of them and the displays
// are the last ones read: the loop needs no round trip to a busy server.
//
// Destroying the queue, and detaching it, posts what still waits first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

class Injector;

constexpr std::chrono::milliseconds BM_SETTLE_LIMIT{100};
constexpr std::chrono::microseconds BM_QUICK_DELIVERY{1000};
constexpr std::int32_t BM_MAX_MERGED_SCROLL = 100;

// The queue in front of backend (which must not be nullptr).
std::shared_ptr<Injector> injector_queued(std::shared_ptr<Injector> backend);
