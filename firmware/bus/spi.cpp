#include "bus/spi.hpp"

#include "chip/ioconfig.hpp"
#include "chip/mmio.hpp"
#include "chip/regs/ssp0.hpp"
#include "chip/sysconfig.hpp"

FW_BEGIN

// CR0: 8-bit frames (DSS 7), SPI format, clock polarity and phase; SCR in bits 15:8.
constexpr std::uint32_t kFrame8Spi = 0x07;
constexpr std::uint32_t kCpol = 0x40;
constexpr std::uint32_t kCpha = 0x80;
constexpr std::uint32_t kKeepAllButScr = 0xFFFF00FF;
constexpr std::uint32_t kSlowestScr = 0xFF00;
constexpr std::uint32_t kSlowestPrescaler = 255;
// CR1: SSE, master, no loop-back, slave output enabled.
constexpr std::uint32_t kEnableMaster = 0x02;
// SR bits.
constexpr std::uint32_t kTnf = 0x02;
constexpr std::uint32_t kRne = 0x04;
constexpr std::uint32_t kBsy = 0x10;

constexpr std::uint32_t kPclkHz = 72000000;
constexpr std::uint32_t kFifoDepth = 8;
constexpr std::uint8_t kSspResetBit = 0;
constexpr std::uint8_t kSspClockBit = 11;

// The first pair in (prescaler ascending, factor ascending) order whose rate does not
// exceed the request wins: the smallest prescaler that can reach it, not the nearest rate.
static std::uint32_t calculate_divider(std::uint32_t khz) {
    const std::uint32_t hz = khz * 1000;
    for (std::uint32_t prescaler = 2; prescaler <= 256; prescaler += 2) {
        for (std::uint32_t factor = 1; factor <= 253; ++factor) {
            if (kPclkHz / (prescaler * factor) <= hz) {
                mmio_write(ssp0::CPSR, prescaler);
                mmio_and(ssp0::CR0, kKeepAllButScr);
                mmio_or(ssp0::CR0, (factor - 1) * 256);
                return khz;
            }
        }
    }
    mmio_write(ssp0::CPSR, kSlowestPrescaler);
    mmio_or(ssp0::CR0, kSlowestScr);
    return 1;
}

std::uint32_t spi_init(std::uint32_t khz, std::uint8_t cpol, std::uint8_t cpha) {
    sysconfig_peripheral_reset(kSspResetBit);
    ioconfig_spi_en();
    sysconfig_clk_en(kSspClockBit);
    sysconfig_spi_clk_div(1);

    std::uint32_t cr0 = kFrame8Spi;
    if (cpol) cr0 |= kCpol;
    if (cpha) cr0 |= kCpha;
    mmio_write(ssp0::CR0, cr0);

    const std::uint32_t result = calculate_divider(khz);

    // Empty the receive FIFO whatever it holds; an empty one just reads back a constant.
    for (std::uint32_t i = 0; i < kFifoDepth; ++i) (void)mmio_read(ssp0::DR);

    mmio_write(ssp0::CR1, kEnableMaster);
    return result;
}

// One frame in flight at a time: wait for room and an idle block, send, then wait until
// the frame has been clocked and its answer is in.
std::uint8_t spi_tx_rx(std::uint8_t byte) {
    while ((mmio_read(ssp0::SR) & (kTnf | kBsy)) != kTnf) {
    }
    mmio_write(ssp0::DR, byte);
    while ((mmio_read(ssp0::SR) & (kRne | kBsy)) != kRne) {
    }
    return static_cast<std::uint8_t>(mmio_read(ssp0::DR) & 0xFF);
}

// CR0 bits 7:0 over the prescaler; the clock-rate field is not kept.
std::uint16_t spi_get_config() {
    const std::uint32_t cr0 = mmio_read(ssp0::CR0);
    const std::uint32_t cpsr = mmio_read(ssp0::CPSR);
    return static_cast<std::uint16_t>(((cr0 & 0xFF) << 8) | (cpsr & 0xFF));
}

// A full write of CR0: the clock-rate field becomes 0, so the serial clock is
// PCLK / prescaler after every restore.
void spi_set_config(std::uint16_t config) {
    mmio_write(ssp0::CR0, static_cast<std::uint32_t>(config) >> 8);
    mmio_write(ssp0::CPSR, config & 0xFFu);
}

FW_END
