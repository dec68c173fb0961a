#!/usr/bin/env bash
# Builds the Debian packages of a build (cpack -G DEB) and checks them:
# each package's files and the dependencies dpkg-shlibdeps found; lintian
# (no error, at most three warnings a package); the shipped binaries
# hardened and without an empty or relative RUNPATH element. Then, where
# a clean Debian 12 can be made here (root, debootstrap and Debian's
# archive), it runs the README's "Installing" commands there as they are
# written, as a normal user who has sudo, from a fresh clone of this source
# of the user's, twice: install-deps.sh installs what the build needs,
# cmake builds it and installs it under a prefix of the user's and into
# /usr, cpack makes the packages and apt installs them, and pkcs11-tool,
# p11tool, p11-kit and modutil use the module with a simulated token.
#
#   package-check.sh BUILD_DIR [--no-chroot]
#
# The build is the one the README describes (-DCMAKE_INSTALL_PREFIX=/usr):
# the module in Debian's multiarch library directory.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
chroot_wanted=1
[ "${2:-}" = "--no-chroot" ] && chroot_wanted=0
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
. "$here/check-common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vo-package-XXXXXX")
admin_run=
cleanup() {
  local system
  # The root's run of the README's commands, with what it started.
  if [ -n "$admin_run" ]; then
    kill -- "-$admin_run" 2>/dev/null
    wait "$admin_run" 2>/dev/null
  fi
  for system in "$work/root" "$work/admin"; do
    if [ -d "$system/proc" ] && mountpoint -q "$system/proc"; then umount "$system/proc"; fi
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

if (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  pass "cpack builds the Debian packages"
else
  fail "cpack builds the Debian packages"
  cat "$work/cpack.log"
  exit 1
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
module_path=/$lib/libTolvenaro4200P11_QUVA.so
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:[^=]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[^=]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
declare -A deb=(
  [vostrelle-usb-key]=$work/out/vostrelle-usb-key_${version}_$arch.deb
  [brisko-keydesk]=$work/out/brisko-keydesk_${version}_$arch.deb
  [vostrelle-simtoken]=$work/out/vostrelle-simtoken_${version}_$arch.deb
  [vostrelle-usb-key-dev]=$work/out/vostrelle-usb-key-dev_${version}_all.deb
)
declare -A holds=(
  [vostrelle-usb-key]="$lib/libTolvenaro4200P11_QUVA.so $lib/vostrelle/libKX_PanelKit_QUVA.so
    usr/libexec/vostrelle/KX_PanelKit_QUVA_windows usr/libexec/vostrelle/vo_pinhelper
    usr/share/p11-kit/modules/vostrelle.module usr/lib/udev/rules.d/70-vostrelle-usb-key.rules
    usr/share/KX_PanelKit_QUVA/Resources/vocsp_2052.lng"
  [brisko-keydesk]="usr/bin/Brisko_KeyDesk usr/share/applications/Brisko_KeyDesk.desktop
    usr/share/man/man1/Brisko_KeyDesk.1.gz"
  [vostrelle-simtoken]="usr/bin/vo_simtoken usr/share/man/man1/vo_simtoken.1.gz"
  [vostrelle-usb-key-dev]="usr/include/vostrelle/vo_aux.h usr/include/vostrelle/vo_cryptoki.h
    usr/share/pkgconfig/vostrelle-usb-key.pc"
)
# The module and the simulated token carry the libcrypto of their OpenSSL
# adapter (linked from libssl-dev's static library), so neither package
# asks for libssl3.
declare -A needs=(
  [vostrelle-usb-key]="libc6 libusb-1.0-0 libqt6widgets6 qt6-qpa-plugins"
  [brisko-keydesk]="vostrelle-usb-key (= $version) libqt6widgets6 qt6-translations-l10n"
  [vostrelle-simtoken]="libc6"
  [vostrelle-usb-key-dev]="vostrelle-usb-key (= $version) libp11-kit-dev"
)
packages=(vostrelle-usb-key brisko-keydesk vostrelle-simtoken vostrelle-usb-key-dev)
for package in "${packages[@]}"; do
  file=${deb[$package]}
  if [ ! -f "$file" ]; then
    fail "cpack makes $(basename "$file")"
    ls "$work/out"
    continue
  fi
  contents=$(dpkg-deb -c "$file")
  for path in ${holds[$package]} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
    has "$package holds /$path" "./$path" "$contents"
  done
  depends=$(dpkg-deb -f "$file" Depends)
  while read -r -d ' ' need || [ -n "$need" ]; do
    [ -n "$need" ] || continue
    case "$need" in "(="*|*")") continue ;; esac
    has "$package depends on $need" "$need" "$depends"
  done <<<"${needs[$package]} "
  dpkg-deb -x "$file" "$work/unpacked"
done
has "the module's package recommends a terminal pinentry, not a desktop's" \
  "pinentry-curses | pinentry" "$(dpkg-deb -f "${deb[vostrelle-usb-key]}" Recommends)"
registration=$(cat "$work/unpacked/usr/share/p11-kit/modules/vostrelle.module")
has "its registration names the module where the package puts it" "module: $module_path" "$registration"
has "and keeps the programs that only list every module from loading it" \
  "disable-in: p11-kit, p11tool, trust" "$registration"
if triggers=$(dpkg-deb --ctrl-tarfile "${deb[vostrelle-usb-key]}" | tar -xO ./triggers 2>/dev/null) &&
  grep -qx "activate-noawait ldconfig" <<<"$triggers" &&
  ! dpkg-deb --ctrl-tarfile "${deb[vostrelle-usb-key]}" | tar -xO ./postinst ./postrm 2>/dev/null |
    grep -q "^[^#]*ldconfig"; then
  pass "the module's package activates dpkg's ldconfig trigger and calls no ldconfig itself"
else
  fail "the module's package activates dpkg's ldconfig trigger and calls no ldconfig itself"
fi

pkgconfig_names_prefix "the headers' pkg-config file" "$work/unpacked/usr/share/pkgconfig/vostrelle-usb-key.pc" /usr

# The module and the simulated token carry the libcrypto of libssl-dev's
# static library: their packages name its source and version, their
# copyright file its licence, their README.Debian the rebuild an OpenSSL
# update needs. The other packages carry none of it.
openssl=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
  "$(dpkg-query -S "$(sed -n 's/^VO_LIBCRYPTO_STATIC:[^=]*=//p' "$build/CMakeCache.txt")" | cut -d: -f1,2)")
