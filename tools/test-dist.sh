#!/usr/bin/env bash
# Checks the release files of build/dist (tools/make-dist.sh) as a user gets them:
# - each zip holds exactly the expected files, its DLLs are of the zip's bitness, import only
#   system DLLs, load under Wine from a fresh folder with nothing else beside them, and carry the
#   version in their version resource; a spindle.exe in the zip runs there and shows the version;
# - the .deb's control fields and file list are as expected, it installs into a scratch root with
#   dpkg --root, the installed spindle --version runs, the installed plug-ins load, its man page
#   renders without warnings, and lintian reports no errors (its warnings are listed);
# - SHA256SUMS matches the archives;
# - the Windows files carry no link time, and a relink of the same sources followed by make-dist
#   gives the same files byte for byte.
# Ends with the line "dist: N passed, N failed, N skipped" (also added to SUMMARY_FILE when that
# is set); exit status 1 when any check failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dist="$top/build/dist"
plugins=(spindle emptytray quietlink blankbay)
version=$(cat build/native/generated/VERSION 2>/dev/null) || {
  echo "test-dist: no build/native: run make dist first" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/spindle-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
skipped=0
check() { # check NAME COMMAND...: runs the command, its output shown only when it fails
  local name=$1
  shift
  local log="$work/check.log"
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
    sed 's/^/      /' "$log"
  fi
}
same() { # same EXPECTED_FILE ACTUAL_FILE: a diff when they differ
  diff -u "$1" "$2"
}
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

# Windows system DLLs that a release file may import; anything else would have to ship beside it.
system_dlls='^(kernel32|user32|gdi32|advapi32|comctl32|comdlg32|shell32|ole32|oleaut32|msvcrt|version|ws2_32|bcrypt)\.dll$'

zip_contents() { # the expected file list of one zip
  local name=$1 has_exe=$2
  {
    echo "$name/"
    for p in "${plugins[@]}"; do echo "$name/$p.dll"; done
    echo "$name/README.txt"
    echo "$name/licenses/"
    for l in bzip2 gcc-runtime libdeflate libflac liblzma libzstd lz4 mingw-w64-runtime spindle zlib; do
      echo "$name/licenses/$l.txt"
    done
    if [ "$has_exe" = 1 ]; then
      echo "$name/spindle.exe"
      for l in cli11 libarchive nlohmann-json pugixml; do echo "$name/licenses/$l.txt"; done
    fi
  } | LC_ALL=C sort
}

check_bitness() { # every PE file in the folder is of this objdump format
  local dir=$1 format=$2 f
  for f in "$dir"/*.dll "$dir"/*.exe; do
    [ -e "$f" ] || continue
    objdump -f "$f" | grep -q "file format $format" || {
      echo "$f: $(objdump -f "$f" | grep 'file format')"
      return 1
    }
  done
}

check_imports() { # every PE file in the folder imports only system DLLs
  local dir=$1 f bad=0 dll
  for f in "$dir"/*.dll "$dir"/*.exe; do
    [ -e "$f" ] || continue
    while read -r dll; do
      if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls"; then
        echo "$(basename "$f") imports $dll"
        bad=1
      fi
    done < <(objdump -p "$f" | sed -n 's/^\s*DLL Name: //p')
  done
  return $bad
}

check_load() { # probe.exe, from its build folder, loads each DLL of the fresh folder
  local probe=$1 dir=$2 args=() p out
  for p in "${plugins[@]}"; do args+=("$(winpath "$dir/$p.dll")"); done
  out=$(tools/wine-run.sh "$probe" load "${args[@]}" | tr -d '\r') || {
    echo "$out"
    return 1
  }
  echo "$out"
  [ "$(echo "$out" | grep -c ': loaded, name "')" = "${#plugins[@]}" ]
}

check_versions() { # each file's version resource carries the version and its own name
  local probe=$1 dir=$2 files=() f out status=0 line name
  for f in "$dir"/*.dll "$dir"/*.exe; do
    [ -e "$f" ] && files+=("$(winpath "$f")")
  done
  out=$(tools/wine-run.sh "$probe" version "${files[@]}" | tr -d '\r') || status=1
  echo "$out"
  for f in "${files[@]}"; do
    name=${f##*\\}
    line=$(echo "$out" | grep -F "$f: ") || { status=1; continue; }
    case $line in
      *": file $version.0 product $version.0 FileVersion \"$version\" ProductVersion \"$version\" OriginalFilename \"$name\"") ;;
      *) echo "not the version $version: $line"; status=1 ;;
    esac
  done
  return $status
}

check_exe_version() { # spindle.exe from the fresh folder prints the version
  local dir=$1 out
  out=$(cd "$dir" && "$top/tools/wine-run.sh" spindle.exe --version | tr -d '\r')
  echo "$out"
  [ "$out" = "spindle $version" ]
}

check_licence_list() { # the licenses\ files README.txt names are those in the folder
  local folder=$1
  diff -u <(ls "$folder/licenses" | LC_ALL=C sort) \
    <(tr -d '\r' <"$folder/README.txt" | sed -n 's/^  licenses\\\([^ ]*\).*/\1/p' | LC_ALL=C sort)
}

for preset in win32 win64; do
  case $preset in
    win32) format=pei-i386 ;;
    win64) format=pei-x86-64 ;;
  esac
  name="spindle-$version-$preset"
  zip="$dist/$name.zip"
  has_exe=0
  [ -f "build/$preset/bin/spindle.exe" ] && has_exe=1
  zip_contents "$name" "$has_exe" >"$work/expected-$preset"
  unzip -Z1 "$zip" 2>/dev/null | LC_ALL=C sort >"$work/actual-$preset"
  check "$name.zip holds exactly the expected files" same "$work/expected-$preset" "$work/actual-$preset"
  fresh="$work/fresh-$preset"
  mkdir -p "$fresh"
  unzip -q "$zip" -d "$fresh"
  folder="$fresh/$name"
  check "$name.zip: every file is $format" check_bitness "$folder" "$format"
  check "$name.zip: DLLs import only system DLLs" check_imports "$folder"
  # The DLLs alone in a folder: nothing the zip does not hold can be found beside them.
  alone="$work/alone-$preset"
  mkdir -p "$alone"
  cp "$folder"/*.dll "$alone/"
  check "$name.zip: the DLLs load under Wine from a fresh folder" \
    check_load "build/$preset/bin/probe.exe" "$alone"
  check "$name.zip: version resources carry $version" \
    check_versions "build/$preset/bin/probe.exe" "$folder"
  if [ "$has_exe" = 1 ]; then
    check "$name.zip: spindle.exe --version" check_exe_version "$folder"
  else
    skipped=$((skipped + 1))
    echo "skip  $name.zip: spindle.exe --version (the build has no spindle.exe)"
  fi
  check "$name.zip: README.txt names the version and every DLL" \
    bash -c "grep -q 'Spindle $version' '$folder/README.txt' && for p in ${plugins[*]}; do grep -q \"\$p.dll\" '$folder/README.txt' || exit 1; done"
  check "$name.zip: README.txt lists exactly the licence texts in licenses\\" \
    check_licence_list "$folder"
  check "$name.zip: licenses\\spindle.txt is the project's MIT licence" \
    bash -c "tr -d '\\r' <'$folder/licenses/spindle.txt' | cmp - LICENSE"
done

# --- Debian package
deb="$dist/spindle_${version}_amd64.deb"
check_control() {
  local info
  info=$(dpkg-deb --info "$deb") || return 1
  echo "$info"
  [ "$(dpkg-deb -f "$deb" Package)" = spindle ] &&
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] &&
    [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] &&
    dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' &&
    dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' &&
    dpkg-deb -f "$deb" Depends | grep -q 'zlib1g' &&
    dpkg-deb -f "$deb" Depends | grep -q 'libbz2-1.0'
}
check "$(basename "$deb"): control fields (dpkg-deb --info)" check_control

check_contents() {
  # mode, owner and path of every entry
  dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3 >"$work/deb-actual"
  {
    for d in ./ ./usr/ ./usr/bin/ ./usr/lib/ ./usr/lib/spindle/ ./usr/share/ ./usr/share/doc/ \
      ./usr/share/doc/spindle/ ./usr/share/man/ ./usr/share/man/man1/; do
      echo "drwxr-xr-x root/root $d"
    done
    echo "-rwxr-xr-x root/root ./usr/bin/spindle"
    for p in "${plugins[@]}"; do echo "-rw-r--r-- root/root ./usr/lib/spindle/$p.so"; done
    echo "-rw-r--r-- root/root ./usr/share/doc/spindle/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/spindle/copyright"
    echo "-rw-r--r-- root/root ./usr/share/man/man1/spindle.1.gz"
  } | LC_ALL=C sort -k3 >"$work/deb-expected"
  same "$work/deb-expected" "$work/deb-actual"
}
check "$(basename "$deb"): files, modes and owners (dpkg-deb --contents)" check_contents

scratch="$work/root"
check_install() {
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
  touch "$scratch/var/lib/dpkg/status"
  # The scratch root has none of the libraries the package depends on: the host's serve.
  dpkg --root="$scratch" --force-depends --force-script-chrootless -i "$deb" &&
    dpkg --root="$scratch" -L spindle | grep -qx /usr/bin/spindle
}
check "$(basename "$deb"): installs into a scratch root (dpkg --root)" check_install
check "installed spindle --version prints $version" \
  bash -c "test \"\$('$scratch/usr/bin/spindle' --version)\" = 'spindle $version'"
check_installed_plugins() {
  local args=() p
  for p in "${plugins[@]}"; do args+=("$scratch/usr/lib/spindle/$p.so"); done
  XDG_CONFIG_HOME="$work/config" build/native/bin/host "${args[@]}"
}
check "installed plug-ins load in the host" check_installed_plugins
check_man() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$scratch/usr/share/man/man1/spindle.1.gz" 2>&1 >/dev/null)
  echo "$warnings"
  # grep reads the whole page: with -q it would stop at the match, and zcat writing on into
  # the closed pipe would fail the pipeline.
  [ -z "$warnings" ] && zcat "$scratch/usr/share/man/man1/spindle.1.gz" |
    grep '^\.SH EXIT STATUS' >/dev/null
}
check "man page renders without warnings" check_man
check_lintian() {
  local report
  report=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)
  local status=$?
  echo "$report"
  return $status
}
check "lintian reports no errors" check_lintian
if grep -q '^W: ' "$work/check.log"; then
  echo "      lintian warnings:"
  grep '^W: ' "$work/check.log" | sed 's/^/      /'
fi

check "SHA256SUMS matches the archives" bash -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS"

check_copyright() { # the package says Spindle is MIT (Expat) beside the tool's libraries
  local text
  text=$(cat "$scratch/usr/share/doc/spindle/copyright") || return 1
  echo "$text" | sed -n '/^Files: \*$/,/^$/p' | grep -qx 'License: Expat' &&
    echo "$text" | grep -q '^Copyright: The Spindle developers'
}
check "the package's copyright file gives Spindle's licence" check_copyright

check_changelog_date() { # the changelog is dated by the last commit
  local want got
  want=$(date -u -R -d "@$(git -C "$top" log -1 --format=%ct)")
  got=$(zcat "$scratch/usr/share/doc/spindle/changelog.gz" | sed -n 's/^ -- .*>  //p')
  echo "changelog: $got, last commit: $want"
  [ "$got" = "$want" ]
}
check "the package changelog is dated by the last commit" check_changelog_date

# The linked files carry no link time: the COFF header's and the export directory's time stamps
# are 0 (a relink would change them, and with them the PE checksum).
check_no_link_time() {
  local preset f header exports status=0
  for preset in win32 win64; do
    for f in build/$preset/plugins/*.dll build/$preset/bin/spindle.exe; do
      [ -e "$f" ] || continue
      header=$(objdump -p "$f" | sed -n 's/^Time\/Date\t\t*//p')
      exports=$(objdump -p "$f" | sed -n 's/^Time\/Date stamp[ \t]*//p')
      echo "$f: header $header, exports ${exports:-none}, $(objdump -p "$f" | grep CheckSum)"
      case $header in *" 1970") ;; *) status=1 ;; esac
      [ -z "$exports" ] || [ "$exports" = 0 ] || status=1
    done
  done
  return $status
}
check "the Windows files carry no link time stamp" check_no_link_time

