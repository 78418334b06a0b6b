# Sourced by the scripts that run Windows programs under Wine. wine_prefix_create LOCALE
# [USER] makes a throw-away Wine prefix (removed when the script exits) with a persistent
# wine server, headless, and sets WINE, WINESERVER, WINEPREFIX and WINE_LOCALE. USER names
# the prefix's user (its folder under C:\users).
#
# Wine takes the ANSI code page from the locale's name and the encoding of file names from
# the C library's locale, so the locale must exist: it is compiled into build/locales.

# Debian's wine64 package installs the loader outside PATH unless the wine package is there too.
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)

wine_prefix_cleanup() {
  WINEPREFIX="$WINEPREFIX" "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}

wine_prefix_create() {
  WINE_LOCALE="$1"
  local locales="$PWD/build/locales"
  if [ ! -d "$locales/$WINE_LOCALE" ]; then
    mkdir -p "$locales"
    localedef -i "${WINE_LOCALE%%.*}" -f "${WINE_LOCALE#*.}" "$locales/$WINE_LOCALE"
  fi
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ostrelo-wine.XXXXXX")
  trap wine_prefix_cleanup EXIT
  # No display, no debug channels, and no offer to install Wine's .NET and HTML engines.
  export LOCPATH="$locales" WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  if [ -n "${2:-}" ]; then export USER="$2" LOGNAME="$2"; fi
  # Creating the prefix prints messages about the missing display and 32-bit support;
  # they are shown only when it fails.
  echo "creating a Wine prefix in $WINEPREFIX"
  local boot_log
  if ! boot_log=$(env LC_ALL="$WINE_LOCALE" timeout 180 "$WINE" wineboot --init 2>&1); then
    echo "$boot_log" >&2
    exit 1
  fi
  "$WINESERVER" -w
  # A server started now holds none of the test's pipes, and stays between programs.
  env LC_ALL="$WINE_LOCALE" "$WINESERVER" -p
}
