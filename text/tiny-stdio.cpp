#include "text/tiny-stdio.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
int printf(const char*, ...) { return 0; }

FW_END
