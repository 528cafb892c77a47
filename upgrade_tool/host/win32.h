// The Windows API for the Windows code paths, without the min and max macros that would
// break std::min and std::max.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
