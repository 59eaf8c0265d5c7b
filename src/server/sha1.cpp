/*
 * Computes a SHA-1 digest incrementally. update buffers a partial 64-byte block in m_buffer and
 * folds each full block into the five-word state m_h through block. finish pads and appends the
 * bit length, then writes m_h out big-endian.
 */
#include "server/sha1.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    // Defined only for n from 1 to 31; the code uses 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void Sha1::block(const std::uint8_t* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    }
    // Expands the 16 input words into the 80-word schedule.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    std::uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    m_h[0] += a;
    m_h[1] += b;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
}

void Sha1::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_length += size;
    // Tops up the partial block first; if this input cannot complete it, everything stays
    // buffered.
    if (m_buffered > 0) {
        std::size_t n = std::min(size, sizeof m_buffer - m_buffered);
        std::memcpy(m_buffer + m_buffered, p, n);
        m_buffered += n;
        p += n;
        size -= n;
        if (m_buffered < sizeof m_buffer) return;
        block(m_buffer);
        m_buffered = 0;
    }
    // Full blocks are compressed straight from the caller's memory, without copying.
    for (; size >= sizeof m_buffer; p += sizeof m_buffer, size -= sizeof m_buffer) block(p);
    std::memcpy(m_buffer, p, size);
    m_buffered = size;
}

Sha1::Digest Sha1::finish() {
    // Padding: 0x80, zeros up to 56 bytes mod 64, then the length in bits, big-endian.
    const std::uint64_t bits = m_length * 8;
    static constexpr std::uint8_t PAD[64] = {0x80};
    // With 10 bytes buffered, 46 pad bytes reach 56; with 60 buffered, 60 bytes reach 120, which
    // is 56 into the next block. The 8 length bytes then complete a block, leaving nothing
    // buffered.
    update(PAD, m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered);
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    update(length, sizeof length);

    Digest digest;
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(m_h[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(m_h[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(m_h[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(m_h[i]);
    }
    *this = Sha1{};
    return digest;
}
