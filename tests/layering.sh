#!/bin/sh
# Checks the dependency direction of the folders: each may include only itself and those below it:
# win < rdr, rfb, res < morvex < vncviewer < shell; gateway on win only.
root=${1:-.}
cd "$root" || exit 2
allowed() {
  case "$1" in
    win) echo "win" ;;
    res) echo "win res" ;;
    rdr) echo "win rdr" ;;
    rfb) echo "win rdr rfb" ;;
    morvex) echo "win res rdr rfb morvex" ;;
    vncviewer) echo "win res rdr rfb morvex vncviewer" ;;
    shell) echo "win res rdr rfb morvex vncviewer shell" ;;
    gateway) echo "win gateway" ;;
  esac
}
status=0
for dir in win res rdr rfb morvex vncviewer shell gateway; do
  [ -d "$dir" ] || continue
  for f in $(find "$dir" -name '*.h' -o -name '*.cpp'); do
    layer=$dir
    for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f"); do
      top=${inc%%/*}
      [ "$top" = "$inc" ] && continue          # same-folder include
      [ -d "$top" ] || continue
      ok=0
      for a in $(allowed "$layer"); do [ "$a" = "$top" ] && ok=1; done
      if [ $ok -eq 0 ]; then echo "$f includes $inc: $layer may not use $top"; status=1; fi
    done
  done
done
# Only win/, rdr, the socket classes and rfb's regions may include system headers of X11, cairo or sockets.
for f in $(find rfb morvex vncviewer shell gateway -name '*.h' -o -name '*.cpp' 2>/dev/null); do
  case "$f" in rfb/UpdateRegion.*|morvex/vncSock*|morvex/vsocket*|vncviewer/ViewerSocket.*|gateway/*) continue ;; esac
  if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(X11/|cairo|pango|sys/socket|netinet/|arpa/inet|unistd)' "$f"; then
    echo "$f includes a platform header outside win/"; status=1
  fi
done
[ $status -eq 0 ] && echo "layering ok"
exit $status
