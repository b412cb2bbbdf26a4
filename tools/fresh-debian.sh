#!/usr/bin/env bash
# Runs ./test and then ./run, as root, in a minimal Debian root of release
# SUITE (bookworm, trixie, ...) made with debootstrap --variant=minbase,
# into which only git is added and this checkout's committed HEAD is
# cloned: what a new user on a fresh machine of that release sees. Prints
# the tail of each and exits non-zero if either fails; their full logs stay
# in the directory it names.
#
#   tools/fresh-debian.sh SUITE                    # ./test, then ./run
#   tools/fresh-debian.sh SUITE COMMAND [ARG...]   # COMMAND instead, in the
#                                                  # clone, with this terminal
#
# Needs root (debootstrap, chroot, mount). The root comes from the machine's
# Debian mirror (the first URIs of /etc/apt/sources.list.d/debian.sources,
# deb.debian.org without it, MORVANE_DEBIAN_MIRROR if set). Kept between
# runs, under MORVANE_FRESH_CACHE (~/.cache/morvane/fresh-debian unless
# set): the debootstrapped root as a tarball (MORVANE_FRESH_REFRESH=1 makes
# it again), and the packages that apt downloads inside, so that they are
# downloaded once; the logs go to its logs/. Everything else lives in a
# temporary directory under /var/tmp, unmounted and removed at the end,
# whatever the end.
set -euo pipefail

keep_lines=40

usage() {
  echo "usage: tools/fresh-debian.sh SUITE [COMMAND [ARG...]]    (SUITE a Debian release:" \
    "bookworm, trixie, ...)" >&2
  exit 2
}

fail() {
  echo "fresh-debian: $*" >&2
  exit 1
}

# The first URI of a deb stanza of the machine's Debian sources that is not
# the security archive's; nothing if there is none.
host_mirror() {
  local sources=/etc/apt/sources.list.d/debian.sources
  [ -r "$sources" ] || return 0
  awk 'BEGIN { RS = ""; FS = "\n" }
    {
      uri = ""; deb = 0; security = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
        if ($i ~ /^Types:/ && $i ~ /[: \t]deb([ \t]|$)/) deb = 1
        if ($i ~ /^Suites:/ && $i ~ /-security/) security = 1
      }
      if (uri != "" && deb && !security) { print uri; exit }
    }' "$sources"
}

# The mount points at or below directory $1, deepest first.
mounts_under() {
  findmnt -rn -o TARGET | awk -v top="$1" '$0 == top || index($0, top "/") == 1' | LC_ALL=C sort -r
}

# The ids of the processes whose root directory is $root.
processes_in_root() {
  local link
  for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] || continue
    link=${link#/proc/}
    echo "${link%/root}"
  done
}

# Ends what still runs in the root, then unmounts everything below the work
# directory and removes it; leaves it in place, and says so, if a mount
# point would not go.
clean_up() {
  local status=$? pids mount_point
  trap - EXIT INT TERM
  [ -n "${work:-}" ] && [ -d "$work" ] || exit "$status"
  pids=$(processes_in_root | tr '\n' ' ')
  if [ -n "$pids" ]; then
    echo "fresh-debian: ending what still runs in the root: $pids" >&2
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(processes_in_root)" ] && break
      sleep 0.5
    done
    pids=$(processes_in_root | tr '\n' ' ')
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    sleep 0.5
  fi
  for _ in 1 2 3; do
    while read -r mount_point; do
      umount "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null || true
    done < <(mounts_under "$work")
    [ -z "$(mounts_under "$work")" ] && break
    sleep 1
  done
  if [ -n "$(mounts_under "$work")" ]; then
    echo "fresh-debian: still mounted, $work left in place:" >&2
    mounts_under "$work" >&2
    [ "$status" -ne 0 ] || status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}

# Makes the minimal root of $suite in $root, with git, and keeps it in the
# cache as a tarball.
bootstrap_root() {
  local include=git
  case $mirror in https:*) include=git,ca-certificates ;; esac
  echo "fresh-debian: debootstrap $suite from $mirror (kept in $tarball)" >&2
  debootstrap --variant=minbase --include="$include" --cache-dir="$archives" \
    "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 \
    || { tail -n "$keep_lines" "$work/debootstrap.log" >&2; fail "debootstrap $suite failed"; }
  chroot "$root" apt-get clean
  tar --numeric-owner -C "$root" -czf "$tarball.part" .
  mv "$tarball.part" "$tarball"
}

