#!/bin/sh
# Checks the dependency direction of the folders: each may include only itself and those below it:
# win < rdr, rfb, res < morvex < vncviewer < shell; gateway on win only.
root=${1:-.}
cd "$root" || exit 2
status=0
# Every quoted include of every source, as "file include", checked in one pass.
dirs="win res rdr rfb morvex vncviewer shell gateway"
grep -rHo --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' $dirs 2>/dev/null |
  sed 's/^\([^:]*\):.*"\([^"]*\)"$/\1 \2/' |
  awk -v folders="$(for d in $dirs; do [ -d "$d" ] && printf '%s ' "$d"; done)" '
    BEGIN {
      allowed["win"] = "win"
      allowed["res"] = "win res"
      allowed["rdr"] = "win rdr"
      allowed["rfb"] = "win rdr rfb"
      allowed["morvex"] = "win res rdr rfb morvex"
      allowed["vncviewer"] = "win res rdr rfb morvex vncviewer"
      allowed["shell"] = "win res rdr rfb morvex vncviewer shell"
      allowed["gateway"] = "win gateway"
      n = split(folders, f, " ")
      for (i = 1; i <= n; i++) isFolder[f[i]] = 1
    }
    {
      file = $1; inc = $2
      layer = file; sub(/\/.*/, "", layer)
      if (index(inc, "/") == 0) next          # same-folder include
      top = inc; sub(/\/.*/, "", top)
      if (!(top in isFolder)) next
      if ((" " allowed[layer] " ") !~ (" " top " ")) {
        print file " includes " inc ": " layer " may not use " top
        bad = 1
      }
    }
    END { exit bad }' || status=1
# Only win/, rdr, the socket classes and rfb's regions may include system headers of X11, cairo or sockets.
for f in $(grep -rlE --include='*.h' --include='*.cpp' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(X11/|cairo|pango|sys/socket|netinet/|arpa/inet|unistd)' \
    rfb morvex vncviewer shell gateway 2>/dev/null); do
  case "$f" in rfb/UpdateRegion.*|morvex/vncSock*|morvex/vsocket*|vncviewer/ViewerSocket.*|gateway/*) continue ;; esac
  echo "$f includes a platform header outside win/"; status=1
done
[ $status -eq 0 ] && echo "layering ok"
exit $status
