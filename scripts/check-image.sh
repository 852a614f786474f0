#!/usr/bin/env bash
# Checks the Dockerfile on a machine without a container engine.
#
#   scripts/check-image.sh [--static] [--keep]
#
# Always (also with --static): parses the Dockerfile and checks its shape: both stages on
# debian:bookworm-slim, the runtime stage installs ${RUNTIME_PACKAGES}, copies one file from the
# build stage, runs as a numeric non-root user and starts that file as its ENTRYPOINT; the
# .dockerignore patterns are of the forms this script can follow.
# Then (not with --static; needs root and Debian's package lists, like scripts/setup.sh):
#   1. runs the build stage's steps (ARG, ENV, WORKDIR, `COPY . .`, RUN) in a throw-away folder
#      that stands for the stage's root, with the build context copied by the .dockerignore rules;
#   2. checks that the file the runtime stage copies exists there, and starts it once in an empty
#      environment (it must end with its configuration failure, exit status 255);
#   3. resolves every shared library the binary loads (ldd) to its Debian package (dpkg -S) and
#      checks that each package is one the runtime stage installs or one of their dependencies
#      (apt-cache depends --recurse).
# --keep leaves the throw-away folder in place and prints its path.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dockerfile="$repo/Dockerfile"
ignorefile="$repo/.dockerignore"

static=false
keep=false
for arg in "$@"; do
  case "$arg" in
    --static) static=true ;;
    --keep) keep=true ;;
    *) echo "usage: $0 [--static] [--keep]" >&2; exit 2 ;;
  esac
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# --- Parse the Dockerfile ---------------------------------------------------------------------
# One instruction per record: stage index (0 = before the first FROM), keyword, arguments.
# Continuation lines are joined and comment lines dropped, as the Dockerfile parser does.
stage_of=()
keyword_of=()
args_of=()
while IFS=$'\t' read -r stage keyword rest; do
  stage_of+=("$stage")
  keyword_of+=("$keyword")
  args_of+=("$rest")
