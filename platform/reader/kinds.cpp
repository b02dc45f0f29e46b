/*
 * Picks the object that handles a signed value by trying recognisers in a fixed order, each
 * returning null for a structure it does not know, with pluginKind() as the last resort. Kinds
 * that read themselves share checkAsRead(): it calls read(), asks the plug-in, and turns to
 * verifyOwn() only on OES_BAD_SIGNATURE_DATA. What comes out goes into the SignatureReport, either
 * as a "signed value" check or, through cannotRead(), as the reason there is none.
 */
#include "kinds.h"

#include <openssl/asn1.h>

#include "kind_rooms.h"

namespace kinds {

const char kCheckedByReader[] = "checked by the reader (the plug-in cannot read this layout)";

namespace {
const char kReaderAloneNote[] = "checked by the reader alone: the plug-in cannot read this layout";
const char kNoCertificate[] =
    "the signed value carries no signer's certificate: nobody can check it from the document alone";
}  // namespace

std::unique_ptr<Kind> kindOf(const Bytes& value) {
  using Recogniser = std::unique_ptr<Kind> (*)(const Bytes&);
  // The structures do not overlap, but for a bare value, whose 64 octets
  // are only taken for one when nothing else fits.
  static const Recogniser kRooms[] = {digitalKind, v1Kind, v4Kind, bareValueKind};
  for (Recogniser room : kRooms)
    if (std::unique_ptr<Kind> kind = room(value)) return kind;
  return pluginKind(value);
}

int Kind::picture(OesPlugin& plugin, Bytes& out) const {
  OesPlugin::Picture picture;
  const int rc = plugin.signImage(value_, picture);
  // On failure `out` stays as it was, so callers must go by the returned code.
  if (rc == 0) out = picture.data;
  return rc;
}

bool Kind::checkAsRead(OesPlugin& plugin, const Bytes& xml, ofdsign::SignatureReport& r) {
  std::string error;
  if (!read(error)) {
    r.cannotRead(error);
    return false;
  }
  if (claims_.cert.empty()) {
    r.cannotRead(kNoCertificate);
    return false;
  }
  // The claims count as known from here on, even if the signature then turns out not to verify.
  known_ = true;
  const int rc = plugin.verify(value_);
  // Any other code, a failed verification included, is final: verifyOwn() must not overrule the
  // plug-in.
  if (rc != OES_BAD_SIGNATURE_DATA) {
    pluginVerdict(plugin, rc, r);
    return true;
  }
  std::string detail;
  const bool ok = verifyOwn(xml, detail);
  r.add("signed value", ok, detail);
  r.note = kReaderAloneNote;
  return true;
}

bool topElements(const Bytes& value, std::vector<der::Element>& els) {
  der::Element top;
  return der::first(value, top) && top.is(V_ASN1_SEQUENCE) && der::children(top, els);
}

std::string damagedText(const Bytes& value) {
  der::Element top;
  // An outer SEQUENCE is all that separates the two texts; its contents are not looked at.
  if (!der::first(value, top) || !top.is(V_ASN1_SEQUENCE)) return "the signed value is damaged (not DER)";
  return "the signed value is damaged or of a layout this seal provider cannot read";
}

void pluginVerdict(OesPlugin& plugin, int rc, ofdsign::SignatureReport& r) {
  r.pluginChecked = true;
  r.pluginCode = rc;
  r.add("signed value", rc == 0, rc == 0 ? "" : plugin.failure("OES_Verify", rc));
}

namespace {
// A signature value alone (SEQUENCE { r, s }, or 64 octets r||s): without a
// certificate there is nothing to check it with.
class BareValue : public Kind {
 public:
  explicit BareValue(const Bytes& value) : Kind(value) {}
  bool read(std::string& error) override {
    error = unreadable();
    return false;
  }
  bool verifyOwn(const Bytes&, std::string& detail) override {
    detail = unreadable();
    return false;
  }
  // The plug-in is not asked, and known_ stays false, so checks that need claims do not follow.
  bool check(OesPlugin&, const Bytes&, ofdsign::SignatureReport& r) override {
    r.cannotRead(unreadable());
    return false;
  }
  bool signedThis(const Bytes&, const Bytes&) const override { return false; }
  std::string unreadable() const override {
    return "the signed value is a bare signature value without a certificate: nobody can check it from the "
           "document alone";
  }
};
}  // namespace

std::unique_ptr<Kind> bareValueKind(const Bytes& value) {
  std::vector<der::Element> els;
  const bool pair = topElements(value, els) && els.size() == 2 && els[0].is(V_ASN1_INTEGER) &&
                    els[1].is(V_ASN1_INTEGER);
  // The 64-octet form is told by length alone, whatever the octets are.
  if (!pair && value.size() != 64) return nullptr;
  return std::make_unique<BareValue>(value);
}

}  // namespace kinds
