#include "paths/random_token.h"

#include <windows.h>

// URL-safe Base64 (RFC 4648 section 5): the token can stand in a file name.
static constexpr wchar_t token_alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static constexpr unsigned token_byte_count = 8;
static constexpr unsigned token_length = random_token_capacity - 1;

// The value of one character of the alphabet, or -1.
static int token_value(wchar_t unit) {
    for (int value = 0; value < 64; ++value) {
        if (token_alphabet[value] == unit) return value;
    }
    return -1;
}

bool is_random_token(const wchar_t* text) {
    for (unsigned i = 0; i < token_length; ++i) {
        const int value = token_value(text[i]);    // the NUL of a short text has none
        if (value < 0) return false;
        // 8 bytes fill 64 bits; the 11th character holds the last 4 and two zero bits.
        if (i == token_length - 1 && (value & 3) != 0) return false;
    }
    return text[token_length] == L'\0';
}

void make_random_token_from(int64_t counter, uint32_t process_id, uint64_t counter_address,
                            wchar_t token[random_token_capacity]) {
    const uint64_t counter_bits = static_cast<uint64_t>(counter);
    uint32_t state = static_cast<uint32_t>(counter_bits >> 32) ^ static_cast<uint32_t>(counter_bits) ^ process_id ^
                     static_cast<uint32_t>(counter_address >> 32) ^ static_cast<uint32_t>(counter_address);
    // xorshift never leaves the state 0.
    if (state == 0) state = 1;

    uint8_t bytes[token_byte_count];
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }

    // Three bytes give four characters; the last two bytes give three, the
    // last of them carrying two zero bits. No padding.
    unsigned out = 0;
    for (unsigned i = 0; i < token_byte_count; i += 3) {
        const unsigned available = token_byte_count - i < 3 ? token_byte_count - i : 3;
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = available > 1 ? bytes[i + 1] : 0;
        const uint32_t b2 = available > 2 ? bytes[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        token[out++] = token_alphabet[(group >> 18) & 63];
        token[out++] = token_alphabet[(group >> 12) & 63];
        if (available > 1) token[out++] = token_alphabet[(group >> 6) & 63];
        if (available > 2) token[out++] = token_alphabet[group & 63];
    }
    token[out] = L'\0';
}

void make_random_token(wchar_t token[random_token_capacity]) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The counter's own stack address adds what address space layout
    // randomisation varies from run to run.
    make_random_token_from(counter.QuadPart, GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&counter), token);
}
