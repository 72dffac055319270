/*
 * Turns raw bytes from a GDB connection into queued input items, and builds the framed and
 * hex-coded text that goes back. feed() runs a four-state machine one byte at a time, so a packet
 * may be split between calls at any point; finished items wait in ready_ until next() hands them
 * out. The decoders return nullopt for malformed text, so that a caller can refuse it instead of
 * acting on half a value.
 */
#include "vboard/gdb/packet.hpp"

namespace emu::gdb {

namespace {

// Gives -1 for a character that is no hex digit; callers test for it before they combine digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(std::string_view bytes) {
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Body;
                    body_.clear();
                    overflow_ = false;
                    sum_ = 0;
                } else if (c == '\x03') {
                    ready_.push_back({Input::Kind::Interrupt, {}});
                } else if (c == '+') {
                    ready_.push_back({Input::Kind::Ack, {}});
                } else if (c == '-') {
                    ready_.push_back({Input::Kind::Nak, {}});
                }
                break;
            case State::Body:
                if (c == '#') {
                    state_ = State::Sum1;
                } else if (c == '$') {
                    // A new start inside a packet: the old one was cut short.
                    body_.clear();
                    overflow_ = false;
                    sum_ = 0;
                } else {
                    // The sum is over the bytes as sent, escapes included, and wraps at 256. It
                    // goes on past kMaxPacket, so that a long packet can still be told from a
                    // damaged one.
                    sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                    if (body_.size() < kMaxPacket) body_.push_back(c);
                    else overflow_ = true;
                }
                break;
            case State::Sum1:
                // A bad digit is kept as -1 and judged with the second, so that both checksum
                // characters are consumed before the reader is Idle again.
                sum_hi_ = hex_digit(c);
                state_ = State::Sum2;
                break;
            case State::Sum2: {
                const int lo = hex_digit(c);
                state_ = State::Idle;
                // Digits 'a' and '5' give 0xa << 4 | 5 = 0xa5. The checksum is judged before the
                // overflow: a damaged long packet is asked for again, not refused.
                if (sum_hi_ < 0 || lo < 0 || (sum_hi_ << 4 | lo) != sum_) {
                    ready_.push_back({Input::Kind::BadChecksum, {}});
                } else if (overflow_) {
                    ready_.push_back({Input::Kind::Oversized, {}});
                } else {
                    ready_.push_back({Input::Kind::Packet, std::move(body_)});
                }
                // A moved-from string has no specified content, so it is emptied here.
                body_.clear();
                break;
            }
        }
    }
}

// Items leave in arrival order by index; the vector is emptied only once the last is taken, so
// feed() may append between calls.
std::optional<Input> PacketReader::next() {
    if (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
        return std::nullopt;
    }
    return std::move(ready_[taken_++]);
}

std::uint8_t checksum(std::string_view data) {
    std::uint8_t s = 0;
    for (const char c : data) s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(c));
    return s;
}

std::string frame(std::string_view data) {
    std::string out = "$";
    out.reserve(data.size() + 4);
    for (const char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    // Taken over the escaped body without its '$', the same bytes that feed() sums.
    const std::uint8_t s = checksum(std::string_view(out).substr(1));
    out.push_back('#');
    out.push_back(kDigits[s >> 4]);
    out.push_back(kDigits[s & 15]);
    return out;
}

std::optional<std::string> unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out.push_back(data[i]);
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        out.push_back(static_cast<char>(data[i] ^ 0x20));
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An odd length or one bad digit rejects the whole; empty input gives an empty string, not
// nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint32_t> hex_u32(std::string_view s) {
    // Eight digits fill 32 bits exactly, so the shift below loses none. Leading zeros count
    // towards the eight.
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | std::uint32_t(d);
    }
    return v;
}

// Low byte first, but high digit first within each byte: 0x08000123 becomes "23010008".
std::string hex_le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<std::uint8_t>(v >> (8 * i));
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<std::uint32_t> parse_le32(std::string_view hex8) {
    if (hex8.size() != 8) return std::nullopt;
    auto bytes = from_hex(hex8);
    if (!bytes) return std::nullopt;
    std::uint32_t v = 0;
    // Going from the last byte down leaves the first one lowest: "23010008" gives 0x08000123.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>((*bytes)[std::size_t(i)]);
    return v;
}

}  // namespace emu::gdb
