// GDB's remote serial protocol on the wire: framing, checksums and binary escapes.
// Pure byte handling, no sockets, so that it can be fed anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// The largest packet body we accept (advertised as PacketSize). Room for a 16 KB
// vFlashWrite after escapes is not needed: GDB sizes its writes to fit.
inline constexpr std::size_t kMaxPacket = 0x4000;

// What the reader made of the bytes so far.
struct Input {
    enum class Kind {
        Packet,       // a packet with a good checksum: body holds its raw data
        BadChecksum,  // answer '-' and GDB sends it again
        Oversized,    // good checksum but longer than kMaxPacket: acknowledged, refused
        Interrupt,    // the 0x03 byte outside a packet (Ctrl-C)
        Ack,          // '+'
        Nak,          // '-': send the last reply again
    };
    Kind kind;
    std::string body;
};

// Splits a byte stream into packets. Bytes between packets other than '+', '-' and
// 0x03 are noise and dropped, as GDB's own stubs do.
class PacketReader {
public:
    // Consumes bytes; complete items come out of next().
    void feed(std::string_view bytes);
    std::optional<Input> next();

private:
    enum class State { Idle, Body, Sum1, Sum2 };

    State state_ = State::Idle;
    std::string body_;
    bool overflow_ = false;
    std::uint8_t sum_ = 0;
    int sum_hi_ = 0;
    std::vector<Input> ready_;
    std::size_t taken_ = 0;
};

std::uint8_t checksum(std::string_view data);
// "$data#cs", with '#', '$', '}' and '*' escaped so that no byte of the body is read as
// framing or as a run-length marker.
std::string frame(std::string_view data);
// The binary payload of X and vFlashWrite: "}x" becomes x ^ 0x20. Nullopt for a
// trailing '}'.
std::optional<std::string> unescape(std::string_view data);

std::string to_hex(std::string_view bytes);
std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::optional<std::string> from_hex(std::string_view hex);
// A hex number that fits in 32 bits, the whole of s; nullopt otherwise.
std::optional<std::uint32_t> hex_u32(std::string_view s);
// Register values travel as target-order (little-endian) bytes.
std::string hex_le32(std::uint32_t v);
std::optional<std::uint32_t> parse_le32(std::string_view hex8);

}  // namespace emu::gdb