# The same sources give the same files: the release files are linked again (after a second, so
# that a time stamp would differ), make-dist runs again, and every file is byte for byte the same.
relink() {
  local preset f targets
  sleep 1
  for preset in native win32 win64; do
    targets=()
    for f in "${plugins[@]}"; do
      rm -f "build/$preset/plugins/$f.so" "build/$preset/plugins/$f.dll"
      targets+=("$f")
    done
    if [ -e "build/$preset/bin/spindle" ] || [ -e "build/$preset/bin/spindle.exe" ]; then
      rm -f "build/$preset/bin/spindle" "build/$preset/bin/spindle.exe"
      targets+=(spindle_cli)
    fi
    cmake --build "build/$preset" -j "${DIST_JOBS:-4}" --target "${targets[@]}" || return 1
  done
}
check_reproducible() {
  local first="$work/first-dist" linked="$work/first-linked" f status=0 preset
  cp -a "$dist" "$first"
  mkdir -p "$linked"
  for preset in native win32 win64; do
    mkdir -p "$linked/$preset"
    cp -a "build/$preset/plugins" "$linked/$preset/"
  done
  relink >"$work/relink.log" 2>&1 || { cat "$work/relink.log"; return 1; }
  for preset in native win32 win64; do
    for f in "$linked/$preset/plugins"/*; do
      cmp -l "$f" "build/$preset/plugins/$(basename "$f")" | head -8 | sed "s|^|$preset/$(basename "$f"): |"
    done
  done
  tools/make-dist.sh >/dev/null || return 1
  for f in "$first"/*; do
    cmp "$f" "$dist/$(basename "$f")" || status=1
  done
  [ "$(ls "$first")" = "$(ls "$dist")" ] || status=1
  return $status
}
check "make dist gives byte-identical files after a relink of the same sources" check_reproducible

line="dist: $passed passed, $failed failed, $skipped skipped"
echo "$line"
[ -z "${SUMMARY_FILE:-}" ] || echo "$line" >>"$SUMMARY_FILE"
[ "$failed" = 0 ]
