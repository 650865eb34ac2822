#!/usr/bin/env bash
# Makes a throwaway test PKI in the directory given (created if missing), with openssl:
#   ca.pem                 the test CA that clients are told to trust
#   server.pem/.key        signed by ca.pem, for localhost and 127.0.0.1
#   wrong_host.pem/.key    signed by ca.pem, for wrong-host.invalid only
#   other_ca.pem           a second CA that nobody trusts
#   untrusted.pem/.key     signed by other_ca.pem, for localhost and 127.0.0.1
#   intermediate_ca.pem    a CA signed by ca.pem
#   via_intermediate.pem/.key
#                          signed by intermediate_ca.pem, for localhost and 127.0.0.1 (the file
#                          holds the leaf alone: a peer using it does not send the intermediate)
#   wrong_host_via_intermediate.pem/.key
#                          signed by intermediate_ca.pem, for wrong-host.invalid only
# Keys are P-256 and live one day; nothing here is meant to outlive the test run.
set -euo pipefail
dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

make_ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

make_leaf() {  # name ca subject-alt-names
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" \
    > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 1 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_intermediate() {  # name ca subject
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$3" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 1 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "talven test CA"
make_ca other_ca "untrusted test CA"
make_leaf server ca "DNS:localhost,IP:127.0.0.1"
make_leaf wrong_host ca "DNS:wrong-host.invalid"
make_leaf untrusted other_ca "DNS:localhost,IP:127.0.0.1"
make_intermediate intermediate_ca ca "talven test intermediate CA"
make_leaf via_intermediate intermediate_ca "DNS:localhost,IP:127.0.0.1"
make_leaf wrong_host_via_intermediate intermediate_ca "DNS:wrong-host.invalid"
