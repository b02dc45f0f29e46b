// The kinds of signed value the reader checks, one room each: GM/T 0031 (V1)
// electronic signatures (kind_v1.cpp), GB/T 38540 version 4 electronic
// signatures (kind_v4.cpp), GM/T 0010 digital signatures (kind_digital.cpp),
// and bare signature values that nobody can check (kinds.cpp). A kind is
// chosen once, by the value's structure alone (kindOf); the checks of a
// signature speak only this interface. A new kind is one new room and one
// line in kindOf.
#pragma once

#include <memory>
#include <string>

#include "bytes.h"
#include "oesplugin.h"
#include "ofdsign.h"

namespace kinds {

// What a signed value says about itself, for the report and the seal checks.
struct Claims {
  std::string time;      // signing time text as written; empty when none
  std::string property;  // the document property
  Bytes cert;            // the signer's certificate; empty when not carried
  Bytes seal;            // the seal inside, as stored; empty when none
};

class Kind {
 public:
  virtual ~Kind() = default;

  // Decodes the value the reader's own way, without the plug-in; false with
  // why it cannot be read.
  virtual bool read(std::string& error) = 0;
  // The reader's own check of the signature value (where the plug-in cannot
  // read the layout); after read(). `xml` is this Signature.xml.
  virtual bool verifyOwn(const Bytes& xml, std::string& detail) = 0;

  // Checks the signature value, the plug-in's verdict first, and takes its
  // claims: adds the "signed value" check and those particular to the kind.
  // False, with `r` unreadable, when nobody can check it.
  virtual bool check(OesPlugin& plugin, const Bytes& xml, ofdsign::SignatureReport& r) = 0;
  // Whether check() could take the claims (the checks that need them follow).
  bool known() const { return known_; }
  const Claims& claims() const { return claims_; }
  // What was signed is this Signature.xml; `xmlDigest` is its digest by the
  // plug-in, empty when it could not be made.
  virtual bool signedThis(const Bytes& xml, const Bytes& xmlDigest) const = 0;

  // It carries a seal: the checks the plug-in leaves to the reader apply,
  // and it has a picture.
  virtual bool carriesSeal() const { return true; }
  // The seal's picture; a plug-in code when there is none.
  virtual int picture(OesPlugin& plugin, Bytes& out) const;
  // Why the plug-in cannot read such a value.
  virtual std::string unreadable() const = 0;

 protected:
  explicit Kind(const Bytes& value) : value_(value) {}
  // check() for a kind the reader reads itself: its reading first (a value
  // it cannot read or that carries no certificate nobody can check from the
  // document), then the plug-in's verdict, and where the plug-in cannot read
  // the layout the reader's own check, said so.
  bool checkAsRead(OesPlugin& plugin, const Bytes& xml, ofdsign::SignatureReport& r);

  const Bytes value_;  // as stored
  Claims claims_;
  bool known_ = false;
};

// The room for a value, by its structure; what the reader cannot tell apart
// goes to the plug-in, which may still read it.
std::unique_ptr<Kind> kindOf(const Bytes& value);

}  // namespace kinds
