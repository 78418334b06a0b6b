# Sourced by the scripts that run Windows programs under Wine.
#
#   wine_prefix_start LOCALE [USER]  starts making a throw-away Wine prefix in the
#                                    background (headless), removed when the script exits;
#                                    sets WINE, WINESERVER, WINEPREFIX and WINE_LOCALE.
#                                    USER names the prefix's user (its folder under C:\users).
#   wine_prefix_ready                waits until the prefix is made, then starts the wine
#                                    server that stays for the script's programs.
#   at_exit COMMAND...               runs COMMAND (in order of calls) when the script exits,
#                                    before the prefix is removed.
#
# Wine takes the ANSI code page from the locale's name and the encoding of file names from
# the C library's locale, so the locale must exist: it is compiled into build/locales.

# Debian's wine64 package installs the loader outside PATH unless the wine package is there too.
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)

wine_exit_commands=()
wine_boot_pid=
wine_boot_log=

at_exit() {
  local command
  printf -v command '%q ' "$@"
  wine_exit_commands+=("$command")
}

wine_prefix_cleanup() {
  local command
  for command in "${wine_exit_commands[@]}"; do eval "$command" || true; done
  if [ -n "$wine_boot_pid" ]; then kill "$wine_boot_pid" 2>/dev/null || true; fi
  if [ -n "${WINEPREFIX:-}" ]; then
    WINEPREFIX="$WINEPREFIX" "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  rm -f "$wine_boot_log"
}

wine_prefix_start() {
  WINE_LOCALE="$1"
  local locales="$PWD/build/locales"
  if [ ! -d "$locales/$WINE_LOCALE" ]; then
    mkdir -p "$locales"
    localedef -i "${WINE_LOCALE%%.*}" -f "${WINE_LOCALE#*.}" "$locales/$WINE_LOCALE"
  fi
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ostrelo-wine.XXXXXX")
  wine_boot_log=$(mktemp "${TMPDIR:-/tmp}/ostrelo-wineboot.XXXXXX")
  trap wine_prefix_cleanup EXIT
  # No display, no debug channels, and no offer to install Wine's .NET and HTML engines.
  export LOCPATH="$locales" WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  if [ -n "${2:-}" ]; then export USER="$2" LOGNAME="$2"; fi
  # Creating the prefix prints messages about the missing display and 32-bit support;
  # they are shown only when it fails.
  echo "creating a Wine prefix in $WINEPREFIX"
  env LC_ALL="$WINE_LOCALE" timeout 180 "$WINE" wineboot --init >"$wine_boot_log" 2>&1 &
  wine_boot_pid=$!
}

wine_prefix_ready() {
  if ! wait "$wine_boot_pid"; then
    wine_boot_pid=
    cat "$wine_boot_log" >&2
    exit 1
  fi
  wine_boot_pid=
  "$WINESERVER" -w
  # A server started now holds none of the test's pipes, and stays between programs.
  env LC_ALL="$WINE_LOCALE" "$WINESERVER" -p
}
