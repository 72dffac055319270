/* Added to the host linker's default script for the test programs: the firmware's
   writable statics (everything linked from a libfw_*.a) gathered in two sections of
   their own, which tests/unit/support/fw_statics.cpp reloads and zeroes before every
   test, as entry does on the chip. */
SECTIONS
{
    .fw_data :
    {
        fw_data_begin = .;
        *libfw_*.a:*(.data .data.*)
        fw_data_end = .;
    }
}
INSERT AFTER .data;

SECTIONS
{
    .fw_bss :
    {
        fw_bss_begin = .;
        *libfw_*.a:*(.bss .bss.* COMMON)
        fw_bss_end = .;
    }
}
INSERT AFTER .bss;
