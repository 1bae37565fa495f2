#!/bin/bash
# Switches Veyra's unlock after a restart on or off. Run as root:
#
#   restart-setup.sh enable HELPER UNIT... BUNDLE REQUIREMENT
#       installs HELPER as /usr/local/lib/veyra/veyra-restart-helper, with
#       the rights tool and the disk-encryption tool found beside it; the
#       systemd units (the socket, the helper's service and the boot check;
#       a unit named without its sibling brings the one beside it) into
#       /etc/systemd/system, enabled; the login bundle BUNDLE as
#       /usr/local/lib/veyra/VeyraLogin.bundle; and REQUIREMENT (the line
#       naming the Veyra build to trust) as the first line of
#       /usr/local/etc/veyra/restart.requirement;
#   restart-setup.sh disable
#       disarms, puts the display manager's own login back, and takes all of
#       that away again, with the helper's state.
#
# Both can be run any number of times. Every folder and file they write is
# root's and writable by root alone; a symbolic link or a folder that others
# may change on the way is refused. VEYRA_ROOT (default /) puts every path
# under another folder, so the script can be tried on a copy; there no
# program of the copy is run and no service is started or stopped.
set -euo pipefail
umask 022

root="${VEYRA_ROOT:-/}"
root="${root%/}"

lib_dir=/usr/local/lib/veyra
config_dir=/usr/local/etc/veyra
unit_dir=/etc/systemd/system
state_dir=/var/lib/dev.veyra
helper=$lib_dir/veyra-restart-helper
authdb=$lib_dir/veyra-authdb
fdesetup=$lib_dir/fdesetup
bundle=$lib_dir/VeyraLogin.bundle
bundle_module=pam_veyra_login.so
requirement_file=$config_dir/restart.requirement
marker=/run/dev.veyra.face-check
socket_unit=dev.veyra.restart.socket
service_unit=dev.veyra.restart.service
boot_unit=dev.veyra.restart-boot.service
units=("$socket_unit" "$service_unit" "$boot_unit")
requirement_pattern='^(cdhash H"|identifier "dev\.veyra\.app" and certificate leaf = H")[0-9a-f]{40}"$'

fail() {
  echo "restart-setup: $*" >&2
  exit 1
}

# Programs and services only on the machine itself, never on a copy.
on_this_machine() { [ -z "$root" ]; }
systemd_runs() { on_this_machine && [ -d /run/systemd/system ]; }

