// Pins and retirement of link records (see zep_link_guard.h). The state of
// each record slot lives in the context's link_guards, which the map never
// zeroes; the map's mutex orders pins against the start of a close.
#include "zep/link/zep_link_guard.h"

#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

namespace {

// The pins this thread holds. Nesting is shallow: a receive handler's pin,
// and at most a report's pin inside the callbacks it runs.
constexpr int k_pins_max = 8;
struct own_pin {
    const zep_link_core_t *core;
    int32_t slot;
};
thread_local own_pin t_pins[k_pins_max];
thread_local int t_npins = 0;

int32_t slot_of(const zep_link_core_t *core, const zep_link_t *link) {
    if (!core || !link || link < core->link_items || link >= core->link_items + ZEP_LINK_MAX) return -1;
    return static_cast<int32_t>(link - core->link_items);
}

uint32_t own_pins(const zep_link_core_t *core, int32_t slot) {
    uint32_t n = 0;
    for (int i = 0; i < t_npins; ++i) n += t_pins[i].core == core && t_pins[i].slot == slot;
    return n;
}

void add_pin(zep_link_core_t *core, int32_t slot) {
    zep_link_guard_t &g = core->link_guards[slot];
    __atomic_add_fetch(&g.busy, 1u, __ATOMIC_ACQ_REL);
    t_pins[t_npins++] = own_pin{core, slot};
}

// Under the map mutex: the record is in the table and no close has begun.
bool pin_locked(zep_link_core_t *core, int32_t slot) {
    if (slot < 0 || t_npins >= k_pins_max) return false;
    if (zep_ld(core->link_guards[slot].closing)) return false;
    add_pin(core, slot);
    return true;
}

// Under the map mutex: no new pin from here on.
void close_locked(zep_link_core_t *core, int32_t slot) { zep_st(core->link_guards[slot].closing, uint8_t{1}); }

} // namespace

void link_guard_reset(zep_link_core_t *core, const zep_link_t *link) {
    if (int32_t slot = slot_of(core, link); slot >= 0) zep_st(core->link_guards[slot].closing, uint8_t{0});
}

void link_guard_free(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !link || !core->links) return;
    int32_t slot = slot_of(core, link);
    uint32_t sid = zep_ld(link->sid);
    zep_map_lock(core->links);
    if (slot >= 0) close_locked(core, slot);
    // Freed by key only when the key is this record's: a record whose sid
    // was never bound (or was refused) must not free another's slot.
    zep_map_entry_t *e = zep_map_find_by_key(core->links, sid);
    if (e && e->data == link)
        zep_map_remove_locked(core->links, sid);
    else
        zep_map_remove_by_data_locked(core->links, link);
    if (slot >= 0) __atomic_add_fetch(&core->link_guards[slot].gen, 1u, __ATOMIC_ACQ_REL);
    zep_map_unlock(core->links);
}

zep_link_t *link_pin(zep_link_core_t *core, uint32_t sid) {
    if (!core || !core->links || sid == 0) return nullptr;
    zep_link_t *link = nullptr;
    zep_map_lock(core->links);
    zep_map_entry_t *e = zep_map_find_by_key(core->links, sid);
    auto *found = e ? static_cast<zep_link_t *>(e->data) : nullptr;
    if (found && pin_locked(core, slot_of(core, found))) link = found;
    zep_map_unlock(core->links);
    return link;
}

bool link_pin_record(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !core->links || slot_of(core, link) < 0) return false;
    zep_map_lock(core->links);
    bool ok = zep_map_find_by_data(core->links, link) && pin_locked(core, slot_of(core, link));
    zep_map_unlock(core->links);
    return ok;
}

bool link_pin_retired(zep_link_core_t *core, const zep_link_t *link) {
    int32_t slot = slot_of(core, link);
    if (slot < 0 || t_npins >= k_pins_max) return false;
    add_pin(core, slot);
    return true;
}

void link_unpin(zep_link_core_t *core, zep_link_t *link) {
    int32_t slot = slot_of(core, link);
    if (slot < 0) return;
    for (int i = t_npins - 1; i >= 0; --i) {
        if (t_pins[i].core != core || t_pins[i].slot != slot) continue;
        t_pins[i] = t_pins[--t_npins];
        __atomic_sub_fetch(&core->link_guards[slot].busy, 1u, __ATOMIC_ACQ_REL);
        return;
    }
}

int32_t link_retire(zep_link_core_t *core, zep_link_t *link, uint32_t sid) {
    int32_t slot = slot_of(core, link);
    if (slot < 0 || !core->links) return -1;
    zep_link_guard_t &g = core->link_guards[slot];
    zep_map_lock(core->links);
    zep_map_entry_t *e = sid != 0 ? zep_map_find_by_key(core->links, sid) : zep_map_find_by_data(core->links, link);
    bool in_table = e && e->data == link;
    uint32_t gen = zep_ld(g.gen);
    // The first close claims the record; any other waits for it instead.
    bool first = in_table && !zep_ld(g.closing);
    if (first) close_locked(core, slot);
    zep_map_unlock(core->links);
    if (!in_table) return -1;
    uint32_t mine = own_pins(core, slot);
    if (first) {
        while (__atomic_load_n(&g.busy, __ATOMIC_ACQUIRE) > mine) zep_msleep(1);
        return 0;
    }
    // The first close may be waiting for this thread's own pin: it frees
    // the record once this thread lets go, and nothing else runs for it.
    if (mine == 0)
        while (zep_ld(g.gen) == gen) zep_msleep(1);
    return 1;
}
