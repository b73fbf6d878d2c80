#!/usr/bin/env bash
# Prepares this host for projects and starts the project agent. Run as root by Quorvelin Local:
#   install.sh <storage GiB 10-500> <agent version> <installation id> [base directory]
# Standard input: the agent credential on the first line, then the build context in base64.
# Every step can run again: a later run resumes an interrupted one or upgrades the agent.
set -o errexit -o nounset -o pipefail
umask 077

# Images pulled by this script, pinned by digest. QUORVELIN_NESTED_BASE and
# QUORVELIN_AGENT_BASE replace them, so a machine without a registry can use local copies.
nested_base=${QUORVELIN_NESTED_BASE:-docker:27-dind@sha256:aa3df78ecf320f5fafdce71c659f1629e96e9de0968305fe1de670e0ca9176ce}
agent_base=${QUORVELIN_AGENT_BASE:-}
# Shared with the program, which derives the same bridge key.
bridge_key_suffix=:brg

refuse() {
  echo "$1"
  exit 1
}

pkg_install() {
  if command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -qq update </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get -qq -y install "$1" </dev/null
  elif command -v dnf >/dev/null; then
    dnf -q -y install "$1" </dev/null
  else
    apk add -q --no-cache "$1" </dev/null
  fi
}

# --- inputs -------------------------------------------------------------------------------------
base=${4:-/var/lib}
if [[ $base != /var/lib ]]; then
  [[ $base =~ ^/mnt/[A-Za-z0-9_.-]+$ && $base != /mnt/. && $base != /mnt/.. && ! -L $base ]] || exit 1
  if ! mountpoint -q "$base" || [[ $(stat -c %u "$base") != 0 ]] || (($(stat -c 0%a "$base") & 022)); then
    refuse "Select a root-owned disk mount beneath /mnt."
  fi
