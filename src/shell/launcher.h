// The game launcher: opens URLs in a browser (the launch_game hook) and fetches
// URLs on worker threads (download_binding, send_usage_report): binding documents
// come back through server_post_binding, usage-report answers are dropped. Shared by the daemon and
// the tray application.
#pragma once

#include <string>

struct bm_server;

class GameLauncher {
  public:
    // Hooks into the server until destroyed. The server must outlive
    // the launcher; destruction waits for fetches in flight to finish.
    explicit GameLauncher(bm_server* server);
    ~GameLauncher();
    GameLauncher(const GameLauncher&) = delete;
    GameLauncher& operator=(const GameLauncher&) = delete;

    // Opens url (launcher query appended) in browser ("firefox", "chrome", "opera",
    // "safari" or "" for the default). Returns false when nothing could be started.
    bool launch_browser(const std::string& url, const std::string& browser);

    // Blocks until every fetch started so far has ended (its result, if any, posted).
    void wait_fetches();

  private:
    struct Impl;
    Impl* m_impl;
};

// url + ("&" when url contains "?", else "?") + query; url itself when query is empty.
std::string url_append_query(const std::string& url, const std::string& query);
