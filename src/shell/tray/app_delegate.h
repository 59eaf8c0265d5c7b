// The tray application's start-up and termination: creates the server, advertises
// it, and builds the status item; destroys them in the reverse order.
#pragma once

#include <memory>
#include <string>

#include "core/core.h"
#include "shell/paths.h"

class AppController;
class ServiceAdvertiser;

struct TrayOptions {
    // Data folder; "" gives $XDG_DATA_HOME/brindlemarch (~/.local/share/brindlemarch).
    std::string data_dir;
    std::string injector = "auto";  // see injector_create
    bm_server_options server;  // ports and bind address; data_dir and injector are set from above
};

class BrindlemarchAppDelegate {
  public:
    BrindlemarchAppDelegate();
    ~BrindlemarchAppDelegate();
    BrindlemarchAppDelegate(const BrindlemarchAppDelegate&) = delete;
    BrindlemarchAppDelegate& operator=(const BrindlemarchAppDelegate&) = delete;

    // Creates the server with server_create("openstage", "osx"), publishes the
    // service and builds the status item. A server that cannot be created leaves svc
    // nullptr: the menu still works, nothing is advertised.
    void applicationDidFinishLaunching(const TrayOptions& options);
    // Takes the status item down, withdraws the service and destroys the server.
    void applicationWillTerminate();

    bm_server* svc = nullptr;
    AppController* controller() const { return m_controller.get(); }
    ServiceAdvertiser* advertiser() const { return m_advertiser.get(); }

  private:
    std::unique_ptr<ServiceAdvertiser> m_advertiser;
    std::unique_ptr<AppController> m_controller;
};
