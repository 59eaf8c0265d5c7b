// Headless chromium driven over its DevTools protocol, for the tests of pages the
// desktop serves: the browser runs in a process group of its own (killed with it
// when the test ends, passes or fails), listens for DevTools on an ephemeral
// loopback port, and the test talks to its one page over a WebSocket built from
// ws_peer.h's frames. Commands are {"id":N,"method":...,"params":...}; the reply
// with the same id is waited for and events in between are skipped.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chromium.h"
#include "json/cson.h"
#include "support/support.h"
#include "ws_peer.h"

namespace bmtest {

// A JSON string literal of text.
inline std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

class DevToolsBrowser {
  public:
    // extra: more command-line switches (--host-resolver-rules and the like).
    explicit DevToolsBrowser(const std::vector<std::string>& extra = {})
        : m_process(with_devtools(extra), "about:blank") {
        if (m_process.started()) attach();
    }
    ~DevToolsBrowser() { m_page.reset(); }  // before the browser goes
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    bool ready() const { return m_page != nullptr; }
    std::string log() const { return m_process.log(); }

    // Sends a command; the reply's "result" as JSON text, nullopt on an error reply,
    // a time-out or a closed connection.
    std::optional<std::string> call(const std::string& method, const std::string& params = "{}",
                                    double timeout_s = PATIENCE_S) {
        if (!m_page) return std::nullopt;
        const int id = ++m_next_id;
        m_page->send(ws_frame(WS_TEXT, "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                                           "\",\"params\":" + params + "}"));
        for (;;) {
            auto text = m_page->next_text(timeout_s);
            if (!text) return std::nullopt;
            cson_value* root = nullptr;
            if (cson_parse_string(&root, text->data(), static_cast<unsigned>(text->size()), nullptr,
                                  nullptr) != CSON_RC_OK)
                continue;
            JsonPtr value(root);
            const cson_object* obj = cson_value_get_object(value.get());
            const cson_value* reply_id = cson_object_get(obj, "id");
            if (reply_id == nullptr || cson_value_get_integer(reply_id) != id) continue;
            const cson_value* result = cson_object_get(obj, "result");
            if (result == nullptr) {
                m_last_error = *text;
                return std::nullopt;
            }
            cson_buffer out;
            std::string json;
            if (cson_output_buffer(result, &out, nullptr) == CSON_RC_OK)
                json.assign(out.data, out.used);
            cson_buffer_reserve(&out, 0);
            return json;
        }
    }

    // Evaluates expression in the page (awaiting a promise) and returns its value
    // as JSON text (JSON.stringify in the page); nullopt on an exception.
    std::optional<std::string> evaluate(const std::string& expression) {
        const std::string wrapped =
            "(async () => JSON.stringify(await (async () => (" + expression + "))()))()";
        auto result =
            call("Runtime.evaluate", "{\"expression\":" + json_quote(wrapped) +
                                         ",\"awaitPromise\":true,\"returnByValue\":true}");
        if (!result) return std::nullopt;
        cson_value* root = nullptr;
        if (cson_parse_string(&root, result->data(), static_cast<unsigned>(result->size()), nullptr,
                              nullptr) != CSON_RC_OK)
            return std::nullopt;
        JsonPtr value(root);
        const cson_object* obj = cson_value_get_object(value.get());
        if (cson_object_get(obj, "exceptionDetails") != nullptr) {
            m_last_error = *result;
            return std::nullopt;
        }
        const char* text = cson_value_get_cstr(cson_object_get_sub(obj, "result.value", '.'));
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    }

    // A string the page's expression gives, "" when it gives none.
    std::string text(const std::string& expression) {
        auto json = evaluate(expression);
        if (!json) return {};
        // The JSON reader takes arrays and objects only at the top.
        const std::string wrapped = "[" + *json + "]";
        cson_value* root = nullptr;
        if (cson_parse_string(&root, wrapped.data(), static_cast<unsigned>(wrapped.size()), nullptr,
                              nullptr) != CSON_RC_OK)
            return *json;
        JsonPtr value(root);
        const char* cstr =
            cson_value_get_cstr(cson_array_get(cson_value_get_array(value.get()), 0));
        return cstr != nullptr ? cstr : *json;
    }

    // Waits until the page's expression gives the string expected.
    bool wait_text(const std::string& expression, const std::string& expected,
                   double timeout_s = PATIENCE_S) {
        return wait_until([&] { return text(expression) == expected; }, timeout_s);
    }

    // A phone: touch input, a phone-sized viewport, a mobile user agent's layout.
    bool emulate_phone() {
        return call("Emulation.setDeviceMetricsOverride",
                    R"({"width":390,"height":844,"deviceScaleFactor":3,"mobile":true})") &&
               call("Emulation.setTouchEmulationEnabled",
                    R"({"enabled":true,"maxTouchPoints":5})") &&
               call("Emulation.setEmitTouchEventsForMouse",
                    R"({"enabled":true,"configuration":"mobile"})");
    }

    bool navigate(const std::string& url) {
        return call("Page.navigate", "{\"url\":" + json_quote(url) + "}").has_value();
    }

