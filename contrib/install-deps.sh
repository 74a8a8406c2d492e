#!/usr/bin/env bash
# Installs everything the project needs to build and test on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config python3 python3-zmq git curl
  libleveldb-dev libsqlite3-dev sqlite3 libzmq3-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libgmp-dev libssl-dev rapidjson-dev
  clang-16 libclang-rt-16-dev llvm-16
  exfat-fuse exfatprogs fuse3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

secp_ok() {
  pkg-config --exists 'libsecp256k1 >= 0.6' || return 1
  local tmp
  tmp=$(mktemp -d)
  cat >"$tmp/t.c" <<'C'
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <secp256k1_musig.h>
#include <secp256k1_ellswift.h>
int main(void) {
  void* a = (void*)&secp256k1_musig_pubkey_agg;
  void* b = (void*)&secp256k1_ellswift_create;
  return a && b ? 0 : 1;
}
C
  local ok=0
  cc "$tmp/t.c" -o "$tmp/t" $(pkg-config --cflags --libs libsecp256k1) >/dev/null 2>&1 && "$tmp/t" || ok=1
  rm -rf "$tmp"
  return $ok
}

# Debian 12 ships libsecp256k1 0.2, which lacks MuSig2 and ElligatorSwift. The
# unstable suite carries a current build whose two packages depend on libc6
# only; fetch exactly those through a private apt state so the machine's own
# sources stay untouched.
if ! secp_ok; then
  mirror=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ {print $2; exit}' "$f")
    [ -n "$mirror" ] && break
  done
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$mirror" ] || { echo "install-deps: no Debian mirror found in the apt sources" >&2; exit 1; }

  work=$(mktemp -d)
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$work/sources.list"
  APT_OPTS=(
    -o "Dir::Etc::sourcelist=$work/sources.list"
    -o "Dir::Etc::sourceparts=$work/parts"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "APT::Get::List-Cleanup=0"
  )
  $SUDO apt-get "${APT_OPTS[@]}" update -q
  (cd "$work/debs" && apt-get "${APT_OPTS[@]}" download libsecp256k1-6 libsecp256k1-dev)
  $SUDO dpkg -i "$work"/debs/*.deb
  secp_ok || { echo "install-deps: libsecp256k1 >= 0.6 with musig and ellswift is not usable" >&2; exit 1; }
fi
echo "install-deps: all dependencies present (libsecp256k1 $(pkg-config --modversion libsecp256k1))"
