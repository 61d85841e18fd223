#!/usr/bin/env bash
# Runs the two commands on a fresh system: makes a minimal root of a Debian release with
# debootstrap, from the Debian mirror this machine's apt sources name, copies the checkout's
# tracked files into it, and runs scripts/run_example.sh and then scripts/test.sh there as root.
# Prints each command's exit code and the installed package count before and after it; exits 0
# only when both exited 0. Downloads hundreds of MB; the root is removed afterwards.
#
#   scripts/check_fresh_system.sh RELEASE [PARENT_DIR] [--keep]    (as root; RELEASE: trixie, ...)
#
# The root is made in PARENT_DIR (default /var/tmp); --keep leaves it there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 RELEASE [PARENT_DIR] [--keep]" >&2; exit 2; }
keep=no positional=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=yes ;;
    -*) usage ;;
    *) positional+=("$arg") ;;
  esac
done
((${#positional[@]} >= 1 && ${#positional[@]} <= 2)) || usage
release=${positional[0]} parent=${positional[1]:-/var/tmp}
[[ $release =~ ^[a-z][a-z0-9-]*$ ]] || usage
[ "$(id -u)" = 0 ] || { echo "check: run this as root (debootstrap, chroot and mounts need it)" >&2; exit 2; }

# The first Debian archive in the apt sources: a deb source of this machine's own release, main.
debian_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v codename="$codename" 'BEGIN { RS = ""; FS = "\n" }
        { types = uris = suites = components = ""; enabled = "yes"
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^#/ || $i !~ /:/) continue
            key = tolower(substr($i, 1, index($i, ":") - 1)); value = substr($i, index($i, ":") + 1)
            if (key == "types") types = value; else if (key == "uris") uris = value
            else if (key == "suites") suites = value; else if (key == "components") components = value
            else if (key == "enabled") enabled = value
          }
          if ((" " types " ") ~ /[ \t]deb[ \t]/ && enabled !~ /no/ && (" " suites " ") ~ ("[ \t]" codename "[ \t]") &&
              (" " components " ") ~ /[ \t]main[ \t]/) { split(uris, u, " "); if (u[1] != "") print u[1] }
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
        awk -v codename="$codename" '$1 == "deb" && $3 == codename { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; break } }'
    done
  } | awk 'NR == 1'
}

# A certificate bundle that this machine names for pip or TLS, if any.
certificate_bundle() {
  local f
  for f in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" "${REQUESTS_CA_BUNDLE:-}" "${CURL_CA_BUNDLE:-}"; do
    [ -n "$f" ] && [ -f "$f" ] && { echo "$f"; return; }
  done
  for f in "${PIP_CONFIG_FILE:-}" /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf"; do
    if [ -z "$f" ] || [ ! -f "$f" ]; then continue; fi
    f=$(sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*//p' "$f" | awk 'NR == 1')
    [ -n "$f" ] && [ -f "$f" ] && { echo "$f"; return; }
  done
  return 0
}

mirror=$(debian_mirror)
[ -n "$mirror" ] || { echo "check: no Debian archive (deb, this release, main) found in the apt sources" >&2; exit 2; }
if ! command -v debootstrap >/dev/null; then
  echo "check: installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

mkdir -p "$parent"
target=$(mktemp -d "$(cd "$parent" && pwd)/fresh-$release.XXXXXX")
chmod 755 "$target"   # the root's own /: its users (apt's _apt among them) must reach in
# shellcheck disable=SC2317  # run by the trap
remove_root() {
  if [ "$keep" = yes ]; then echo "check: the root stays at $target"; return; fi
  if grep -qF " $target/" /proc/self/mountinfo || grep -qF " $target " /proc/self/mountinfo; then
    echo "check: something is still mounted under $target; not removing it" >&2
    return
  fi
  rm -rf --one-file-system "$target"
}
trap remove_root EXIT

echo "check: making a minimal Debian $release in $target from $mirror"
debootstrap --variant=minbase "$release" "$target" "$mirror"

revision=$(git -C "$root" stash create 2>/dev/null || true)
described=$(git -C "$root" rev-parse --short HEAD)${revision:+ with local changes}
mkdir "$target/root/duzar"
git -C "$root" archive --format=tar "${revision:-HEAD}" | tar -x -C "$target/root/duzar"
echo "check: copied the tracked files of $described to /root/duzar"

rm -f "$target/etc/resolv.conf" "$target/etc/hosts"
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
[ ! -f /etc/hosts ] || cp -L /etc/hosts "$target/etc/hosts"
environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}")
bundle=$(certificate_bundle)
if [ -n "$bundle" ]; then
  # Outside the paths that the root's own ca-certificates package writes.
  inside=/usr/local/share/fresh-root/ca-bundle.pem
  mkdir -p "$target${inside%/*}"
  cp -L "$bundle" "$target$inside"
  environment+=(PIP_CERT="$inside" SSL_CERT_FILE="$inside" REQUESTS_CA_BUNDLE="$inside")
  echo "check: the root uses the certificate bundle $bundle, as $inside"
fi

# Runs a command line in /root/duzar of the root, in mount and PID namespaces of its own: /proc,
# /sys and /dev are mounted only there, and nothing started inside outlives the command.
in_root() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private --pid --fork -- bash -c '
    set -e
    target=$1; shift
    mount -t proc proc "$target/proc"
    mount -t sysfs sysfs "$target/sys"
    mount --rbind /dev "$target/dev"
    mount -t tmpfs -o mode=1777 shm "$target/dev/shm"
    exec chroot "$target" /usr/bin/env -i "$@"' bash "$target" "${environment[@]}" \
    /bin/bash -c "cd /root/duzar && $1"
}

# The installed packages of the root, one "name version" a line, sorted.
# shellcheck disable=SC2016  # a dpkg-query format
packages() {
  chroot "$target" dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Status}\n' |
    awk '$3 == "installed" { print $1, $2 }' | LC_ALL=C sort
}

# "N before, M after" and how the two lists differ.
package_change() {
  local added removed change=unchanged
  added=$(LC_ALL=C comm -13 <(echo "$1") <(echo "$2") | grep -c . || true)
  removed=$(LC_ALL=C comm -23 <(echo "$1") <(echo "$2") | grep -c . || true)
  ((added + removed == 0)) || change="$added new or changed, $removed gone or changed"
  echo "$(grep -c . <<<"$1") before, $(grep -c . <<<"$2") after ($change)"
}

status=0
for command in scripts/run_example.sh scripts/test.sh; do
  before=$(packages)
  started=$SECONDS
  echo "check: running $command"
  rc=0
  in_root "$command" || rc=$?
  echo "check: $command exited $rc after $((SECONDS - started)) s; installed packages: $(package_change "$before" "$(packages)")"
  ((rc == 0)) || status=1
done
exit "$status"
