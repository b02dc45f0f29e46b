#include "pinrule.h"

namespace pinrule {
namespace {
// The plug-in's PIN buffer holds 49 characters and its terminating zero; it
// refuses shorter PINs than 5 characters and takes a reply containing the
// dialog's cancellation word for a cancelled dialog.
constexpr size_t kMinLength = 5;
constexpr size_t kMaxLength = 49;
constexpr char kCancelWord[] = "USERCANCELED";
}  // namespace

bool usableForSigning(const std::string& pin, std::string* why) {
  if (pin.size() < kMinLength) {
    *why = "it has fewer than 5 characters, and the seal plug-in refuses such PINs (4383)";
    return false;
  }
  if (pin.size() > kMaxLength) {
    *why = "it has more than 49 characters, and the seal plug-in refuses such PINs";
    return false;
  }
  // The service sends the typed PIN as Latin-1 and sealtool stores the bytes
  // given here: only printable ASCII is the same on both sides.
  for (const char c : pin) {
    if (c < 0x20 || c > 0x7e) {
      *why =
          "it holds characters other than printable ASCII, which the signing service's dialog does not pass on "
          "unchanged";
      return false;
    }
  }
  if (pin.find(kCancelWord) != std::string::npos) {
    *why = std::string("it contains \"") + kCancelWord + "\", which the seal plug-in takes for a cancelled dialog";
    return false;
  }
  return true;
}

}  // namespace pinrule
