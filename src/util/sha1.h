// SHA-1 (FIPS 180-4), streaming. Every controller packet is signed or checked with
// it, and the WebSocket handshake uses it, so it runs on the loop thread for every
// packet: no allocation, no locks, no library initialisation. (A general crypto
// library's provider set-up costs an idle daemon megabytes of resident memory.)
//
// SHA-1 is what the controller protocols and RFC 6455 specify; it is not used here
// where collision resistance matters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class Sha1 {
  public:
    static constexpr std::size_t DIGEST_BYTES = 20;
    using Digest = std::array<std::uint8_t, DIGEST_BYTES>;

    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The digest of everything given; the object is then reset for a new message.
    Digest finish();

    static Digest of(std::string_view text) {
        Sha1 sha;
        sha.update(text);
        return sha.finish();
    }

    // Whether the processor's SHA instructions do the work (x86 SHA extensions);
    // otherwise portable code does. use_portable(true) selects the portable code
    // for every later digest, so that tests check both on one machine; it must not
    // run while another thread hashes.
    static bool accelerated();
    static void use_portable(bool portable);

  private:
    void block(const std::uint8_t* p);

    std::uint32_t m_h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::uint64_t m_length = 0;  // bytes given so far
    std::uint8_t m_buffer[64];
    std::size_t m_buffered = 0;
};
