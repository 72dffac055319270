// Build-wide switch between the target and the host build.
//
// On the target every firmware name is global, exactly as the firmware knows it.
// On the host the same names (printf, putchar, main among them) live in namespace
// fw, so they never shadow the C library that the test runner prints with.
#pragma once

#if FW_HOST
#define FW_BEGIN namespace fw {
#define FW_END }
#else
#define FW_BEGIN
#define FW_END
#endif
