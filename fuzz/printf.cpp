// The firmware's printf with format and arguments from the input, in both forms: the
// characters through putchar and the stored form into a buffer of exactly the size it
// needs. Both must give the same characters and count, the stored form its terminating
// zero with the caller's pointer left on it. Where C's printf defines the same thing
// (no '-' and '0' together, no '0' on s or c, no zero character), the text must also be
// what the C library prints.
//
// Input: the format up to the first zero byte, then the arguments the format's
// conversions take, in order: 4 bytes little-endian for d, u, x, X and c; for s a
// length byte and that many characters, or 0xFF for a null pointer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/board-opt.hpp"
#include "text/tiny-stdio.hpp"

FW_BEGIN
int tiny_stdio_print_to(char** out, const char* format, ...);
FW_END

namespace {

// The conversions of one call; every instantiation of the call below takes as many.
constexpr int kMaxArgs = 4;
// Fields wider than this would only make the run slow.
constexpr std::int32_t kMaxWidth = 2048;

enum class Kind { Int, Unsigned, String };

struct Arg {
    Kind kind;
    std::int32_t i = 0;
    std::uint32_t u = 0;
    const char* s = nullptr;
};

std::string characters;
void capture(std::uint8_t c) { characters += char(c); }

volatile std::uint32_t sink;

// Calls form with the arguments of args, each with the type its conversion reads.
template <typename Form, typename... Done>
int call(Form form, const std::vector<Arg>& args, std::size_t next, Done... done) {
    if constexpr (sizeof...(Done) == kMaxArgs) {
        return form(done...);
    } else {
        if (next == args.size()) return form(done...);
        const Arg& a = args[next];
        switch (a.kind) {
            case Kind::Int:
                return call(form, args, next + 1, done..., a.i);
            case Kind::Unsigned:
                return call(form, args, next + 1, done..., a.u);
            case Kind::String:
                return call(form, args, next + 1, done..., a.s);
        }
        std::abort();
    }
}

// One conversion as the C library prints it; spec takes the width as an argument.
template <typename T>
std::string c_printf(const std::string& spec, int width, T value) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), width, value);
    if (n < 0) std::abort();
    std::string out(std::size_t(n), '\0');
    std::snprintf(out.data(), out.size() + 1, spec.c_str(), width, value);
    return out;
}

[[noreturn]] void fail(const char* what, const std::string& format) {
    std::fprintf(stderr, "printf: %s for format \"%s\"\n", what, format.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* end = data + size;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    std::string format(data, zero != nullptr ? zero : end);
    const std::uint8_t* p = zero != nullptr ? zero + 1 : end;
    auto byte = [&]() -> std::uint8_t { return p < end ? *p++ : 0; };

    // Walk the conversions as the firmware reads them, to know what each one takes and,
    // where C agrees, what it prints.
    std::vector<Arg> args;
    std::vector<std::string> strings;
    strings.reserve(kMaxArgs);  // a.s points into them
    std::string expected;
    bool comparable = true;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            expected += format[i];
            continue;
        }
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            expected += '%';
            continue;
        }
        const bool minus = i < format.size() && format[i] == '-';
        if (minus) ++i;
        bool zero_fill = false;
        for (; i < format.size() && format[i] == '0'; ++i) zero_fill = true;
        std::uint32_t width = 0;  // wraps as the firmware's does
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
            width = width * 10 + std::uint32_t(format[i] - '0');
        }
        const auto w = static_cast<std::int32_t>(width);
        if (w > kMaxWidth) return -1;
        if (i == format.size()) break;
        const char conv = format[i];
        if (std::strchr("dcuxXs", conv) == nullptr) continue;  // prints and takes nothing
        if (args.size() == kMaxArgs) {
            format.resize(start);  // the rest would need more arguments than a call passes
            break;
        }
        Arg a{};
        if (conv == 's') {
            a.kind = Kind::String;
            const std::uint8_t n = byte();
            if (n != 0xFF) {
                std::string text;
                for (std::uint8_t k = 0; k < n && p < end; ++k) text += char(byte());
                strings.push_back(text.c_str());  // cut at its first zero, as C sees it
                a.s = strings.back().c_str();
            }
        } else {
            a.kind = conv == 'd' || conv == 'c' ? Kind::Int : Kind::Unsigned;
            for (int k = 0; k < 4; ++k) a.u |= std::uint32_t(byte()) << (8 * k);
            a.i = static_cast<std::int32_t>(a.u);
        }
        args.push_back(a);

        // A negative width (one that wrapped) is no field at all.
        const int field = w < 0 ? 0 : int(w);
        const bool text_conv = conv == 's' || conv == 'c';
        if ((minus && zero_fill) || (text_conv && zero_fill) || (conv == 'c' && char(a.i) == 0)) {
            comparable = false;
            continue;
        }
        const std::string spec =
            std::string("%") + (minus ? "-" : "") + (zero_fill ? "0" : "") + "*" + conv;
        switch (a.kind) {
            case Kind::Int:
                expected += c_printf(spec, field, a.i);
                break;
            case Kind::Unsigned:
                expected += c_printf(spec, field, a.u);
                break;
            case Kind::String:
                expected += c_printf(spec, field, a.s != nullptr ? a.s : "(null)");
                break;
        }
    }

    characters.clear();
    fw::board_stdout(capture);
    const char* f = format.c_str();
    const int count = call([&](auto... a) { return fw::printf(f, a...); }, args, 0);
    if (count < 0 || std::size_t(count) != characters.size()) {
        fail("count differs from the characters sent", format);
    }
    if (comparable && characters != expected) fail("text differs from C's printf", format);

    // Exactly the bytes it needs, so a write past them is caught.
    std::vector<char> buffer(std::size_t(count) + 1, '\x55');
    char* out = buffer.data();
    const int stored =
        call([&](auto... a) { return fw::tiny_stdio_print_to(&out, f, a...); }, args, 0);
    if (stored != count || out != buffer.data() + count || *out != '\0') {
        fail("stored form's count or end differs", format);
    }
    if (std::memcmp(buffer.data(), characters.data(), characters.size()) != 0) {
        fail("stored form's text differs", format);
    }
    sink = sink + std::uint32_t(count) + std::uint8_t(buffer[0]);
    return 0;
}
