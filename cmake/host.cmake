# Host build: the models, the firmware on the models, the unit tests, the virtual board.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(FIRMWARE_ELF ${CMAKE_SOURCE_DIR}/build/arm/firmware.elf CACHE FILEPATH
    "The cross-compiled image that the image tests and the virtual board boot")

set(HOST_WARNINGS -Wall -Wextra)

# The clang build of the fuzz targets (fuzz/CMakeLists.txt): everything under both
# sanitizers, only the fuzz targets built. The firmware and the virtual board's code are
# what is fuzzed and carry libFuzzer's coverage (FUZZ_COVERAGE); the models do not, or
# their polling loops would cost most of each run.
option(FUZZ_LIBFUZZER "Build the fuzz targets as libFuzzer binaries (clang only)" OFF)
set(FUZZ_COVERAGE)
if(FUZZ_LIBFUZZER)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  set(FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(sim STATIC ${SIM_SOURCES})
target_include_directories(sim PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(sim PRIVATE ${HOST_WARNINGS})

# The firmware with its waits: everything but the millisecond delay, which unit tests
# replace with one that advances the models' clock (tests/unit/support/fake_delay.cpp).
set(FW_HOST_SOURCES ${FW_SOURCES})
list(REMOVE_ITEM FW_HOST_SOURCES ${FW_ROOT}/time/delay.cpp)
add_library(fw_host STATIC ${FW_HOST_SOURCES})
target_include_directories(fw_host PUBLIC ${CMAKE_SOURCE_DIR} ${FW_ROOT})
target_compile_definitions(fw_host PUBLIC FW_HOST=1)
target_compile_options(fw_host PRIVATE ${HOST_WARNINGS} ${FUZZ_COVERAGE})
target_link_libraries(fw_host PUBLIC sim)

# vboard/'s objects go beside the vboard program, which takes build/host/vboard itself.
set(VBOARD_BINARY_DIR ${CMAKE_BINARY_DIR}/vboard.d)

if(FUZZ_LIBFUZZER)
  add_subdirectory(vboard ${VBOARD_BINARY_DIR})
  add_subdirectory(fuzz)
  return()
endif()

# Before every test the firmware's statics get their initial values back, as entry
# gives them on the chip: the test programs gather what they link from libfw_*.a into
# sections of their own (fw_statics.ld) that fw_statics.cpp reloads and zeroes.
add_library(fw_statics OBJECT ${CMAKE_SOURCE_DIR}/tests/unit/support/fw_statics.cpp)
target_include_directories(fw_statics PUBLIC ${CMAKE_SOURCE_DIR} ${FW_ROOT})
target_link_libraries(fw_statics PUBLIC GTest::gtest)
target_compile_options(fw_statics PRIVATE ${HOST_WARNINGS})
set(FW_STATICS_LD ${CMAKE_SOURCE_DIR}/tests/unit/support/fw_statics.ld)
target_link_options(fw_statics INTERFACE -Wl,-T,${FW_STATICS_LD})

file(GLOB UNIT_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp ${CMAKE_SOURCE_DIR}/tests/unit/support/*.cpp)
list(REMOVE_ITEM UNIT_SOURCES ${CMAKE_SOURCE_DIR}/tests/unit/support/fw_statics.cpp)
add_executable(unit_tests ${UNIT_SOURCES})
target_link_libraries(unit_tests PRIVATE fw_host fw_statics GTest::gtest GTest::gtest_main)
target_compile_options(unit_tests PRIVATE ${HOST_WARNINGS})
set_target_properties(unit_tests PROPERTIES LINK_DEPENDS ${FW_STATICS_LD})
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
# ctest gives each case a process of its own; this runs them all in one, twice over, as a
# developer does by hand, so a static that escapes the reset shows up here.
add_test(NAME unit.one_process COMMAND unit_tests --gtest_repeat=2 --gtest_brief=1)
set_tests_properties(unit.one_process PROPERTIES TIMEOUT 120)

option(LINT "clang-tidy over the firmware and the host code, as ctest tests" OFF)
if(LINT)
  include(${CMAKE_SOURCE_DIR}/cmake/lint.cmake)
endif()

add_subdirectory(tests/delay)
add_subdirectory(tests/build)
add_subdirectory(tools)
add_subdirectory(vboard ${VBOARD_BINARY_DIR})
add_subdirectory(tests/image)
add_subdirectory(fuzz)
add_subdirectory(tests/web)
add_subdirectory(tests/gdb)
