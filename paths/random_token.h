// The 11-character token that makes each run's unpack directory name unique:
// 8 bytes of xorshift32 output, URL-safe Base64 without padding.
#pragma once

#include <stdint.h>

constexpr unsigned random_token_capacity = 12;

// Seeds from the performance counter, the process id and the address of the
// counter's own variable.
void make_random_token(wchar_t token[random_token_capacity]);

// Whether text is a token as make_random_token writes it: 11 characters of
// the alphabet, the last one carrying two zero bits.
bool is_random_token(const wchar_t* text);

// The same from given seed inputs.
void make_random_token_from(int64_t counter, uint32_t process_id, uint64_t counter_address,
                            wchar_t token[random_token_capacity]);
