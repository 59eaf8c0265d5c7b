/*
 * Hashes SHA-1 one 64-byte block at a time through a function pointer chosen at start-up: the x86
 * SHA-instruction version when it is compiled in and the processor reports the features, otherwise
 * the portable loop. update buffers partial input in m_buffer and passes each full block to
 * block(). finish appends padding and the bit length through update, writes the five state words
 * big-endian and resets the object. Both block functions add the block's result into the same
 * five-word state, so either can serve any block.
 */
#include "util/sha1.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define BM_SHA1_X86 1
#endif

namespace {

// n must be 1 to 31, because shifting a 32-bit value by 32 is undefined; the calls here use 1, 5
// and 30.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Declared ahead because fastest_block_function and block_function take its address before the
// definition below.
void block_portable(std::uint32_t* h, const std::uint8_t* p);

#ifdef BM_SHA1_X86

// The block function with the x86 SHA extensions (four rounds per instruction),
// in the sequence of the instruction set reference: rounds 0-11 load the message
// words, then every group of four rounds runs the same step with the four message
// registers rotated. The last groups compute schedule words that are never used,
// which costs less than special-casing them.
#define BM_SHA1_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four big-endian message words.
BM_SHA1_TARGET __m128i load_words(const std::uint8_t* p) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

BM_SHA1_TARGET void block_sha_ni(std::uint32_t* h, const std::uint8_t* p) {
    // Reverses the four state words so that a sits in the highest lane; the final store reverses
    // them back. e starts alone in the highest lane.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i e1;
    auto load = [p](int i) { return load_words(p + 16 * i); };

    __m128i m0 = load(0);  // rounds 0-3
    // The first group has no earlier a to derive e from, so e is added to the message words
    // directly; later groups use sha1nexte instead.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    __m128i m1 = load(1);  // rounds 4-7
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);

    __m128i m2 = load(2);  // rounds 8-11
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);

    __m128i m3 = load(3);

    // One group of four rounds: cur holds its schedule words; e_in carries e into
    // the rounds, e_out keeps abcd for the next group; F picks the round function.
    // clang-format off
#define BM_SHA1_GROUP(cur, next, after, last, e_in, e_out, F) \
    e_in = _mm_sha1nexte_epu32(e_in, cur);                    \
    e_out = abcd;                                             \
    next = _mm_sha1msg2_epu32(next, cur);                     \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, F);                \
    last = _mm_sha1msg1_epu32(last, cur);                     \
    after = _mm_xor_si128(after, cur);

    // F selects the round function and steps from 0 to 3 every five groups, that is every 20
    // rounds, matching the four cases of the portable loop.
    BM_SHA1_GROUP(m3, m0, m1, m2, e1, e0, 0)  // rounds 12-15
    BM_SHA1_GROUP(m0, m1, m2, m3, e0, e1, 0)  // 16-19
    BM_SHA1_GROUP(m1, m2, m3, m0, e1, e0, 1)  // 20-23
    BM_SHA1_GROUP(m2, m3, m0, m1, e0, e1, 1)
    BM_SHA1_GROUP(m3, m0, m1, m2, e1, e0, 1)
    BM_SHA1_GROUP(m0, m1, m2, m3, e0, e1, 1)
    BM_SHA1_GROUP(m1, m2, m3, m0, e1, e0, 1)  // 36-39
    BM_SHA1_GROUP(m2, m3, m0, m1, e0, e1, 2)  // 40-43
    BM_SHA1_GROUP(m3, m0, m1, m2, e1, e0, 2)
    BM_SHA1_GROUP(m0, m1, m2, m3, e0, e1, 2)
    BM_SHA1_GROUP(m1, m2, m3, m0, e1, e0, 2)
    BM_SHA1_GROUP(m2, m3, m0, m1, e0, e1, 2)  // 56-59
    BM_SHA1_GROUP(m3, m0, m1, m2, e1, e0, 3)  // 60-63
    BM_SHA1_GROUP(m0, m1, m2, m3, e0, e1, 3)
    BM_SHA1_GROUP(m1, m2, m3, m0, e1, e0, 3)
    BM_SHA1_GROUP(m2, m3, m0, m1, e0, e1, 3)  // 72-75
#undef BM_SHA1_GROUP
    // clang-format on
    e1 = _mm_sha1nexte_epu32(e1, m3);  // rounds 76-79
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    // sha1nexte turns the a saved before the last four rounds into the final e (rotated by 30) and
    // adds the e saved at entry in the same step.
    e0 = _mm_sha1nexte_epu32(e0, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_ni() {
    unsigned a, b, c, d;
    // A zero return means the leaf is unsupported, which selects the portable code. SSSE3 and
    // SSE4.1 come from leaf 1 and SHA from leaf 7, subleaf 0.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#endif

using BlockFunction = void (*)(std::uint32_t*, const std::uint8_t*);

BlockFunction fastest_block_function() {
#ifdef BM_SHA1_X86
    if (cpu_has_sha_ni()) return &block_sha_ni;
#endif
    return &block_portable;
}

// Chosen once at start; only tests change it (Sha1::use_portable).
BlockFunction block_function = fastest_block_function();

void block_portable(std::uint32_t* m_h, const std::uint8_t* p) {
    std::uint32_t w[80];
    // The 16 big-endian message words are expanded to 80 by the schedule's one-bit rotation.
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    }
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
    // The block's result is added to the incoming state rather than stored over it, so each block
    // chains onto the one before.
    m_h[0] += a;
    m_h[1] += b;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
}

}  // namespace

void Sha1::block(const std::uint8_t* p) {
    block_function(m_h, p);
}

bool Sha1::accelerated() {
    return block_function != &block_portable;
}

void Sha1::use_portable(bool portable) {
    block_function = portable ? &block_portable : fastest_block_function();
}

void Sha1::update(const void* data, std::size_t size) {
    if (size == 0) return;  // data may be null then
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_length += size;
    if (m_buffered > 0) {
        // A partial block waiting in m_buffer is topped up first, so blocks are hashed in input
        // order.
        std::size_t n = std::min(size, sizeof m_buffer - m_buffered);
        std::memcpy(m_buffer + m_buffered, p, n);
        m_buffered += n;
        p += n;
        size -= n;
        if (m_buffered < sizeof m_buffer) return;
        block(m_buffer);
        m_buffered = 0;
    }
    // Whole blocks are hashed straight from the caller's memory with no copy; the remainder, under
    // 64 bytes, waits for the next call or finish.
    for (; size >= sizeof m_buffer; p += sizeof m_buffer, size -= sizeof m_buffer) block(p);
    std::memcpy(m_buffer, p, size);
    m_buffered = size;
}

Sha1::Digest Sha1::finish() {
    // Padding: 0x80, zeros up to 56 bytes mod 64, then the length in bits, big-endian.
    const std::uint64_t bits = m_length * 8;
    // The bit count above is taken first because these update calls also add to m_length. PAD is
    // 0x80 then zeros, and the count is at least 1, so 0x80 is always written.
    static constexpr std::uint8_t PAD[64] = {0x80};
    // With 10 bytes buffered, 46 pad bytes plus the 8-byte length fill one block. With 60
    // buffered, 60 pad bytes reach 120, and the length ends a second block.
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