# Every folder from / down to $1 (inclusive) must be a real folder of root's
# that no one else may change; with "make", missing ones are made so, and
# with "own" the last one, Veyra's own, is also made safe if it is not
# ("will-own" checks the way to it, before anything changes). A link
# anywhere on the way could send root's files elsewhere, so it is refused.
# $1 is written without a final slash.
safe_folder() {
  local path="$1" make="${2:-}" walk="$root" part owner mode parts
  IFS=/ read -r -a parts <<<"$path"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    walk="$walk/$part"
    if [ -L "$walk" ]; then fail "$walk is a symbolic link"; fi
    if [ ! -e "$walk" ]; then
      [ "$make" = make ] || [ "$make" = own ] || return 0
      mkdir -m 0755 "$walk"
      chown root:root "$walk"
    fi
    [ -d "$walk" ] || fail "$walk is not a folder"
    # Veyra's own folder, left unsafe by an earlier hand: made root's alone,
    # as every file in it is written anew. Folders of the system are not
    # Veyra's to change.
    if [ "$walk" = "$root$path" ]; then
      case "$make" in
        own)
          chown root:root "$walk"
          chmod go-w "$walk"
          ;;
        will-own) continue ;;
      esac
    fi
    read -r owner mode < <(stat -c '%u %a' "$walk")
    [ "$owner" -eq 0 ] || fail "$walk does not belong to root"
    # Group- or world-writable, also with the sticky bit: others could
    # swap a file root is about to trust.
    (((8#$mode & 8#022) == 0)) || fail "$walk may be changed by others than root"
  done
}

# Puts the content of file $2 at $root$1 in one step, root's with mode $3.
# A link in the way is refused rather than followed or replaced.
install_file() {
  local target="$root$1" content="$2" mode="$3" temporary
  if [ -L "$target" ]; then fail "$target is a symbolic link"; fi
  if [ -d "$target" ]; then fail "$target is a folder"; fi
  temporary=$(mktemp "$(dirname "$target")/.veyra.XXXXXX")
  cat "$content" >"$temporary"
  chown root:root "$temporary"
  chmod "$mode" "$temporary"
  mv -fT "$temporary" "$target"
}

check_bundle() {
  local source="$1"
  [ -d "$source" ] && [ ! -L "$source" ] || fail "no login bundle at $source"
  [ -f "$source/$bundle_module" ] || fail "no $bundle_module in $source"
  if [ -n "$(find "$source" ! -type d ! -type f -print -quit)" ]; then
    fail "$source holds something other than folders and files"
  fi
}

# Copies the login bundle: folders and plain files only, all root's. A link
# inside it could make the display manager load code anyone may change.
install_bundle() {
  local source="$1" target="$root$bundle" staged previous entry relative
  check_bundle "$source"
  if [ -L "$target" ]; then fail "$target is a symbolic link"; fi
  staged=$(mktemp -d "$root$lib_dir/.veyra-bundle.XXXXXX")
  while IFS= read -r -d '' entry; do
    relative="${entry#"$source"}"
    if [ -d "$entry" ]; then
      mkdir -p "$staged$relative"
    else
      cat "$entry" >"$staged$relative"
    fi
  done < <(find "$source" -mindepth 1 -print0)
  chown -R root:root "$staged"
  find "$staged" -type d -exec chmod 0755 {} +
  find "$staged" -type f -exec chmod 0644 {} +
  chmod 0755 "$staged"
  if [ -e "$target" ]; then
    previous=$(mktemp -u "$root$lib_dir/.veyra-previous.XXXXXX")
    mv -T "$target" "$previous"
    mv -T "$staged" "$target"
    rm -rf "$previous"
  else
    mv -T "$staged" "$target"
  fi
}

# The unit files among the arguments, completed: a socket or service unit
# given alone brings its sibling from the same folder.
unit_sources=()
find_units() {
  local argument name
  declare -gA unit_source=()
  for argument in "$@"; do
    name=$(basename "$argument")
    case "$name" in
      "$socket_unit" | "$service_unit" | "$boot_unit") unit_source[$name]="$argument" ;;
      *) fail "not one of Veyra's units: $argument" ;;
    esac
  done
  for pair in "$socket_unit:$service_unit" "$service_unit:$socket_unit"; do
    local have="${pair%%:*}" want="${pair##*:}"
    if [ -n "${unit_source[$have]:-}" ] && [ -z "${unit_source[$want]:-}" ]; then
      unit_source[$want]="$(dirname "${unit_source[$have]}")/$want"
    fi
  done
  for name in "${units[@]}"; do
    [ -n "${unit_source[$name]:-}" ] || fail "the unit $name is missing"
    [ -f "${unit_source[$name]}" ] || fail "no unit at ${unit_source[$name]}"
    unit_sources+=("${unit_source[$name]}")
  done
}

# Switches the units on or off in systemd's own way, also on a copy and on
# a machine where systemd is installed but not running.
systemctl_units() {
  if on_this_machine; then
    systemctl -q "$@"
  else
    systemctl -q --root="$root" "$@"
  fi
}

# Disarms: the helper's own "disarm" deletes the restart pass and writes the
# saved stock login rule back, which puts the display manager's login back.
# Without the helper, the rights tool writes the saved stock rule back.
disarm() {
  on_this_machine || return 0
  if [ -f "$helper" ] && [ -x "$helper" ]; then
    "$helper" disarm >/dev/null 2>&1 || true
  elif [ -f "$authdb" ] && [ -x "$authdb" ] && [ -f "$state_dir/stock-login-rule.plist" ]; then
    "$authdb" write system.login.console <"$state_dir/stock-login-rule.plist" >/dev/null 2>&1 || true
  fi
}

stop_helper() {
  if systemd_runs; then
    systemctl -q stop "$socket_unit" "$service_unit" 2>/dev/null || true
  fi
}

