# shellcheck shell=bash
# Sourced by the scripts that build from Debian's own source packages (apt-get source from the
# mirror the machine already uses). Needs: set -euo pipefail, log(); sets cache and sources.
debian_source_sudo=()
[[ $(id -u) -eq 0 ]] || debian_source_sudo=(sudo)

# deb-src lines for the same mirror and suites as the binary ones
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding deb-src lines for the configured Debian mirror"
  srcfile=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && grep -qE '^URIs:.*/debian' "$f" && sed -E 's/^Types:.*$/Types: deb-src/' "$f" >>"$srcfile" && echo >>"$srcfile"
  done
  if [[ -s $srcfile ]]; then
    "${debian_source_sudo[@]}" install -m 0644 "$srcfile" /etc/apt/sources.list.d/quorvelin-deb-src.sources
  fi
  if [[ -f /etc/apt/sources.list ]] && grep -qE '^deb ' /etc/apt/sources.list; then
    sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >"$srcfile"
    "${debian_source_sudo[@]}" install -m 0644 "$srcfile" /etc/apt/sources.list.d/quorvelin-deb-src.list
  fi
  rm -f "$srcfile"
  "${debian_source_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvelin
sources=$cache/sources
mkdir -p "$sources"
# The newest source version the mirror actually serves (a mirror may list a security update it cannot hand
# out yet); kept under $sources so a warm machine downloads nothing again.
src_of() {
  local v
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -rV); do
    if [[ -f $sources/${1}_${v#*:}.dsc ]] ||
      (cd "$sources" && apt-get source -q --download-only --only-source "$1=$v" >/dev/null 2>&1); then
      echo "$1=$v"
      return
    fi
  done
  log "no source package $1 available from the mirror"
  exit 1
}
