// String, digest and identifier helpers shared by every module (the bottom layer:
// it includes nothing of the project but util/). Stateless; safe on any thread.
//
// Fixed-size fields (names, ids, nonces, cookies: 65 bytes; platform, timestamp:
// 33 bytes) are filled with copy_truncated, which reports a cut instead of hiding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Removes leading and trailing C-locale whitespace (space, \t, \n, \v, \f, \r; never
// a byte from 0x80 up) in place, moving the rest to the start. nullptr gives nullptr.
char* str_trim(char* s);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ / as "%" and two lowercase
// hexadecimal digits.
std::string url_escape(std::string_view s);

// Decodes %XX escapes (either case); "+" stays as it is. A "%" without two hex
// digits after it gives nullopt. A decoded zero byte ends the result.
std::optional<std::string> url_unescape(std::string_view s);

// The C library's re-entrant tokenizer: s starts a new scan (nullptr continues at
// *cursor); leading delimiters are skipped; the token's end delimiter is overwritten
// with a zero byte. nullptr when no token is left. The delimiter set may change
// between calls.
char* str_tokenize(char* s, const char* delims, char** cursor);

// Fill buf with buf.size() - 1 characters drawn uniformly from the secure random
// source and a terminating zero: decimal digits, or the 62 letters and digits
// "A..Za..z0..9".
void random_digits(std::span<char> buf);
void random_alnum(std::span<char> buf);

// A random (version 4) UUID in its 36-character lowercase form; buf holds >= 37 bytes.
void make_uuid(std::span<char> buf);

// SHA-1 of the concatenation a + b as 40 lowercase hex digits and a zero byte
// (out holds >= 41 bytes). The digest covers the first N bytes of the concatenation,
// N being its length in UTF-16 code units (N = byte length for ASCII, 0 for bytes
// that are not valid UTF-8). Inputs of any length are hashed whole.
void sha1_hex(std::string_view a, std::string_view b, std::span<char> out);

// Text from a peer (a device or player name, a game name, a URL) made safe to print
// on a terminal: every control character becomes '?', so that no peer can forge a
// line of output, move the cursor or change colours. Control characters are C0
// (0x00-0x1F), DEL (0x7F) and C1 (U+0080-U+009F), the latter both in their UTF-8
// form (C2 80 .. C2 9F, one '?' each) and as bare bytes 0x80-0x9F outside a
// well-formed UTF-8 sequence (an 8-bit terminal reads 0x9B as an escape). The
// format characters that start a line or reorder one are replaced the same way,
// one '?' each: U+2028, U+2029 and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069. All other bytes stay as they are.
std::string printable_text(std::string_view text);

// Copies src into dst as a terminated string, cut to dst.size() - 1 bytes.
// Returns true when src was cut.
bool copy_truncated(std::span<char> dst, std::string_view src);

// Stores byte at buf[pos] and returns pos + 1, for appending packet fields in a chain.
std::size_t put_byte(std::uint8_t byte, std::span<std::uint8_t> buf, std::size_t pos);
