// The symbols of firmware.elf that the virtual board (vboard/) reads by name. Renaming one,
// moving it out of its memory or changing its size leaves the board without what it shows
// from it: the build check fails on it, and vboard run says in one line what goes unshown.
// The sizes and the board's use of each are in vboard/core/symbols.hpp, the one table both
// the board and the build check read; this list must name the same symbols.
#pragma once

// clang-format off
//   symbol                          defined in                    the board reads it for
//   font_8x16                       text/font-8x16.cpp            the LCD's text
//   beep_codes                      error/error.cpp               the LED's blink codes
//   count                           chip/systick.cpp              the firmware's tick count
//   entry                           startup/lpc1xxx_startup.cpp   where a finished boot idles
//   _ebss                           startup/lpc1343.ld            the stack's depth
//   _etext                          startup/lpc1343.ld            vboard bench's flash figures
//   _data                           startup/lpc1343.ld            vboard bench's RAM figures
//   _edata                          startup/lpc1343.ld            vboard bench's RAM figures
//   glcd_write_data(unsigned char)  dev/gfx-hw.cpp                vboard bench's LCD byte cost
// clang-format on