for package in "${packages[@]}"; do
  built_using=$(dpkg-deb -f "${deb[$package]}" Built-Using)
  case "$package" in
    vostrelle-usb-key | vostrelle-simtoken)
      if [ "$built_using" = "$openssl" ]; then
        pass "$package names the OpenSSL it carries: Built-Using: $built_using"
      else
        fail "$package names the OpenSSL it carries ($openssl): Built-Using: $built_using"
      fi
      readme=$(cat "$work/unpacked/usr/share/doc/$package/README.Debian")
      has "its README.Debian names that version" "from $openssl;" "$readme"
      has "and says to build it again after an OpenSSL security update" \
        "After every such update, build the software again" "$readme"
      ;;
    *) [ -z "$built_using" ] && pass "$package has no Built-Using field" ||
      fail "$package has no Built-Using field: $built_using" ;;
  esac
done
copyright=$(cat "$work/unpacked/usr/share/doc/vostrelle-usb-key/copyright")
if grep -qx "License: Apache-2.0" <<<"$copyright" && grep -q "The OpenSSL Project Authors" <<<"$copyright" &&
  grep -qF "/usr/share/common-licenses/Apache-2.0" <<<"$copyright"; then
  pass "the copyright file states OpenSSL's copyright and licence (Apache-2.0)"
else
  fail "the copyright file states OpenSSL's copyright and licence (Apache-2.0)"
fi

runpaths_are_absolute "every RUNPATH in the packages" "$work/unpacked"
if command -v hardening-check >/dev/null; then
  for file in "$lib/libTolvenaro4200P11_QUVA.so" "$lib/vostrelle/libKX_PanelKit_QUVA.so" \
    usr/libexec/vostrelle/KX_PanelKit_QUVA_windows usr/libexec/vostrelle/vo_pinhelper \
    usr/bin/vo_simtoken usr/bin/Brisko_KeyDesk; do
    if report=$(hardening-check --nocfprotection "$work/unpacked/$file" 2>&1); then
      pass "/$file is hardened"
    else
      fail "/$file is hardened"
      echo "$report" | sed 's/^/    /'
    fi
  done
