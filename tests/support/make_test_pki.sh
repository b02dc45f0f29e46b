#!/bin/sh
# Makes a small SM2 PKI with the OpenSSL command line, in the directory given
# (created when missing), for the trust tests. Every signature, CRLs
# included, is SM2 with SM3 and the identifier 1234567812345678
# (-sigopt/-vfyopt distid).
#
#   root.pem                 root CA (self-signed)
#   inter.pem                intermediate CA, issued by the root
#   signer.pem/.key          signer, issued by the intermediate (digitalSignature, nonRepudiation)
#   maker.pem/.key           seal maker, issued by the intermediate
#   expired.pem/.key         signer valid 2020-01-01 to 2021-01-01 only
#   nods.pem/.key            signer whose key usage is keyEncipherment only
#   revoked.pem/.key         signer revoked by inter.crl
#   outsider.pem/.key        signer under a CA outside the anchors (outroot.pem)
#   inter.crl                the intermediate's CRL, revoking revoked.pem (PEM)
#   root.crl                 the root's CRL, revoking nothing (DER)
#   forged.crl               names the intermediate as issuer, signed by another key
#   other.crl                an unrelated CA's CRL (issuer "Other CA")
#   stale.crl                the intermediate's CRL with nextUpdate in the past
#
# The CAs are valid from 2019-01-01, the other certificates but expired.pem
# from 2024-01-01, all to 2049-12-31, so fixed signing times in tests stay
# meaningful.
set -eu
dir=${1:?usage: make_test_pki.sh DIR}
mkdir -p "$dir"
cd "$dir"

ID=distid:1234567812345678
FROM=20240101000000Z
TO=20491231235959Z
CAFROM=20190101000000Z

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$1.key" 2>/dev/null; }

cat >ext.cnf <<'EOF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[nods]
basicConstraints = CA:FALSE
keyUsage = critical, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

# A CA's own directory for `openssl ca`: index, serial, CRL number.
cadir() {
  mkdir -p "ca-$1"
  : >"ca-$1/index.txt"
  echo "$2" >"ca-$1/serial"
  echo 01 >"ca-$1/crlnumber"
  cat >"ca-$1/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
dir = ca-$1
database = ca-$1/index.txt
serial = ca-$1/serial
crlnumber = ca-$1/crlnumber
new_certs_dir = ca-$1
certificate = $1.pem
private_key = $1.key
default_md = sm3
default_crl_days = 3650
policy = any
unique_subject = no
copy_extensions = none
[any]
countryName = optional
organizationName = optional
commonName = supplied
[crlext]
authorityKeyIdentifier = keyid
EOF
}

selfsigned() {  # name subject serial
  key "$1"
  cadir "$1" "$3"
  openssl req -new -key "$1.key" -sm3 -sigopt "$ID" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl ca -batch -selfsign -config "ca-$1/ca.cnf" -keyfile "$1.key" -extfile ext.cnf -extensions ca \
    -in "$1.csr" -out "$1.pem" -notext -md sm3 -sigopt "$ID" -vfyopt "$ID" -startdate "$CAFROM" -enddate "$TO" 2>/dev/null
  rm -f "$1.csr"
}

# issue CA name subject extension [startdate enddate]
# (the subject's order is the policy's: C, O, CN)
issue() {
  ca=$1 name=$2 subj=$3 ext=$4 start=${5:-$FROM} end=${6:-$TO}
  [ -f "$name.key" ] || key "$name"
  openssl req -new -key "$name.key" -sm3 -sigopt "$ID" -subj "$subj" -out "$name.csr" 2>/dev/null
  openssl ca -batch -config "ca-$ca/ca.cnf" -extfile ext.cnf -extensions "$ext" -in "$name.csr" \
    -out "$name.pem" -notext -md sm3 -sigopt "$ID" -vfyopt "$ID" -startdate "$start" -enddate "$end" 2>/dev/null
  rm -f "$name.csr"
}

crl() {  # CA out [extra ca options]
  ca=$1 out=$2
  shift 2
  openssl ca -batch -config "ca-$ca/ca.cnf" -gencrl -crlexts crlext -md sm3 -sigopt "$ID" "$@" -out "$out" 2>/dev/null
}

selfsigned root "/C=CN/O=Test PKI/CN=Test Root CA" 01
issue root inter "/C=CN/O=Test PKI/CN=Test Intermediate CA" ca "$CAFROM"
cadir inter 20
issue inter signer "/C=CN/O=Test PKI/CN=Test Signer" signer
issue inter maker "/C=CN/O=Test PKI/CN=Test Seal Maker" signer
issue inter expired "/C=CN/O=Test PKI/CN=Expired Signer" signer 20200101000000Z 20210101000000Z
issue inter nods "/C=CN/O=Test PKI/CN=No Signing Usage" nods
issue inter revoked "/C=CN/O=Test PKI/CN=Revoked Signer" signer
openssl ca -batch -config ca-inter/ca.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null

crl inter inter.crl
crl root root.pem.crl
openssl crl -in root.pem.crl -outform DER -out root.crl
rm -f root.pem.crl
# A CRL whose nextUpdate has passed: last update 2024, next a day later.
crl inter stale.crl -crl_lastupdate 20240101000000Z -crl_nextupdate 20240102000000Z

# Outside the anchors: a CA of its own, and one with the intermediate's name.
selfsigned outroot "/C=CN/O=Elsewhere/CN=Outside Root CA" 30
issue outroot outsider "/C=CN/O=Elsewhere/CN=Outside Signer" signer
selfsigned otherca "/C=CN/O=Elsewhere/CN=Other CA" 40
crl otherca other.crl
selfsigned fakeinter "/C=CN/O=Test PKI/CN=Test Intermediate CA" 50
crl fakeinter forged.crl

rm -rf ca-* ext.cnf
