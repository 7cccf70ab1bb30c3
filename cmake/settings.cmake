# Every built-in host and address is a build setting. The defaults never reach
# anything outside this machine: loopback, or names under .invalid.
set(ZEP_DEFAULT_NGW_HOST "ngw.zep.invalid" CACHE STRING "Default rendezvous gateway host")
set(ZEP_DEFAULT_NGW_PORT "80" CACHE STRING "Default rendezvous gateway port")
set(ZEP_REGION_LOOKUP_ADDR "127.0.0.1" CACHE STRING "Region-lookup server address")
set(ZEP_STUN_HOST "stun.zep.invalid" CACHE STRING "Built-in STUN host")
# LAN search: the device's listening address and the destination of the
# client's search requests. The protocol uses the any-address and the limited
# broadcast address; a build for real networks sets those.
set(ZEP_SEARCH_LISTEN_ADDR "127.0.0.1" CACHE STRING "LAN search listening address (protocol: 0.0.0.0)")
set(ZEP_SEARCH_DEST_ADDR "127.0.0.1" CACHE STRING "LAN search request destination (protocol: 255.255.255.255)")
set(ZEP_LOCAL_PROBE_ADDR "127.0.0.1" CACHE STRING "Local-address probe target")
set(ZEP_GAI_WARN_ADDR1 "127.0.0.254" CACHE STRING "First address named by the IPv4 resolver's WARN line")
set(ZEP_GAI_WARN_ADDR2 "127.0.0.253" CACHE STRING "Second address named by the IPv4 resolver's WARN line")
string(TIMESTAMP ZEP_BUILD_TIME_DEFAULT "%Y-%m-%d %H:%M:%S" UTC)
set(ZEP_BUILD_TIME "${ZEP_BUILD_TIME_DEFAULT}" CACHE STRING "Build-time text")
set(ZEP_BUILD_ID "local" CACHE STRING "Build-id text")
