# Sourced by the scripts that build a pinned dependency and install its files into a
# folder of their own. A stamp file there names the build on its first line and holds
# the checksums of the installed files after it, so that a second run ends at once when
# the folder holds just what this build makes.
#
#   stamp_matches FOLDER STAMP HEAD        whether FOLDER/STAMP begins with the line HEAD
#                                          and every file it lists still has its checksum
#   install_file FROM TO                   copies FROM (a link's target, not the link)
#                                          beside TO, its folder made when missing, and
#                                          renames it over TO: a process that reads TO
#                                          meanwhile finds the whole old file or the whole
#                                          new one, never half of one
#   write_stamp FOLDER STAMP HEAD FILE...  writes the stamp with the checksums of the FILEs
#                                          (paths in FOLDER), whole and renamed into place
#
# An installation removes the old stamp first and writes the new one last, so that a run
# that stops halfway leaves no stamp that matches.

stamp_matches() {
  local folder="$1" stamp="$2" head="$3"
  [ -f "$folder/$stamp" ] || return 1
  [ "$(head -n 1 "$folder/$stamp")" = "$head" ] || return 1
  (cd "$folder" && tail -n +2 "$stamp" | sha256sum --check --status -)
}

install_file() {
  local from="$1" to="$2"
  mkdir -p "$(dirname "$to")"
  cp -L "$from" "$to.part"
  mv -f "$to.part" "$to"
}

write_stamp() {
  local folder="$1" stamp="$2" head="$3"
  shift 3
  {
    echo "$head"
    (cd "$folder" && sha256sum "$@")
  } >"$folder/$stamp.part"
  mv -f "$folder/$stamp.part" "$folder/$stamp"
}
