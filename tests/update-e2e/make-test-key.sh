#!/bin/sh
# Makes the end-to-end test's update key pair in the build folder, once:
# FOLDER/update-e2e.secret (the format veyra-release reads: the 64-byte
# Ed25519 secret key, seed then public key, in Base64) and
# FOLDER/update-e2e.pub (the public key in Base64). It runs while CMake
# configures, before veyra-release exists, so it uses openssl.
set -eu
dir=$1
if [ -s "$dir/update-e2e.secret" ] && [ -s "$dir/update-e2e.pub" ]; then exit 0; fi
mkdir -p "$dir"
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -outform DER -out "$work/key.der"
openssl pkey -inform DER -in "$work/key.der" -pubout -outform DER -out "$work/pub.der"
{ tail -c 32 "$work/key.der"; tail -c 32 "$work/pub.der"; } | base64 -w0 >"$work/secret"
echo >>"$work/secret"
tail -c 32 "$work/pub.der" | base64 -w0 >"$dir/update-e2e.pub"
mv "$work/secret" "$dir/update-e2e.secret"
