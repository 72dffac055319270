# The flashable image: firmware.elf with its map, and firmware.bin / firmware.hex that
# carry the boot ROM's vector checksum.
set(LINKER_SCRIPT ${FW_ROOT}/startup/lpc1343.ld)

add_executable(firmware.elf ${FW_ROOT}/startup/lpc1xxx_startup.cpp ${FW_SOURCES})
target_include_directories(firmware.elf PRIVATE ${FW_ROOT})
target_compile_definitions(firmware.elf PRIVATE FW_HOST=0)
target_compile_options(firmware.elf PRIVATE
  -mcpu=cortex-m3 -mthumb -Os -g
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -ffunction-sections -fdata-sections -fno-common
  -Wall -Wextra)
target_link_options(firmware.elf PRIVATE
  -mcpu=cortex-m3 -mthumb -nostartfiles --specs=nano.specs
  -T ${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/firmware.map
  -Wl,--no-warn-rwx-segments)
# memcpy and memset are all the firmware takes from the C library.
target_link_libraries(firmware.elf PRIVATE c)
set_target_properties(firmware.elf PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
# Start-up's byte loops run before .data and .bss exist: no memcpy/memset calls there.
set_source_files_properties(${FW_ROOT}/startup/lpc1xxx_startup.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

add_custom_command(TARGET firmware.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lpc-image.py
          --objcopy ${CMAKE_OBJCOPY}
          --elf $<TARGET_FILE:firmware.elf>
          --bin ${CMAKE_BINARY_DIR}/firmware.bin
          --hex ${CMAKE_BINARY_DIR}/firmware.hex
  VERBATIM)

# A test fixture, never flashed: the same firmware with another application, as a rebuilt
# image that GDB's load brings to a running board.
set(FW_REBUILT_SOURCES ${FW_SOURCES})
list(REMOVE_ITEM FW_REBUILT_SOURCES ${FW_ROOT}/app/main.cpp)
add_executable(rebuilt.elf ${FW_ROOT}/startup/lpc1xxx_startup.cpp ${FW_REBUILT_SOURCES}
  ${CMAKE_SOURCE_DIR}/tests/gdb/fixtures/rebuilt-main.cpp)
get_target_property(fw_options firmware.elf COMPILE_OPTIONS)
get_target_property(fw_link_options firmware.elf LINK_OPTIONS)
target_include_directories(rebuilt.elf PRIVATE ${FW_ROOT})
target_compile_definitions(rebuilt.elf PRIVATE FW_HOST=0)
target_compile_options(rebuilt.elf PRIVATE ${fw_options})
target_link_options(rebuilt.elf PRIVATE -mcpu=cortex-m3 -mthumb -nostartfiles --specs=nano.specs
  -T ${LINKER_SCRIPT} -Wl,--gc-sections -Wl,--no-warn-rwx-segments)
target_link_libraries(rebuilt.elf PRIVATE c)
set_target_properties(rebuilt.elf PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
