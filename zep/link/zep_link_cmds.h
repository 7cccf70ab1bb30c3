// The receive path's command table: for every command it knows, one row
// says how long a message must be, who may send it for an existing link,
// whether it may create a link for a sid that no link holds, and who
// handles it (the link core's own handler, then the owning module's).
// Adding a command is one row in zep_link_cmds.cpp and its handler.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

// Which connections may carry a command for a link that exists already. A
// sid alone (15 random bits for a direct link) must not let another
// connection inject data into a link, keep it alive, close it, or bind
// itself as its main or second connection.
enum class zep_sender : uint8_t {
    any,            // no rule of the link core
    owner,          // the owning module's handler asks (the device: its server link's connection)
    own,            // one of the link's own connections, the main one or the second channel
    own_or_unbound, // also any connection while the link has no main connection (it binds one)
    own_or_server,  // also a device's connection to the peer-to-peer server, which
                    // forwards second channels and V2 messages
    p2p_server,     // the client's connection to the peer-to-peer server of this
                    // connect (the channel check and relay request are asked there),
                    // or a device's connection to that server
    p2p_only,       // the client's connection to the peer-to-peer server only
    main_conn,      // the link's main connection alone: the relay login goes out
                    // on it, so the relay's answer comes back on it
    device_server,  // a device's connection to the peer-to-peer server
};

// Whether a message for a sid that no link holds makes a (passive) link.
enum class zep_creates : uint8_t {
    no,
    any,    // from any connection
    peer,   // from any connection, by a peer: counted against that connection's
            // share and ended when left unbound (ZEP_LINK_UNOPENED_S)
    server, // only from the device's connection to the peer-to-peer server
};

// A length that depends on the message.
enum class zep_len_rule : uint8_t {
    fixed,
    chan_up,   // rule_len on an up second channel (the 40-byte header)
    status_ok, // rule_len when the status is 0 (a record follows)
};

// One received message that passed the checks: its decoded header (which
// holds the whole message and its length), its command's row (NULL: a
// command the table does not know), the link it names (found, or created as
// a passive link), the key of the connection it came on, and the
// second-channel state read once.
struct zep_link_rmsg_s {
    zep_link_hdr_t hdr;
    const struct zep_link_cmd_s *row;
    zep_link_t *link;
    uint32_t key;
    bool chan_up;
    bool created; // the message created its link (a passive link, uid still empty)
};

// The link core's own part of a command, run first.
typedef void (*zep_link_cmd_fn)(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn,
                                const zep_addr_t *from);

#define ZEP_LINK_OWNER_NONE (-1)

typedef struct zep_link_cmd_s {
    uint32_t cmd;
    int32_t min_len; // whole message, header included: what the handlers read
    zep_len_rule len_rule;
    int32_t rule_len;
    zep_sender sender;
    zep_creates creates;
    zep_link_cmd_fn handler; // NULL: none of the link core
    int8_t owner;            // ZEP_LINK_OWNER_*, or ZEP_LINK_OWNER_NONE
} zep_link_cmd_t;

// The row of cmd; NULL for a command the receive path does not know
// (admitted as 32 bytes from anyone, creating nothing, and not supported).
const zep_link_cmd_t *link_cmd_row(uint32_t cmd);
// Every row, in the table's order (for checks that walk them all).
const zep_link_cmd_t *link_cmd_rows(int32_t *count);

// The smallest message length (header included) the dispatch accepts for
// hdr's command, so that no handler reads past what arrived: the row's
// length under its rule (chan_up: the link's second channel is up, read
// once by the caller), and at least the word at offset 32 when the message
// creates a link (`creating`: it holds that link's second-channel key).
int32_t link_recv_min_len(const zep_link_hdr_t *hdr, bool chan_up, bool creating);

// Who may speak for a link. A message that changes a link is taken only
// from one of that link's own connections, the main one or the second
// channel; every module that answers on behalf of a link or a task (the
// device's answers on its server link, the relay's on its task's
// connections) asks this same question of the link it acts on.
bool link_from_own_connection(const zep_link_t *link, uint32_t key);
// The device's link to the peer-to-peer server: its uid begins with the
// text ("%d") of its connection key.
bool link_is_server_link(const zep_link_t *link);
// Whether the connection `key` may carry `cmd` for the existing `link`, by
// the command's sender rule (commands without a row: any connection).
bool link_sender_allowed(zep_link_core_t *core, const zep_link_t *link, uint32_t cmd, uint32_t key);
// Whether the connection `key` may create a passive link with `cmd` for a
// sid that names no link yet.
bool link_creator_allowed(zep_link_core_t *core, uint32_t cmd, uint32_t key);

// An owner's registration (see zep_link_module_t), at its start and, with
// NULL functions, at its stop.
void link_cmds_register(zep_link_core_t *core, int32_t owner, const zep_link_module_t *module);
// Hands an admitted message to its row's owner: the owner's result, or -1
// when nothing is registered for it.
int32_t link_cmds_to_owner(zep_link_core_t *core, int32_t owner, const zep_link_rmsg_t *m, zep_larq_conn_t *conn);
// Lets every owner name a link that a peer's message has just made.
void link_cmds_name_created(zep_link_core_t *core, zep_link_t *link);
