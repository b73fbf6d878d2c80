#!/usr/bin/env bash
# A home network in network namespaces: a router running miniupnpd between a LAN (two hosts on
# a bridge) and a WAN host. No interface holds the router's declared external address, so
# nothing is ever sent beyond these namespaces; the IPv6 blocks look public because a pinhole is
# only worth opening on a public address.
#   up NAME                         namespaces NAME-rtr, NAME-lan, NAME-lan2, NAME-wan
#   router NAME DIR UPNP PORTMAP [LEASES]   (re)starts miniupnpd; PORTMAP: both, natpmp, pcp, off
#   stop NAME DIR                   stops miniupnpd
#   down NAME                       removes everything
set -euo pipefail
cmd=$1 name=$2
rtr=$name-rtr lan=$name-lan lan2=$name-lan2 wan=$name-wan

inns() { ip netns exec "$@"; }

# Also ends a killed run's miniupnpd (the LAN namespace holds the test process itself).
down() {
  local ns pid
  if [[ -e /var/run/netns/$rtr ]]; then
    for pid in $(ip netns pids "$rtr"); do kill -9 "$pid" 2>/dev/null || true; done
  fi
  for ns in "$rtr" "$lan" "$lan2" "$wan"; do ip netns delete "$ns" 2>/dev/null || true; done
}

up() {
  down
  for ns in "$rtr" "$lan" "$lan2" "$wan"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$rtr" link add lan0 type bridge
  ip -n "$rtr" link set lan0 type bridge mcast_snooping 0
  local host
  for host in "$lan" "$lan2"; do
    local port=p${host##*-}
    ip link add "$port" netns "$rtr" type veth peer name eth0 netns "$host"
    ip -n "$rtr" link set "$port" master lan0 up
    ip -n "$host" link set eth0 up
  done
  ip link add wan0 netns "$rtr" type veth peer name eth0 netns "$wan"
  ip -n "$rtr" addr add 10.77.1.1/24 dev lan0
  ip -n "$rtr" addr add 2a00:77:1::1/64 dev lan0 nodad
  ip -n "$rtr" addr add 10.77.2.1/24 dev wan0
  ip -n "$rtr" addr add 2a00:77:2::1/64 dev wan0 nodad
  ip -n "$rtr" link set lan0 up
  ip -n "$rtr" link set wan0 up
  ip -n "$lan" addr add 10.77.1.2/24 dev eth0
  ip -n "$lan" addr add 2a00:77:1::2/64 dev eth0 nodad
  ip -n "$lan2" addr add 10.77.1.3/24 dev eth0
  ip -n "$lan2" addr add 2a00:77:1::3/64 dev eth0 nodad
  ip -n "$wan" addr add 10.77.2.2/24 dev eth0
  ip -n "$wan" addr add 2a00:77:2::2/64 dev eth0 nodad
  ip -n "$wan" link set eth0 up
  for host in "$lan" "$lan2"; do
    ip -n "$host" route add default via 10.77.1.1
    ip -n "$host" -6 route add default via 2a00:77:1::1
  done
  ip -n "$wan" -6 route add 2a00:77:1::/64 via 2a00:77:2::1
  inns "$rtr" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}

# The layout miniupnpd's nftables build expects, written out: Debian's init script for it is
# broken. PORTMAP pcp or natpmp drops the other protocol's requests (version 0 is NAT-PMP).
ruleset() {
  local drop=""
  case $1 in
    natpmp) drop='udp dport 5351 @th,64,8 2 drop' ;;
    pcp) drop='udp dport 5351 @th,64,8 0 drop' ;;
  esac
  cat <<NFT
flush ruleset
table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    $drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" ip saddr 10.77.1.0/24 masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
}

stop() {
  local dir=$1
  if [[ -f $dir/miniupnpd.pid ]]; then
    local pid
    pid=$(cat "$dir/miniupnpd.pid")
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep .02; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/miniupnpd.pid"
  fi
}

router() {
  local dir=$1 upnp=$2 portmap=$3 leases=${4:-}
  stop "$dir"
  ruleset "$portmap" | inns "$rtr" nft -f -
  local natpmp=yes
  [[ $portmap == off ]] && natpmp=no
  if [[ -n $leases ]]; then cp "$leases" "$dir/upnp.leases"; else : >"$dir/upnp.leases"; fi
  : >"$dir/upnp.leases6"
  # 1.2.3.4 is declared only: miniupnpd refuses a private external address
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
ext_ifname6=wan0
ext_ip=1.2.3.4
listening_ip=lan0
http_port=2869
enable_upnp=$upnp
enable_natpmp=$natpmp
secure_mode=yes
min_lifetime=60
max_lifetime=600
clean_ruleset_interval=30
lease_file=$dir/upnp.leases
lease_file6=$dir/upnp.leases6
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
force_igd_desc_v1=no
allow 1-65535 10.77.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  [[ $upnp == no && $natpmp == no ]] && return 0
  ip netns exec "$rtr" miniupnpd -f "$dir/miniupnpd.conf" -d -P "$dir/miniupnpd.pidfile" >>"$dir/miniupnpd.log" 2>&1 &
  echo $! >"$dir/miniupnpd.pid"
  local want=:5351
  [[ $upnp == yes ]] && want=:2869
  for _ in $(seq 200); do
    inns "$rtr" ss -Hln | grep -q "$want " && return 0
    sleep .02
  done
  echo "miniupnpd did not start" >&2
  tail -n 20 "$dir/miniupnpd.log" >&2
  return 1
}

case $cmd in
  up) up ;;
  down) down ;;
  router) router "${@:3}" ;;
  stop) stop "$3" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
