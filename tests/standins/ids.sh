# Sourced by the stand-ins and the tests' handlers: ids prints the caller's
# "ruid euid rgid egid groups..." as id -ru, -u, -rg, -g and -G print them,
# read from /proc/self/status instead of starting five processes.
ids() {
  local key first second rest ruid euid rgid egid groups group
  groups=
  while read -r key first second rest; do
    case $key in
      Uid:) ruid=$first euid=$second ;;
      Gid:) rgid=$first egid=$second ;;
      Groups:) groups="$first $second $rest" ;;
    esac
  done </proc/self/status
  # id -G: the real group, the effective one, then the supplementary ones
  # not yet named.
  local list=" $rgid "
  for group in $egid $groups; do
    case $list in *" $group "*) ;; *) list="$list$group " ;; esac
  done
  list=${list# }
  echo "$ruid $euid $rgid $egid ${list% }"
}
