#!/usr/bin/env bash
# Makes the test certificate authority and the server certificates that the
# vendor-service simulator and the TLS tests use. Output folder: $1.
#   ca.pem / ca.key                      the test CA
#   server.pem / server.key              names of the simulated services:
#       localhost, *.qel.test, qel.test, the object-storage hosts
#       *.oss.qel.test and *.qel-east-1.oss.qel.test, 127.0.0.1 ... 127.0.0.20
#   wrongname.pem / wrongname.key        a certificate for "other.invalid" only
# Idempotent: existing files are kept.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
san="DNS:localhost,DNS:qel.test,DNS:*.qel.test,DNS:*.oss.qel.test,DNS:*.qel-east-1.oss.qel.test"
# A server certificate made before the storage names were added is made again.
if [ -f server.pem ] && ! openssl x509 -in server.pem -noout -text | grep -q 'qel-east-1.oss.qel.test'; then
  rm -f server.pem server.key
fi
[ -f ca.pem ] && [ -f server.pem ] && [ -f wrongname.pem ] && exit 0

issue() {
  local name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

ips=""
for i in $(seq 1 20); do ips="$ips,IP:127.0.0.$i"; done
{ [ -f ca.pem ] && [ -f ca.key ]; } || openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=QEL Test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
[ -f server.pem ] || issue server "$san$ips"
[ -f wrongname.pem ] || issue wrongname "DNS:other.invalid"
