#pragma once

#include "fw.hpp"

FW_BEGIN

int printf(const char* format, ...);

FW_END
