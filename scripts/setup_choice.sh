# shellcheck shell=bash
# Choices of scripts/setup.sh, made from the text that dpkg and apt print; sourced, not run.

# "X.Y" of a Debian version ("1:3.13.5-1" -> 3.13), or nothing when it does not start so.
major_minor() {
  local v=${1#*:}
  [[ $v =~ ^([0-9]{1,6})\.([0-9]{1,6}) ]] && echo "$((10#${BASH_REMATCH[1]})).$((10#${BASH_REMATCH[2]}))"
  return 0
}

# X*1000+Y of a Debian version, for comparing; 0 when it has no X.Y.
version_number() {
  local mm
  mm=$(major_minor "$1")
  [ -n "$mm" ] || { echo 0; return 0; }
  echo $((${mm%.*} * 1000 + ${mm#*.}))
}

# "package candidate" for each package of `apt-cache policy` output (in the C locale) that has one.
policy_candidates() {
  awk '/^[^ ]/ { split($0, part, ":"); name = part[1]; next }
       $1 == "Candidate:" && $2 != "(none)" && name != "" { print name, $2 }'
}

# The candidate of one package from policy_candidates lines.
candidate_of() {
  awk -v name="$1" '$1 == name { print $2 }'
}

# "package version" of the installed packages from "package version status" lines of dpkg-query.
installed_versions() {
  awk '$3 == "installed" { print $1, $2 }'
}

# The Boost headers package to use from "package version" lines: the default libboost-dev when it
# is 1.81 or later, else the newest libboostX.Y-dev of 1.81 or later; nothing when there is none.
choose_boost() {
  local name version best="" best_number=0 number
  local wanted
  wanted=$(version_number 1.81)
  while read -r name version _; do
    case "$name" in
      libboost-dev)
        if (($(version_number "$version") >= wanted)); then echo libboost-dev; return 0; fi ;;
      libboost*-dev)
        [[ $name =~ ^libboost([0-9]+\.[0-9]+)-dev$ ]] || continue
        number=$(version_number "${BASH_REMATCH[1]}")
        if ((number >= wanted && number > best_number)); then best=$name; best_number=$number; fi ;;
    esac
  done
  [ -z "$best" ] || echo "$best"
}
