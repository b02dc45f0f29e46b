// Where a seal may go: the page's box, from the page's own Area or the
// document's PageArea, and whether a seal's rectangle lies within it.
#pragma once

#include <string>

#include "ofdpackage.h"

namespace ofd {

struct Box {
  double x = 0, y = 0, w = 0, h = 0;  // millimetres
};

// The PhysicalBox of page `page` (1-based) of the document at `docPath`:
// the page's Area when it gives one, else the document's CommonData PageArea.
// False with the reason when neither is given or readable.
bool pageBox(const OfdPackage& package, const std::string& docPath, int page, Box& out, std::string& error);

// True when `seal` lies within the page; false with the reason (the seal
// and the page's sizes) when it does not, or the page's size is unknown.
bool sealWithinPage(const OfdPackage& package, const std::string& docPath, int page, const Box& seal,
                    std::string& error);

}  // namespace ofd