else
  fail "hardening-check is installed (devscripts)"
fi

if command -v lintian >/dev/null; then
  for package in "${packages[@]}"; do
    [ -f "${deb[$package]}" ] || continue
    tags=$(lintian --tag-display-limit 0 "${deb[$package]}" 2>&1)
    errors=$(grep -c "^E: " <<<"$tags")
    warnings=$(grep -c "^W: " <<<"$tags")
    if [ "$errors" -eq 0 ] && [ "$warnings" -le 3 ]; then
      pass "lintian: $package has no error and $warnings warnings (at most 3)"
    else
      fail "lintian: $package has no error and at most 3 warnings ($errors errors, $warnings warnings)"
    fi
    grep "^[EW]: " <<<"$tags" | sed 's/^/    /'
  done
else
  fail "lintian is installed"
fi

if [ "$chroot_wanted" = 0 ] || [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
  echo "skip - installing on a clean Debian 12 (needs root and debootstrap)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi
if ! debootstrap --variant=minbase bookworm "$work/root" http://deb.debian.org/debian \
  >"$work/debootstrap.log" 2>&1; then
  # Debian's archive out of reach is this machine's limit, not the package's.
  echo "skip - installing on a clean Debian 12: debootstrap could not make one here"
  tail -20 "$work/debootstrap.log"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi
pass "a clean Debian 12 is made with debootstrap"
# A copy of it as debootstrap made it, where root runs the README's
# commands as a minimal image or a container has them: without the sudo
# package.
admin=$work/admin
if cp -a "$work/root" "$admin" && ! chroot "$admin" /bin/sh -c "command -v sudo" >/dev/null 2>&1; then
  pass "a copy of it without sudo, for root"
else
  fail "a copy of it without sudo, for root"
fi
mount -t proc proc "$work/root/proc"
mount -t proc proc "$admin/proc"
# sudo as on a desktop.
if chroot "$work/root" /bin/sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends sudo" >"$work/apt.log" 2>&1; then
  pass "apt installs sudo there"
else
  fail "apt installs sudo there"
  tail -20 "$work/apt.log"
fi
# What the module's package would bring with its recommendations: Qt and
# what it needs, but no desktop (asked before anything else is installed).
mkdir -p "$work/root/var/tmp/checked"
cp "${deb[vostrelle-usb-key]}" "$work/root/var/tmp/checked/"
plan=$(chroot "$work/root" apt-get install -s "/var/tmp/checked/$(basename "${deb[vostrelle-usb-key]}")" 2>&1)
echo "info - apt would install $(grep -c "^Inst " <<<"$plan") packages for vostrelle-usb-key with its recommendations"
if grep -q "^Inst vostrelle-usb-key " <<<"$plan" &&
  ! grep -q "^Inst \(pinentry-gnome3\|pinentry-qt\|gnome-\|xserver-xorg\|xorg \|xdg-desktop-portal\)" <<<"$plan"; then
  pass "the module's package brings no desktop with it"
else
  fail "the module's package brings no desktop with it"
  grep "^Inst " <<<"$plan" | sed 's/^/    /'
fi

# A normal user, who becomes root through sudo, as on a desktop (where
# sudo asks for the user's password).
user=vostrelle
home=/home/$user
if chroot "$work/root" useradd -m -s /bin/bash "$user" >"$work/user.log" 2>&1 &&
  echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$work/root/etc/sudoers.d/$user" &&
  chmod 440 "$work/root/etc/sudoers.d/$user"; then
  pass "a user $user who may use sudo"
else
  fail "a user $user who may use sudo"
  cat "$work/user.log"
fi

# A fresh clone of this source (of its commit: what is not committed is
# not in it), where the README's commands begin, the user's own. The clean
# Debian 12 has no git; the clone is made from outside.
clone=$home/vostrelle
if git clone -q "$source_dir" "$work/root$clone" >"$work/clone.log" 2>&1 &&
  chroot "$work/root" chown -R "$user:$user" "$clone"; then
  pass "a fresh clone of $(git -C "$source_dir" log -1 --format=%h) in the clean Debian 12, the user's"
else
  fail "a fresh clone of the source in the clean Debian 12"
  cat "$work/clone.log"
  echo "$passed passed, $failed failed"
  exit 1
fi

# Root's own fresh clone in the copy without sudo.
admin_clone=/root/vostrelle
if git clone -q "$source_dir" "$admin$admin_clone" >"$work/clone.log" 2>&1; then
  pass "a fresh clone in the copy without sudo, root's"
else
  fail "a fresh clone in the copy without sudo, root's"
  cat "$work/clone.log"
  echo "$passed passed, $failed failed"
  exit 1
fi

# The README's commands, exactly as it shows them, in the order it shows
# them, from the clone's top; a line of "y" answers apt's and modutil's
# questions. "Installing" first builds and installs, then uses what it
# installed.
install_commands=(
  "bash scripts/install-deps.sh --build"
  "cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DVO_BUILD_TESTS=OFF"
  "cmake --build build"
  'cmake --install build --prefix "$HOME/opt/vostrelle"'
  "sudo cmake --install build"
  "(cd build && cpack -G DEB)"
  "sudo apt install ./build/vostrelle-usb-key_${version}_$arch.deb ./build/vostrelle-simtoken_${version}_$arch.deb"
)
use_commands=(
  "sudo apt install opensc gnutls-bin p11-kit libnss3-tools"
  'export VO_SIMBUS_DIR=$HOME/.vostrelle-bus'
  'mkdir -p -m 700 "$VO_SIMBUS_DIR"'
  'vo_simtoken --bus "$VO_SIMBUS_DIR" --fresh initialised --no-control &'
  "pkcs11-tool --module $module_path --list-token-slots"
  "p11tool --provider $module_path --list-tokens"
  "p11-kit list-modules"
  "sudo install -D -m 644 /usr/share/p11-kit/modules/vostrelle.module /etc/pkcs11/modules/vostrelle.module"
  "sudo sed -i 's/^disable-in:.*/disable-in: none/' /etc/pkcs11/modules/vostrelle.module"
  "p11-kit list-modules"
  "modutil -dbdir sql:\$HOME/.mozilla/firefox/PROFILE -list \"Vostrelle USB Key\" >/dev/null 2>&1 ||
  modutil -dbdir sql:\$HOME/.mozilla/firefox/PROFILE -add \"Vostrelle USB Key\" \\
    -libfile $module_path"
  "modutil -dbdir sql:\$HOME/.mozilla/firefox/PROFILE -list \"Vostrelle USB Key\""
)
# What removes it all again, after the rest.
remove_commands=(
  "sudo apt remove vostrelle-usb-key vostrelle-simtoken"
  "sudo xargs -d '\\n' rm -f < build/install_manifest.txt"
  'rm -rf "$HOME/opt/vostrelle"'
)
commands=("${install_commands[@]}" "${use_commands[@]}")
# u: the index of the first command that uses what was installed.
u=${#install_commands[@]}
# The code blocks without their indentation of four spaces.
readme=$(sed "s/^    //" "$source_dir/README.md")
for command in "${commands[@]}" "${remove_commands[@]}"; do
  [[ "$readme" == *"$command"* ]] && pass "the README shows: $command" ||
    fail "the README shows: $command"
done
has "the README says to leave sudo out as root" "As root, leave \`sudo\` out" "$(tr '\n' ' ' <<<"$readme" | tr -s ' ')"

# step LABEL COMMAND AS_ROOT: the lines of a script that run one of the
# README's commands as written, labelled, and report its status; as root,
# without the word sudo that begins it, as the README says. A line of "y"
# answers apt's and modutil's questions.
step_lines() {
  local label=$1 command=$2
  [ "$3" = 1 ] && command=${command#sudo }
  echo "step $label"
  if [[ "$command" == *"&" ]]; then
    # In the background, as written; its output in its own file.
    printf '%s\ntoken=$!\n' "${command%&} >/tmp/token-${label%%.*}.log 2>&1 &"
  elif [[ "$command" == *" < "* ]]; then
    # It reads its input from a file of its own.
    printf '%s 2>&1\n' "$command"
  else
    printf '%s <<<"y" 2>&1\n' "$command"
  fi
  echo 'took $?'
}
script_head() {
  echo "cd $1 && export DEBIAN_FRONTEND=noninteractive"
  echo 'step() { echo "### $1"; start=$EPOCHREALTIME; }'
  echo 'took() { echo "### status $1 after $(awk "BEGIN { printf \"%.2f\", $EPOCHREALTIME - $start }") s"; }'
}
# readme_script CLONE AS_ROOT: every command twice, as a user may run them
# again, from the clone's top: each step labelled with its round and its
# index.
readme_script() {
  local round i
  script_head "$1"
  for round in 1 2; do
    for i in "${!commands[@]}"; do
      if [[ "${commands[$i]}" == modutil*-add* && "$round" = 1 ]]; then
        # A Firefox profile's security databases, as Firefox leaves them.
        echo 'mkdir -p "$HOME/.mozilla/firefox/PROFILE" &&
          certutil -N --empty-password -d "sql:$HOME/.mozilla/firefox/PROFILE"'
      fi
      step_lines "$round.$i" "${commands[$i]}" "$2"
    done
    echo 'kill $token; wait $token'
  done
}
# removal_script CLONE AS_ROOT: the removal, labelled 3.
removal_script() {
  local i
  script_head "$1"
  for i in "${!remove_commands[@]}"; do step_lines "3.$i" "${remove_commands[$i]}" "$2"; done
}
readme_script "$clone" 0 >"$work/root/readme-commands.sh"
{
  readme_script "$admin_clone" 1
  removal_script "$admin_clone" 1
} >"$admin/readme-commands.sh"
section() { awk -v n="### $2" '$0 == n {on = 1; next} /^### / {on = 0} on' "$1"; }
status() { sed -n "/^### $2\$/,/^### status/p" "$1" | sed -n 's/^### status \([0-9]*\).*/\1/p'; }

# Root, in a login shell of its own, beside the user (each in an IPC
# namespace of its own: the module uses the system-wide names); in a
# process group of its own, which the cleanup ends if this script ends
# first.
admin_log=$work/admin-readme.log
setsid unshare --ipc chroot "$admin" runuser -l root -c "bash /readme-commands.sh" >"$admin_log" 2>&1 &
admin_run=$!
# As the user, in a login shell of theirs.
user_log=$work/readme.log
unshare --ipc chroot "$work/root" runuser -l "$user" -c "bash /readme-commands.sh" >"$user_log" 2>&1
# Every command exits 0 the first time too (what the uses print is
# looked at below).
for i in "${!commands[@]}"; do
  if [ "$(status "$user_log" "1.$i")" = 0 ]; then
    pass "README: ${commands[$i]}"
  else
    fail "README: ${commands[$i]}"
    section "$user_log" "1.$i" | tail -20
  fi
done
# (The user's number: this machine may give it another name.)
owner=$(stat -c %u "$work/root$clone/build/CMakeCache.txt" "$work/root$clone/build/vostrelle-usb-key_${version}_$arch.deb" 2>&1 | sort -u)
uid=$(chroot "$work/root" id -u "$user")
[ "$owner" = "$uid" ] && pass "the build and its packages are the user's: the commands ran as $user" ||
  fail "the build and its packages are the user's: the commands ran as $user ($uid), not ${owner:-nobody}"
if [ -f "$work/root$home/opt/vostrelle/lib/$multiarch/libTolvenaro4200P11_QUVA.so" ]; then
  pass "the user's install under ~/opt/vostrelle holds the module"
else
  fail "the user's install under ~/opt/vostrelle holds the module"
fi
pkgconfig_names_prefix "its pkg-config file" "$work/root$home/opt/vostrelle/share/pkgconfig/vostrelle-usb-key.pc" "$home/opt/vostrelle"
# The user's cpack rebuilt two packages with dpkg-deb: their files keep
# the modes and owners of the packages made here.
theirs_openssl=$(chroot "$work/root" dpkg-query -W -f='${source:Package} (= ${source:Version})' libssl-dev)
for package in vostrelle-usb-key vostrelle-simtoken; do
  listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $NF }'; }
  theirs=$work/root$clone/build/$(basename "${deb[$package]}")
  if [ -f "$theirs" ] && diff <(listing "${deb[$package]}") <(listing "$theirs") >"$work/listing.diff" &&
    [ "$(dpkg-deb -f "$theirs" Built-Using)" = "$theirs_openssl" ]; then
    pass "the user's $package package names $theirs_openssl and holds what the one made here holds, alike"
  else
    fail "the user's $package package names $theirs_openssl and holds what the one made here holds, alike"
    head -20 "$work/listing.diff" | sed 's/^/    /'
  fi
done
has "pkcs11-tool lists the simulated token" "token label        : Vostrelle USB Key" "$(section "$user_log" "1.$((u + 4))")"
has "p11tool --provider lists it too" "Label: Vostrelle USB Key" "$(section "$user_log" "1.$((u + 5))")"
out=$(section "$user_log" "1.$((u + 6))")
if [ "$(status "$user_log" "1.$((u + 6))")" = 0 ] && ! grep -q "vostrelle" <<<"$out"; then
  pass "p11-kit list-modules leaves the module out as shipped"
else
  fail "p11-kit list-modules leaves the module out as shipped"
  echo "$out" | sed 's/^/    /'
fi
has "with the line changed in /etc, p11-kit lists the module" "vostrelle: $module_path" "$(section "$user_log" "1.$((u + 9))")"
has "and its token" "token: Vostrelle USB Key" "$(section "$user_log" "1.$((u + 9))")"
[ "$(status "$user_log" "1.$((u + 10))")" = 0 ] && pass "modutil adds the module to a Firefox profile" ||
  { fail "modutil adds the module to a Firefox profile"; section "$user_log" "1.$((u + 10))" | sed 's/^/    /'; }
has "modutil lists the module's token there" "Vostrelle USB Key" "$(section "$user_log" "1.$((u + 11))" | grep -i "token name")"
# rounds_succeed DESCRIPTION LOG ROUND...: every command exited 0 in
# each round the log holds.
rounds_succeed() {
  local description=$1 log=$2 round i failing=()
  shift 2
  for round in "$@"; do
    for i in "${!commands[@]}"; do
      [ "$(status "$log" "$round.$i")" = 0 ] || failing+=("$round.$i")
    done
  done
  if [ ${#failing[@]} -eq 0 ]; then
    pass "$description (${#commands[@]})"
  else
    fail "$description"
    for i in "${failing[@]}"; do
      echo "    $i: ${commands[${i#*.}]}"
      section "$log" "$i" | tail -10 | sed 's/^/      /'
    done
  fi
}
# The second time, every command runs as well; the listings still show the
# token.
rounds_succeed "run a second time, every command of the README's \"Installing\" succeeds again" "$user_log" 2
has "the second time too, pkcs11-tool lists the token" "token label        : Vostrelle USB Key" \
  "$(section "$user_log" "2.$((u + 4))")"
grep "^### status" "$work/readme.log" | paste - <(grep "^### [12]\.[0-9]*$" "$work/readme.log") |
  sed 's/^### status \(.*\)\t### \(.*\)$/info - README command \2: status \1/'

# removed SYSTEM LOG HOME CLONE WHO: the README's removal ran there (its
# steps labelled 3) and left none of the packages, nothing the install
# into /usr listed and no install under ~/opt/vostrelle; the clone is
# still there.
removed() {
  local system=$1 log=$2 home=$3 clone=$4 who=$5 i left package
  for i in "${!remove_commands[@]}"; do
    if [ "$(status "$log" "3.$i")" = 0 ]; then
      pass "$who: ${remove_commands[$i]}"
    else
      fail "$who: ${remove_commands[$i]}"
      section "$log" "3.$i" | tail -20 | sed 's/^/    /'
    fi
  done
  left=()
  for package in "${packages[@]}"; do
    [ "$(chroot "$system" dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" = "ii " ] &&
      left+=("package $package")
  done
  while IFS= read -r path; do
    [ -e "$system$path" ] || [ -L "$system$path" ] && left+=("$path")
  done <"$system$clone/build/install_manifest.txt"
  [ -e "$system$home/opt/vostrelle" ] && left+=("$home/opt/vostrelle")
  if [ ${#left[@]} -eq 0 ] && [ -s "$system$clone/build/install_manifest.txt" ] &&
    [ -d "$system$clone/.git" ] && [ ! -e "$system$module_path" ]; then
    pass "$who: nothing installed is left ($(wc -l <"$system$clone/build/install_manifest.txt") files listed, the packages, ~/opt/vostrelle)"
  else
    fail "$who: nothing installed is left"
    printf '    %s\n' "${left[@]}"
  fi
}

# Root's run, without sudo: every command, the second time too, as the
# README says to run them as root; the token listed; then the removal.
wait "$admin_run"
admin_run=
rounds_succeed "as root without sudo, every command of the README's \"Installing\" succeeds, twice" \
  "$admin_log" 1 2
if ! grep -q "sudo: command not found" "$admin_log" && ! chroot "$admin" /bin/sh -c "command -v sudo" >/dev/null; then
  pass "and none asked for sudo, which is still not there"
else
  fail "and none asked for sudo, which is still not there"
fi
has "as root, pkcs11-tool lists the simulated token" "token label        : Vostrelle USB Key" \
  "$(section "$admin_log" "1.$((u + 4))")"
has "and the second time too" "token label        : Vostrelle USB Key" "$(section "$admin_log" "2.$((u + 4))")"
removed "$admin" "$admin_log" /root "$admin_clone" "as root"

# Every package installs beside the others; the programs a user runs
# answer and have manual pages; the headers compile with their pkg-config
# file's flags.
others="$clone/build/$(basename "${deb[brisko-keydesk]}") $clone/build/$(basename "${deb[vostrelle-usb-key-dev]}")"
if chroot "$work/root" /bin/sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  --no-install-recommends $others man-db" >"$work/apt-others.log" 2>&1; then
  pass "apt installs the manager application and the headers too"
else
  fail "apt installs the manager application and the headers too"
  tail -20 "$work/apt-others.log"
fi
for program in vo_simtoken Brisko_KeyDesk; do
  has "$program --version answers there" "$program " "$(chroot "$work/root" "$program" --version 2>&1)"
  has "$program --help answers there" "--help" "$(chroot "$work/root" "$program" --help 2>&1)"
  has "man $program shows its manual page" "NAME" "$(chroot "$work/root" env MANPAGER=cat man "$program" 2>&1)"
done
# The manual pages' examples, as written, run by the user in a script.
for page in "$source_dir"/packaging/man/*.1; do
  example=$(awk '/^\.SH / { on = ($0 == ".SH EXAMPLE") } on && /^\.fi/ { block = 0 }
    on && block { print } on && /^\.nf/ { block = 1 }' "$page" | sed -e 's/\\-/-/g' -e 's/\\\\/\\/g')
  [ -n "$example" ] || continue
  name=$(basename "$page" .1)
  printf 'set -e\n%s\n' "$example" >"$work/root/tmp/example-$name.sh"
  chmod 644 "$work/root/tmp/example-$name.sh"
  if out=$(timeout 300 unshare --ipc chroot "$work/root" runuser -l "$user" -c "bash /tmp/example-$name.sh" 2>&1) &&
    grep -q "token label        : Vostrelle USB Key" <<<"$out"; then
    pass "the example of $name(1) runs in a script as written, and lists the token"
  else
    fail "the example of $name(1) runs in a script as written, and lists the token"
    echo "$example" | sed 's/^/    $ /'
    echo "$out" | tail -20 | sed 's/^/    /'
  fi
done
if out=$(chroot "$work/root" /bin/sh -c 'printf "#include <vo_aux.h>\nint main(void) { return 0; }\n" |
  cc -std=c99 -Wall -Werror -x c - $(pkg-config --cflags --libs vostrelle-usb-key) -o /tmp/header-client' 2>&1); then
  pass "a C program compiles there against the installed header with pkg-config's flags"
else
  fail "a C program compiles there against the installed header with pkg-config's flags"
  echo "$out" | sed 's/^/    /'
fi
libs=$(chroot "$work/root" pkg-config --libs vostrelle-usb-key 2>&1)
[ -z "${libs// /}" ] && pass "and pkg-config gives no link flag" || fail "and pkg-config gives no link flag: $libs"
installed=()
for package in "${packages[@]}"; do
  while IFS= read -r path; do
    [ -f "$work/root$path" ] && installed+=("$work/root$path")
  done < <(chroot "$work/root" dpkg -L "$package" 2>/dev/null)
done
runpaths_are_absolute "every RUNPATH of the installed binaries" "${installed[@]}"

# Last, the user removes it all as the README says.
removal_script "$clone" 0 >"$work/root/removal-commands.sh"
removal_log=$work/removal.log
unshare --ipc chroot "$work/root" runuser -l "$user" -c "bash /removal-commands.sh" >"$removal_log" 2>&1
removed "$work/root" "$removal_log" "$home" "$clone" "the user"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
