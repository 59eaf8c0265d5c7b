// Base64 (RFC 4648, section 4): the standard alphabet A-Z a-z 0-9 + / with "="
// padding to a multiple of four characters. The WebSocket handshake carries its
// key and its answer in it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The padded encoding of bytes: 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Whether c is one of the 64 digits of the alphabet ("=" is not a digit).
bool is_base64_digit(char c);
