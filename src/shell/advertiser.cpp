#include "shell/advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/core.h"

namespace {

// The names the log lines show; Avahi itself takes the type and domain without the
// trailing dot.
constexpr const char* kLogDomain = "local.";
constexpr const char* kLogType = "_brindlemarch._tcp.";
constexpr const char* kType = "_brindlemarch._tcp";
constexpr const char* kProduct = "Brindlemarch Game Console";

// A DNS label holds at most 63 bytes, and a 64-byte desktop name escapes to as many
// as 192. Longer names are cut there, before the %xx escapes of a whole UTF-8
// character, so the name still decodes to whole characters; otherwise Avahi would
// refuse the whole service.
constexpr std::size_t kMaxServiceName = 63;

// After a client failure that is not the daemon going away (which the new client
// waits out by itself), a new client is tried this often: well inside the few
// seconds in which a restarted daemon should show the service again.
constexpr unsigned kClientRetryMs = 1000;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string fit_service_name(const std::string& name) {
    std::size_t pos = 0;
    std::size_t keep = 0;  // where the character containing pos starts
    while (pos < name.size()) {
        std::size_t length = 1;
        auto byte = static_cast<unsigned char>(name[pos]);
        if (name[pos] == '%' && pos + 2 < name.size() && hex_value(name[pos + 1]) >= 0 &&
            hex_value(name[pos + 2]) >= 0) {
            length = 3;
            byte = static_cast<unsigned char>(hex_value(name[pos + 1]) * 16 +
                                              hex_value(name[pos + 2]));
        }
        if ((byte & 0xC0) != 0x80) keep = pos;  // not a continuation byte: a character starts
        if (pos + length > kMaxServiceName) return name.substr(0, keep);
        pos += length;
    }
    return name;
}

}  // namespace

AdvertisedService advertised_service(bm_server* server) {
    AdvertisedService service;
    if (server == nullptr) {
        return service;
    }
    const bm_server_summary summary = server_summary(server);
    service.name = summary.escaped_name;
    int port = summary.controller_tcp_port;
    service.port = port > 0 ? port : BM_CONTROLLER_PORT;
    service.uid = summary.server_uid;
    if (!summary.server_platform.empty()) {
        service.platform = summary.server_platform;
    }
    return service;
}

// Everything below `poll` is touched only with the poll locked (or on the poll
// thread, where Avahi holds that lock around each callback). `state` is also
// guarded by `state_lock` so readers need not take the poll lock.
struct ServiceAdvertiser::Impl {
    AdvertisedService service;
    std::string current_name;  // the name registered or being registered
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* retry = nullptr;  // armed while no client could be made
    bool said_not_advertised = false;
    bool daemon_missing = false;

    mutable std::mutex state_lock;
    mutable std::condition_variable state_changed;
    State state = State::Idle;

    void set_state(State s) {
        {
            std::lock_guard<std::mutex> guard(state_lock);
            state = s;
        }
        state_changed.notify_all();
    }

    void log_failure(const char* why) const {
        std::fprintf(stderr, "Failed to Publish Service: domain(%s) type(%s) name(%s) - %s\n",
                     kLogDomain, kLogType, current_name.c_str(), why);
    }

    // Picks the next alternative name after a collision.
    void take_alternative_name() {
        char* alternative = avahi_alternative_service_name(current_name.c_str());
        std::fprintf(stderr, "Service name collision: \"%s\" renamed to \"%s\"\n",
                     current_name.c_str(), alternative);
        current_name = alternative;
        avahi_free(alternative);
    }

