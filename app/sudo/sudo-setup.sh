#!/bin/bash
# Switches Veyra's face check for sudo on or off. Run as root:
#
#   sudo-setup.sh enable MODULE REQUIREMENT
#       installs MODULE as /usr/local/lib/pam/pam_veyra.so, writes
#       REQUIREMENT (the line naming the Veyra build to trust) to
#       /usr/local/etc/veyra/agent.requirement, adds the module to
#       /etc/pam.d/sudo_local and makes /etc/pam.d/sudo, and
#       /etc/pam.d/sudo-i ("sudo -i") where there is one, include that file
#       before their password step;
#   sudo-setup.sh disable
#       takes all of that away again, leaving sudo's services as they were.
#
# Both can be run any number of times. VEYRA_ROOT (default /) puts every
# path under another folder, so the script can be tried on a copy.
set -euo pipefail
umask 022

root="${VEYRA_ROOT:-/}"
root="${root%/}"

module=/usr/local/lib/pam/pam_veyra.so
config_dir=/usr/local/etc/veyra
requirement_file=$config_dir/agent.requirement
sudo_local=/etc/pam.d/sudo_local
sudo_service=/etc/pam.d/sudo
sudo_login_service=/etc/pam.d/sudo-i

# "sufficient": the face alone lets sudo through; when the module does not
# succeed (ignored, refused, timed out) sudo goes on to the password.
auth_line="auth       sufficient   $module"
local_header="# Veyra's face check for sudo; \"sudo-setup.sh disable\" removes it."
# The two lines put into sudo's services, found again by disable. The
# comment holds no character that is special in a regular expression.
include_comment="# Added by Veyra sudo-setup, removed by its disable"
include_line="@include sudo_local"
requirement_pattern='^(cdhash H"|identifier "dev\.veyra\.app" and certificate leaf = H")[0-9a-f]{40}"$'

fail() {
  echo "sudo-setup: $*" >&2
  exit 1
}

# Replaces $root$1 with the file $2 in one step, so that a sudo starting
# meanwhile reads the old or the new file, never half of one. The old file's
# owner and mode are kept; a new file gets root and mode $3.
replace_file() {
  local target="$root$1" content="$2" mode="$3" temporary
  temporary=$(mktemp "$(dirname "$target")/.veyra.XXXXXX")
  cat "$content" >"$temporary"
  if [ -e "$target" ]; then
    chown --reference="$target" "$temporary"
    chmod --reference="$target" "$temporary"
  else
    chown root:root "$temporary"
    chmod "$mode" "$temporary"
  fi
  mv -fT "$temporary" "$target"
}

# As replace_file, but always root's with mode 0644: whatever was there
# before (a file of someone else, a link) is not trusted.
install_file() {
  local target="$root$1" content="$2" temporary
  if [ -d "$target" ] && [ ! -L "$target" ]; then rm -rf "$target"; fi
  temporary=$(mktemp "$(dirname "$target")/.veyra.XXXXXX")
  cat "$content" >"$temporary"
  chown root:root "$temporary"
  chmod 0644 "$temporary"
  mv -fT "$temporary" "$target"
}

# A folder for root alone to change. Anything but a plain folder is refused,
# so that a link cannot send the files elsewhere.
root_folder() {
  local folder="$root$1"
  if [ -L "$folder" ] || { [ -e "$folder" ] && [ ! -d "$folder" ]; }; then
    fail "$folder is not a folder"
  fi
  mkdir -p "$folder"
  chown root:root "$folder"
  chmod 0755 "$folder"
}

# The number of the first line of file $2 matching $1; empty when none does.
first_line() {
  grep -nE -m 1 "$1" "$2" | cut -d: -f1 || true
}

# Whether PAM service $1 includes sudo_local before its password step
# (Debian's "@include common-auth", else its first auth line): only then does
# sudo ask for the face first.
includes_first() {
  awk '
    /^[[:space:]]*@include[[:space:]]+sudo_local[[:space:]]*$/ { found = 1; exit }
    /^[[:space:]]*@include[[:space:]]+common-auth([[:space:]]|$)/ || /^[[:space:]]*-?auth[[:space:]]/ { exit }
    END { exit !found }' "$1"
}

