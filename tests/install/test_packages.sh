#!/usr/bin/env bash
# Packages the build as Debian packages, checks them with lintian, unpacks them all into one
# throwaway root with dpkg -x, and builds the dictation probe against that root alone: once
# with find_package() and once with pkg-config and plain g++.
# Usage: test_packages.sh <build dir> <source dir>
set -euo pipefail
build="$1"
source="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
debs="$work/debs"
root="$work/root"

fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$debs" > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack"; }

packages=(libearlobe-larynx-hostkit0 libearlobe0 liblarynx0
          libearlobe-larynx-hostkit-dev libearlobe-dev liblarynx-dev earlobe-larynx-tools)
ls "$debs"/*.deb > "$work/debs.txt"
[ "$(wc -l < "$work/debs.txt")" -eq ${#packages[@]} ] || { cat "$work/debs.txt"; fail "expected ${#packages[@]} packages"; }
declare -A deb
for package in "${packages[@]}"; do
    deb[$package]=$(ls "$debs/${package}"_*.deb) || fail "no package $package"
    printf '%s %s bytes\n' "$(basename "${deb[$package]}")" "$(stat -c %s "${deb[$package]}")"
done
version=$(dpkg-deb -f "${deb[libearlobe0]}" Version)

# Errors fail the test; warnings and notes are shown for a person to weigh.
lintian --no-cfg --color never --tag-display-limit 0 "$debs"/*.deb > "$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
! grep -q '^E: ' "$work/lintian.txt" || fail "lintian reports errors"

# Dependencies: between our packages the exact version; on system libraries what
# dpkg-shlibdeps found in the binaries; python and its venv module wherever an environment is
# made, espeak-ng for read-aloud.
while read -r package needs; do
    dpkg-deb -f "${deb[$package]}" Depends | tr ',' '\n' | sed 's/^ *//' > "$work/depends.txt"
    grep -qxF "$needs" "$work/depends.txt" || { cat "$work/depends.txt"; fail "$package does not depend on $needs"; }
done <<EOF
libearlobe0 libearlobe-larynx-hostkit0 (= $version)
liblarynx0 libearlobe-larynx-hostkit0 (= $version)
libearlobe-dev libearlobe0 (= $version)
libearlobe-dev libearlobe-larynx-hostkit-dev (= $version)
liblarynx-dev liblarynx0 (= $version)
libearlobe-larynx-hostkit-dev libearlobe-larynx-hostkit0 (= $version)
earlobe-larynx-tools libearlobe0 (= $version)
earlobe-larynx-tools liblarynx0 (= $version)
earlobe-larynx-tools python3-venv
libearlobe0 python3-venv
liblarynx0 python3-venv
liblarynx0 espeak-ng
EOF
for package in libearlobe-larynx-hostkit0 libearlobe0 liblarynx0 earlobe-larynx-tools; do
    dpkg-deb -f "${deb[$package]}" Depends > "$work/depends.txt"
    grep -q 'libqt6core6 (>= ' "$work/depends.txt" || { cat "$work/depends.txt"; fail "$package: no dependency found in its binaries"; }
done
dpkg-deb -f "${deb[earlobe-larynx-tools]}" Recommends > "$work/recommends.txt"
grep -qw espeak-ng "$work/recommends.txt" || fail "the tools do not recommend espeak-ng"

# Every file the build installs is in exactly one package.
cmake --install "$build" --prefix "$work/all/usr" > "$work/install.log"
(cd "$work/all" && find . ! -type d | sort) > "$work/installed.txt"
for package in "${packages[@]}"; do
    dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -t | grep -v '/$' | grep -v "^\./usr/share/doc/$package/" \
        >> "$work/packaged.txt" || true
    [ "$(dpkg-deb -c "${deb[$package]}" | grep -c "\./usr/share/doc/$package/\(copyright\|changelog.Debian.gz\)$")" -eq 2 ] \
        || fail "$package lacks its copyright or changelog"
    dpkg -x "${deb[$package]}" "$root"
done
sort "$work/packaged.txt" > "$work/packaged-sorted.txt"
uniq -d "$work/packaged-sorted.txt" > "$work/twice.txt"
[ ! -s "$work/twice.txt" ] || { cat "$work/twice.txt"; fail "files in more than one package"; }
diff -u "$work/installed.txt" "$work/packaged-sorted.txt" || fail "the packages do not hold what the build installs"

# Each library: a versioned shared object in the runtime package named by its SONAME, the
# unversioned link for the linker in the -dev package. Nothing points into the build tree.
while read -r library runtime dev; do
    object="./usr/lib/lib$library.so.0"
    dpkg-deb -c "${deb[$runtime]}" > "$work/contents.txt"
    grep -q " $object -> lib$library.so.0.1.0$" "$work/contents.txt" || fail "$runtime lacks $object"
    readelf -d "$root/usr/lib/lib$library.so.0" > "$work/dynamic.txt"
    grep -qF "Library soname: [lib$library.so.0]" "$work/dynamic.txt" || { cat "$work/dynamic.txt"; fail "lib$library SONAME"; }
    dpkg-deb -c "${deb[$dev]}" > "$work/contents.txt"
    grep -q " \./usr/lib/lib$library.so -> lib$library.so.0$" "$work/contents.txt" || fail "$dev lacks the link lib$library.so"