    // Adds the service to the entry group (made on first use) and commits it. Runs
    // with the poll locked and the client running.
    void register_service() {
        if (client == nullptr) {
            return;
        }
        if (group == nullptr) {
            group = avahi_entry_group_new(client, &Impl::on_group, this);
            if (group == nullptr) {
                log_failure(avahi_strerror(avahi_client_errno(client)));
                set_state(State::Failed);
                return;
            }
        }
        // A collision with a service of ours on this host answers at once with
        // AVAHI_ERR_COLLISION; try the alternatives a bounded number of times.
        for (int attempt = 0; attempt < 32; ++attempt) {
            std::string version = "version=4";
            std::string platform = "platform=" + service.platform;
            std::string product = std::string("product=") + kProduct;
            std::string uid = "UID=" + service.uid;
            int ret = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                current_name.c_str(), kType, nullptr, nullptr, static_cast<uint16_t>(service.port),
                version.c_str(), platform.c_str(), product.c_str(), uid.c_str(),
                static_cast<const char*>(nullptr));
            if (ret == AVAHI_ERR_COLLISION) {
                take_alternative_name();
                avahi_entry_group_reset(group);
                continue;
            }
            if (ret < 0) {
                log_failure(avahi_strerror(ret));
                set_state(State::Failed);
                return;
            }
            ret = avahi_entry_group_commit(group);
            if (ret < 0) {
                log_failure(avahi_strerror(ret));
                set_state(State::Failed);
                return;
            }
            set_state(State::Registering);
            return;
        }
        log_failure("no free service name");
        set_state(State::Failed);
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        self->group = g;  // the callback may run inside avahi_entry_group_new
        switch (s) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                std::fprintf(stderr,
                             "Bonjour Service Published: domain(%s) type(%s) name(%s) port(%i)\n",
                             kLogDomain, kLogType, self->current_name.c_str(), self->service.port);
                self->set_state(State::Published);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host on the link owns the name: take the next alternative.
                self->take_alternative_name();
                avahi_entry_group_reset(g);
                self->register_service();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->log_failure(
                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                self->set_state(State::Failed);
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    static void on_client(AvahiClient* c, AvahiClientState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        self->client = c;  // the first callback runs inside avahi_client_new
        switch (s) {
            case AVAHI_CLIENT_S_RUNNING:
                self->daemon_missing = false;
                self->register_service();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)negotiated; the daemon re-announces the group
                // when it is back to running.
                if (self->group != nullptr) {
                    avahi_entry_group_reset(self->group);
                }
                break;
            case AVAHI_CLIENT_CONNECTING:
                // No daemon (yet): AVAHI_CLIENT_NO_FAIL keeps waiting for one.
                self->daemon_missing = true;
                if (!self->said_not_advertised) {
                    self->said_not_advertised = true;
                    std::fprintf(stderr,
                                 "avahi-daemon is not running: the service \"%s\" is not "
                                 "advertised\n",
                                 self->current_name.c_str());
                }
                if (self->group != nullptr) {
                    // The group died with the old connection.
                    avahi_entry_group_free(self->group);
                    self->group = nullptr;
                }
                self->set_state(State::Connecting);
                break;
            case AVAHI_CLIENT_FAILURE:
                // Even with AVAHI_CLIENT_NO_FAIL a client whose daemon went away
                // (stopped, restarted, its bus connection lost) ends here for good:
                // it is replaced by a new one, which waits for the daemon in
                // AVAHI_CLIENT_CONNECTING and publishes again once it is running.
                // Freeing the client inside its callback is allowed; its entry
                // group goes with it.
                self->replace_client(c);
                break;
        }
    }

    // Drops the failed client and makes a new one. With the poll locked.
    void replace_client(AvahiClient* failed) {
        int error = avahi_client_errno(failed);
        avahi_client_free(failed);
        client = nullptr;
        group = nullptr;
        if (error == AVAHI_ERR_DISCONNECTED) {
            // The "not advertised" line is due again, once, for this outage.
            said_not_advertised = false;
        } else {
            log_failure(avahi_strerror(error));
            set_state(State::Failed);
        }
        new_client();
    }

    // A new client (its first callback runs inside), or a retry later when none can
    // be made (no system bus). With the poll locked.
    void new_client() {
        int error = 0;
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                             &Impl::on_client, this, &error);
        if (made != nullptr) {
            client = made;
            return;
        }
        if (!said_not_advertised) {
            said_not_advertised = true;
            std::fprintf(stderr, "DNS-SD unavailable (%s): the service \"%s\" is not advertised\n",
                         avahi_strerror(error), current_name.c_str());
        }
        set_state(State::Connecting);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        timeval due{};
        avahi_elapse_time(&due, kClientRetryMs, 0);
        if (retry == nullptr) {
            retry = api->timeout_new(api, &due, &Impl::on_retry, this);
        } else {
            api->timeout_update(retry, &due);
        }
    }

    static void on_retry(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
        api->timeout_update(timeout, nullptr);  // disarmed until the next failure
        self->new_client();
    }
};

