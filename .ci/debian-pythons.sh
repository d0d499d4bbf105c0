# Sourced by .ci/run: the README's test command on the Python releases that
# Debian ships today, each in a chroot built from Debian's own packages.
#
#   debian_pythons_prepare   builds the chroots (slow, mostly network: run it
#                            in the background while other tests run)
#   debian_pythons_test      runs the test command on every interpreter, as
#                            many at a time as the machine has pairs of cores
#
# The caller owns the clean-up: `trap debian_pythons_cleanup EXIT` before
# preparing, so /proc and /dev are unmounted before anything is removed.

DEBIAN_ROOT="$(mktemp -d /var/tmp/vendra-debian.XXXXXX)"

# The Debian archive and its security archive, as this machine's apt is set
# up to reach them (deb822 .sources files or one-line sources.list entries):
#   apt_archive main       the first archive serving a suite that is not -security
#   apt_archive security   the first archive serving a -security suite
apt_archive() {
  local want="$1" files=() file
  for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && files+=("$file")
  done
  [ "${#files[@]}" -gt 0 ] || return 1
  awk -v want="$want" '
    function consider(types, uris, suites,   n, i, u, s, sec) {
      if (found || uris == "" || types !~ /(^|[ \t])deb([ \t]|$)/) return
      n = split(suites, s, /[ \t]+/)
      sec = 0
      for (i = 1; i <= n; i++) if (s[i] ~ /-security$/) sec = 1
      if ((want == "security") != sec) return
      split(uris, u, /[ \t]+/)
      print u[1]
      found = 1
    }
    FNR == 1 {
      if (deb822) consider(t, u, s)
      t = u = s = ""
      deb822 = FILENAME ~ /\.sources$/
    }
    deb822 && /^[ \t]*$/ { consider(t, u, s); t = u = s = ""; next }
    deb822 && /^[ \t]*#/ { next }
    deb822 && tolower($1) == "types:" { $1 = ""; t = $0; next }
    deb822 && tolower($1) == "uris:" { $1 = ""; sub(/^[ \t]+/, ""); u = $0; next }
    deb822 && tolower($1) == "suites:" { $1 = ""; s = $0; next }
    !deb822 && $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      consider("deb", $i, $(i + 1))
    }
    END { if (deb822) consider(t, u, s); if (!found) exit 1 }
  ' "${files[@]}"
}

# chroot name, suite, and the interpreters it carries
DEBIAN_CHROOTS=("trixie trixie 3.13" "sid sid 3.13 3.14 3.15")

# The environment inside a chroot: nothing of this machine's pip settings
# (its PIP_FIND_LINKS holds wheels built for this machine's interpreter).
in_chroot() {
  local root="$1"
  shift
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 \
    PYTHON_KEYRING_BACKEND=keyring.backends.fail.Keyring \
    chroot "$root" /bin/sh -c "$*"
}

make_debian_chroot() {
  local name="$1" suite="$2"
  shift 2
  local root="$DEBIAN_ROOT/$name" packages="g++ git ca-certificates" v
  for v in "$@"; do packages="$packages python$v python$v-venv python$v-dev"; done
  [ "$suite" = sid ] && packages="$packages chromium"

  local archive security
  if ! archive="$(apt_archive main)"; then
    echo "no Debian archive in this machine's apt sources" >"$DEBIAN_ROOT/$name.log"
    return 1
  fi
  debootstrap --variant=minbase "$suite" "$root" "$archive" >"$DEBIAN_ROOT/$name.log" 2>&1
  if [ "$suite" = trixie ]; then
    if ! security="$(apt_archive security)"; then
      echo "no Debian security archive in this machine's apt sources" >>"$DEBIAN_ROOT/$name.log"
      return 1
    fi
    cat >"$root/etc/apt/sources.list" <<EOF
deb $archive trixie main
deb $archive trixie-updates main
deb $security trixie-security main
EOF
  fi
  # A mirror that is a dated snapshot serves Release files past their
  # Valid-Until; their signatures are still checked.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99snapshot"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  in_chroot "$root" "apt-get update -qq && apt-get install -y -qq --no-install-recommends $packages" \
    >>"$DEBIAN_ROOT/$name.log" 2>&1
  # pip reaches PyPI through whatever this machine trusts.
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  mkdir "$root/src"
  tar -C "$PWD" --exclude=./.git --exclude=./build --exclude='*.so' -cf - . | tar -C "$root/src" -xf -
}

debian_pythons_prepare() {
  local spec pids=() failed=0
  for spec in "${DEBIAN_CHROOTS[@]}"; do
    # shellcheck disable=SC2086
    make_debian_chroot $spec &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ "$failed" -ne 0 ]; then
    tail -n 30 "$DEBIAN_ROOT"/*.log
    return 1
  fi
}

# The README's test command in a fresh virtual environment of pythonX.Y;
# its output goes to a log, its exit status to the log's .rc file.
test_in_chroot() {
  local name="$1" v="$2" root="$DEBIAN_ROOT/$1" rc=0
  local log="$DEBIAN_ROOT/$name-$v.test.log"
  {
    echo "== Debian $name: $(in_chroot "$root" "python$v --version"), package $(in_chroot "$root" "dpkg-query -W -f='\${Version}' python$v")"
    in_chroot "$root" "cp -a /src /src-$v && cd /src-$v && python$v -m venv /venv-$v \
      && . /venv-$v/bin/activate && pip install --quiet '.[test]' && python -m pytest -q" || rc=$?
  } >"$log" 2>&1
  echo "$rc" >"$log.rc"
}

debian_pythons_test() {
  local jobs=$(($(nproc) / 2)) spec name rest v running=0 failed=0 log
  [ "$jobs" -ge 1 ] || jobs=1
  for spec in "${DEBIAN_CHROOTS[@]}"; do
    read -r name _ rest <<<"$spec"
    for v in $rest; do
      if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      test_in_chroot "$name" "$v" &
      running=$((running + 1))
    done
  done
  wait || true
  for log in "$DEBIAN_ROOT"/*.test.log; do
    head -n 1 "$log"
    if [ "$(cat "$log.rc" 2>/dev/null)" = 0 ]; then
      tail -n 1 "$log"
    else
      tail -n 80 "$log"
      failed=1
    fi
  done
  return "$failed"
}

debian_pythons_cleanup() {
  local root kept=0
  for root in "$DEBIAN_ROOT"/*/; do
    [ -d "$root" ] || continue
    umount "$root/dev" 2>/dev/null || umount -l "$root/dev" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
    # A chroot with anything still mounted is left in place (a removal
    # through a bound /dev would delete this machine's device files); every
    # other one is removed all the same.
    if mountpoint -q "$root/dev" || mountpoint -q "$root/proc"; then
      echo "left $root in place: still mounted" >&2
      kept=1
      continue
    fi
    rm -rf --one-file-system "$root"
  done
  [ "$kept" -eq 1 ] || rm -rf --one-file-system "$DEBIAN_ROOT"
}
