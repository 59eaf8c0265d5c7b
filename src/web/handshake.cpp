// The WebSocket opening handshake (RFC 6455, section 4.2) as a server checks it,
// and the Origin rules of pages.
//
//   GET <path> HTTP/1.1
//   Upgrade: websocket                   (token, any case)
//   Connection: keep-alive, Upgrade      (a list naming "upgrade", any case)
//   Sec-WebSocket-Key: <base64 of 16 bytes: 24 characters ending in "==">
//   Sec-WebSocket-Version: 13
//   Origin: <scheme>://<host>[:<port>]   (browsers only)
//
// The answer's Sec-WebSocket-Accept is base64(SHA-1(key + WEBSOCKET_GUID)).
#include "web/web.h"

#include "util/base64.h"
#include "util/sha1.h"

#include <algorithm>
#include <cctype>

namespace {

// Fixed by RFC 6455: a client computes the same accept value from its key with this string, so
// changing it makes every handshake fail on the client's side.
constexpr char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t WEBSOCKET_KEY_BYTES = 16;  // before base64
constexpr unsigned MAX_PORT = 65535;

// The cast to unsigned char keeps bytes above 127 out of the negative range, where std::tolower is
// undefined.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only spaces and tabs, the whitespace HTTP allows around header values; other bytes stay.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// True when the comma-separated list holds token (without case).
bool list_has_token(std::string_view list, std::string_view token) {
    // Only the item is lowered, so token must be given in lower case. Example: "keep-alive,
    // Upgrade" yields "keep-alive", then "upgrade", which matches; empty items from ",," or a
    // trailing comma match nothing and end or continue the loop harmlessly.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (lower(item) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// 16 bytes are 22 base64 digits and "==" (the last digit's low 4 bits are padding;
// like most servers, this does not insist that they are zero).
bool is_base64_of_16_bytes(std::string_view key) {
    static_assert(WEBSOCKET_KEY_BYTES == 16);
    // Example: "dGhlIHNhbXBsZSBub25jZQ==" has 24 characters and ends in "==", so only its first 22
    // are checked as digits.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, is_base64_digit);
}

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

}  // namespace

// The checks run in order and the first failing one gives the reason; version and key are trimmed
// before comparison, so surrounding spaces are tolerated.
std::optional<std::string> websocket_handshake_error(const WebRequest& request) {
    if (request.method() != "GET") return "not a GET";
    if (request.version() != "HTTP/1.1") return "not HTTP/1.1";
    auto upgrade = request.header("Upgrade");
    if (!upgrade || !list_has_token(*upgrade, "websocket")) return "not a WebSocket upgrade";
    auto connection = request.header("Connection");
    if (!connection || !list_has_token(*connection, "upgrade")) return "Connection lacks upgrade";
    auto version = request.header("Sec-WebSocket-Version");
    if (!version || trim(*version) != "13") return "Sec-WebSocket-Version must be 13";
    auto key = request.header("Sec-WebSocket-Key");
    if (!key || !is_base64_of_16_bytes(trim(*key))) return "bad Sec-WebSocket-Key";
    return std::nullopt;
}

// The key is trimmed as websocket_handshake_error trims it, so the hash covers exactly the
// characters that were checked; the 20-byte SHA-1 digest encodes to 28 base64 characters.
std::string websocket_accept_key(std::string_view key) {
    Sha1 sha;
    sha.update(trim(key));
    sha.update(WEBSOCKET_GUID);
    const Sha1::Digest digest = sha.finish();
    return base64_encode(digest);
}

std::optional<WebOrigin> web_origin_parse(std::string_view text) {
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    WebOrigin origin;
    origin.scheme = lower(text.substr(0, sep));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    std::size_t colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char) ||
        host.front() == '.' || host.back() == '.')
        return std::nullopt;
    origin.host = lower(host);
    if (colon != std::string_view::npos) {
        std::string_view port = rest.substr(colon + 1);
        // At most five digits keeps value below 100000, so the sum cannot overflow before the
        // 65535 check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > MAX_PORT) return std::nullopt;
        origin.port = value;
    }
    // The default port written out is the same origin as none.
    if ((origin.scheme == "http" && origin.port == 80) ||
        (origin.scheme == "https" && origin.port == 443))
        origin.port = 0;
    return origin;
}

// Origins that do not parse stay only in m_extra, where just the literal "null" is used.
OriginPolicy::OriginPolicy(std::string website_host, std::vector<std::string> extra_origins)
    : m_website_host(lower(website_host)), m_extra(std::move(extra_origins)) {
    for (const std::string& text : m_extra)
        if (auto parsed = web_origin_parse(text)) m_extra_parsed.push_back(*parsed);
}

bool OriginPolicy::allows(std::string_view text) const {
    for (const std::string& extra : m_extra)
        if (extra == "null" && text == "null") return true;
    auto origin = web_origin_parse(text);
    if (!origin) return false;
    if (origin->scheme == "http" && (origin->host == "localhost" || origin->host == "127.0.0.1"))
        return true;
    if (origin->scheme == "https" && !m_website_host.empty() &&
        (origin->host == m_website_host || (origin->host.size() > m_website_host.size() &&
                                            origin->host.ends_with("." + m_website_host))))
        return true;
    for (const WebOrigin& extra : m_extra_parsed)
        if (extra.scheme == origin->scheme && extra.host == origin->host &&
            extra.port == origin->port)
            return true;
    return false;
}
