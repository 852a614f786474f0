#!/usr/bin/env bash
# Builds the container image from the Dockerfile with a real image builder and checks it, on a
# machine that reaches Debian's package archive but no container registry.
#
#   scripts/check-image.sh build [DIR]            base image, image, configuration, libraries, size
#   scripts/check-image.sh run SIMULATOR [DIR]    the image's own binary provisions and deletes a claim
#   scripts/check-image.sh [DIR]                  both, with a simulator built in build/release
#
# build: makes a minimal Debian 12 root with mmdebstrap, set up like the official slim image
# (documentation left out, apt's package caches off), imports it under the name the Dockerfile's
# FROM lines use, and builds the unchanged Dockerfile against it with buildah (no daemon, chroot
# isolation, never pulling). Then checks what the image is made of: a numeric non-root user that
# matches the Deployment's, an entrypoint that is the binary itself (no shell, no inherited
# command), every library the binary loads provided by a package the runtime stage installs (or
# one of their dependencies) rather than by whatever the base happens to carry, and the size the
# runtime stage adds to the base.
# run: starts the cluster simulator on loopback and runs the image's entrypoint inside the image's
# root (shells removed from it) as the image's user, with a kubeconfig for the simulator and the
# environment the Deployment sets; a claim must get a volume and a directory on its node, and both
# must go away when the claim is deleted.
#
# DIR (default build/image) holds everything this writes: the builder's storage and temporary
# files, the base root, the logs and the cluster's state. Nothing outside it is written or cached.
# Needs root (like scripts/setup.sh, which installs buildah and mmdebstrap from Debian).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# Everything runs in a mount namespace of this script's own: the builder's mounts (the containers'
# roots) end with it even when a check fails half-way, and a folder of DIR stands in for
# /var/lib/containers, where the builder keeps a cache whatever its storage options say.
if [ -z "${DIRSMITH_CHECK_IMAGE_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ]; then
  mkdir -p /var/lib/containers
  DIRSMITH_CHECK_IMAGE_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

usage() {
  echo "usage: $0 [build [DIR] | run SIMULATOR [DIR] | DIR]" >&2
  exit 2
}
mode=all
simulator=""
case "${1:-}" in
  build) mode=build; shift ;;
  run) mode=run; shift; [ $# -ge 1 ] || usage; simulator=$(realpath -m "$1"); shift ;;
  -*) usage ;;
esac
[ $# -le 1 ] || usage
dir=$(realpath -m "${1:-$repo/build/image}")
case "$dir" in
  / | "$repo" | "$repo/build" | "$HOME") echo "refusing to use $dir, which this script empties" >&2; exit 2 ;;
esac

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }
[ "$(id -u)" = 0 ] || fail "run as root: the builder and the base root need it"

containers_home_bound=false
containers_home() {
  $containers_home_bound && return
  mkdir -p "$dir/containers"
  mount --bind "$dir/containers" /var/lib/containers
  containers_home_bound=true
}

# The image as the builder stores it, and the runtime user and settings the Deployment gives it.
image=localhost/dirsmith:check
deployment="$repo/deploy/deployment.yaml"
storage_driver=vfs
grep -qw overlay /proc/filesystems && storage_driver=overlay
export TMPDIR="$dir/tmp"
builder_options=(--root "$dir/storage" --runroot "$dir/runroot" --storage-driver "$storage_driver")
builder() { buildah "${builder_options[@]}" "$@"; }

# Reads a field of a JSON document on standard input: field KEY|INDEX... (empty when absent);
# lists and objects are printed as JSON.
field() {
  python3 -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1:]:
    if isinstance(v, list) and k.isdigit() and int(k) < len(v): v = v[int(k)]
    elif isinstance(v, dict) and k in v: v = v[k]
    else: v = None; break
print("" if v is None else v if isinstance(v, str) else json.dumps(v))' "$@"
}

# The image's configuration (user, entrypoint, command) as a JSON object.
image_config() { builder inspect --type image "$image" | field OCIv1 config; }

