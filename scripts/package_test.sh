#!/usr/bin/env bash
# Checks the programs as a user gets them: a build without the tests (-DBUILD_TESTING=OFF)
# installed into a temporary prefix and run from there on the installed examples, every
# manual page rendered without a warning, the bash completions, then the Debian package made
# by cpack: its contents and dependencies, and, as root (or through sudo), installed with
# dpkg -i, the programs run from PATH, and removed again; and lintian's verdict on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package

build=build-package
scratch=$(mktemp -d "${TMPDIR:-/tmp}/farlim-package.XXXXXX")
installed_package=false
as_root=()
cleanup() {
  if $installed_package; then "${as_root[@]}" dpkg --purge farlim >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
passes=0
failures=0
fail() {
  echo "package: FAILED: $*" >&2
  failures=$((failures + 1))
}
pass() {
  echo "package: ok: $*"
  passes=$((passes + 1))
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

rm -rf "$build"
# GoogleTest and Benchmark made unfindable: a build without the tests must not even look for them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DFARLIM_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" >"$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check "the build without tests does not look for GoogleTest or Benchmark" \
  bash -c "! grep -Eq '^(GTest|benchmark)_DIR' '$build/CMakeCache.txt'"

# Installed into a temporary prefix, run from there.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in farlim farlim1 farlim-keys; do
  check "$program --version answers '$program $version'" \
    test "$("$prefix/bin/$program" --version)" = "$program $version"
done
export FARLIM_MACHINE=$scratch/machine
check "farlim loads the engine into a new image" test "$("$prefix/bin/farlim")" = "FARLIM loaded"
work=$scratch/work
mkdir "$work"
cp "$prefix/share/farlim/examples/"* "$work/"
cd "$work"
check "the installed example FIRST.KDF loads" \
  bash -c "'$prefix/bin/farlim1' FIRST.KDF /l </dev/null | grep -q 'File loaded'"
check "farlim1 /d lists the example's keys" \
  bash -c "printf ' ' | '$prefix/bin/farlim1' /d | cat | grep -Eq '~S +~D +F1 +F2 +\\^F1'"
check "the installed example EXTRA.KDF merges, replacing F1" \
  bash -c "'$prefix/bin/farlim1' EXTRA.KDF /m/o </dev/null | grep -q 'File merged'"
# A new file is created in lower case, as on every drive of this host.
"$prefix/bin/farlim1" SAVED.KDF /s </dev/null >/dev/null
check "what is saved holds both examples' keys, F1 the merged one" \
  bash -c "'$prefix/bin/farlim-keys' dump saved.kdf | grep -qx 'F1 = \"ls -la\" CR' &&
           '$prefix/bin/farlim-keys' dump saved.kdf | grep -q '^F3 = '"
for example in "$prefix/share/farlim/examples/"*.KDF; do
  check "$(basename "$example") is laid out as a save writes it" \
    "$prefix/bin/farlim-keys" check "$example"
done
cd - >/dev/null

# Every page renders without a warning, through groff and through man.
pages=("$prefix"/share/man/man*/*.gz)
check "four manual pages are installed" test "${#pages[@]}" -eq 4
for page in "${pages[@]}"; do
  name=$(basename "$page" .gz)
  warnings=$( { zcat "$page" | groff -ww -z -man; zcat "$page" | groff -ww -z -man -Tutf8; } 2>&1)
  check "groff -ww -z: $name has no warning" test -z "$warnings"
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err")
  check "man -l: $name renders without a warning" \
    bash -c "[ -n \"\$1\" ] && [ ! -s '$scratch/man.err' ]" _ "$rendered"
  cat "$scratch/man.err" >&2
done
check "man finds the pages by name under the prefix" \
  bash -c "MANPATH='$prefix/share/man' man -w farlim1 farlim farlim-keys >/dev/null &&
           MANPATH='$prefix/share/man' man -w 5 farlim-keys >/dev/null"
completions=$prefix/share/bash-completion/completions
check "bash completes farlim-keys' commands" bash -c "source '$completions/farlim-keys'
  COMP_WORDS=(farlim-keys c); COMP_CWORD=1; _farlim_keys; [ \"\${COMPREPLY[*]}\" = 'compile check' ]"
check "bash completes farlim run's options" bash -c "source '$completions/farlim'
  COMP_WORDS=(farlim run --rec); COMP_CWORD=2; _farlim 2>/dev/null
  [ \"\${COMPREPLY[*]}\" = '--record-key=' ]"
check "bash completes farlim evdev's options" bash -c "source '$completions/farlim'
  COMP_WORDS=(farlim evdev --user=alice --la); COMP_CWORD=3; _farlim 2>/dev/null
  [ \"\${COMPREPLY[*]}\" = '--layout=' ]"

# The Debian package.
(cd "$build" && cpack -G DEB >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$build"/farlim_"$version"-*.deb)
dpkg-deb --contents "$deb" | awk '{print $6}' >"$scratch/contents"
for file in ./usr/bin/farlim ./usr/bin/farlim1 ./usr/bin/farlim-keys \
  ./usr/share/man/man1/farlim.1.gz ./usr/share/man/man1/farlim1.1.gz \
  ./usr/share/man/man1/farlim-keys.1.gz ./usr/share/man/man5/farlim-keys.5.gz \
  ./usr/share/farlim/examples/FIRST.KDF ./usr/share/farlim/examples/first.keys \
  ./usr/share/farlim/examples/EXTRA.KDF ./usr/share/farlim/examples/extra.keys \
  ./usr/share/bash-completion/completions/farlim ./usr/share/bash-completion/completions/farlim-keys \
  ./usr/share/systemd/user/farlim-x11.service ./usr/share/farlim/autostart/farlim-x11.desktop \
  ./usr/share/doc/farlim/examples/udevmon.yaml \
  ./usr/share/doc/farlim/copyright ./usr/share/doc/farlim/changelog.Debian.gz; do
  check "the package holds $file" grep -qx "$file" "$scratch/contents"
done
depends=$(dpkg-deb --field "$deb" Depends)
echo "package: $(basename "$deb") depends on: $depends"
check "the package depends on the C library" bash -c "[[ '$depends' == *libc6* ]]"
check "the package depends on libtinfo" bash -c "[[ '$depends' == *libtinfo* ]]"
check "the package depends on Xlib, XTest and XInput (farlim x11)" \
  bash -c "[[ '$depends' == *libx11-6* && '$depends' == *libxtst6* && '$depends' == *libxi6* ]]"
check "the package depends on libxkbcommon and the layouts it compiles (farlim evdev)" \
  bash -c "[[ '$depends' == *libxkbcommon0* && '$depends' == *xkb-data* ]]"
check "the unit and the autostart entry run the packaged farlim" bash -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/systemd/user/farlim-x11.service \
     ./usr/share/farlim/autostart/farlim-x11.desktop | grep -c '^Exec.*=/usr/bin/farlim x11$' | grep -qx 2"
check "the package does not depend on the C++ runtime" bash -c "[[ '$depends' != *libstdc++* ]]"
package_version=$(dpkg-deb --field "$deb" Version)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/farlim/changelog.Debian.gz | gzip -dc \
  >"$scratch/changelog"
check "the changelog's latest entry is this version, $package_version" \
  bash -c "head -n1 '$scratch/changelog' | grep -q '^farlim ($package_version) '"

# No error or warning. Tags left, each with its reason:
#   initial-upload-closes-no-bugs: a first upload to Debian closes its "intent to package" bug;
#     this package is made by its own project and never uploaded there, so it has none to close.
lintian_tags=initial-upload-closes-no-bugs
lintian --display-info --pedantic --fail-on error,warning --suppress-tags "$lintian_tags" "$deb" \
  >"$scratch/lintian.log" 2>&1 && linted=true || linted=false
{ grep -v '^running with root privileges' "$scratch/lintian.log" || true; } | sed 's/^/package: lintian: /'
check "lintian finds no error and no warning in the package" $linted

# Installed for real, only where it would replace nothing of the machine's own.
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then as_root=(sudo); else as_root=(none); fi
fi
if [ "${as_root[0]:-}" = none ]; then
  echo "package: skipped dpkg -i: neither root nor sudo without a password"
elif dpkg-query -W -f='${Status}' farlim 2>/dev/null | grep -q "install ok installed"; then
  echo "package: skipped dpkg -i: a package farlim is installed on this machine already"
else
  "${as_root[@]}" dpkg -i "$deb" >/dev/null
  installed_package=true
  for program in farlim farlim1 farlim-keys; do
    check "$program is on PATH after dpkg -i" test "$(command -v "$program")" = "/usr/bin/$program"
    check "the installed $program answers --version" test "$("$program" --version)" = "$program $version"
  done
  # A slimmed machine may keep dpkg from installing any manual page at all.
  if grep -Eqs '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    echo "package: skipped man after dpkg -i: this machine's dpkg leaves out /usr/share/man"
  else
    check "man finds farlim1(1) and farlim-keys(5) after dpkg -i" \
      bash -c "man -w farlim1 >/dev/null && man -w 5 farlim-keys >/dev/null"
  fi
  "${as_root[@]}" dpkg --purge farlim >/dev/null
  installed_package=false
  check "dpkg --purge leaves no program behind" bash -c "! command -v farlim1 >/dev/null"
fi

echo "package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
