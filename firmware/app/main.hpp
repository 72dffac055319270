/*
 * Declares the program that counts reboots in EEPROM and prints them.
 */
#pragma once

#include "fw.hpp"

FW_BEGIN

int main();

FW_END
