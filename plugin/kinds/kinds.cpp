// The dispatch: the rooms asked for octets of unknown kind, in this order.
// A new kind is one more line here (and its room).
#include <climits>

#include "rooms.h"

namespace kinds {
namespace {

// Seals: the first room whose layout decodes them.
using OpenSeal = std::unique_ptr<Seal> (*)(const unsigned char*, long);
constexpr OpenSeal kSealRooms[] = {
    v1::openSeal,
    v4::openSeal,
};

// Signed values: the first room that claims them. A digital signature is
// told apart by its structure, before any seal layout is tried.
using OpenSignedValue = Opened<SignedValue> (*)(const unsigned char*, long);
constexpr OpenSignedValue kSignedValueRooms[] = {
    digital::openSignedValue,
    v1::openSignedValue,
    v4::openSignedValue,
};

bool usable(const unsigned char* der, size_t len) {
  return der != nullptr && len > 0 && len <= static_cast<size_t>(LONG_MAX);
}

}  // namespace

std::unique_ptr<Seal> openSeal(const unsigned char* der, size_t len) {
  if (!usable(der, len)) return nullptr;
  for (OpenSeal open : kSealRooms)
    if (std::unique_ptr<Seal> seal = open(der, static_cast<long>(len))) return seal;
  return nullptr;
}

std::unique_ptr<SignedValue> openSignedValue(const unsigned char* der, size_t len) {
  if (!usable(der, len)) return nullptr;
  for (OpenSignedValue open : kSignedValueRooms) {
    Opened<SignedValue> opened = open(der, static_cast<long>(len));
    if (opened.claimed) return std::move(opened.object);
  }
  return nullptr;
}

}  // namespace kinds