done < <(awk '
  function flush() {
    if (buf == "") return
    kw = toupper(buf); sub(/[ \t].*/, "", kw)
    rest = buf; sub(/^[^ \t]+[ \t]*/, "", rest)
    if (kw == "FROM") stage++
    printf "%d\t%s\t%s\n", stage, kw, rest
    buf = ""
  }
  BEGIN { stage = 0; buf = "" }
  /^[ \t]*#/ { next }
  /^[ \t]*$/ { if (!cont) flush(); next }
  {
    line = $0
    if (cont) sub(/^[ \t]+/, " ", line)
    if (line ~ /\\[ \t]*$/) { sub(/\\[ \t]*$/, "", line); buf = buf line; cont = 1; next }
    buf = buf line; cont = 0; flush()
  }
  END { flush() }
' "$dockerfile")

[ ${#keyword_of[@]} -gt 0 ] || die "no instruction found in $dockerfile"

# Global ARG defaults (before the first FROM).
declare -A global_arg=()
unquote() {
  local v=$1
  if [[ $v == \"*\" && ${#v} -ge 2 ]]; then v=${v:1:${#v}-2}; fi
  printf '%s' "$v"
}
for i in "${!keyword_of[@]}"; do
  [ "${stage_of[$i]}" = 0 ] || continue
  case "${keyword_of[$i]}" in
    ARG)
      name=${args_of[$i]%%=*}
      value=""
      [[ ${args_of[$i]} == *=* ]] && value=$(unquote "${args_of[$i]#*=}")
      global_arg[$name]=$value
      ;;
    *) fail "only ARG may stand before the first FROM, found ${keyword_of[$i]}" ;;
  esac
done

# Stages: the one named "build" and the last one (the image).
build_stage=""
last_stage=0
for i in "${!keyword_of[@]}"; do
  [ "${keyword_of[$i]}" = FROM ] || continue
  read -r -a from <<<"${args_of[$i]}"
  [ "${from[0]}" = "debian:bookworm-slim" ] || fail "stage ${stage_of[$i]} is based on ${from[0]}, not debian:bookworm-slim"
  if [ ${#from[@]} -eq 3 ] && [ "${from[1],,}" = as ] && [ "${from[2]}" = build ]; then
    build_stage=${stage_of[$i]}
  fi
  last_stage=${stage_of[$i]}
done
[ -n "$build_stage" ] || die "no stage named \"build\""
[ "$build_stage" != "$last_stage" ] || die "the build stage is the last stage; the image must be a separate runtime stage"

# Runtime stage shape.
runtime_packages=""
copy_src=""
copy_dst=""
user=""
entrypoint=""
installs_runtime=false
# shellcheck disable=SC2016 # the literal text is looked for in the RUN line
runtime_ref='${RUNTIME_PACKAGES}'
for i in "${!keyword_of[@]}"; do
  [ "${stage_of[$i]}" = "$last_stage" ] || continue
  a=${args_of[$i]}
  case "${keyword_of[$i]}" in
    ARG) [ "${a%%=*}" = RUNTIME_PACKAGES ] && runtime_packages=${global_arg[RUNTIME_PACKAGES]:-} ;;
    RUN) [[ $a == *"apt-get install"*"$runtime_ref"* ]] && installs_runtime=true ;;
    COPY)
      read -r -a c <<<"$a"
      if [ ${#c[@]} -eq 3 ] && [ "${c[0]}" = "--from=build" ]; then
        [ -z "$copy_src" ] || fail "the runtime stage copies more than one file from the build stage"
        copy_src=${c[1]}
        copy_dst=${c[2]}
      else
        fail "unexpected COPY in the runtime stage: $a"
      fi
      ;;
    USER) user=$a ;;
    ENTRYPOINT) entrypoint=$a ;;
  esac
done
[ -n "$runtime_packages" ] || fail "the runtime stage does not declare ARG RUNTIME_PACKAGES with a global default"
$installs_runtime || fail "the runtime stage does not apt-get install \${RUNTIME_PACKAGES}"
for p in ca-certificates libkrb5-3; do
  [[ " $runtime_packages " == *" $p "* ]] || fail "runtime packages lack $p"
done
[ -n "$copy_src" ] || fail "the runtime stage copies nothing from the build stage"
if [[ $user =~ ^([0-9]+)(:([0-9]+))?$ ]]; then
  [ "${BASH_REMATCH[1]}" != 0 ] || fail "USER is root"
else
  fail "USER \"$user\" is not a numeric uid[:gid]"
fi
[ "$entrypoint" = "[\"$copy_dst\"]" ] || fail "ENTRYPOINT $entrypoint does not start the copied binary $copy_dst"

# .dockerignore: "name-or-glob" (top level) or "**/name-or-glob" (any depth).
top_patterns=()
deep_patterns=()
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%%$'\r'}
  [[ -z ${line//[[:space:]]/} || $line == \#* ]] && continue
  if [[ $line == '**/'* && ${line#'**/'} != */* ]]; then
    deep_patterns+=("${line#'**/'}")
  elif [[ $line != */* && $line != '!'* ]]; then
    top_patterns+=("$line")
  else
    fail ".dockerignore pattern \"$line\" is of a form this script does not follow"
  fi
done <"$ignorefile"

if [ "$failures" -gt 0 ]; then
  echo "Dockerfile shape: $failures problem(s)" >&2
  exit 1
fi
note "Dockerfile shape ok: build stage $build_stage, runtime stage $last_stage, user $user, entrypoint $copy_dst"
note "runtime packages: $runtime_packages"
$static && exit 0

# --- Run the build stage ----------------------------------------------------------------------
[ "$(id -u)" = 0 ] || die "the build stage installs packages with apt-get: run as root"
work=$(mktemp -d "${TMPDIR:-/tmp}/dirsmith-image.XXXXXX")
if $keep; then
  note "throw-away folder kept: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
rootfs="$work/rootfs"
mkdir -p "$rootfs"
log="$work/build.log"

copy_context() {
  local dest=$1 entry name pat skip
  mkdir -p "$dest"
  shopt -s dotglob nullglob
  for entry in "$repo"/*; do
    name=${entry##*/}
    skip=false
    for pat in "${top_patterns[@]}"; do
      # shellcheck disable=SC2053 # the pattern is a glob on purpose
      [[ $name == $pat ]] && { skip=true; break; }
    done
    $skip || cp -a "$entry" "$dest/"
  done
  shopt -u dotglob nullglob
  for pat in "${deep_patterns[@]}"; do
    find "$dest" -depth -name "$pat" -exec rm -rf {} +
  done
}

cwd="$rootfs"
started=$(date +%s)
(
  for i in "${!keyword_of[@]}"; do
    [ "${stage_of[$i]}" = "$build_stage" ] || continue
    a=${args_of[$i]}
    case "${keyword_of[$i]}" in
      FROM) ;;
      ARG)
        name=${a%%=*}
        if [[ $a == *=* ]]; then value=$(unquote "${a#*=}"); else value=${global_arg[$name]-}; fi
        export "$name=$value"
        ;;
      ENV)
        for pair in $a; do
          [[ $pair == *=* ]] || die "ENV form not followed: $a"
          export "${pair%%=*}=$(unquote "${pair#*=}")"
        done
        ;;
      WORKDIR)
        [[ $a == /* ]] || die "WORKDIR must be absolute: $a"
        cwd="$rootfs$a"
        mkdir -p "$cwd"
        ;;
      COPY)
        [ "$a" = ". ." ] || die "build-stage COPY form not followed: $a"
        note "COPY . . -> $cwd"
        copy_context "$cwd"
        ;;
      RUN)
        note "RUN $a"
        (cd "$cwd" && sh -c "$a") >>"$log" 2>&1 || {
          tail -n 40 "$log" >&2
          die "build step failed: RUN $a (log: $log)"
        }
        ;;
      *) die "build-stage instruction not followed: ${keyword_of[$i]} $a" ;;
    esac
  done
)
note "build stage done in $(( $(date +%s) - started )) s"

bin="$rootfs$copy_src"
[ -x "$bin" ] || die "the runtime stage copies $copy_src, which the build stage did not produce"
note "binary: $copy_src ($(stat -c %s "$bin") bytes)"

# --- Start it once --------------------------------------------------------------------------
set +e
smoke=$(env -i "$bin" 2>&1)
status=$?
set -e
if [ "$status" -ne 255 ] || [[ $smoke != *"Failed to create config"* ]]; then
  echo "$smoke" | tail -n 20 >&2
  fail "started in an empty environment the binary ended with status $status, not the configuration failure (255)"
else
  note "started in an empty environment: configuration failure, exit status 255, as expected"
fi

# --- Shared libraries against the runtime packages ------------------------------------------
read -r -a runtime_list <<<"$runtime_packages"
for p in "${runtime_list[@]}"; do
  apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || fail "runtime package $p is unknown to apt (run apt-get update?)"
done
declare -A closure=()
while IFS= read -r p; do
  closure[$p]=1
done < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
           --no-replaces --no-enhances "${runtime_list[@]}" 2>/dev/null | grep -v '^[[:space:]<]')
note "runtime packages with their dependencies: ${#closure[@]} packages"

package_of() {
  local path=$1 candidate owner
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1) || true
    if [ -n "$owner" ]; then
      owner=${owner%%: *}
      echo "${owner%%:*}"
      return 0
    fi
  done
  return 1
}

libs=0
while IFS= read -r line; do
  line=${line#"${line%%[![:space:]]*}"}
  [ -n "$line" ] || continue
  if [[ $line == *"not found"* ]]; then
    fail "unresolved library: $line"
    continue
  fi
  if [[ $line == *" => "* ]]; then
    name=${line%% =>*}
    path=${line#*=> }
    path=${path%% (*}
  else
    path=${line%% (*}
    name=${path##*/}
  fi
  [[ $path == /* ]] || continue # the vDSO has no file
  libs=$((libs + 1))
  if ! pkg=$(package_of "$path"); then
    fail "$name ($path) belongs to no Debian package"
    continue
  fi
  if [ -n "${closure[$pkg]:-}" ]; then
    printf '   %-28s %-24s ok\n' "$name" "$pkg"
  else
    printf '   %-28s %-24s NOT INSTALLED BY THE RUNTIME STAGE\n' "$name" "$pkg"
    fail "$name comes from $pkg, which the runtime stage does not install"
  fi
done < <(ldd "$bin")
[ "$libs" -gt 0 ] || fail "ldd listed no library"

if [ "$failures" -gt 0 ]; then
  echo "check-image: $failures problem(s)" >&2
  exit 1
fi
note "check-image: ok ($libs libraries, all provided by the runtime stage)"
