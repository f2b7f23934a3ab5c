# Fresh Debian roots in a bubblewrap sandbox, as scripts/test-on-debian and scripts/build-release
# make them; sourced by both, after they set tool (the name their messages start with) and
# source_dir (the checkout). docs/testing.md, "Fresh Debian roots", says what a run does and
# leaves; in short: every run keeps what it makes in one folder of the temporary folder, locked
# while any of its processes lives, and removes it with scripts/remove-root; the next run
# removes what a killed run left. Settings: TOVIK_DEBIAN_MIRROR, XDG_CACHE_HOME, TMPDIR.

say() { echo "$tool: $*" >&2; }
fail() { say "$*"; exit 1; }

# Nothing below can be found out without /proc, as in a chroot entered without mounting it.
[ -r "/proc/$$/status" ] ||
  fail "no sandbox can be made here (no /proc is mounted): mount it first" \
       "(mount -t proc proc /proc)"

declare -A versions=([bookworm]=12 [trixie]=13)
mirror=${TOVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tovik-sources
temporary=${TMPDIR:-/var/tmp}
# Only a folder made by a run that locks it holds this file: the folder of a run of an older
# version, which locks nothing, is never taken for one that a killed run left.
marker=locked-while-its-run-lives

# Started in the background of a shell, a script has SIGINT ignored, and bash cannot trap a
# signal ignored on entry: start again with its default action, so that Ctrl-C reaches the trap.
restart_with_sigint() {
  if (( 16#$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status") & 2 )); then
    exec env --default-signal=INT "$0" "$@"
  fi
}

# Making a root needs root: as anyone else, the script starts again through sudo, with the
# settings named (sudo, a setuid program, never receives TMPDIR: glibc drops it, so it is
# passed as an argument).
become_root() {
  local preserved=$1
  shift
  [ "$(id -u)" -ne 0 ] || return 0
  command -v sudo >/dev/null && sudo -n true 2>/dev/null ||
    fail "making a Debian root needs root: run as root, or with sudo allowed without a password"
  local temporary_setting=()
  [ -z "${TMPDIR+set}" ] || temporary_setting=("TMPDIR=$TMPDIR")
  exec sudo -n --preserve-env="$preserved" env "${temporary_setting[@]}" "$0" "$@"
}

# The sandbox keeps only these capabilities. sys_admin and sys_chroot: the roots and mount
# namespaces that the tests in it make; setuid, setgid and setpcap: Wine's ordinary accounts
# (setpriv) and the sandboxes of those roots; linux_immutable: the tests' unwritable paths
# (chattr +i); chown, dac_override, dac_read_search, fowner, fsetid, mknod, setfcap: installing
# packages and unpacking roots; kill and sys_ptrace: ending and finding a run's processes.
capabilities=-all,+chown,+dac_override,+dac_read_search,+fowner,+fsetid,+kill,+setgid,+setuid
capabilities+=,+setpcap,+linux_immutable,+sys_chroot,+sys_ptrace,+sys_admin,+mknod,+setfcap
# Root keeps, across exec, what its inheritable set holds, bounding set or not: it is emptied.
sandbox=(setpriv --inh-caps -all --bounding-set "$capabilities" -- bwrap)
sandboxed=(--proc /proc --ro-bind /proc/sys /proc/sys --dev /dev --ro-bind /sys /sys
           --unshare-pid --unshare-uts --unshare-ipc --die-with-parent --new-session)

# Every longer step runs in a session of its own, in the background, and the script waits for
# it: bash runs a trap at once during a wait, but only after a foreground command ends, and not
# at all for a SIGINT that the command itself survived. On the way out the step's whole session
# is ended, but for the package manager's, which is let finish: apt and dpkg killed half-way
# can leave the machine's package database broken.
step_pid=
step_lets_finish=
step() {
  step_lets_finish=
  if [ "$1" = --let-finish ]; then step_lets_finish=1; shift; fi
  if [ -n "$step_lets_finish" ]; then
    setsid "$@" &
  else
    setsid env --default-signal=PIPE "$@" &
  fi
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=
  return "$status"
}
running() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ $stat != Z* ]]
}
end_step() {
  [ -n "$step_pid" ] || return 0
  if [ -n "$step_lets_finish" ]; then
    say "waiting for the installation of packages to finish"
  else
    kill -TERM -- "-$step_pid" 2>/dev/null || true
    for _ in $(seq 40); do running "$step_pid" || break; sleep 0.5; done
    kill -KILL -- "-$step_pid" 2>/dev/null || true
  fi
  # Looked at, not waited for: run from a trap that cut short the wait for the step, bash's wait
  # may take the step's status and then wait on for any other child, and the output's cats end
  # only with this script.
  while running "$step_pid"; do sleep 0.2; done
}

