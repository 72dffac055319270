/*
 * Exchanges single bytes over SPI and saves or restores its configuration.
 */
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

std::uint32_t spi_init(std::uint32_t khz, std::uint8_t cpol, std::uint8_t cpha);
std::uint8_t spi_tx_rx(std::uint8_t byte);
std::uint16_t spi_get_config();
void spi_set_config(std::uint16_t config);

FW_END
