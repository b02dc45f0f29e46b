// What the rooms of the kinds share, and how the dispatch finds them. Each
// recogniser gives its room when the value has its structure, else null.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "der.h"
#include "kinds.h"

namespace kinds {

std::unique_ptr<Kind> digitalKind(const Bytes& value);
std::unique_ptr<Kind> v1Kind(const Bytes& value);
std::unique_ptr<Kind> v4Kind(const Bytes& value);
std::unique_ptr<Kind> bareValueKind(const Bytes& value);
// A V1 room for a value of no structure the reader knows: the plug-in reads it.
std::unique_ptr<Kind> pluginKind(const Bytes& value);

// The elements of the value's outer SEQUENCE; what follows it is left alone.
bool topElements(const Bytes& value, std::vector<der::Element>& els);
// Why a value of no layout the reader reads is unreadable.
std::string damagedText(const Bytes& value);
// The check's detail when the reader checked the value alone.
extern const char kCheckedByReader[];
// The plug-in's verdict on the value as the "signed value" check.
void pluginVerdict(OesPlugin& plugin, int rc, ofdsign::SignatureReport& r);

}  // namespace kinds