done <<EOF
hostkit libearlobe-larynx-hostkit0 libearlobe-larynx-hostkit-dev
earlobe libearlobe0 libearlobe-dev
earlobe_setup libearlobe0 libearlobe-dev
larynx liblarynx0 liblarynx-dev
larynx_setup liblarynx0 liblarynx-dev
EOF
find "$root" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' sh {} \; -print > "$work/elf.txt"
[ -s "$work/elf.txt" ] || fail "no binaries unpacked"
while read -r binary; do
    readelf -d "$binary" > "$work/dynamic.txt"
    ! grep -E 'R(UN)?PATH' "$work/dynamic.txt" | grep -v '\[\$ORIGIN' || fail "$binary has a search path outside itself"
done < "$work/elf.txt"

# Qt's own plug-in folder, where Debian's Qt finds the kokoro engine; it loads the libraries beside it.
plugin=$(find "$root/usr/lib" -path '*/qt6/plugins/texttospeech/libqtexttospeech_kokoro.so')
[ "${plugin#"$root"}" = "/usr/lib/x86_64-linux-gnu/qt6/plugins/texttospeech/libqtexttospeech_kokoro.so" ] \
    || fail "the plug-in is not in Qt's plug-in folder: ${plugin:-missing}"
ldd "$plugin" > "$work/ldd.txt"
grep -q "liblarynx.so.0 => $root/" "$work/ldd.txt" || { cat "$work/ldd.txt"; fail "the plug-in does not load the root's liblarynx"; }

# The probe's libraries come from the root, whatever else is installed on this machine.
check_probe() {
    local probe="$1" how="$2"
    ldd "$probe" > "$work/ldd.txt"
    for library in earlobe earlobe_setup hostkit; do
        grep -q "lib$library.so.0 => $root/usr/lib/" "$work/ldd.txt" || { cat "$work/ldd.txt"; fail "$how: lib$library.so.0 not from the root"; }
    done
    # An environment with numpy but without faster-whisper: the unpacked helper says so.
    local home="$work/home" output status
    mkdir -p "$home/.venv/whisper/bin"
    ln -sf /usr/bin/python3 "$home/.venv/whisper/bin/python"
    output=$(HOME="$home" PATH="$root/usr/bin:/usr/bin:/bin" "$probe" --timeout 30 2>&1) && status=0 || status=$?
    echo "$output"
    [ "$status" -eq 1 ] || fail "$how: expected exit code 1, got $status"
    grep -qx "helper: $root/usr/bin/whisper_helper.py" <<<"$output" || fail "$how: not the root's helper"
    grep -qx "error: Whisper is not installed. Missing: faster-whisper" <<<"$output" || fail "$how: missing-package report"
}

cmake -S "$source/apps/dictation-probe" -B "$work/probe" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF > "$work/probe.log" \
    || { cat "$work/probe.log"; fail "find_package(Earlobe) in the root"; }
grep -qx "Earlobe_DIR:PATH=$root/usr/lib/cmake/Earlobe" "$work/probe/CMakeCache.txt" \
    || { grep _DIR: "$work/probe/CMakeCache.txt"; fail "CMake found Earlobe outside the root"; }
cmake --build "$work/probe" > "$work/probe-build.log" || { cat "$work/probe-build.log"; fail "building with CMake"; }
check_probe "$work/probe/dictation-probe" CMake

# The libraries find the German catalogue that came in their package, beside them in the root,
# though the build was configured for another prefix.
if grep -qix 'de_DE\.utf-\?8' <<< "$(locale -a)"; then
    output=$(HOME="$work/home" PATH="$root/usr/bin:/usr/bin:/bin" LANGUAGE=de LC_ALL=de_DE.UTF-8 \
        "$work/probe/dictation-probe" --timeout 30 2>&1) || true
    echo "$output"
    grep -qx "error: Whisper ist nicht installiert. Es fehlt: faster-whisper" <<<"$output" \
        || fail "the unpacked libraries do not find their German catalogue"
else
    echo "SKIP: the German message check needs the de_DE.UTF-8 locale"
fi

export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
unset PKG_CONFIG_SYSROOT_DIR
flags=$(pkg-config --cflags --libs earlobe) || fail "pkg-config earlobe"
echo "pkg-config: $flags"
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 -o "$work/probe-pc" "$source/apps/dictation-probe/main.cpp" $flags > "$work/g++.log" 2>&1 \
    || { cat "$work/g++.log"; fail "building with pkg-config"; }
LD_LIBRARY_PATH="$root/usr/lib" check_probe "$work/probe-pc" pkg-config

# larynx.pc names every Qt module its headers include.
cat > "$work/larynx-host.cpp" <<'CPP'
#include <texttospeechkokoro.h>
#include <texttospeechkokoroinstallmessagewidget.h>
#include <texttospeechkokoroutils.h>
#include <cstdio>
int main()
{
    using namespace TextEditTextToSpeech;
    std::printf("%d voices\n", int(TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::VoiceFilter::All).size()));
}
CPP
flags=$(pkg-config --cflags --libs larynx) || fail "pkg-config larynx"
# shellcheck disable=SC2086
g++ -std=c++17 -o "$work/larynx-host" "$work/larynx-host.cpp" $flags > "$work/g++.log" 2>&1 \
    || { cat "$work/g++.log"; fail "building a read-aloud host with pkg-config"; }
[ "$(LD_LIBRARY_PATH="$root/usr/lib" "$work/larynx-host")" = "54 voices" ] || fail "the read-aloud host does not run"
echo "PASS"