# The folders that killed runs left: only the running account's, marked as a locking run's, and
# not locked. Each is looked at once, by find; then the work is done in the folder found, which
# must be that one, whatever its name may come to mean meanwhile.
remove_what_killed_runs_left() {
  local entry
  while IFS= read -r -d '' entry; do
    (
      cd -P -- "${entry#* }" 2>/dev/null && [ "$(stat -c %d:%i .)" = "${entry%% *}" ] &&
        [ -f "$marker" ] && [ ! -L "$marker" ] || exit 0
      exec 197<.
      cd /
      flock -n 197 || exit 0
      say "removing ${entry#* }, which a run that was killed left"
      # By the descriptor, not the name, which another account may meanwhile give another folder.
      "$source_dir/scripts/remove-root" /proc/self/fd/197/
    ) || true
  done < <(find "$temporary" -mindepth 1 -maxdepth 1 -name 'tovik-debian-*' -type d \
             -uid "$(id -u)" -printf '%D:%i %p\0')
}

# With whoever started the script gone, writing to its pipe must fail, not kill the script
# before it removes its folder; the steps get the default action back (step), but for the
# package manager's, which is let finish.
take_signals() {
  trap '' PIPE
  trap finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}
run=
finish() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  end_step
  if [ -n "$run" ]; then "$source_dir/scripts/remove-root" "$run" || status=1; fi
  exit "$status"
}

