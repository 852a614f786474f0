#!/usr/bin/env bash
# The main job: builds dirsmith and shows it at work on a simulated two-node cluster, with no real
# cluster needed. It starts the cluster simulator, runs dirsmith against it, creates a storage
# class, a claim and a pod that uses it with kubectl, shows the claim bound and its directory on
# the node, deletes the claim, shows the directory gone, and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# clang builds this tree in about three quarters of GCC's time.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/release -j "$(nproc)" --target dirsmith dirsmith-simulator

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Starting the cluster simulator (nodes node-a and node-b)"
./build/release/tools/simulator/dirsmith-simulator --state-dir "$work/cluster" --nodes node-a,node-b \
  --namespaces dirsmith >"$work/simulator.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/simulator.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/simulator.out" || { cat "$work/simulator.out"; exit 1; }
export KUBECONFIG
KUBECONFIG=$(awk '$1 == "kubeconfig" && $2 == "token" {print $3}' "$work/simulator.out")
kubectl get nodes

step "Starting dirsmith"
NAMESPACE=dirsmith POD_NAMESPACE=dirsmith NODE_NAME=node-a PV_DIR=/var/lib/dirsmith \
  ./build/release/dirsmith/dirsmith >"$work/dirsmith.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'Started provisioner controller' "$work/dirsmith.log" && break; sleep 0.2; done
cat "$work/dirsmith.log"

step "Creating a WaitForFirstConsumer storage class, a claim and a pod that uses it"
kubectl apply -f - <<'YAML'
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata:
  name: dirsmith-wait
provisioner: dirsmith.io/hostpath
reclaimPolicy: Delete
volumeBindingMode: WaitForFirstConsumer
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
  namespace: default
spec:
  accessModes: [ReadWriteOnce]
  storageClassName: dirsmith-wait
  resources:
    requests:
      storage: 1Gi
---
apiVersion: v1
kind: Pod
metadata:
  name: app
  namespace: default
spec:
  nodeSelector:
    kubernetes.io/hostname: node-b
  containers:
    - name: app
      image: busybox:1.34.1
      command: [sleep, "3600"]
      volumeMounts:
        - name: data
          mountPath: /data
  volumes:
    - name: data
      persistentVolumeClaim:
        claimName: data
YAML

step "Waiting for the claim to be bound"
for _ in $(seq 1 60); do
  [ "$(kubectl get pvc data -o jsonpath='{.status.phase}')" = Bound ] && break
  sleep 1
done
kubectl get pvc data
kubectl get pv
volume=$(kubectl get pvc data -o jsonpath='{.spec.volumeName}')
path=$(kubectl get pv "$volume" -o jsonpath='{.spec.hostPath.path}')
node=$(kubectl get pv "$volume" -o jsonpath='{.spec.nodeAffinity.required.nodeSelectorTerms[0].matchExpressions[0].values[0]}')
echo "volume $volume is pinned to $node; its directory there:"
ls -ld "$work/cluster/nodes/$node$path"

step "Events on the claim"
kubectl get events --field-selector involvedObject.name=data 2>/dev/null || kubectl get events

step "Deleting the pod and the claim"
kubectl delete pod app --grace-period=0
kubectl delete pvc data
for _ in $(seq 1 60); do
  kubectl get pv "$volume" >/dev/null 2>&1 || break
  sleep 1
done
kubectl get pv
if [ -e "$work/cluster/nodes/$node$path" ]; then
  echo "the directory is still there" >&2
  exit 1
fi
echo "the directory $path is gone from $node"

step "dirsmith's log"
cat "$work/dirsmith.log"
