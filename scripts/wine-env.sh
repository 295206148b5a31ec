# The environment of programs run under Wine for the win32 build in BUILD (out/win32): the
# prefix, the wineserver's folder (under TMPDIR) and a fontconfig setup that names no fonts all
# inside BUILD, and the prefix's menu builder off, so that nothing is written into the user's home
# folder, the system's font cache or the temporary folder. The win32 test preset sets the same.
# Sourced:  wine_env BUILD    then    wine_end   (ends the prefix's wineserver)
wine_env() {
  local build=$1
  mkdir -p "$build/tmp" "$build/fontconfig" "$build/wineprefix"
  if [ ! -f "$build/fonts.conf" ]; then
    printf '<?xml version="1.0"?>\n<fontconfig><cachedir>%s</cachedir></fontconfig>\n' "$build/fontconfig" \
      >"$build/fonts.conf"
  fi
  export WINEDEBUG=-all WINEPREFIX="$build/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export TMPDIR="$build/tmp" FONTCONFIG_FILE="$build/fonts.conf"
}
wine_end() {
  wineserver -k >/dev/null 2>&1 || true
}
