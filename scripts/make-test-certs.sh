#!/usr/bin/env bash
# Makes a throw-away certificate authority and loopback server certificates in DIR, for the tests
# and the demo: ca.pem (trust this one), server.{pem,key} for localhost/127.0.0.1/::1,
# wronghost.{pem,key} issued by the same CA for another host name, and untrusted.{pem,key}, a
# self-signed certificate for localhost that no one trusts.
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make-test-certs: $* failed" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Halyard Test CA" \
    -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"

issue() {
    local name=$1 san=$2
    quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$name" -keyout "$name.key" -out "$name.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
    quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
        -extfile "$name.ext" -out "$name.pem"
    rm -f "$name.csr" "$name.ext"
}
issue server "DNS:localhost,IP:127.0.0.1,IP:::1"
issue wronghost "DNS:other.example"

quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=localhost" \
    -keyout untrusted.key -out untrusted.pem -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
chmod 600 ./*.key
