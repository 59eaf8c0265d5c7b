// DNS-SD advertisement of the controller service through the Avahi client library.
//
// The service is "_brindlemarch._tcp" in the "local" domain, named by the desktop's
// escaped name (cut to the 63 bytes of a DNS label, between whole characters), on the controller
// TCP port, with the TXT record version=4, platform=<server_platform>, product=Brindlemarch Game
// Console, UID=<server_uid>.
//
// Avahi's threaded poll runs the client on a thread of its own; every callback runs
// there, and the public methods lock the poll, so they may be called from any thread
// (the daemon's main thread, the tray's GUI thread, the server's loop thread).
//
// Log lines on standard error:
//   "Bonjour Service Published: domain(%s) type(%s) name(%s) port(%i)"
//   "Failed to Publish Service: domain(%s) type(%s) name(%s) - %s"
// A name collision picks avahi_alternative_service_name and says so. Without a
// running avahi-daemon the advertiser says once that the service is not advertised
// and keeps waiting: when the daemon appears later, the service is published then.
// The same holds each time the daemon stops or restarts while the program runs
// (one "not advertised" line per outage, one "Published" line when it is back).
#pragma once

#include <chrono>
#include <string>

struct bm_server;

// What is advertised.
struct AdvertisedService {
    std::string name;              // escaped desktop name (url_escape of desktop_name)
    int port = 30001;              // controller TCP port
    std::string uid;               // server_uid
    std::string platform = "osx";  // server_platform
};

// The service of a running server: escaped_name, server_controller_tcp_port (30001
// when the listener is not open), server_uid and server_platform. Read it before the
// loop thread changes the name, or on the loop thread.
AdvertisedService advertised_service(bm_server* server);

class ServiceAdvertiser {
  public:
    enum class State {
        Idle,         // not started
        Connecting,   // waiting for avahi-daemon (the "not advertised" line was printed)
        Registering,  // entry group committed, no answer yet
        Published,    // the "Bonjour Service Published" line was printed
        Failed,       // the "Failed to Publish Service" line was printed
        Unavailable,  // no system bus or no Avahi client at all: not advertised,
                      // said once, not retried
    };

    explicit ServiceAdvertiser(AdvertisedService service);
    // Withdraws the service and stops the poll thread.
    ~ServiceAdvertiser();
    ServiceAdvertiser(const ServiceAdvertiser&) = delete;
    ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

    // Starts the poll thread and the client. False (state Unavailable, one line on
    // standard error) when the Avahi client could not be created at all (no system
    // bus); a bus without avahi-daemon is not a failure (state Connecting).
    bool start();

    // Advertises the service under a new escaped name (the preferences changed the
    // desktop name). Safe from any thread; a no-op for the same name.
    void rename(const std::string& new_escaped_name);

    State state() const;
    // The name currently registered (after collisions, the alternative name).
    std::string name() const;

    // Waits until the state is Published, Failed or Unavailable (or Connecting once
    // the daemon was found missing); returns the state then, or the current one at
    // timeout.
    State wait_settled(std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    Impl* m_impl;
};
