# Every built-in host and address is a build setting. The servers that would
# name an outside party default to names under .invalid (or loopback), so a
# build reaches none until it is told where they are.
set(ZEP_DEFAULT_NGW_HOST "ngw.zep.invalid" CACHE STRING "Default rendezvous gateway host")
set(ZEP_DEFAULT_NGW_PORT "80" CACHE STRING "Default rendezvous gateway port")
set(ZEP_REGION_LOOKUP_ADDR "127.0.0.1" CACHE STRING "Region-lookup server address")
set(ZEP_STUN_HOST "stun.zep.invalid" CACHE STRING "Built-in STUN host")
# LAN search, as the protocol has it: a device listens on the any-address, and
# a client's search requests and discover message go to the limited broadcast
# address, so that devices on the client's own network answer.
set(ZEP_SEARCH_LISTEN_ADDR "0.0.0.0" CACHE STRING "LAN search listening address")
set(ZEP_SEARCH_DEST_ADDR "255.255.255.255" CACHE STRING "LAN search request destination")
# The local-address probe connects a UDP socket toward this address only to
# learn which local address the route there leaves from; no datagram is sent.
# Any routable address serves: 192.0.2.1 is a documentation address
# (TEST-NET-1), so the setting names no outside party.
set(ZEP_LOCAL_PROBE_ADDR "192.0.2.1" CACHE STRING "Local-address probe target (nothing is sent to it)")
set(ZEP_GAI_WARN_ADDR1 "127.0.0.254" CACHE STRING "First address named by the IPv4 resolver's WARN line")
set(ZEP_GAI_WARN_ADDR2 "127.0.0.253" CACHE STRING "Second address named by the IPv4 resolver's WARN line")
string(TIMESTAMP ZEP_BUILD_TIME_DEFAULT "%Y-%m-%d %H:%M:%S" UTC)
set(ZEP_BUILD_TIME "${ZEP_BUILD_TIME_DEFAULT}" CACHE STRING "Build-time text")
set(ZEP_BUILD_ID "local" CACHE STRING "Build-id text")
