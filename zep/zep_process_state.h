// The library's process-wide state, in one list. Everything else lives in
// the context that ZEP_Init returns (zep/link/zep_core.h) or in the module
// records it points at, so this is all that outlives a ZEP_Deinit or is
// shared by two instances. A new global belongs here too, with who writes it
// and what guards it.
//
// Set before ZEP_Init and read by it (zep/api/zep_init.cpp):
//   g_zep_handle            the running instance, or NULL; written by
//                           ZEP_Init and ZEP_Deinit, tested by every export.
//   g_zep_log_level,        ZEP_SetLog's level and directory, read when the
//   g_zep_log_dir           log is made at the start.
//   g_zep_hdr_size_queried  set by ZEP_GetLinkHdrSize; ZEP_LINK_Send refuses
//                           until it is.
// The log (zep/util/zep_log.cpp):
//   g_zep_log               the one log; set at the start, cleared at the
//                           stop, read through zep_log_get (atomic).
//   g_zep_log_cb            stored by ZEP_Log_CB, never called.
// Random numbers:
//   g_zep_rand_seed, g_zep_rand_mutex  zep_rand's counter and its lock
//                           (zep/util/zep_timer.cpp).
//   zep_jitter.cpp's state  the jitter generator, its lock and its pin for
//                           tests (zep/util/zep_jitter.cpp).
//   zep_nat_stun.cpp's generator  the STUN transaction ids, under its own
//                           mutex (zep/util/zep_nat_stun.cpp).
// The gateway (zep/connect/zep_ngw.cpp):
//   g_zep_ngw_domain, g_zep_ngw_port  ZEP_SetNgw_domain's host and port,
//                           read by every gateway query.
// The NAT test (zep/util/zep_nat_trigger.cpp):
//   g_zep_stun_default_host the build's STUN server (constant).
// The LAN search (zep/discovery):
//   g_zep_local_addr, g_zep_local_addr_deadline  the local address the
//                           search answers with, kept for a few seconds
//                           (zep_search.cpp), with g_local_addr_lock and the
//                           address it probes with (g_probe_addr).
//   g_listen_addr, g_dest_addr  the broadcast sockets' addresses, fixed at
//                           load from the build's settings (zep_broadcast.cpp).
// Per thread, not per process:
//   t_pins, t_npins         the link pins this thread holds
//                           (zep/link/zep_link_guard.cpp).
//   t_reporting_module      the bandwidth module whose report this thread is
//                           making (zep/link/zep_link_bwstat.cpp).
#pragma once
