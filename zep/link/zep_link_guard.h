// Callback safety of link records. A thread that works on a link outside
// the application's own calls (a receive handler, a loss report, a bandwidth report) pins the
// record first and unpins it when done; a close retires the record before
// freeing it: no new pin succeeds from then on, and the close waits until
// the pins of every other thread are gone. Pins of the closing thread itself
// are not waited for, so a close from inside on_data or on_closed returns.
// No lock may be held while waiting: a pinned thread may be inside an
// application callback that closes a link itself.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// The link of sid, pinned; NULL when no link holds sid or its close began.
zep_link_t *link_pin(zep_link_core_t *core, uint32_t sid);
// Pins a record the caller knows; false when it is not in the table or its
// close began.
bool link_pin_record(zep_link_core_t *core, zep_link_t *link);
void link_unpin(zep_link_core_t *core, zep_link_t *link);
// The record was just taken from the map (before its sid is bound).
void link_guard_reset(zep_link_core_t *core, const zep_link_t *link);
// Frees the record's slot: no new pin, and the record leaves the table in
// the same step, so that a close waiting for another's (link_retire)
// returns only once it is gone.
void link_guard_free(zep_link_core_t *core, zep_link_t *link);
// Begins the close of a record and waits until no other thread works on it.
// The record is named by its sid too (0: a record that never had one, found
// by its address), tested under the map's mutex: a slot freed and taken by
// a new link meanwhile is not that link. 0: the record is the caller's to
// free (link_destroy). 1: another close claimed it first and frees it (done
// when this returns, unless this thread itself still works on the record).
// -1: the table no longer holds the record under that sid. Only link_end
// (zep_link_table.h) retires a record.
int32_t link_retire(zep_link_core_t *core, zep_link_t *link, uint32_t sid);
// Pins a record whose close this thread has claimed (link_retire gave 0),
// so that a close from inside that end's own callbacks on this thread
// returns at once instead of waiting for the end to finish.
bool link_pin_retired(zep_link_core_t *core, const zep_link_t *link);