enable() {
  local source="$1" login_bundle="$2" requirement="$3" tools_dir
  shift 3
  [ -f "$source" ] || fail "no restart helper at $source"
  tools_dir=$(dirname "$source")
  [ -f "$tools_dir/veyra-authdb" ] || fail "no veyra-authdb beside $source"
  [ -f "$tools_dir/fdesetup" ] || fail "no fdesetup beside $source"
  [[ "$requirement" =~ $requirement_pattern ]] || fail "not a code requirement line: $requirement"
  find_units "$@"
  check_bundle "$login_bundle"

  # Every refusal comes before the first change.
  local target
  safe_folder "$lib_dir" will-own
  safe_folder "$config_dir" will-own
  safe_folder "$unit_dir"
  for target in "$helper" "$authdb" "$fdesetup" "$bundle" "$requirement_file" "${units[@]/#/$unit_dir/}"; do
    if [ -L "$root$target" ]; then fail "$root$target is a symbolic link"; fi
  done
  safe_folder "$lib_dir" own
  safe_folder "$config_dir" own
  safe_folder "$unit_dir" make
  chmod 0755 "$root$lib_dir" "$root$config_dir"

  # A helper of another build may hold an armed password: it goes, with its
  # pass, before the new one comes; the application arms the new one again.
  local replacing=0
  if [ -f "$root$helper" ] && ! cmp -s "$source" "$root$helper"; then replacing=1; fi
  if ((replacing)); then
    stop_helper
    disarm
  fi

  # Everything the helper reads is in place before its socket can start it.
  install_file "$authdb" "$tools_dir/veyra-authdb" 0755
  install_file "$fdesetup" "$tools_dir/fdesetup" 0755
  install_bundle "$login_bundle"
  printf '%s\n' "$requirement" >"$work/requirement"
  install_file "$requirement_file" "$work/requirement" 0644
  install_file "$helper" "$source" 0755
  local unit
  for unit in "${unit_sources[@]}"; do
    install_file "$unit_dir/$(basename "$unit")" "$unit" 0644
  done

  systemctl_units enable "$socket_unit" "$boot_unit" || fail "systemd cannot enable Veyra's units"
  if systemd_runs; then
    systemctl -q daemon-reload || true
    systemctl -q start "$socket_unit" || fail "systemd cannot start $socket_unit"
  fi
  echo "Veyra: the computer now unlocks with your face after a restart."
}

disable() {
  # Nothing is removed through a link or from a folder others may change.
  safe_folder "$lib_dir"
  safe_folder "$config_dir"
  safe_folder "$unit_dir"
  safe_folder "$(dirname "$state_dir")"
  # The helper stops first (it may write its pass as it goes), then the
  # disarm takes the pass and the armed login away.
  stop_helper
  disarm
  if systemd_runs || [ -e "$root$unit_dir/$socket_unit" ] || [ -e "$root$unit_dir/$boot_unit" ]; then
    systemctl_units disable "${units[@]}" 2>/dev/null || true
  fi
  local unit
  for unit in "${units[@]}"; do rm -f "$root$unit_dir/$unit"; done
  if systemd_runs; then systemctl -q daemon-reload || true; fi

  rm -f "$root$helper" "$root$authdb" "$root$fdesetup" "$root$requirement_file" "$root$marker"
  if [ -L "$root$bundle" ]; then rm -f "$root$bundle"; else rm -rf "$root$bundle"; fi
  rm -rf "$root$lib_dir"/.veyra-bundle.* "$root$lib_dir"/.veyra-previous.* "$root$lib_dir"/.veyra.??????
  rm -f "$root$config_dir"/.veyra.?????? "$root$unit_dir"/.veyra.??????
  if [ -L "$root$state_dir" ]; then rm -f "$root$state_dir"; else rm -rf "$root$state_dir"; fi
  # The folders go when nothing else of Veyra's (sudo's files) is left.
  rmdir "$root$lib_dir" 2>/dev/null || true
  rmdir "$root$config_dir" 2>/dev/null || true
  echo "Veyra: after a restart, the computer asks for your password again."
}

[ "$(id -u)" -eq 0 ] || fail "run it as root (with sudo)"
command -v systemctl >/dev/null || fail "systemd is needed, and systemctl is missing"
usage="usage: restart-setup.sh enable HELPER UNIT... BUNDLE REQUIREMENT | disable"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "${1:-}" in
  enable)
    # HELPER, one to three units, BUNDLE, REQUIREMENT.
    [ $# -ge 5 ] && [ $# -le 7 ] || fail "$usage"
    shift
    arguments=("$@")
    last=$((${#arguments[@]} - 1))
    enable "${arguments[0]}" "${arguments[last - 1]}" "${arguments[last]}" "${arguments[@]:1:last-2}"
    ;;
  disable)
    [ $# -eq 1 ] || fail "$usage"
    disable
    ;;
  *)
    fail "$usage"
    ;;
esac