# check_temporary [--sandbox-check]: the temporary folder must be a folder, and, unless only
# the sandbox is to be checked, one in which no other account can rename entries on its real
# path: such an account could put a folder or link of its own where the run's folder, or its
# root, was. Once each folder on that path passes, only root and this account can change what
# the path names; the run then works by that path alone.
check_temporary() {
  [ -d "$temporary" ] || fail "the temporary folder $temporary (TMPDIR) is not a folder"
  [ "${1:-}" != --sandbox-check ] || return 0
  local given=$temporary folder mode uid symbolic owner kind
  temporary=$(cd -P -- "$given" && pwd)
  folder=$temporary
  while :; do
    read -r mode uid symbolic owner kind < <(stat -c '%a %u %A %U %F' -- "$folder") ||
      fail "cannot look at $folder, on the path of the temporary folder $given (TMPDIR)"
    if [ "$kind" != directory ] || { [ "$uid" -ne 0 ] && [ "$uid" -ne "$(id -u)" ]; } ||
       (( 8#$mode & 8#022 && ! (8#$mode & 8#1000) )); then
      fail "the temporary folder $given (TMPDIR) is refused: $folder ($symbolic, owned by" \
           "${owner/#UNKNOWN/uid $uid}) lets another account rename what a run makes there;" \
           "use a folder that only you or root can write in, or a sticky one such as /tmp or" \
           "/var/tmp"
    fi
    [ "$folder" != / ] || break
    folder=${folder%/*}
    folder=${folder:-/}
  done
}

# Whether a sandbox can be made here is found out before anything is made or downloaded.
check_sandbox() {
  command -v bwrap >/dev/null ||
    step --let-finish "$source_dir/scripts/install-dependencies" bubblewrap
  local probe
  if ! probe=$("${sandbox[@]}" --bind / / "${sandboxed[@]}" -- true 2>&1); then
    fail "no sandbox can be made here (${probe//$'\n'/; }); it needs root with CAP_SYS_ADMIN" \
         "and a / that is a mount point: a machine, a chroot whose folder was bound onto" \
         "itself first (as schroot does), or a container with CAP_SYS_ADMIN"
  fi
}

# The run's folder, $run, is locked by every process of the run outside the sandbox, which all
# inherit the lock (the sandbox, which dies with the script, does not get it), and only root can
# open it (mktemp makes it 0700). It is marked only once it is locked, so that no run's folder is
# taken for left behind before that. The lock takes a high descriptor:
# mmdebstrap hands apt a free one for sh to write to, and sh takes single digits only.
make_run_folder() {
  remove_what_killed_runs_left
  run=$(mktemp -d "$temporary/tovik-debian-$1.XXXXXX")
  exec 199<"$run"
  flock 199
  : >"$run/$marker"
}

# The archive must answer, for the base system and for every package the scripts install. Its
# Release file is kept as $run/Release.
ask_archive() {
  step timeout 60 /usr/lib/apt/apt-helper download-file "$mirror/dists/$1/Release" \
    "$run/Release" >/dev/null 2>&1 ||
    fail "Debian's archive at $mirror does not answer, so no root of $1 can be made"
}

# make_tarball TARBALL RELEASE [MMDEBSTRAP-OPTION...]: Debian's base system of RELEASE, with
# the options' packages, kept in TARBALL for a week. Runs at once share the cache; the lock
# lets one make the tarball while the others wait. mmdebstrap mounts in its chroot as it works:
# in a sandbox of its own, those mounts stay out of the machine's table and vanish with it, and
# its work folder is in the run's.
make_tarball() {
  local tarball=$1 release=$2
  shift 2
  mkdir -p "$cache"
  step bash -c '
    tool=$1 tarball=$2 release=$3 mirror=$4 work=$5
    shift 5
    exec 9>>"$tarball.lock"
    if ! flock -w 5 9; then
      echo "$tool: waiting for $tarball.lock, which a run that makes the tarball holds" >&2
      flock 9
    fi
    rm -f "$tarball.new"  # what a killed run left
    [ -s "$tarball" ] && [ -z "$(find "$tarball" -mtime +7)" ] && exit 0
    echo "$tool: making the base system of $release (kept in $tarball)" >&2
    TMPDIR=$work bwrap --dev-bind / / --unshare-pid --die-with-parent --cap-add ALL -- \
      mmdebstrap --quiet --format=tar --variant=minbase "$@" \
      "$release" "$tarball.new" "$mirror" || { rm -f "$tarball.new"; exit 1; }
    mv "$tarball.new" "$tarball"' make-tarball "$tool" "$tarball" "$release" "$mirror" "$run" \
    "$@" || fail "mmdebstrap could not make the base system of $release"
}

# extract_root TARBALL RELEASE: the root, $run/root, from the tarball.
root=
extract_root() {
  local tarball=$1 release=$2 extracted
  root=$run/root
  mkdir "$root"
  extracted=$(stat -c %d:%i "$tarball")
  step tar -C "$root" -xf "$tarball" ||
    remove_unreadable "$tarball" "$release" "$extracted" "$root"
}

# remove_unreadable TARBALL RELEASE DEVICE:INODE DESTINATION: a tarball that could not be read
# into DESTINATION is removed, under its lock, and only if no other run has made it again
# meanwhile; the run ends. A full disk fails too: only a tarball that cannot even be read to
# its package database goes (tar takes zeroed blocks, as a crash can leave, for its end).
remove_unreadable() {
  if step tar -tf "$1" ./var/lib/dpkg/status >/dev/null 2>&1; then
    fail "the base system of $2 could not be extracted into $4; $1 is kept"
  fi
  step flock "$1.lock" bash -c '[ "$(stat -c %d:%i "$1")" != "$2" ] || rm -f "$1"' \
    remove-tarball "$1" "$3" || true
  fail "the base system of $2 in $1 could not be extracted, so it was removed; the next run" \
       "makes it again"
}

# in_root [BWRAP-OPTION...] -- [NAME=VALUE...] COMMAND...: runs COMMAND in the sandbox, the
# root as /, in a clean environment with the settings given. Its output goes through pipes, not
# the terminal: a process that holds a terminal can push input into it. Nor does it get any
# other descriptor: one of a folder outside the root, as the run's lock is, leads out of it by
# "..". The sandbox is the script's own child, so that it dies with the script alone.
only_standard_descriptors='for fd in /proc/self/fd/*; do
  fd=${fd##*/}; [ "$fd" -le 2 ] || eval "exec $fd<&-"
done
exec "$@"'
in_root() {
  local options=() settings=() out err out_pid err_pid status=0
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  while [[ $1 == *=* ]]; do settings+=("$1"); shift; done
  exec {out}> >(cat)
  out_pid=$!
  exec {err}> >(cat >&2)
  err_pid=$!
  step bash -c "$only_standard_descriptors" sandbox \
    env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb "${settings[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${sandbox[@]}" --bind "$root" / "${sandboxed[@]}" "${options[@]}" -- "$@" \
    </dev/null >&"$out" 2>&"$err" {out}>&- {err}>&- || status=$?
  exec {out}>&- {err}>&-
  wait "$out_pid" "$err_pid" 2>/dev/null || true
  return "$status"
}
