// Which PINs a token made here can be signed with: the rules of the seal
// plug-in and of the signing service's dialog that carries the PIN to it.
#pragma once

#include <string>

namespace pinrule {

// True when a PIN typed into the service's dialog would reach the token as
// it is; otherwise *why says what the plug-in or the service would do to it.
bool usableForSigning(const std::string& pin, std::string* why);

}  // namespace pinrule