build_image() {
  bash "$repo/scripts/setup.sh" image
  # A fresh start: what an earlier run left in DIR goes, mounts and all.
  if [ -d "$dir/storage" ]; then
    builder rm --all >/dev/null 2>&1 || true
    builder rmi --all --force >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  mkdir -p "$dir/tmp" "$dir/base-config/apt" "$dir/base-config/dpkg"
  containers_home
  local started
  started=$(date +%s)

  # --- The base image -------------------------------------------------------------------------
  # The name the Dockerfile builds FROM (one for all stages), as the builder spells it in full.
  local from base
  from=$(awk 'toupper($1) == "FROM" { print $2 }' "$repo/Dockerfile" | sort -u)
  [ "$(wc -l <<<"$from")" = 1 ] || fail "the Dockerfile's stages start from more than one image: $from"
  case "$from" in
    debian:bookworm*) ;;
    *) fail "the Dockerfile starts from $from; this check can only make a Debian 12 base" ;;
  esac
  base="docker.io/library/$from"

  # The official slim image's apt and dpkg settings (debuerreotype's): caches that only grow
  # layers are off and emptied after every install, no translations, compressed indexes, and
  # documentation, manual pages and translations are not unpacked. With the caches off, apt's
  # clean-up at the end no longer knows the cache files the installs before made: they are removed
  # by hand.
  cat >"$dir/base-config/apt/docker-clean" <<'EOF'
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
  echo 'Acquire::GzipIndexes "true";' >"$dir/base-config/apt/docker-gzip-indexes"
  echo 'Acquire::Languages "none";' >"$dir/base-config/apt/docker-no-languages"
  echo 'Apt::AutoRemove::SuggestsImportant "false";' >"$dir/base-config/apt/docker-autoremove-suggests"
  echo 'force-unsafe-io' >"$dir/base-config/dpkg/docker-apt-speedup"
  local excludes=() path
  for path in /usr/share/doc/'*' /usr/share/groff/'*' /usr/share/info/'*' /usr/share/linda/'*' \
              /usr/share/lintian/overrides/'*' /usr/share/locale/'*' /usr/share/man/'*'; do
    excludes+=("--dpkgopt=path-exclude=$path")
  done
  excludes+=("--dpkgopt=path-include=/usr/share/doc/*/copyright")

  # The archive as this machine's apt reaches it: its own source lists (Debian's archive, or the
  # mirror or snapshot it is set up for), else Debian's defaults with updates and security.
  local sources=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$f" && sources+=("$f")
  done
  local from_where="the default mirrors"
  [ ${#sources[@]} -eq 0 ] || from_where="${sources[*]}"
  note "base root: Debian 12 minbase from $from_where"
  mmdebstrap --variant=minbase --mode=root --format=tar \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr "${excludes[@]}" \
    --customize-hook="copy-in $(printf '%s ' "$dir"/base-config/apt/*)/etc/apt/apt.conf.d" \
    --customize-hook="copy-in $dir/base-config/dpkg/docker-apt-speedup /etc/dpkg/dpkg.cfg.d" \
    --customize-hook='rm -f "$1"/var/cache/apt/*.bin' \
    bookworm "$dir/base.tar" "${sources[@]}" </dev/null >"$dir/base.log" 2>&1 \
    || { tail -n 30 "$dir/base.log" >&2; fail "mmdebstrap could not make the base root (log: $dir/base.log)"; }
  local ctr
  ctr=$(builder from scratch)
  builder add --quiet "$ctr" "$dir/base.tar" / >/dev/null
  builder config --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --cmd '["bash"]' "$ctr"
  builder commit --quiet --rm "$ctr" "$base" >/dev/null
  rm -f "$dir/base.tar"
  note "base image $base made in $(( $(date +%s) - started )) s"

  # --- The image ------------------------------------------------------------------------------
  local step
  step=$(date +%s)
  builder bud --isolation chroot --pull-never --tag "$image" --file "$repo/Dockerfile" "$repo" \
    </dev/null >"$dir/build.log" 2>&1 \
    || { tail -n 40 "$dir/build.log" >&2; fail "the image did not build (log: $dir/build.log)"; }
  note "image built from the Dockerfile in $(( $(date +%s) - step )) s"

  # --- What it is made of ---------------------------------------------------------------------
  local config user entrypoint cmd
  config=$(image_config)
  user=$(field User <<<"$config")
  entrypoint=$(field Entrypoint <<<"$config")
  cmd=$(field Cmd <<<"$config")
  # Numeric, so that the kubelet can check runAsNonRoot without reading the image's /etc/passwd,
  # and the one the Deployment runs the container as.
  [[ $user =~ ^([0-9]+):([0-9]+)$ ]] || fail "the image's user \"$user\" is not a numeric uid:gid"
  [ "${BASH_REMATCH[1]}" != 0 ] || fail "the image runs as root"
  local want
  want="$(awk '$1 == "runAsUser:" { u = $2 } $1 == "runAsGroup:" { g = $2 } END { print u ":" g }' "$deployment")"
  [ "$user" = "$want" ] || fail "the image runs as $user, the Deployment as $want"
  # The binary started directly: a shell form would need /bin/sh, and a command inherited from the
  # base (its "bash") would be passed to the binary as an argument.
  [[ $entrypoint =~ ^\[\"(/[^\"]+)\"\]$ ]] || fail "the entrypoint $entrypoint is not one absolute program"
  local binary=${BASH_REMATCH[1]}
  [ -z "$cmd" ] || [ "$cmd" = "[]" ] || fail "the image has a command, $cmd, passed to $binary as arguments"

  ctr=$(builder from --pull-never "$image")
  local root
  root=$(builder mount "$ctr")
  [ "$(head -c 4 "$root$binary" | od -An -c | tr -d ' ')" = '177ELF' ] \
    || fail "the entrypoint $binary is not an ELF program"
  [ "$(stat -c %u "$root$binary")" = 0 ] && [ -z "$(find "$root$binary" -perm /022)" ] \
    || fail "the entrypoint $binary can be changed by others than root"

  # Libraries: each one the binary loads, resolved in the image to its package, must be one the
  # runtime stage installs or a dependency of those. A library that only the base happens to carry
  # would go away unseen with another base.
  local runtime_packages
  runtime_packages=$(awk '
    /^ARG RUNTIME_PACKAGES=/ { on = 1 }
    on { line = line " " $0; if ($0 !~ /\\$/) { on = 0 } }
    END { sub(/^[^=]*="/, "", line); sub(/".*$/, "", line); gsub(/\\/, " ", line); print line }' "$repo/Dockerfile")
  [ -n "${runtime_packages// /}" ] || fail "the Dockerfile declares no ARG RUNTIME_PACKAGES"
  # shellcheck disable=SC2086 # one word per package
  builder run --isolation chroot --user 0:0 "$ctr" -- sh -c '
    binary=$1; shift
    closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
                --no-breaks --no-replaces --no-enhances "$@" | grep -v "^[[:space:]<]" | sort -u)
    ldd "$binary" >/tmp/ldd 2>&1 || { cat /tmp/ldd; exit 1; }
    status=0 count=0
    while read -r line; do
      case $line in
        *"not found"*) echo "unresolved library: $line"; status=1; continue ;;
        *" => "*) path=${line#*=> }; path=${path%% (*} ;;
        /*) path=${line%% (*} ;;
        *) continue ;;  # the vDSO, which no file holds
      esac
      count=$((count + 1))
      pkg=""
      for p in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
        pkg=$(dpkg -S "$p" 2>/dev/null | grep -v "^diversion" | head -n 1) && [ -n "$pkg" ] && break
      done
      pkg=${pkg%%:*}
      if [ -z "$pkg" ]; then
        echo "$path belongs to no package"; status=1
      elif ! printf "%s\n" "$closure" | grep -qx "$pkg"; then
        echo "$path comes from $pkg, which the runtime stage does not install"; status=1
      fi
    done </tmp/ldd
    rm -f /tmp/ldd
    [ "$count" -gt 0 ] || { echo "ldd listed no library"; status=1; }
    [ "$status" = 0 ] && echo "$count libraries, each from a runtime package or one of its dependencies"
    exit "$status"' check "$binary" $runtime_packages | sed 's/^/   /' \
    || fail "the runtime stage does not provide the binary's libraries"
  # Carried by design although the binary loads neither: the system's certificate roots (used when
  # the service account's CA file cannot be loaded) and the MIT Kerberos 5 runtime.
  local pkg
  for pkg in ca-certificates libkrb5-3 libgssapi-krb5-2; do
    [ "$(builder run --isolation chroot "$ctr" -- dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null)" = "ii " ] \
      || fail "the image does not carry $pkg"
  done
  [ -s "$root/etc/ssl/certs/ca-certificates.crt" ] || fail "the image has no certificate roots"
  builder rm "$ctr" >/dev/null

  # Size: what the runtime stage adds over the base (its layers, uncompressed).
  local sizes
  sizes=$(
    for name in "$base" "$image"; do
      builder inspect --type image "$name" | field Manifest | python3 -c '
import json, sys
print(sum(layer["size"] for layer in json.load(sys.stdin)["layers"]))'
    done | tr '\n' ' ')
  read -r base_bytes image_bytes <<<"$sizes"
  local added=$((image_bytes - base_bytes))
  note "image $image: $((image_bytes / 1000000)) MB, of which the base $((base_bytes / 1000000)) MB and the runtime stage $((added / 100000 / 10)).$((added / 100000 % 10)) MB"
  # The runtime stage adds the binary and the libraries it loads, about 17 MB; 20 MB leaves room for
  # a new library, not for a toolchain, documentation or apt's caches in the layer.
  [ "$added" -le 20000000 ] || fail "the runtime stage adds $added bytes over the base, more than 20 MB"
  note "image checks done in $(( $(date +%s) - started )) s"
}

run_image() {
  [ -x "$simulator" ] || fail "no simulator program at $simulator"
  containers_home
  builder inspect --type image "$image" >/dev/null 2>&1 || fail "no image $image in $dir: build it first"
  local config user entrypoint
  config=$(image_config)
  user=$(field User <<<"$config")
  mapfile -t entrypoint < <(field Entrypoint <<<"$config" | python3 -c 'import json, sys; print(*json.load(sys.stdin), sep="\n")')
  local work="$dir/run"
  rm -rf "$work"
  mkdir -p "$work/kube" "$TMPDIR"
  local root
  # Global, for the exit trap.
  run_ctr=$(builder from --pull-never "$image")
  sim_pid=""
  dirsmith_pid=""
  root=$(builder mount "$run_ctr")
  stop() {
    # Both were started in sessions of their own, so their process groups end with them.
    [ -n "$dirsmith_pid" ] && kill -- "-$dirsmith_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -- "-$sim_pid" 2>/dev/null
    wait 2>/dev/null
    builder rm "$run_ctr" >/dev/null 2>&1
  }
  trap 'stop || true' EXIT

  # No shell at run time: the shells the image lists go from this throw-away copy of its root.
  local shell
  while read -r shell; do
    [[ $shell == /* ]] && rm -f "$root$shell"
  done < <(grep -v '^#' "$root/etc/shells")
  [ ! -e "$root/bin/sh" ] || fail "could not remove /bin/sh from the image's root"

  # The cluster: two nodes whose kubelet runs helper pods' commands in folders of their own.
  setsid "$simulator" --state-dir "$work/cluster" --nodes node-a,node-b --namespaces dirsmith \
    </dev/null >"$work/simulator.out" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 1 300); do
    grep -q '^ready' "$work/simulator.out" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$work/simulator.out" || { cat "$work/simulator.out" >&2; fail "the simulator did not start within 30 s"; }
  local server admin
  server=$(awk '$1 == "server" { print $2 }' "$work/simulator.out")
  admin=$(awk '$1 == "kubeconfig" && $2 == "token" { print $3 }' "$work/simulator.out")
  api() { "$simulator" request --kubeconfig "$admin" "$@"; }

  # dirsmith's credentials, readable by the image's user only, mounted read-only as a secret would be
  cp "$(awk '$1 == "ca" { print $2 }' "$work/simulator.out")" "$work/kube/ca.crt"
  cat >"$work/kube/kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: simulator
  cluster:
    server: $server
    certificate-authority: /etc/dirsmith/ca.crt
users:
- name: dirsmith
  user:
    token: $(cat "$work/cluster/token")
contexts:
- name: simulator
  context:
    cluster: simulator
    user: dirsmith
current-context: simulator
EOF
  chown -R "$user" "$work/kube"
  chmod 0500 "$work/kube"
  chmod 0400 "$work/kube/"*

  api -X POST -d '{"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"image-check"},
    "provisioner":"dirsmith.io/hostpath","reclaimPolicy":"Delete","volumeBindingMode":"Immediate"}' \
    /apis/storage.k8s.io/v1/storageclasses >/dev/null || fail "could not create the storage class"

  # The image's entrypoint in the image's root, as its user, with the host's network (the
  # simulator listens on loopback) and the Deployment's environment (deploy/deployment.yaml: the
  # pod's namespace for NAMESPACE and POD_NAMESPACE, its node for NODE_NAME, PV_DIR).
  note "starting ${entrypoint[*]} in the image as $user"
  setsid buildah "${builder_options[@]}" run --isolation chroot --network host --user "$user" \
    --volume "$work/kube:/etc/dirsmith:ro" \
    --env KUBECONFIG=/etc/dirsmith/kubeconfig --env NAMESPACE=dirsmith \
    --env POD_NAMESPACE=dirsmith --env NODE_NAME=node-a --env PV_DIR=/var/lib/dirsmith \
    "$run_ctr" -- "${entrypoint[@]}" </dev/null >"$work/dirsmith.log" 2>&1 &
  dirsmith_pid=$!
  failed() {
    echo "--- dirsmith's log:" >&2
    tail -n 40 "$work/dirsmith.log" >&2
    fail "$@"
  }
  # Waits up to $1 seconds for the command after it to succeed, while dirsmith runs.
  await() {
    local seconds=$1 n
    shift
    for n in $(seq 1 $((seconds * 5))); do
      "$@" && return 0
      kill -0 "$dirsmith_pid" 2>/dev/null || return 1
      sleep 0.2
    done
    return 1
  }
  await 60 grep -q 'Started provisioner controller' "$work/dirsmith.log" \
    || failed "the image's dirsmith did not start its controller within 60 s"

  api -X POST -d '{"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"default"},
    "spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"image-check","resources":{"requests":{"storage":"1Gi"}}}}' \
    /api/v1/namespaces/default/persistentvolumeclaims >/dev/null || fail "could not create the claim"
  bound() { [ "$(api /api/v1/namespaces/default/persistentvolumeclaims/data | field status phase)" = Bound ]; }
  await 60 bound || failed "the claim was not bound within 60 s"
  local volume pv path node
  volume=$(api /api/v1/namespaces/default/persistentvolumeclaims/data | field spec volumeName)
  pv=$(api "/api/v1/persistentvolumes/$volume")
  path=$(field spec hostPath path <<<"$pv")
  node=$(field spec nodeAffinity required nodeSelectorTerms 0 matchExpressions 0 values 0 <<<"$pv")
  [[ $path == /var/lib/dirsmith/default-data-"$volume" ]] || failed "volume $volume has the path \"$path\""
  [ -d "$work/cluster/nodes/$node$path" ] || failed "no directory $path on node \"$node\""
  note "claim default/data bound to $volume, directory $path on $node"

  api -X DELETE /api/v1/namespaces/default/persistentvolumeclaims/data >/dev/null \
    || fail "could not delete the claim"
  gone() {
    local answer
    if answer=$(api "/api/v1/persistentvolumes/$volume" 2>&1); then return 1; fi
    [[ $answer == *NotFound* ]]
  }
  await 60 gone || failed "volume $volume was not deleted within 60 s of its claim"
  [ ! -e "$work/cluster/nodes/$node$path" ] || failed "the directory $path is still on $node"
  kill -0 "$dirsmith_pid" 2>/dev/null || failed "dirsmith ended"
  note "claim deleted: volume and directory gone; the image's binary works"
}

case "$mode" in
  build) build_image ;;
  run) run_image ;;
  all)
    build_image
    cmake -S "$repo" -B "$repo/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$repo/build/release" -j "$(nproc)" --target dirsmith-simulator
    simulator="$repo/build/release/tools/simulator/dirsmith-simulator"
    run_image
    ;;
esac
