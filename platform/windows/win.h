// The Windows headers, included one way by every file of the Windows side.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>
