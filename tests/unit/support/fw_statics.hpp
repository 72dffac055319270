#pragma once

namespace fw_statics {
// Gives every firmware static its initial value, as entry does on the chip. Runs by
// itself before each test; a test may call it to show a restart.
void reset();
}  // namespace fw_statics
