// The screen. Programs and TraceOut include this header in either build.
#pragma once

#ifdef KIV20_CONSOLE
#include "tconscrn.h"
#else
// The graphics screen (double buffer and dirty rectangle over the video driver) goes here.
#endif
