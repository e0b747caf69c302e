#!/bin/sh
# Makes the known answers of the v3 release message (mirrors and pieces) with OpenSSL's command
# line and xxd, never with the installer's code. Run from this folder; Ed25519 is deterministic,
# so a second run writes the same files.
#   message-v3-<case>.bin    the message, byte for byte
#   signature-v3-<case>.b64  its signature by test-signing-key.pem
#   pieces-v3.txt            the three piece digests the pieces cases use, one a line
set -eu
cd "$(dirname "$0")"

stamp=1700000000
nonce=c3a9e1f0475b28d6a4e07f1b93d2568c
url=http://127.0.0.1:18765/download/vantora-demo-setup
sha=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
mirror1=http://127.0.0.1:18766/mirror/1/vantora-demo-setup
mirror2=HTTPS://Mirror.example:8443/v2/vantora-demo-setup

# Three pieces of 256 KiB for a payload of 600000 bytes (ceil(600000 / 262144) = 3).
: > pieces-v3.txt
for i in 0 1 2; do
  printf 'piece %d' "$i" | openssl dgst -sha256 -r | cut -d' ' -f1 >> pieces-v3.txt
done
# The last line of a message with pieces: the SHA-256 of the raw 32-byte digests in order.
piecesline=$(tr -d '\n' < pieces-v3.txt | xxd -r -p | openssl dgst -sha256 -r | cut -d' ' -f1)

head5() { printf 'vantora-release-v3\n%s\n%s\n%s\n%s\n%s\n' "$stamp" "$nonce" "$url" "$1" "$sha"; }

# Mirrors without pieces (one of them the address itself): the message ends in "0" and LF.
{ head5 12345; printf '3\n%s\n%s\n%s\n0\n' "$mirror1" "$mirror2" "$url"; } > message-v3-mirrors.bin
# An empty list of mirrors still asks for v3.
{ head5 12345; printf '0\n0\n'; } > message-v3-empty-mirrors.bin
# Pieces without mirrors.
{ head5 600000; printf '0\n262144\n%s' "$piecesline"; } > message-v3-pieces.bin
# Both, with a mirror named twice: listed as sent, duplicates included.
{ head5 600000; printf '3\n%s\n%s\n%s\n262144\n%s' "$mirror1" "$mirror2" "$mirror1" "$piecesline"; } > message-v3-both.bin

for case in mirrors empty-mirrors pieces both; do
  openssl pkeyutl -sign -rawin -inkey test-signing-key.pem -in "message-v3-$case.bin" |
    base64 -w0 > "signature-v3-$case.b64"
done