ServiceAdvertiser::ServiceAdvertiser(AdvertisedService service) : m_impl(new Impl) {
    m_impl->service = std::move(service);
    m_impl->current_name = fit_service_name(m_impl->service.name);
}

ServiceAdvertiser::~ServiceAdvertiser() {
    if (m_impl->poll != nullptr) {
        avahi_threaded_poll_stop(m_impl->poll);
        // Freeing the client frees its entry groups, which withdraws the service.
        if (m_impl->client != nullptr) {
            avahi_client_free(m_impl->client);
        }
        if (m_impl->retry != nullptr) {
            avahi_threaded_poll_get(m_impl->poll)->timeout_free(m_impl->retry);
        }
        avahi_threaded_poll_free(m_impl->poll);
    }
    delete m_impl;
}

bool ServiceAdvertiser::start() {
    if (m_impl->poll != nullptr) {
        return true;
    }
    m_impl->poll = avahi_threaded_poll_new();
    if (m_impl->poll == nullptr) {
        m_impl->log_failure("cannot create the Avahi poll");
        m_impl->set_state(State::Failed);
        return false;
    }
    int error = 0;
    // Created before the poll thread runs, so the callbacks inside avahi_client_new
    // need no lock.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(m_impl->poll),
                                           AVAHI_CLIENT_NO_FAIL, &Impl::on_client, m_impl, &error);
    if (client == nullptr) {
        // Typically no system bus: the server runs on, unadvertised.
        std::fprintf(stderr, "DNS-SD unavailable (%s): the service \"%s\" is not advertised\n",
                     avahi_strerror(error), m_impl->current_name.c_str());
        m_impl->set_state(State::Unavailable);
        avahi_threaded_poll_free(m_impl->poll);
        m_impl->poll = nullptr;
        return false;
    }
    m_impl->client = client;
    if (avahi_threaded_poll_start(m_impl->poll) < 0) {
        m_impl->log_failure("cannot start the Avahi poll thread");
        m_impl->set_state(State::Failed);
        avahi_client_free(client);
        m_impl->client = nullptr;
        avahi_threaded_poll_free(m_impl->poll);
        m_impl->poll = nullptr;
        return false;
    }
    return true;
}

void ServiceAdvertiser::rename(const std::string& new_escaped_name) {
    if (m_impl->poll == nullptr) {
        m_impl->service.name = new_escaped_name;
        m_impl->current_name = fit_service_name(new_escaped_name);
        return;
    }
    avahi_threaded_poll_lock(m_impl->poll);
    if (new_escaped_name != m_impl->service.name) {
        m_impl->service.name = new_escaped_name;
        m_impl->current_name = fit_service_name(new_escaped_name);
        if (m_impl->client != nullptr &&
            avahi_client_get_state(m_impl->client) == AVAHI_CLIENT_S_RUNNING) {
            if (m_impl->group != nullptr) {
                avahi_entry_group_reset(m_impl->group);
            }
            m_impl->register_service();
        }
    }
    avahi_threaded_poll_unlock(m_impl->poll);
}

ServiceAdvertiser::State ServiceAdvertiser::state() const {
    std::lock_guard<std::mutex> guard(m_impl->state_lock);
    return m_impl->state;
}

std::string ServiceAdvertiser::name() const {
    if (m_impl->poll == nullptr) {
        return m_impl->current_name;
    }
    avahi_threaded_poll_lock(m_impl->poll);
    std::string name = m_impl->current_name;
    avahi_threaded_poll_unlock(m_impl->poll);
    return name;
}

ServiceAdvertiser::State ServiceAdvertiser::wait_settled(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_impl->state_lock);
    m_impl->state_changed.wait_for(guard, timeout, [this] {
        return m_impl->state == State::Published || m_impl->state == State::Failed ||
               m_impl->state == State::Connecting || m_impl->state == State::Unavailable;
    });
    return m_impl->state;
}