# Makes service $1 include sudo_local just before its password step.
include_in() {
  local service="$1" step
  includes_first "$root$service" && return 0
  step=$(first_line '^[[:space:]]*@include[[:space:]]+common-auth([[:space:]]|$)' "$root$service")
  [ -n "$step" ] || step=$(first_line '^[[:space:]]*-?auth[[:space:]]' "$root$service")
  [ -n "$step" ] || fail "found no password step in $root$service"
  # GNU sed keeps a missing final line feed as it was, so disable can give
  # back the very same bytes.
  sed "${step}i\\
${include_comment}\\
${include_line}" "$root$service" >"$work/service"
  replace_file "$service" "$work/service" 0644
}

# Takes the lines include_in added out of service $1 again.
include_out() {
  local service="$1"
  if [ -f "$root$service" ] && grep -qxF -- "$include_comment" "$root$service"; then
    sed "/^${include_comment}\$/{N;/^${include_comment}\\n${include_line}\$/d}" "$root$service" >"$work/service"
    if ! cmp -s "$work/service" "$root$service"; then
      replace_file "$service" "$work/service" 0644
    fi
  fi
}

# "sudo -i"'s own service, where the system has one.
has_login_service() {
  [ -f "$root$sudo_login_service" ] && [ ! -L "$root$sudo_login_service" ]
}

check_sudo_service() {
  [ -f "$root$sudo_service" ] && [ ! -L "$root$sudo_service" ] ||
    fail "$root$sudo_service is missing or not a plain file; is sudo installed?"
}

enable() {
  local source="$1" requirement="$2"
  [ -f "$source" ] || fail "no PAM module at $source"
  [[ "$requirement" =~ $requirement_pattern ]] || fail "not a code requirement line: $requirement"
  check_sudo_service
  root_folder /usr/local/lib/pam
  root_folder "$config_dir"

  # The module, the trusted build and sudo_local go first: sudo must never
  # include a sudo_local that is not there yet.
  install_file "$module" "$source"
  printf '%s\n' "$requirement" >"$work/requirement"
  install_file "$requirement_file" "$work/requirement"

  if [ ! -e "$root$sudo_local" ]; then
    printf '%s\n%s\n' "$local_header" "$auth_line" >"$work/sudo_local"
    replace_file "$sudo_local" "$work/sudo_local" 0644
  elif ! grep -qxF -- "$auth_line" "$root$sudo_local"; then
    {
      cat "$root$sudo_local"
      # A last line without its line feed must not run into ours.
      [ -z "$(tail -c 1 "$root$sudo_local")" ] || echo
      printf '%s\n' "$auth_line"
    } >"$work/sudo_local"
    replace_file "$sudo_local" "$work/sudo_local" 0644
  fi

  include_in "$sudo_service"
  if has_login_service; then include_in "$sudo_login_service"; fi
  echo "Veyra: sudo now asks for your face first."
}

disable() {
  # The reverse order: sudo stops including sudo_local before it goes.
  include_out "$sudo_service"
  include_out "$sudo_login_service"

  if [ -f "$root$sudo_local" ]; then
    grep -vxF -e "$auth_line" -e "$local_header" "$root$sudo_local" >"$work/sudo_local" || true
    if [ ! -s "$work/sudo_local" ]; then
      rm -f "$root$sudo_local"
    elif ! cmp -s "$work/sudo_local" "$root$sudo_local"; then
      replace_file "$sudo_local" "$work/sudo_local" 0644
    fi
  fi

  rm -f "$root$module" "$root$requirement_file"
  rmdir "$root$config_dir" 2>/dev/null || true
  rmdir "$root/usr/local/lib/pam" 2>/dev/null || true
  echo "Veyra: sudo asks for your password only."
}

[ "$(id -u)" -eq 0 ] || fail "run it as root (with sudo)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "${1:-}" in
  enable)
    [ $# -eq 3 ] || fail "usage: sudo-setup.sh enable MODULE REQUIREMENT"
    enable "$2" "$3"
    ;;
  disable)
    [ $# -eq 1 ] || fail "usage: sudo-setup.sh disable"
    disable
    ;;
  *)
    fail "usage: sudo-setup.sh enable MODULE REQUIREMENT | disable"
    ;;
esac
