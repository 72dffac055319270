// A small printf: s, d, u, x, X, c and %%, with '-' (left-justify), '0' (zero fill) and a
// decimal width. No precision, no length modifiers, no floating point, no state, no heap.
// Characters leave one at a time through putchar as they are produced.
#include "text/tiny-stdio.hpp"

#include <cstdarg>
#include <cstdint>

#include "app/board-opt.hpp"

FW_BEGIN

namespace {
constexpr int kPadRight = 1;  // fill goes after the text
constexpr int kPadZero = 2;   // fill with '0' instead of ' '

// "%d" of the most negative 32-bit value: sign, ten digits and the terminating zero.
constexpr int kDigitBufferSize = 12;
}  // namespace

// out is absent (null: the character goes to putchar) or the address of a char pointer,
// which the character is stored at and then advanced.
static void printchar(char** out, int c) {
    if (out == nullptr) {
        putchar(static_cast<std::uint8_t>(c));
    } else {
        **out = static_cast<char>(c);
        ++*out;
    }
}

static int prints(char** out, const char* string, int width, int flags) {
    int count = 0;
    int fill = ' ';

    // Measured only when there is a field to fill; the string is never cut to the width.
    if (width > 0) {
        int length = 0;
        for (const char* p = string; *p != '\0'; ++p) {
            ++length;
        }
        width = length >= width ? 0 : width - length;
        if (flags & kPadZero) {
            fill = '0';
        }
    }
    if (!(flags & kPadRight)) {
        for (; width > 0; --width) {
            printchar(out, fill);
            ++count;
        }
    }
    for (const char* p = string; *p != '\0'; ++p) {
        printchar(out, static_cast<unsigned char>(*p));
        ++count;
    }
    for (; width > 0; --width) {
        printchar(out, fill);
        ++count;
    }
    return count;
}

static int printi(char** out, std::uint32_t value, unsigned base, int is_signed, int width,
                  int flags, int letter_base) {
    if (value == 0) {
        const char zero[2] = {'0', '\0'};
        return prints(out, zero, width, flags);
    }

    std::uint32_t magnitude = value;
    bool negative = false;
    if (is_signed && base == 10 && static_cast<std::int32_t>(value) < 0) {
        negative = true;
        magnitude = 0u - value;  // modulo 2^32: -2147483648 keeps its full magnitude
    }

    char buffer[kDigitBufferSize];
    char* s = buffer + kDigitBufferSize - 1;
    *s = '\0';
    while (magnitude != 0) {
        const unsigned digit = magnitude % base;
        magnitude /= base;
        *--s = static_cast<char>(digit <= 9 ? '0' + digit : letter_base + (digit - 10));
    }

    int count = 0;
    if (negative) {
        if (width != 0 && (flags & kPadZero)) {
            // The sign goes before the zero fill and takes one place of the field.
            printchar(out, '-');
            ++count;
            --width;
        } else {
            *--s = '-';
        }
    }
    return count + prints(out, s, width, flags);
}

// Every argument is one 32-bit word on the target; reading each with its conversion's own
// type (int, unsigned, const char*) is the same word there and stays right on the host.
static int print(char** out, const char* format, va_list args) {
    int count = 0;
    const unsigned char* f = reinterpret_cast<const unsigned char*>(format);

    for (; *f != '\0'; ++f) {
        if (*f != '%') {
            printchar(out, *f);
            ++count;
            continue;
        }

        ++f;
        int flags = 0;
        if (*f == '\0') {
            break;
        }
        if (*f == '%') {
            printchar(out, '%');
            ++count;
            continue;
        }
        if (*f == '-') {
            ++f;
            flags = kPadRight;
        }
        while (*f == '0') {
            ++f;
            flags |= kPadZero;
        }
        // Unsigned so that an absurdly long width wraps instead of overflowing.
        std::uint32_t width = 0;
        for (; *f >= '0' && *f <= '9'; ++f) {
            width = width * 10 + (*f - '0');
        }
        const int w = static_cast<int>(width);

        if (*f == '\0') {
            break;  // the format ended inside a conversion: nothing for it
        }
        switch (*f) {
            case 's': {
                const char* s = va_arg(args, const char*);
                count += prints(out, s != nullptr ? s : "(null)", w, flags);
                break;
            }
            case 'd':
                count += printi(out, static_cast<std::uint32_t>(va_arg(args, int)), 10, 1, w, flags,
                                'a');
                break;
            case 'u':
                count += printi(out, va_arg(args, unsigned), 10, 0, w, flags, 'a');
                break;
            case 'x':
                count += printi(out, va_arg(args, unsigned), 16, 0, w, flags, 'a');
                break;
            case 'X':
                count += printi(out, va_arg(args, unsigned), 16, 0, w, flags, 'A');
                break;
            case 'c': {
                const char character[2] = {static_cast<char>(va_arg(args, int)), '\0'};
                count += prints(out, character, w, flags);
                break;
            }
            default:
                // Not a conversion of this printf: nothing is printed, no argument taken.
                break;
        }
    }

    if (out != nullptr) {
        **out = '\0';  // terminated, with the caller's pointer left on the zero
    }
    return count;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = print(nullptr, format, args);
    va_end(args);
    return count;
}

#if FW_HOST
// Host-only door to the stored form, which nothing on the target uses.
int tiny_stdio_print_to(char** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = print(out, format, args);
    va_end(args);
    return count;
}
#endif

FW_END