    // Fingers down on the centres of the elements the selectors name, one finger
    // each (more than one: multi-touch), as a phone's touch screen reports them.
    bool touch_down(const std::vector<std::string>& selectors) {
        std::string points;
        int id = 0;
        for (const std::string& selector : selectors) {
            auto json =
                evaluate("(() => { const r = document.querySelector(" + json_quote(selector) +
                         ").getBoundingClientRect(); return {x: Math.round(r.x + r.width "
                         "/ 2), y: Math.round(r.y + r.height / 2)}; })()");
            if (!json || json->size() < 2) return false;
            if (!points.empty()) points += ",";
            points += json->substr(0, json->size() - 1) + ",\"id\":" + std::to_string(++id) + "}";
        }
        return call("Input.dispatchTouchEvent",
                    "{\"type\":\"touchStart\",\"touchPoints\":[" + points + "]}")
            .has_value();
    }
    // Every finger up.
    bool touch_up() {
        return call("Input.dispatchTouchEvent", R"({"type":"touchEnd","touchPoints":[]})")
            .has_value();
    }

    // One finger of a multi-touch gesture, in CSS pixels of the viewport.
    struct TouchPoint {
        int x = 0;
        int y = 0;
        int id = 0;
    };
    // The centre of the element selector names, as finger id.
    std::optional<TouchPoint> centre_of(const std::string& selector, int id) {
        auto json = evaluate("(() => { const r = document.querySelector(" + json_quote(selector) +
                             ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                             "Math.round(r.y + r.height / 2)]; })()");
        int x = 0, y = 0;
        if (!json || std::sscanf(json->c_str(), "[%d,%d]", &x, &y) != 2) return std::nullopt;
        return TouchPoint{x, y, id};
    }
    // A touch event ("touchStart", "touchMove", "touchEnd") with the fingers that
    // are down after it: a finger left out of a move or start is lifted.
    bool touch(const char* type, const std::vector<TouchPoint>& points) {
        std::string list;
        for (const TouchPoint& p : points) {
            if (!list.empty()) list += ",";
            list += "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) +
                    ",\"id\":" + std::to_string(p.id) + "}";
        }
        return call("Input.dispatchTouchEvent",
                    std::string("{\"type\":\"") + type + "\",\"touchPoints\":[" + list + "]}")
            .has_value();
    }

    // From the next page load on, the page's uncaught errors, rejected promises,
    // console.error calls and Content-Security-Policy violations are collected in
    // window.__pageErrors; page_errors() gives them as JSON ("[]" when none).
    bool collect_page_errors() {
        const std::string script =
            "window.__pageErrors = [];"
            "addEventListener('error', (e) => __pageErrors.push('error: ' + e.message));"
            "addEventListener('unhandledrejection', (e) => __pageErrors.push('rejection: ' + "
            "e.reason));"
            "document.addEventListener('securitypolicyviolation', (e) => "
            "__pageErrors.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI));"
            "const error = console.error.bind(console);"
            "console.error = (...a) => { __pageErrors.push('console: ' + a.join(' ')); "
            "error(...a); };";
        return call("Page.enable").has_value() && call("Page.addScriptToEvaluateOnNewDocument",
                                                       "{\"source\":" + json_quote(script) + "}")
                                                      .has_value();
    }
    std::string page_errors() { return evaluate("window.__pageErrors").value_or("(none)"); }

    // Types text as a keyboard's input method would into the focused element.
    bool insert_text(const std::string& text) {
        return call("Input.insertText", "{\"text\":" + json_quote(text) + "}").has_value();
    }

    const std::string& last_error() const { return m_last_error; }

  private:
    // Reads the DevTools port, finds the page target and opens its WebSocket.
    void attach() {
        int port = 0;
        wait_until([&] {
            std::istringstream in(read_file(m_process.profile().file("DevToolsActivePort")));
            return static_cast<bool>(in >> port) && port > 0;
        });
        if (port <= 0) {
            m_last_error = "no DevToolsActivePort";
            return;
        }
        std::string path;
        wait_until([&] {
            TcpPeer http(port);
            if (!http.connected()) return false;
            http.send("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n\r\n");
            // The answer has a Content-Length and the connection stays open.
            std::string all;
            for (;;) {
                const auto head_end = all.find("\r\n\r\n");
                const auto length_at = all.find("Content-Length:");
                if (head_end != std::string::npos && length_at != std::string::npos &&
                    all.size() >= head_end + 4 + std::stoul(all.substr(length_at + 15)))
                    break;
                std::string more = http.recv_some(5.0);
                if (more.empty()) break;
                all += more;
            }
            const std::string key =
                "\"webSocketDebuggerUrl\": \"ws://127.0.0.1:" + std::to_string(port);
            const auto type = all.find("\"type\": \"page\"");
            if (type == std::string::npos) return false;
            const auto at = all.find(key, type);
            if (at == std::string::npos) return false;
            const auto start = at + key.size();
            path = all.substr(start, all.find('"', start) - start);
            return true;
        });
        if (path.empty()) {
            m_last_error = "no page target on port " + std::to_string(port);
            return;
        }
        auto page = std::make_unique<WsPeer>(port);
        page->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + WS_KEY +
                   "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const std::string head = page->read_head();
        if (head.find(" 101 ") == std::string::npos) {
            m_last_error = "no WebSocket to the page: " + head;
            return;
        }
        m_page = std::move(page);
    }

    // DevTools on an ephemeral loopback port, which the browser writes to its profile.
    static std::vector<std::string> with_devtools(std::vector<std::string> switches) {
        switches.push_back("--remote-debugging-port=0");
        switches.push_back("--remote-debugging-address=127.0.0.1");
        return switches;
    }

    ChromiumProcess m_process;
    std::unique_ptr<WsPeer> m_page;
    int m_next_id = 0;
    std::string m_last_error;
};

}  // namespace bmtest
