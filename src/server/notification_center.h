// In-process publish/subscribe of named notifications between the server core and
// its shells (the daemon, the tray application, the game launcher).
//
// A notification is delivered synchronously on the posting thread, to every
// observer of its name in registration order. The core posts from its loop thread;
// an observer that has window work to do hands it to its own thread and returns
// at once. Observers may be added and removed from any thread, also while a
// notification is being delivered (a removed observer is not called afterwards).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The six notifications between core and shell. Their names are exact.
inline constexpr std::string_view NOTE_CLIENT_CONNECTED = "CLIENTCONNECTED";
inline constexpr std::string_view NOTE_CLIENT_DISCONNECTED = "CLIENTDISCONNECTED";
inline constexpr std::string_view NOTE_DISPLAY_PAIRING_SCREEN = "DISPLAYPAIRINGSCREEN";
inline constexpr std::string_view NOTE_REMOVE_PAIRING_SCREEN = "REMOVEPAIRINGSCREEN";
inline constexpr std::string_view NOTE_LAUNCH_GAME_AT_URL = "LAUNCHGAMEATURL";
inline constexpr std::string_view NOTE_DOWNLOAD_URL_MAPPING = "DOWNLOADURLMAPPING";

// What a notification carries (plain values only):
//   CLIENTCONNECTED        args = {device name, address, controller index}
//   CLIENTDISCONNECTED     args empty (the last controller left)
//   DISPLAYPAIRINGSCREEN   args = {code} of the device being paired
//   REMOVEPAIRINGSCREEN    args empty
//   LAUNCHGAMEATURL        args = {url, browser name or ""}
//   DOWNLOADURLMAPPING     args = {"0" or "1", url, text}; for "1" the text is the
//                          controller's addr_key (results come back by key)
struct Notification {
    std::string name;
    std::vector<std::string> args;
};

class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;

    // Registers observer for name; returns a token for remove_observer.
    int add_observer(std::string_view name, Observer observer);
    void remove_observer(int token);

    // Delivers to every observer of note.name, in registration order.
    void post(const Notification& note);
    void post(std::string_view name, std::vector<std::string> args = {});

  private:
    struct Entry {
        int token;
        std::string name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
    int m_next_token = 1;
};
