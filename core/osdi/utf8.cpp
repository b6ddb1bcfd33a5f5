/*
 * Walks a byte string from the front, judging one sequence at a time by its lead byte and the
 * ranges its later bytes must fall in. Validation stops at the first bad sequence. The lossy copy
 * writes a replacement and resumes after the bad prefix, which is at least one byte long, so the
 * walk always advances.
 */
#include "osdi/utf8.h"

#include <cstddef>
#include <cstdint>

namespace corvel {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; then
// `invalid_length` is how many bytes form its maximal invalid prefix.
size_t sequence_length(std::string_view s, size_t i, size_t& invalid_length) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    invalid_length = 1;
    if (lead < 0x80) return 1;

    size_t length = 0;
    // Only the second byte's range ever narrows: E0 and F0 bar overlong forms, ED bars surrogates
    // and F4 bars values above U+10FFFF.
    uint8_t second_lo = 0x80, second_hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_lo = 0xA0;
        if (lead == 0xED) second_hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_lo = 0x90;
        if (lead == 0xF4) second_hi = 0x8F;
    } else {
        return 0;
    }

    for (size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            invalid_length = k;
            return 0;
        }
        const uint8_t lo = k == 1 ? second_lo : 0x80;
        const uint8_t hi = k == 1 ? second_hi : 0xBF;
        if (byte(i + k) < lo || byte(i + k) > hi) {
            // For E2 82 41 the loop stops at k = 2, so E2 82 becomes one replacement and 41 is
            // then read as a new lead.
            invalid_length = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t invalid = 0;
        const size_t n = sequence_length(bytes, i, invalid);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t invalid = 0;
        const size_t n = sequence_length(bytes, i, invalid);
        if (n == 0) {
            // Three bytes may stand in for one, so `out` can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            i += invalid;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace corvel
