/*
 * Checks a fixed-capacity map that hands out slots of a caller-supplied item array, either without
 * a key (alloc) or bound to a nonzero key (put), and takes them back by key, by item address or
 * all at once. The pointers it returns lie inside the caller's array, so the tests identify a slot
 * by comparing addresses. MapFixture supplies a four-slot map over pre-filled storage, while the
 * plain tests build their own where capacity or names matter. The choice of slot depends on the
 * last one handed out, so the order of alloc, put and remove calls in a test is part of what it
 * checks.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "zep/util/zep_map.h"

using zep_test::level_of;
using zep_test::LogCapture;

namespace {

// The 4-byte number and the 12 characters fill 16 bytes without padding, so all_zero over a whole
// Item looks only at real fields.
struct Item {
    uint32_t a;
    char text[12];
};

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

class MapFixture : public testing::Test {
  protected:
    static constexpr int kCap = 4;
    void SetUp() override {
        // The pattern goes in before create, so zeroes found later were written by the map and
        // were not there by chance.
        memset(storage, 0xAB, sizeof(storage));
        map = zep_map_create("Test", "sid", storage, kCap, sizeof(Item));
        ASSERT_NE(map, nullptr);
    }
    // Runs even when SetUp fails its assertion; map is then null, which destroy accepts.
    void TearDown() override { zep_map_destroy(&map); }
    int slot_of(void *item) const { return (int)((Item *)item - storage); }
    int alloc_slot() {
        void *p = zep_map_alloc(map);
        return p == nullptr ? -1 : slot_of(p);
    }

    // Map entries point into this array, so it must stay in place until the map is destroyed.
    Item storage[kCap];
    zep_map_t *map = nullptr;
};

} // namespace

TEST_F(MapFixture, CreateZeroesStorageAndBindsSlots) {
    EXPECT_TRUE(all_zero(storage, sizeof(storage)));
    EXPECT_STREQ(map->name, "Test");
    EXPECT_STREQ(map->key_name, "sid");
    EXPECT_EQ(zep_map_count(map), 0);
    EXPECT_EQ(zep_map_capacity(map), kCap);
    // -1 means that nothing was handed out yet, which makes slot 0 the slot after last.
    EXPECT_EQ(map->last, -1);
    for (int i = 0; i < kCap; i++) EXPECT_EQ(map->entries[i].data, &storage[i]);
}

TEST(Map, CreateNamesAndRejects) {
    Item s[2];
    zep_map_t *m = zep_map_create(nullptr, nullptr, s, 2, sizeof(Item));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "map");
    EXPECT_STREQ(m->key_name, "key");
    zep_map_destroy(&m);
    EXPECT_EQ(m, nullptr);
    std::string longname(40, 'n');
    m = zep_map_create(longname.c_str(), "k", s, 2, sizeof(Item));
    ASSERT_NE(m, nullptr);
    // A 40-character name is cut to 31 characters rather than refused.
    EXPECT_EQ(strlen(m->name), 31u);
    zep_map_destroy(&m);
    EXPECT_EQ(zep_map_create("x", "k", s, -1, sizeof(Item)), nullptr);
    EXPECT_EQ(zep_map_create("x", "k", s, 2, -1), nullptr);
    // Destroy accepts a null argument and also a variable that an earlier destroy has set to null,
    // so calling it twice on one variable is allowed.
    zep_map_destroy(nullptr);
    zep_map_destroy(&m);
}

// Next-fit allocation: each row frees some slots after an initial sequence
// of allocations and checks which slot the next allocation takes.
TEST(Map, NextFitAllocationOrderTable) {
    struct Case {
        const char *what;
        // Slots go out as 0, 1, 2 and so on, so last is initial_allocs - 1 when the freeing
        // starts. In the final row last is 3 and slots 2 and 0 are free: the scan wraps to 0 and
        // stops there, whatever the order of freeing.
        int initial_allocs;
        std::vector<int> freed;
        // A slot index, or -1 when alloc must return null.
        int expected;
    } cases[] = {
        {"fresh map takes slot 0", 0, {}, 0},
        {"then slots in order", 3, {}, 3},
        {"last was final slot: scan from 0 finds freed 1", 4, {1}, 1},
        {"slot after last is free: taken before lower freed slot", 2, {0}, 2},
        {"full map", 4, {}, -1},
        {"last final slot, several freed: lowest", 4, {2, 0}, 0},
    };
    for (const auto &c : cases) {
        Item s[4];
        zep_map_t *m = zep_map_create("T", "k", s, 4, sizeof(Item));
        for (int i = 0; i < c.initial_allocs; i++) ASSERT_EQ(zep_map_alloc(m), &s[i]) << c.what;
        // These slots were never given a key, so they can be removed only by address.
        for (int f : c.freed) zep_map_remove_by_data(m, &s[f]);
        void *p = zep_map_alloc(m);
        EXPECT_EQ(p == nullptr ? -1 : (int)((Item *)p - s), c.expected) << c.what;
        zep_map_destroy(&m);
    }
}

TEST(Map, NextFitRestartsAtZeroWhenSlotAfterLastIsBusy) {
    Item s[4];
    zep_map_t *m = zep_map_create("T", "k", s, 4, sizeof(Item));
    // Slots 0,1,2 handed out; free 0 and 1; slot 3 then 0 (3 is taken after
    // 2; after 3 the scan restarts at 0), then 1.
    for (int i = 0; i < 3; i++) zep_map_alloc(m);
    zep_map_remove_by_data(m, &s[0]);
    zep_map_remove_by_data(m, &s[1]);
    EXPECT_EQ(zep_map_alloc(m), &s[3]);
    EXPECT_EQ(zep_map_alloc(m), &s[0]);
    EXPECT_EQ(zep_map_alloc(m), &s[1]);
    EXPECT_EQ(zep_map_alloc(m), nullptr);
    // Free 2 while last is 1: slot 2 is the slot after the last.
    zep_map_remove_by_data(m, &s[2]);
    EXPECT_EQ(zep_map_alloc(m), &s[2]);
    zep_map_destroy(&m);
}

TEST(Map, ZeroCapacityIsAlwaysFull) {
    // Zero capacity needs no storage. The count of 0 already equals the capacity, so a request for
    // a slot fails at once.
    zep_map_t *m = zep_map_create("Z", "k", nullptr, 0, sizeof(Item));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(zep_map_alloc(m), nullptr);
    EXPECT_EQ(zep_map_put(m, 5, nullptr), nullptr);
    EXPECT_EQ(zep_map_count(m), 0);
    int32_t cursor = 0;
    EXPECT_EQ(zep_map_next(m, &cursor), nullptr);
    zep_map_destroy(&m);
}

TEST_F(MapFixture, PutExistingKeyReturnsSameItemWhateverTheHint) {
    void *a = zep_map_put(map, 7, nullptr);
    ASSERT_NE(a, nullptr);
    void *other = zep_map_alloc(map);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(zep_map_count(map), 2);
    // Key 7 already owns a slot, so the hint is passed over: the count stays 2 and the hinted slot
    // remains allocated without a key.
    EXPECT_EQ(zep_map_put(map, 7, other), a);
    EXPECT_EQ(zep_map_count(map), 2);
    EXPECT_EQ(zep_map_get_key(map, other), 0u);
}

TEST_F(MapFixture, KeyZeroAndNullArgumentsAreNeutral) {
    // Key 0 stands for "no key", and get_key also returns it for a slot without one, so it cannot
    // be stored. The unchanged count shows that put refuses it without taking a slot.
    EXPECT_EQ(zep_map_put(map, 0, nullptr), nullptr);
    EXPECT_EQ(zep_map_count(map), 0);
    EXPECT_EQ(zep_map_get(map, 0), nullptr);
    EXPECT_EQ(zep_map_remove(map, 0), -1);
    EXPECT_EQ(zep_map_find_by_key(map, 0), nullptr);
    EXPECT_EQ(zep_map_get(nullptr, 1), nullptr);
    EXPECT_EQ(zep_map_put(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(zep_map_alloc(nullptr), nullptr);
    EXPECT_EQ(zep_map_remove(nullptr, 1), -1);
    // With a null map, counts and status calls give -1 and lookups give null, but lock and unlock
    // give 0.
    EXPECT_EQ(zep_map_count(nullptr), -1);
    EXPECT_EQ(zep_map_capacity(nullptr), -1);
    EXPECT_EQ(zep_map_clear(nullptr), -1);
    EXPECT_EQ(zep_map_lock(nullptr), 0);
    EXPECT_EQ(zep_map_unlock(nullptr), 0);
    EXPECT_EQ(zep_map_get_key(nullptr, storage), 0u);
    EXPECT_EQ(zep_map_get_key(map, nullptr), 0u);
    int32_t cursor = 0;
    EXPECT_EQ(zep_map_next(nullptr, &cursor), nullptr);
    EXPECT_EQ(zep_map_next(map, nullptr), nullptr);
    EXPECT_EQ(free_item(nullptr, map->entries), -1);
    EXPECT_EQ(free_item(map, nullptr), -1);
    EXPECT_EQ(alloc_item(nullptr), nullptr);
    zep_map_remove_by_data(nullptr, storage);
    zep_map_remove_by_data(map, nullptr);
}

TEST_F(MapFixture, AllocatedItemIsInvisibleUntilKeyed) {
    Item *it = (Item *)zep_map_alloc(map);
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(all_zero(it, sizeof(*it)));
    // The count covers held slots, not keys, so it is 1 here although walking and lookup find
    // nothing.
    EXPECT_EQ(zep_map_count(map), 1);
    int32_t cursor = 0;
    EXPECT_EQ(zep_map_next(map, &cursor), nullptr);
    EXPECT_EQ(zep_map_get(map, 42), nullptr);
    EXPECT_EQ(zep_map_remove(map, 42), -1);
    EXPECT_EQ(zep_map_get_key(map, it), 0u);
    // Passing the allocated item as third argument binds the key to that slot instead of taking
    // another, so the count stays 1.
    EXPECT_EQ(zep_map_put(map, 42, it), it);
    EXPECT_EQ(zep_map_count(map), 1);
    EXPECT_EQ(zep_map_get(map, 42), it);
    EXPECT_EQ(zep_map_get_key(map, it), 42u);
    cursor = 0;
    EXPECT_EQ(zep_map_next(map, &cursor), it);
}

TEST_F(MapFixture, RemoveZeroesItemAndForgetsIt) {
    Item *it = (Item *)zep_map_put(map, 9, nullptr);
    ASSERT_NE(it, nullptr);
    // Nonzero contents are needed here, or the zero check after the removal would prove nothing.
    it->a = 0xDEADBEEF;
    strcpy(it->text, "hello");
    EXPECT_EQ(zep_map_remove(map, 9), 0);
    EXPECT_TRUE(all_zero(it, sizeof(*it)));
    EXPECT_EQ(zep_map_find_by_data(map, it), nullptr);
    EXPECT_EQ(zep_map_get(map, 9), nullptr);
    EXPECT_EQ(zep_map_count(map), 0);
    EXPECT_EQ(zep_map_remove(map, 9), -1);
    // An address that is no item of the map is not found either.
    EXPECT_EQ(zep_map_find_by_data(map, (char *)it + 1), nullptr);
}

TEST_F(MapFixture, FreeingAFreeSlotKeepsTheCount) {
    zep_map_put(map, 1, nullptr);
    zep_map_put(map, 2, nullptr);
    ASSERT_EQ(zep_map_count(map), 2);
    zep_map_entry_t *e = zep_map_find_by_key(map, 1);
    ASSERT_NE(e, nullptr);
    // The entry is freed directly, not through zep_map_remove, so the test holds the lock itself
    // around these calls.
    zep_map_lock(map);
    // Only this first call lowers the count, from 2 to 1. The repeat meets a slot already free and
    // the foreign entry is zeroed, so both return 0 without counting; counting all three would end
    // at -1.
    EXPECT_EQ(free_item(map, e), 0);
    EXPECT_EQ(free_item(map, e), 0);
    zep_map_entry_t foreign = {};
    EXPECT_EQ(free_item(map, &foreign), 0);
    zep_map_unlock(map);
    EXPECT_EQ(zep_map_count(map), 1);
    EXPECT_NE(zep_map_get(map, 2), nullptr);
}

TEST(Map, WalkVisitsKeyedSlotsInOrderWithCursor) {
    Item s[12];
    zep_map_t *m = zep_map_create("W", "k", s, 12, sizeof(Item));
    int32_t cursor = 0;
    EXPECT_EQ(zep_map_next(m, &cursor), nullptr);
    EXPECT_EQ(cursor, 0);
    // Slots 0 to 9 are held but only 5 and 9 get keys, so the walk has to skip held slots as well
    // as free ones.
    for (int i = 0; i < 10; i++) zep_map_alloc(m);
    zep_map_put(m, 55, &s[5]);
    zep_map_put(m, 99, &s[9]);
    cursor = 0;
    EXPECT_EQ(zep_map_next(m, &cursor), &s[5]);
    // The cursor is the index where the next scan begins, one past the slot just returned.
    EXPECT_EQ(cursor, 6);
    EXPECT_EQ(zep_map_next(m, &cursor), &s[9]);
    EXPECT_EQ(cursor, 10);
    EXPECT_EQ(zep_map_next(m, &cursor), nullptr);
    // A walk that finds nothing leaves the cursor alone, so a later call would look at slots 10
    // and 11 again.
    EXPECT_EQ(cursor, 10);
    cursor = 12;
    EXPECT_EQ(zep_map_next(m, &cursor), nullptr);
    EXPECT_EQ(cursor, 12);
    zep_map_destroy(&m);
}

TEST_F(MapFixture, ClearFreesEverythingAndRestartsAtSlotZero) {
    for (uint32_t k = 1; k <= (uint32_t)kCap; k++) {
        Item *it = (Item *)zep_map_put(map, k, nullptr);
        ASSERT_NE(it, nullptr);
        it->a = k;
    }
    EXPECT_EQ(zep_map_put(map, 100, nullptr), nullptr);
    EXPECT_EQ(zep_map_clear(map), 0);
    EXPECT_EQ(zep_map_count(map), 0);
    // Alloc would give slot 0 even with last still at 3, because the scan wraps, so this check is
    // the one that shows the reset.
    EXPECT_EQ(map->last, -1);
    EXPECT_TRUE(all_zero(storage, sizeof(storage)));
    for (int i = 0; i < kCap; i++) {
        EXPECT_EQ(map->entries[i].used, 0);
        EXPECT_EQ(map->entries[i].key, 0u);
    }
    EXPECT_EQ(alloc_slot(), 0);
}

TEST(Map, LogLinesOfPutRemoveFullClearAndDestroy) {
    LogCapture cap(LogCapture::through_file);
    Item s[2];
    zep_map_t *m = zep_map_create("Link", "sid", s, 2, sizeof(Item));
    zep_map_put(m, 11, nullptr);
    zep_map_put(m, 12, nullptr);
    EXPECT_EQ(zep_map_put(m, 13, nullptr), nullptr);
    zep_map_remove(m, 11);
    zep_map_clear(m);
    zep_map_destroy(&m);
    // The refused put of key 13 gives entries 4 to 6, counted from 0; removing 11 gives entries 7
    // and 8, clear entry 9 and destroy entry 10. Create logs nothing, and the figures in
    // alloc_item and free_item lines are the count after the step.
    std::vector<std::string> expected = {
        "map:Link alloc_item @ 0  1/2",
        "map:Link sid:11",
        "map:Link alloc_item @ 1  2/2",
        "map:Link sid:12",
        "map:Link alloc_item @ 1  failed, 2/2",
        "map:Link sid:13",
        "map:Link  error is full: 2/2",
        "map:Link sid:11",
        "map:Link free_item @ 0  1/2",
        "map:Link clear 0/2",
        "map:Link",
    };
    EXPECT_EQ(cap.messages(), expected);
    auto lines = cap.file_lines();
    // The levels below are read by fixed index, so the line count must match first.
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(level_of(lines[4]), "ERROR");
    EXPECT_EQ(level_of(lines[6]), "ERROR");
    EXPECT_EQ(level_of(lines[9]), "INFO");
    EXPECT_EQ(level_of(lines[1]), "DEBUG");
}

TEST(Map, ConcurrentPutRemoveKeepsCountConsistent) {
    constexpr int kCap = 64;
    static Item s[kCap];
    zep_map_t *m = zep_map_create("C", "k", s, kCap, sizeof(Item));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([m, t] {
            for (int round = 0; round < 200; round++) {
                // Each thread has eight keys of its own, such as 201 to 208 for t = 2, so no
                // thread removes another's key. At most 4 * 8 = 32 of the 64 slots are held at
                // once, so put cannot fail for lack of room. Starting k at 1 keeps thread 0 off
                // key 0.
                for (uint32_t k = 1; k <= 8; k++) ASSERT_NE(zep_map_put(m, (uint32_t)t * 100 + k, nullptr), nullptr);
                for (uint32_t k = 1; k <= 8; k++) ASSERT_EQ(zep_map_remove(m, (uint32_t)t * 100 + k), 0);
            }
        });
    for (auto &th : threads) th.join();
    // Every put was paired with a remove, so an update lost between threads would show as a count
    // other than 0.
    EXPECT_EQ(zep_map_count(m), 0);
    zep_map_destroy(&m);
}

// Finding a slot by its item's address: every held slot, and nothing for
// addresses before, inside, between or past the items, or for free slots.
TEST_F(MapFixture, FindByDataOnlyForHeldItems) {
    // A fresh map fills in order, so keys 10 to 13 land in slots 0 to 3 and removing 12 empties
    // slot 2.
    for (int i = 0; i < kCap; i++) ASSERT_NE(zep_map_put(map, (uint32_t)(10 + i), nullptr), nullptr);
    zep_map_remove(map, 12);
    for (int i = 0; i < kCap; i++) {
        zep_map_entry_t *e = zep_map_find_by_data(map, &storage[i]);
        if (i == 2) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr) << i;
            EXPECT_EQ(e->key, (uint32_t)(10 + i));
        }
    }
    EXPECT_EQ(zep_map_find_by_data(map, (char *)storage - sizeof(Item)), nullptr);
    EXPECT_EQ(zep_map_find_by_data(map, (char *)&storage[1] + 3), nullptr);
    EXPECT_EQ(zep_map_find_by_data(map, &storage[kCap]), nullptr);
    // This offset is a whole multiple of the item size, so only a range check can reject it,
    // whereas the address inside item 1 fails on alignment alone.
    EXPECT_EQ(zep_map_find_by_data(map, (char *)&storage[kCap] + 1000 * sizeof(Item)), nullptr);
}

// A lookup remembers the slot it found a key in. Whatever happens to that
// slot afterwards (freed, given another key, the key moved elsewhere), a
// lookup answers what a scan would.
TEST_F(MapFixture, RememberedSlotNeverAnswersForAnotherKey) {
    Item *a = (Item *)zep_map_put(map, 5, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(zep_map_get(map, 5), a); // remembered
    EXPECT_EQ(zep_map_remove(map, 5), 0);
    EXPECT_EQ(zep_map_get(map, 5), nullptr);
    Item *b = (Item *)zep_map_put(map, 6, nullptr); // next fit: another slot
    // Key 5 was in slot 0 at first. Last stays 0 after the removal, so 6 takes slot 1 and 5 now
    // takes slot 2.
    Item *c = (Item *)zep_map_put(map, 5, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zep_map_get(map, 6), b);
    EXPECT_EQ(zep_map_get(map, 5), c);
    // The remembered slot takes another key: the old one is gone from it.
    EXPECT_EQ(zep_map_put(map, 9, c), c);
    // Key 9 was not in the map, so put followed the hint and replaced key 5 in that slot.
    EXPECT_EQ(zep_map_get(map, 5), nullptr);
    EXPECT_EQ(zep_map_get(map, 9), c);
    EXPECT_EQ(zep_map_get(map, 6), b);
    zep_map_clear(map);
    EXPECT_EQ(zep_map_get(map, 9), nullptr);
    EXPECT_EQ(zep_map_get(map, 6), nullptr);
}