# What a fresh machine gives a process: the host's name resolution, /proc,
# /sys and /dev with its own /dev/pts and /dev/shm; the real datasets of
# the shared folder beside the checkout, if there is one, beside the clone
# and read-only, where the tests look for them. No package lists, as
# on a machine whose lists are out of date: the set-up has to update them.
# apt keeps what it downloads in the cache, and installing a package starts
# no service (no init runs here to own it).
furnish_root() {
  find "$root/var/lib/apt/lists" -maxdepth 1 -type f -delete
  rm -f "$root/etc/hosts" "$root/etc/resolv.conf"
  cp -L /etc/hosts /etc/resolv.conf "$root/etc/"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --bind /dev "$root/dev"
  mount --make-slave "$root/dev"
  mount -t devpts -o newinstance,gid=5,mode=620,ptmxmode=666 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  if [ -d "$checkout/../shared/datasets" ]; then
    mkdir -p "$root/root/shared/datasets"
    mount --bind "$checkout/../shared/datasets" "$root/root/shared/datasets"
    mount -o remount,bind,ro "$root/root/shared/datasets"
  fi
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true"; APT::Keep-Downloaded-Packages "true";' \
    >"$root/etc/apt/apt.conf.d/90keep-downloaded-packages"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
}

# Runs command $1... in the clone inside the root, as root with the
# environment of a fresh login; returns its status.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    /bin/bash -c 'cd /root/morvane && exec "$@"' bash "$@"
}

# in_root with no input, its output into log $1. Waited for in the
# background so that a signal ends the wait at once.
run_in_root() {
  local log=$1 child
  shift
  in_root "$@" </dev/null >"$log" 2>&1 &
  child=$!
  wait "$child"
}

# Runs ./$1 in the root and prints how it went with the tail of its log;
# returns its status.
step() {
  local name=$1 log="$logs/$suite-$1.log" started=$SECONDS status=0
  echo "fresh-debian: ./$name in $suite (log: $log)" >&2
  run_in_root "$log" "./$name" || status=$?
  echo "----- ./$name in $suite: $( [ "$status" -eq 0 ] && echo passed || echo "failed ($status)" )" \
    "after $((SECONDS - started)) s; the last $keep_lines lines of $log:"
  tail -n "$keep_lines" "$log"
  echo "-----"
  return "$status"
}

[ $# -ge 1 ] || usage
suite=$1
[[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || usage
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "needs root (debootstrap, chroot, mount)"
  exec sudo -n -- "$0" "$@"
fi

checkout=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
head=$(git -C "$checkout" rev-parse HEAD)
mirror=${MORVANE_DEBIAN_MIRROR:-$(host_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}
cache=${MORVANE_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane/fresh-debian}
tarball=$cache/$suite-minbase.tar.gz
archives=$cache/apt-archives-$suite
logs=$cache/logs
mkdir -p "$archives/partial" "$logs"

if ! command -v debootstrap >/dev/null; then
  echo "fresh-debian: installing debootstrap" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >&2
fi

started=$SECONDS
work=$(mktemp -d /var/tmp/morvane-fresh-"$suite".XXXXXX)
work=$(realpath "$work")
root=$work/root
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$root"

if [ -f "$tarball" ] && [ -z "${MORVANE_FRESH_REFRESH:-}" ]; then
  tar --numeric-owner -C "$root" -xzf "$tarball"
else
  bootstrap_root
fi
furnish_root
git clone -q --no-hardlinks "$checkout" "$root/root/morvane"
git -C "$root/root/morvane" reset -q --hard "$head"
echo "fresh-debian: $suite root ready in $((SECONDS - started)) s, at $(git -C "$checkout" log -1 --format='%h %s' | cut -c1-72)" >&2

if [ $# -gt 1 ]; then
  status=0
  in_root "${@:2}" || status=$?
  exit "$status"
fi
failed=()
step test || failed+=(./test)
step run || failed+=(./run)
echo "fresh-debian: $suite took $((SECONDS - started)) s" >&2
[ ${#failed[@]} -eq 0 ] || fail "${failed[*]} failed on a fresh $suite (logs in $logs)"
