// The LPC1343 SSP0 block (base 0x40040000) with its two 8-frame FIFOs.
//
// As a master (CR1.MS = 0, CR1.SSE = 1) it takes one frame at a time from the transmit
// FIFO and clocks it out in model time: DSS + 1 bits at PCLK / (CPSDVSR x (SCR + 1)),
// PCLK being the main clock through SSPCLKDIV. When the frame's last bit is clocked the
// received frame enters the receive FIFO (or is lost to an overrun when it is full), and
// the attached slave has seen the frame. SR.BSY is 1 while a frame is on the wire or the
// transmit FIFO holds one.
//
// Reading DR with the receive FIFO empty returns 0 and changes nothing. CPSR bit 0 reads 0.
// A frame due while the SSP clock is stopped (SSPCLKDIV 0) waits; it starts at the first
// register access of the block once the clock runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/bus.hpp"
#include "sim/clock.hpp"
#include "sim/fifo.hpp"
#include "sim/flags.hpp"

namespace sim {

struct SpiFrame {
    Cycles time = 0;            // first clock edge
    Cycles end = 0;             // last bit done
    double period_ns = 0;       // one serial clock period
    unsigned bits = 8;          // DSS + 1
    unsigned frame_format = 0;  // CR0.FRF: 0 SPI, 1 TI, 2 Microwire
    bool cpol = false;
    bool cpha = false;
    std::uint16_t mosi = 0;  // what the master sent
    std::uint16_t miso = 0;  // what it received (pull-up ones where no slave drove)
    bool operator==(const SpiFrame&) const = default;
};

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    // Called when the frame's last bit has been clocked. Returns what the slave drove on
    // MISO, or nothing when it left the line alone.
    virtual std::optional<std::uint16_t> on_frame(const SpiFrame& frame) = 0;
};

class Ssp : public Block {
public:
    static constexpr std::uint32_t kCr0 = 0x00;
    static constexpr std::uint32_t kCr1 = 0x04;
    static constexpr std::uint32_t kDr = 0x08;
    static constexpr std::uint32_t kSr = 0x0C;
    static constexpr std::uint32_t kCpsr = 0x10;
    static constexpr std::uint32_t kImsc = 0x14;
    static constexpr std::uint32_t kRis = 0x18;
    static constexpr std::uint32_t kMis = 0x1C;
    static constexpr std::uint32_t kIcr = 0x20;

    // SR bits.
    static constexpr std::uint32_t kTfe = 0x01;
    static constexpr std::uint32_t kTnf = 0x02;
    static constexpr std::uint32_t kRne = 0x04;
    static constexpr std::uint32_t kRff = 0x08;
    static constexpr std::uint32_t kBsy = 0x10;
    // CR1 bits.
    static constexpr std::uint32_t kLbm = 0x01;
    static constexpr std::uint32_t kSse = 0x02;
    static constexpr std::uint32_t kMs = 0x04;
    // RIS bits.
    static constexpr std::uint32_t kRor = 0x01;
    static constexpr std::uint32_t kRx = 0x04;
    static constexpr std::uint32_t kTx = 0x08;

    static constexpr std::size_t kFifoDepth = 8;

    Ssp(Clock& clock, Flags& flags);

    std::string_view name() const override { return "ssp"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool quiet(std::uint32_t offset) const override;

    // SSP_PCLK in Hz, 0 when stopped; empty means 72 MHz.
    std::function<std::uint64_t()> pclk_hz;
    // True while PRESETCTRL holds the block in reset; empty means never.
    std::function<bool()> held_in_reset;

    // The reset of PRESETCTRL: registers to reset values, FIFOs emptied, a frame dropped.
    void reset();

    void attach(SpiSlave& slave) { slave_ = &slave; }
    void on_frame(std::function<void(const SpiFrame&)> observer) {
        observers_.push_back(std::move(observer));
    }

    bool busy() const { return s_.in_flight || !s_.tx.empty(); }
    std::size_t rx_level() const { return s_.rx.size(); }
    std::size_t tx_level() const { return s_.tx.size(); }

    // Everything a snapshot holds; the slave, the observers and the clock sources are the
    // board's wiring.
    struct State {
        std::uint32_t cr0 = 0;
        std::uint32_t cr1 = 0;
        std::uint32_t cpsr = 0;
        std::uint32_t imsc = 0;
        bool overrun = false;
        Fifo<std::uint16_t, kFifoDepth> tx;
        Fifo<std::uint16_t, kFifoDepth> rx;
        bool in_flight = false;
        SpiFrame frame;
        Clock::EventId frame_event = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    // After the clock's restore: a frame on the wire gets its closure back under its old id.
    void restore(const State& s);

private:
    bool start_waiting() const;
    void try_start();
    void frame_done();
    std::uint32_t sr() const;
    std::uint32_t ris() const;

    Clock& clock_;
    Flags& flags_;
    SpiSlave* slave_ = nullptr;
    std::vector<std::function<void(const SpiFrame&)>> observers_;

    State s_;
};

}  // namespace sim
