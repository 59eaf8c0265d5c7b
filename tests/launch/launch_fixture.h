// Shared pieces of the launch tests: the local binding host (a Python HTTP server on
// 127.0.0.1 that serves documents from a folder and records request paths), stand-in
// browser executables that record their arguments, and controller records made by
// hand for driving the binding configuration without a phone.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controllers/binding.h"
#include "controllers/client.h"
#include "json/cson.h"
#include "server/server.h"
#include "support/support.h"
#include "util/strutil.h"

namespace launchtest {

// The binding host: GET /api/binding/<id> serves docs/<id>; every request path is
// appended to a log. Stopped (SIGKILL) with the object.
class BindingHost {
  public:
    BindingHost()
        : m_process({"python3", std::string(BM_SOURCE_DIR) + "/tests/launch/binding_host.py",
                     m_docs.path(), m_log_path}) {
        if (!m_process.wait_out("port ", 10.0)) {
            ADD_FAILURE() << "binding host did not start: " << m_process.err();
            return;
        }
        bmtest::wait_until([&] { return m_process.out().find('\n') != std::string::npos; });
        std::istringstream in(m_process.out());
        std::string word;
        in >> word >> m_port;
    }
    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    void put(const std::string& id, std::string_view body) const {
        bmtest::write_file(m_docs.file(id), body);
    }
    // The answers for id wait until release(id).
    void hold(const std::string& id) const { bmtest::write_file(m_docs.file(id + ".hold"), ""); }
    void release(const std::string& id) const { ::unlink(m_docs.file(id + ".hold").c_str()); }
    // GET /api/binding/<id> answers 302 to location.
    void redirect(const std::string& id, const std::string& location) const {
        bmtest::write_file(m_docs.file(id + ".redirect"), location);
    }
    void delay(const std::string& id, double seconds) const {
        bmtest::write_file(m_docs.file(id + ".delay"), std::to_string(seconds));
    }
    // Request paths received so far, one per line.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(bmtest::read_file(m_log_path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool wait_request(const std::string& prefix, double timeout_s = 10.0) const {
        return bmtest::wait_until(
            [&] {
                for (const auto& path : requests()) {
                    if (path.rfind(prefix, 0) == 0) return true;
                }
                return false;
            },
            timeout_s);
    }

  private:
    bmtest::TempDir m_docs;
    bmtest::TempDir m_log_dir;
    std::string m_log_path = m_log_dir.file("requests.log");
    bmtest::Subprocess m_process;
    int m_port = 0;
};

// A folder of stand-in browsers. Each start writes one record file, first under a
// temporary name and then renamed, so a record that can be seen is complete and
// two browsers started together never mix their lines. A record holds
// "exe=<name> argc=<n>", one "arg=<argument>" line per argument, "fd=<target>"
// for each descriptor the browser holds ("socket:[...]" for a socket), and
// "nofile=<soft limit of descriptors>".
class StandInBrowsers {
  public:
    struct Start {
        std::string exe;
        std::vector<std::string> args;
        std::vector<std::string> fds;  // descriptor targets
        std::string nofile;            // its soft limit of open descriptors (ulimit -n)
    };

