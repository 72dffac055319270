#include "app/main.hpp"

#include <cstdint>

#include "app/board-opt.hpp"
#include "app/board-quarn1343.hpp"
#include "dev/eeprom-i2c.hpp"
#include "text/lcd-gfx.hpp"
#include "text/tiny-stdio.hpp"

FW_BEGIN

int main() {
    board_init();
    lcd_init();  // also starts the millisecond tick that the I2C phases wait on
    eeprom_init();
    board_stdout(lcd_putc);

    std::uint8_t n = eeprom_read(0);
    n = static_cast<std::uint8_t>(n + 1);  // 255 wraps to 0
    eeprom_write_protect(0);
    eeprom_write(0, n);
    eeprom_write_protect(1);

    printf("Reboot Count: %d\n", static_cast<unsigned>(n));
    return 0;
}

FW_END
