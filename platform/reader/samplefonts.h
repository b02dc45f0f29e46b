// The font metrics of `oeshost sample`, in a module of their own
// (oeshost-fonts.so) that only `sample` loads: they need Qt's GUI part, whose
// sixteen libraries would otherwise be loaded and linked by every run of
// oeshost, `verify` of a batch included.
#pragma once

#include <cstdint>

extern "C" {

struct OeshostFonts;
#define OESHOST_FONTS_EXPORT __attribute__((visibility("default")))

// Starts Qt's GUI part (offscreen unless QT_QPA_PLATFORM names another; only
// Qt's critical messages are shown) and opens the font `family` (UTF-8), at
// `sizeMm` millimetres. Null when it cannot. `argc` and `argv` must outlive
// the handle.
OESHOST_FONTS_EXPORT OeshostFonts* oeshostFontsOpen(int* argc, char** argv, const char* family, double sizeMm);
// How far `ch` advances the pen, in millimetres: the font's own metrics, with
// the fallback fonts the system gives for characters it lacks.
OESHOST_FONTS_EXPORT double oeshostFontsAdvance(OeshostFonts* fonts, uint32_t ch);
OESHOST_FONTS_EXPORT void oeshostFontsClose(OeshostFonts* fonts);

using OeshostFontsOpenFn = OeshostFonts* (*)(int*, char**, const char*, double);
using OeshostFontsAdvanceFn = double (*)(OeshostFonts*, uint32_t);
using OeshostFontsCloseFn = void (*)(OeshostFonts*);
}