    explicit StandInBrowsers(const std::vector<std::string>& names) {
        ::mkdir(records_dir().c_str(), 0700);
        for (const auto& name : names) {
            std::string path = m_dir.file(name);
            bmtest::write_file(
                path,
                "#!/bin/sh\n"
                "dir='" +
                    records_dir() +
                    "'\n"
                    "tmp=\"$dir/.$$\"\n"
                    "{ printf 'exe=%s argc=%s\\n' \"${0##*/}\" \"$#\"\n"
                    "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                    "  for f in /proc/$$/fd/*; do printf 'fd=%s\\n' \"$(readlink \"$f\")\"; done\n"
                    "  printf 'nofile=%s\\n' \"$(ulimit -n)\"\n"
                    "} > \"$tmp\"\n"
                    "mv \"$tmp\" \"$dir/start-$$-$(date +%s%N)\"\n"
                    "while [ -e '" +
                    hold_path() + "' ]; do sleep 0.02; done\n");
            ::chmod(path.c_str(), 0755);
        }
    }
    const std::string& dir() const { return m_dir.path(); }
    std::string records_dir() const { return m_dir.file("records"); }

    // While held, a browser keeps running after writing its record.
    void hold() const { bmtest::write_file(hold_path(), ""); }
    void release() const { ::unlink(hold_path().c_str()); }

    // Every complete record so far, concatenated (order unspecified).
    std::string record() const {
        std::string all;
        for (const auto& name : record_names())
            all += bmtest::read_file(records_dir() + "/" + name);
        return all;
    }

    // The starts recorded since the last call of fresh() or next_start().
    std::vector<Start> fresh() {
        std::vector<Start> out;
        for (const auto& name : record_names()) {
            if (!m_taken.insert(name).second) continue;
            std::istringstream in(bmtest::read_file(records_dir() + "/" + name));
            Start start;
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("exe=", 0) == 0) {
                    start.exe = line.substr(4, line.find(' ') - 4);
                } else if (line.rfind("arg=", 0) == 0) {
                    start.args.push_back(line.substr(4));
                } else if (line.rfind("fd=", 0) == 0) {
                    start.fds.push_back(line.substr(3));
                } else if (line.rfind("nofile=", 0) == 0) {
                    start.nofile = line.substr(7);
                }
            }
            out.push_back(std::move(start));
        }
        return out;
    }

    // Waits for exactly one new start (none: nullopt after the timeout; several:
    // a failure, since the caller expected one).
    std::optional<Start> next_start(double timeout_s = 10.0) {
        std::vector<Start> got;
        bmtest::wait_until(
            [&] {
                for (auto& start : fresh()) got.push_back(std::move(start));
                return !got.empty();
            },
            timeout_s);
        if (got.empty()) return std::nullopt;
        EXPECT_EQ(got.size(), 1u) << "more browsers started than expected";
        return got.front();
    }

  private:
    std::string hold_path() const { return m_dir.file("hold"); }

    std::vector<std::string> record_names() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(records_dir().c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name.rfind("start-", 0) == 0) names.push_back(name);
            }
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bmtest::TempDir m_dir;
    std::set<std::string> m_taken;
};

// A controller record made by hand: owner, key and handshake values set, connected,
// protocol unknown (so controller commands send nothing). register_on() puts it in
// the registry on the loop thread; the destructor takes it out and frees its
// document there, so the server never releases it.
class HandClient {
  public:
    HandClient(bmtest::TestServer& server, const char* key, const char* app_name,
               const char* server_url, const char* device_id = "phone-1")
        : m_server(server), m_client(std::make_unique<bm_client>()) {
        m_client->owner = &server.get()->controllers;
        copy_truncated(m_client->addr_key, key);
        copy_truncated(m_client->app_name, app_name);
        copy_truncated(m_client->server_url, server_url);
        copy_truncated(m_client->device_id, device_id);
        copy_truncated(m_client->ip_text, "127.0.0.1");
        m_client->conn_state = ClientState::Connected;
    }
    ~HandClient() {
        m_server.call([&] {
            if (m_client->in_registry)
                m_server->controllers.client_registry.erase(m_client->addr_key);
            cson_value_free(m_client->pad.config_doc);
            m_client->pad.config_doc = nullptr;
        });
    }
    // As the handshake does, the first controller wakes the documents that waited.
    void register_on() {
        m_server.call([&] {
            m_client->in_registry = true;
            m_client->cid = 1;
            m_server->controllers.client_registry.insert(m_client->addr_key, m_client.get());
            if (m_server->controllers.client_registry.size() == 1)
                binding_results_wake(&m_server->controllers);
        });
    }
    void unregister() {
        m_server.call([&] {
            m_client->in_registry = false;
            m_server->controllers.client_registry.erase(m_client->addr_key);
        });
    }
    bm_client* get() const { return m_client.get(); }
    bm_client* operator->() const { return m_client.get(); }

    // The document's compact text, read on the loop thread ("" when none).
    std::string document() const {
        std::string text;
        m_server.call([&] {
            if (m_client->pad.config_doc == nullptr) return;
            cson_buffer buf;
            if (cson_output_buffer(m_client->pad.config_doc, &buf, nullptr) == 0) {
                text.assign(buf.data, buf.used);
            }
            cson_buffer_reserve(&buf, 0);
        });
        return text;
    }

  private:
    bmtest::TestServer& m_server;
    std::unique_ptr<bm_client> m_client;
};

}  // namespace launchtest
