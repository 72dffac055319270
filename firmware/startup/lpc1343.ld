/* LPC1343 memory image: 32 KB flash at 0, 8 KB SRAM at 0x10000000. */
FLASH_SIZE = 0x8000;
SRAM_SIZE = 0x2000;
sram_top = 0x10000000 + SRAM_SIZE;
stack_entry = sram_top;

/* SRAM that static data must leave free for the stack. */
STACK_RESERVE = 0x400;

MEMORY
{
    flash (rx)  : ORIGIN = 0x00000000, LENGTH = 0x8000
    sram  (rwx) : ORIGIN = 0x10000000, LENGTH = 0x2000
}

ENTRY(entry)

SECTIONS
{
    /* 72 vector words. Each module that owns a handler puts its one-word object in
       .irq_vector.N; a second claim on a word moves the location counter backwards
       and fails the link. Unclaimed words stay 0. */
    __irq 0x00000000 :
    {
        . = 0x000; KEEP(*(.irq_vector.0))
        . = 0x004; KEEP(*(.irq_vector.1))
        . = 0x008; KEEP(*(.irq_vector.2))
        . = 0x00C; KEEP(*(.irq_vector.3))
        . = 0x010; KEEP(*(.irq_vector.4))
        . = 0x014; KEEP(*(.irq_vector.5))
        . = 0x018; KEEP(*(.irq_vector.6))
        . = 0x01C; KEEP(*(.irq_vector.7))
        . = 0x020; KEEP(*(.irq_vector.8))
        . = 0x024; KEEP(*(.irq_vector.9))
        . = 0x028; KEEP(*(.irq_vector.10))
        . = 0x02C; KEEP(*(.irq_vector.11))
        . = 0x030; KEEP(*(.irq_vector.12))
        . = 0x034; KEEP(*(.irq_vector.13))
        . = 0x038; KEEP(*(.irq_vector.14))
        . = 0x03C; KEEP(*(.irq_vector.15))
        . = 0x040; KEEP(*(.irq_vector.16))
        . = 0x044; KEEP(*(.irq_vector.17))
        . = 0x048; KEEP(*(.irq_vector.18))
        . = 0x04C; KEEP(*(.irq_vector.19))
        . = 0x050; KEEP(*(.irq_vector.20))
        . = 0x054; KEEP(*(.irq_vector.21))
        . = 0x058; KEEP(*(.irq_vector.22))
        . = 0x05C; KEEP(*(.irq_vector.23))
        . = 0x060; KEEP(*(.irq_vector.24))
        . = 0x064; KEEP(*(.irq_vector.25))
        . = 0x068; KEEP(*(.irq_vector.26))
        . = 0x06C; KEEP(*(.irq_vector.27))
        . = 0x070; KEEP(*(.irq_vector.28))
        . = 0x074; KEEP(*(.irq_vector.29))
        . = 0x078; KEEP(*(.irq_vector.30))
        . = 0x07C; KEEP(*(.irq_vector.31))
        . = 0x080; KEEP(*(.irq_vector.32))
        . = 0x084; KEEP(*(.irq_vector.33))
        . = 0x088; KEEP(*(.irq_vector.34))
        . = 0x08C; KEEP(*(.irq_vector.35))
        . = 0x090; KEEP(*(.irq_vector.36))
        . = 0x094; KEEP(*(.irq_vector.37))
        . = 0x098; KEEP(*(.irq_vector.38))
        . = 0x09C; KEEP(*(.irq_vector.39))
        . = 0x0A0; KEEP(*(.irq_vector.40))
        . = 0x0A4; KEEP(*(.irq_vector.41))
        . = 0x0A8; KEEP(*(.irq_vector.42))
        . = 0x0AC; KEEP(*(.irq_vector.43))
        . = 0x0B0; KEEP(*(.irq_vector.44))
        . = 0x0B4; KEEP(*(.irq_vector.45))
        . = 0x0B8; KEEP(*(.irq_vector.46))
        . = 0x0BC; KEEP(*(.irq_vector.47))
        . = 0x0C0; KEEP(*(.irq_vector.48))
        . = 0x0C4; KEEP(*(.irq_vector.49))
        . = 0x0C8; KEEP(*(.irq_vector.50))
        . = 0x0CC; KEEP(*(.irq_vector.51))
        . = 0x0D0; KEEP(*(.irq_vector.52))
        . = 0x0D4; KEEP(*(.irq_vector.53))
        . = 0x0D8; KEEP(*(.irq_vector.54))
        . = 0x0DC; KEEP(*(.irq_vector.55))
        . = 0x0E0; KEEP(*(.irq_vector.56))
        . = 0x0E4; KEEP(*(.irq_vector.57))
        . = 0x0E8; KEEP(*(.irq_vector.58))
        . = 0x0EC; KEEP(*(.irq_vector.59))
        . = 0x0F0; KEEP(*(.irq_vector.60))
        . = 0x0F4; KEEP(*(.irq_vector.61))
        . = 0x0F8; KEEP(*(.irq_vector.62))
        . = 0x0FC; KEEP(*(.irq_vector.63))
        . = 0x100; KEEP(*(.irq_vector.64))
        . = 0x104; KEEP(*(.irq_vector.65))
        . = 0x108; KEEP(*(.irq_vector.66))
        . = 0x10C; KEEP(*(.irq_vector.67))
        . = 0x110; KEEP(*(.irq_vector.68))
        . = 0x114; KEEP(*(.irq_vector.69))
        . = 0x118; KEEP(*(.irq_vector.70))
        . = 0x11C; KEEP(*(.irq_vector.71))
        . = 0x120;
    } > flash = 0

    /* 0x120 up to 0x200 stays empty. */
    .text 0x00000200 :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    /* Dynamic initialisation would need a constructor runner that start-up lacks. */
    .init_array :
    {
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
    } > flash
    ASSERT(SIZEOF(.init_array) == 0, "static objects must be constant-initialised (constinit)")

    /* The virtual board reads _etext, _data, _edata and _ebss by name (app/board-symbols.hpp). */
    _etext = .;

    .data : AT(_etext)
    {
        _data = .;
        *(.data .data.*)
        _edata = .;
    } > sram

    .bss (NOLOAD) :
    {
        _bss = .;
        *(.bss .bss.* COMMON)
        _ebss = .;
    } > sram

    ASSERT(_data == 0x10000000, "initialised data must start at SRAM base")
    ASSERT(_bss == _edata, "zero-initialised data must follow initialised data")
    ASSERT(_etext + (_edata - _data) <= FLASH_SIZE, "image exceeds 32 KB of flash")
    ASSERT(_ebss + STACK_RESERVE <= sram_top, "static data leaves less than the stack reserve of SRAM")

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
        *(.eh_frame*)
        *(.fini_array* .dtors*)
    }
}
