// What a RAM holds at power-up. The parts promise nothing (SRAM, the LCD controller's
// display RAM), so the board fills them from one generator, the same bytes for the same
// seed, so that runs repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// SplitMix64: every seed, 0 included, gives well-mixed bytes.
class PowerUpBytes {
public:
    explicit PowerUpBytes(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Eight bytes a draw, low byte first.
    void fill(std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); i += 8) {
            std::uint64_t v = next();
            for (std::size_t k = i; k < i + 8 && k < out.size(); ++k, v >>= 8) {
                out[k] = static_cast<std::uint8_t>(v);
            }
        }
    }

private:
    std::uint64_t state_;
};

}  // namespace sim
