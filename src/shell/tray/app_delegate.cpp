#include "tray/app_delegate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "shell/advertiser.h"
#include "shell/paths.h"
#include "tray/app_controller.h"

BrindlemarchAppDelegate::BrindlemarchAppDelegate() = default;

BrindlemarchAppDelegate::~BrindlemarchAppDelegate() {
    applicationWillTerminate();
}

void BrindlemarchAppDelegate::applicationDidFinishLaunching(const TrayOptions& options) {
    bm_server_options server_options = options.server;
    server_options.data_dir = options.data_dir.empty() ? default_data_dir() : options.data_dir;
    if (!server_options.data_dir.empty() && !make_dirs(server_options.data_dir, 0700)) {
        std::fprintf(stderr, "cannot create the data folder %s; running without a database\n",
                     server_options.data_dir.c_str());
        server_options.data_dir.clear();
    }
    std::string error;
    std::string description;
    server_options.injector = server_create_injector(options.injector, &error, &description);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    if (server_options.injector == nullptr) {
        std::fprintf(stderr, "injector \"%s\" unavailable; injecting nothing\n",
                     options.injector.c_str());
    }

    svc = server_create("openstage", "osx", server_options);
    // The database's state in the daemon's words; an open, writable one says nothing.
    if (svc != nullptr) {
        using database_state = bm_server_summary::database_state;
        const bm_server_summary summary = server_summary(svc);
        if (summary.database == database_state::read_only) {
            std::fprintf(stderr, "database: read-only (%s); nothing is stored\n",
                         summary.database_error.c_str());
        } else if (summary.database == database_state::none && !server_options.data_dir.empty()) {
            std::fprintf(stderr, "database: unavailable (%s); running without persistence\n",
                         summary.database_error.c_str());
        }
    }
    if (svc != nullptr) m_advertiser = std::make_unique<ServiceAdvertiser>(advertised_service(svc));
    // The status item hooks into the server from here on; it is built
    // before the advertiser starts (which may wait on the system bus) so that a
    // controller arriving right after start-up still finds the pairing panel.
    m_controller = std::make_unique<AppController>(svc, m_advertiser.get());
    if (m_advertiser) m_advertiser->start();
}

void BrindlemarchAppDelegate::applicationWillTerminate() {
    // The controller stops observing before the server goes; the advertiser withdraws
    // the service before the sockets close.
    m_controller.reset();
    m_advertiser.reset();
    server_destroy(svc);
    svc = nullptr;
}
