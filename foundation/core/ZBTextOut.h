// Private to the foundation sources: a bounded output cursor for the text writers.
#pragma once

// Nothing is ever written at or beyond `end`: a byte is written only while room is left.
struct ZBTextOut {
    char* p;
    char* end;
    bool room(long n = 1) const { return end - p >= n; }
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void puts(char const* s) {
        while (*s) put(*s++);
    }
    // Zero-padded to `width`; digits past the end of the room are cut.
    void fixed(unsigned value, int width) {
        char digits[16];
        for (int i = width - 1; i >= 0; --i) {
            digits[i] = char('0' + value % 10);
            value /= 10;
        }
        for (int i = 0; i < width; ++i) put(digits[i]);
    }
    void number(unsigned value) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) put(digits[--n]);
    }
};