fi
[[ $1 =~ ^[0-9]+$ ]] && ((10#$1 >= 10 && 10#$1 <= 500)) || exit 1
disk_gib=$((10#$1))
version=$2
installation=$3
[[ $(id -u) == 0 ]] || exit 1
[[ -d /run/systemd/system ]] || refuse "Enable systemd in the workload environment and restart it."

root=$base/quorvelin-local
store=$root/storage
if [[ -e $root && ! -f $root/installation ]]; then
  refuse "The workload storage path is already in use."
fi
install -d -m 0700 "$root"
install -d -m 0700 "$store"

exec 9>"$root/install.lock"
flock -n 9 || refuse "Another runtime installation is in progress."

if [[ -s $root/installation && $(<"$root/installation") != "$installation" ]]; then
  refuse "This machine already belongs to a different Quorvelin installation."
fi
printf '%s' "$installation" >"$root/installation"

IFS= read -r credential
[[ $credential =~ ^[a-f0-9]{64}$ ]] || exit 1
printf 'AGENT_TOKEN=%s\n' "$credential" >"$root/agent.env"
bridge_key=$(printf '%s%s' "$credential" "$bridge_key_suffix" | sha256sum)
printf '%s\n' "${bridge_key:0:64}" >"$root/bridge.key"
unset credential bridge_key
chmod 0600 "$root/agent.env" "$root/bridge.key"

base64 -d >"$root/context.tar.gz.partial"
mv -f "$root/context.tar.gz.partial" "$root/context.tar.gz"

# --- project storage: XFS with project quotas in a loop file --------------------------------------
command -v mkfs.xfs >/dev/null || pkg_install xfsprogs
if [[ ! -e $root/workloads.xfs ]]; then
  free_mib=$(df -Pm "$root" | awk 'NR == 2 { print $4 }')
  ((free_mib >= 4096)) || refuse "Free at least 4 GiB on the workload disk."
  rm -f "$root/workloads.xfs.partial"
  truncate -s "${disk_gib}G" "$root/workloads.xfs.partial"
  mkfs.xfs -q -f "$root/workloads.xfs.partial"
  mv -f "$root/workloads.xfs.partial" "$root/workloads.xfs"
fi

unit=$(systemd-escape --path --suffix=mount "$store")
if [[ ! -e /etc/systemd/system/$unit ]]; then
  printf '%s\n' "[Unit]" "Description=Quorvelin project storage" "Before=docker.service" "[Mount]" \
    "What=$root/workloads.xfs" "Where=$store" "Type=xfs" "Options=loop,prjquota" "[Install]" \
    "WantedBy=local-fs.target" >"/etc/systemd/system/$unit.partial"
  chmod 0644 "/etc/systemd/system/$unit.partial"
  mv -f "/etc/systemd/system/$unit.partial" "/etc/systemd/system/$unit"
fi
systemctl daemon-reload
systemctl enable --now "$unit"
[[ $(findmnt -n -o FSTYPE --mountpoint "$store") == xfs ]]

# --- the engine -----------------------------------------------------------------------------------
if ! command -v docker >/dev/null && [[ ! -e $root/managed-engine ]]; then
  if [[ -e /etc/docker/daemon.json || -d /var/lib/docker ]]; then
    refuse "Existing Docker data found. Configure Docker with XFS project quotas before continuing."
  fi
  install -d -m 0755 /etc/docker
  printf '{"data-root":"%s/engine","storage-driver":"overlay2","features":{"containerd-snapshotter":false},"log-driver":"local"}\n' \
    "$store" >/etc/docker/daemon.json
  chmod 0644 /etc/docker/daemon.json
  : >"$root/managed-engine"
fi
if [[ -e $root/managed-engine ]]; then
  install -d -m 0755 /etc/systemd/system/docker.service.d
  printf '%s\n' "[Unit]" "RequiresMountsFor=$store" >/etc/systemd/system/docker.service.d/quorvelin-local.conf
  chmod 0644 /etc/systemd/system/docker.service.d/quorvelin-local.conf
  command -v docker >/dev/null || pkg_install docker.io
  systemctl daemon-reload
  systemctl enable --now docker.service
fi

transport=none
bind=127.0.0.1
driver=$(docker info --format '{{.Driver}}')
data_root=$(docker info --format '{{.DockerRootDir}}')
read -r root_fs root_options < <(findmnt -n -o FSTYPE,OPTIONS --target "$data_root")
if [[ $driver == overlay2 && $root_fs == xfs && ($root_options == *prjquota* || $root_options == *projectquota*) ]]; then
  release=$(uname -r)
  [[ ${release,,} != *microsoft* ]] || transport=udp
else
  transport=all
  bind=0.0.0.0
  label=$(docker container inspect -f '{{index .Config.Labels "dev.quorvelin.local"}}' quorvelin-local-engine 2>/dev/null) ||
    label=$installation
  [[ $label == "$installation" ]] || refuse "The workload engine name is already in use."
  install -d -m 0700 "$root/run" "$store/engine" "$root/agent-state" "$root/backups" "$root/nested"
  tar -xzOf "$root/context.tar.gz" apps/local/install/udp_bridge.py >"$root/nested/bridge.py"
  cp -f "$root/bridge.key" "$root/nested/bridge.key"
  chmod 0444 "$root/nested/bridge.py" "$root/nested/bridge.key"
  printf '{"storage-driver":"overlay2","features":{"containerd-snapshotter":false}}\n' >"$root/nested/daemon.json"
  chmod 0444 "$root/nested/daemon.json"
  if ! docker container inspect quorvelin-local-engine >/dev/null 2>&1; then
    printf 'FROM %s\nRUN apk add --no-cache python3 su-exec\n' "$nested_base" |
      docker build -q -t quorvelin-local-nested:1 - >/dev/null
    network=quorvelin-local-$installation
    if ! docker network inspect "$network" >/dev/null 2>&1; then
      docker network create --label "dev.quorvelin.local=$installation" "$network" >/dev/null
    fi
    [[ $(docker network inspect -f '{{index .Labels "dev.quorvelin.local"}}' "$network") == "$installation" ]]
    docker run -d --name quorvelin-local-engine --label "dev.quorvelin.local=$installation" \
      --restart unless-stopped --privileged --network "$network" \
      --log-opt max-size=5m --log-opt max-file=2 \
      -p 127.0.0.1:18742:18742 -p 127.0.0.1:18745:18745 -e DOCKER_TLS_CERTDIR= \
      -v "$store/engine:/var/lib/docker" -v "$store:$store" -v "$root/run:/var/run" \
      -v "$root/agent-state:$root/agent-state" -v "$root/backups:$root/backups" \
      -v "$root/nested/bridge.py:/bridge.py:ro" -v "$root/nested/bridge.key:/creds/bridge.key:ro" \
      -v "$root/nested/daemon.json:/etc/docker/daemon.json:ro" \
      --entrypoint sh quorvelin-local-nested:1 -ec \
      'export CREDENTIALS_DIRECTORY=/creds QUORVELIN_BRIDGE_BIND=0.0.0.0; (while :; do su-exec nobody python3 /bridge.py; sleep 2; done) & exec dockerd-entrypoint.sh dockerd --host=unix:///var/run/docker.sock' \
      >/dev/null
  else
    docker start quorvelin-local-engine >/dev/null
  fi
  export DOCKER_HOST=unix://$root/run/docker.sock
  for ((i = 0; ; i++)); do
    docker version >/dev/null 2>&1 && break
    ((i < 90)) || exit 1
    sleep 1
  done
fi

# --- the agent ------------------------------------------------------------------------------------
label=$(docker container inspect -f '{{index .Config.Labels "dev.quorvelin.local"}}' quorvelin-local-agent 2>/dev/null) ||
  label=$installation
[[ $label == "$installation" ]] || refuse "The local agent name belongs to a different installation."
install -d -m 0700 "$root/agent-state" "$root/backups"

image=quorvelin-local-agent:$version
if ! docker image inspect "$image" >/dev/null 2>&1; then
  build_args=()
  [[ -z $agent_base ]] || build_args=(--build-arg "BASE_IMAGE=$agent_base")
  docker build -q --pull "${build_args[@]}" -f apps/local/install/agent.Dockerfile -t "$image" - \
    <"$root/context.tar.gz" >/dev/null
fi
if current=$(docker container inspect -f '{{.Config.Image}}' quorvelin-local-agent 2>/dev/null) &&
  [[ $current != "$image" ]]; then
  docker rm -f quorvelin-local-agent >/dev/null
fi
if ! docker container inspect quorvelin-local-agent >/dev/null 2>&1; then
  docker run -d --name quorvelin-local-agent --label "dev.quorvelin.local=$installation" \
    --restart unless-stopped --log-opt max-size=5m --log-opt max-file=2 \
    --env-file "$root/agent.env" -e QUORVELIN_EDITION=local -e "QUORVELIN_LOCAL_TRANSPORT=$transport" \
    -e PUBLIC_BIND_IP=127.0.0.1 -e "WORKLOAD_STORAGE_ROOT=$store" -e WORKLOAD_NETWORK=quorvelin-local-workloads \
    -p "$bind:18742:4000" -v /var/run/docker.sock:/var/run/docker.sock \
    -v "$root/agent-state:/var/lib/quorvelin/state" -v "$root/backups:/var/lib/quorvelin/backups" \
    "$image" >/dev/null
else
  docker start quorvelin-local-agent >/dev/null
fi

# --- the datagram bridge for WSL's loopback -------------------------------------------------------
if [[ $transport == udp ]]; then
  docker cp quorvelin-local-agent:/app/apps/local/install/udp_bridge.py "$root/bridge.py.partial"
  mv -f "$root/bridge.py.partial" "$root/bridge.py"
  install -m 0644 "$root/bridge.py" /usr/local/lib/quorvelin-local-udp.py
  printf '%s\n' "[Unit]" "Description=Quorvelin WSL loopback datagram bridge" "[Service]" "DynamicUser=yes" \
    "LoadCredential=bridge.key:$root/bridge.key" "ExecStart=/usr/bin/python3 /usr/local/lib/quorvelin-local-udp.py" \
    "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" "[Install]" \
    "WantedBy=multi-user.target" >/etc/systemd/system/quorvelin-local-udp.service
  chmod 0644 /etc/systemd/system/quorvelin-local-udp.service
  systemctl daemon-reload
  systemctl enable --now quorvelin-local-udp
fi
