#include "error/error.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
void error_init() {}
void error_set(std::uint8_t) {}
void error_setcb(void (*)(std::uint8_t)) {}

FW_END
