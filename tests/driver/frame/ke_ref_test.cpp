// Reference-counted objects and the 64-slot reference list: capacity,
// removal, order, and deletion of exactly the members nobody else holds.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/platform_checks.h"
#include "driver/frame/ke_ref.h"
#include "platform/kernel/pool.h"

namespace {

// A listed object that counts its destructions.
struct Counted : KeRefObject {
    // Static, so it outlives each test and has to be set back to 0 in SetUp.
    static inline int destroyed = 0;
    ~Counted() override { ++destroyed; }
};

struct RefListTest : ::testing::Test {
    size_t poolBefore = 0;
    void SetUp() override {
        Counted::destroyed = 0;
        poolBefore = plat::poolOutstanding();
    }
    // Runs after the test body's lists are gone. Their destructors delete the members nobody else
    // holds, so whatever is still outstanding here was leaked by the list or by the test.
    void TearDown() override {
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        testing_support::expectNoViolation();
    }

    // Copies the members in slot order, so one comparison checks content, order and count
    // together.
    static std::vector<KeRefObject*> members(const KeRefList& list) {
        std::vector<KeRefObject*> out;
        for (int i = 0; i < list.count(); ++i) out.push_back(list.get(i));
        return out;
    }
};

// Indices 0 to 63 fill the list, so objects[64] is the refused one. Its count stays 0, which shows
// that add() takes a reference only once it has a slot.
TEST_F(RefListTest, SixtyFifthAddIsRefusedWithoutAReference) {
    KeRefList list;
    std::vector<Counted*> objects;
    for (int i = 0; i < 65; ++i) objects.push_back(new Counted);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(list.add(objects[i])) << i;
    EXPECT_FALSE(list.add(objects[64]));
    EXPECT_EQ(objects[64]->referenceCount(), 0);
    EXPECT_FALSE(list.contains(objects[64]));
    EXPECT_FALSE(list.add(nullptr));
    EXPECT_EQ(list.count(), 64);
    EXPECT_EQ(list.get(63), objects[63]);
    EXPECT_EQ(list.get(64), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(objects[i]->referenceCount(), 1) << i;
    list.clearAndDelete();
    EXPECT_EQ(Counted::destroyed, 64);
    // Never became a member, so clearAndDelete() did not touch it and the test still owns it.
    delete objects[64];
}

TEST_F(RefListTest, RemoveOfANonMemberReturnsNullAndChangesNothing) {
    KeRefList list;
    auto *a = new Counted, *b = new Counted, *outsider = new Counted;
    list.add(a);
    list.add(b);
    EXPECT_EQ(list.remove(outsider), nullptr);
    EXPECT_EQ(list.remove(nullptr), nullptr);
    EXPECT_EQ(members(list), (std::vector<KeRefObject*>{a, b}));
    EXPECT_EQ(a->referenceCount(), 1);
    EXPECT_EQ(b->referenceCount(), 1);
    EXPECT_EQ(outsider->referenceCount(), 0);
    EXPECT_FALSE(list.contains(outsider));
    EXPECT_FALSE(list.contains(nullptr));
    list.removeAndDelete(outsider);  // not a member: not deleted either
    EXPECT_EQ(Counted::destroyed, 0);
    // Only the outsider is deleted by hand; a and b go with the list's destructor.
    delete outsider;
}

TEST_F(RefListTest, RemoveKeepsTheOrderAndReleasesWithoutDeleting) {
    KeRefList list;
    auto *a = new Counted, *b = new Counted, *c = new Counted, *d = new Counted;
    for (auto* o : {a, b, c, d}) list.add(o);
    // remove() hands the object back with the list's reference dropped. At a count of 0 nobody
    // else will delete it, so it is now the caller's to add again or delete.
    EXPECT_EQ(list.remove(b), b);
    EXPECT_EQ(b->referenceCount(), 0);
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(members(list), (std::vector<KeRefObject*>{a, c, d}));
    // The members after b moved down one slot, so index 3 now lies past the end.
    EXPECT_EQ(list.get(3), nullptr);
    EXPECT_EQ(list.remove(a), a);
    EXPECT_EQ(members(list), (std::vector<KeRefObject*>{c, d}));
    // The freed slot takes the next member.
    list.add(b);
    EXPECT_EQ(members(list), (std::vector<KeRefObject*>{c, d, b}));
    // removeAndDelete deletes only when the list's reference was the last.
    d->addRef();
    // With the extra reference d stands at 2; the list's release leaves 1 and d survives. For c
    // below the same call goes from 1 to 0 and deletes it.
    list.removeAndDelete(d);
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(d->referenceCount(), 1);
    list.removeAndDelete(c);
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(members(list), (std::vector<KeRefObject*>{b}));
    // release() only lowers the count, even to 0, so the delete must follow.
    d->release();
    delete d;
    delete a;
}

TEST_F(RefListTest, ClearAndDeleteDeletesOnlyTheUnreferencedMembers) {
    KeRefList list;
    auto *a = new Counted, *kept = new Counted, *c = new Counted;
    for (auto* o : {a, kept, c}) list.add(o);
    kept->addRef();  // held elsewhere too
    // The counts of a and c go from 1 to 0 and both are deleted; kept goes from 2 to 1 and only
    // leaves the list.
    list.clearAndDelete();
    EXPECT_EQ(Counted::destroyed, 2);
    EXPECT_EQ(kept->referenceCount(), 1);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get(0), nullptr);
    // The list is usable again from slot 0.
    EXPECT_TRUE(list.add(kept));
    EXPECT_EQ(list.get(0), kept);
    list.clear();
    EXPECT_EQ(kept->referenceCount(), 1);
    kept->release();
    delete kept;
}

TEST_F(RefListTest, MemberOfTwoListsLivesUntilTheSecondLetsGo) {
    auto* shared = new Counted;
    // On the heap so that its destructor can run in mid-test, while the second list still holds
    // the object.
    auto* first = new KeRefList;
    KeRefList second;
    first->add(shared);
    second.add(shared);
    EXPECT_EQ(shared->referenceCount(), 2);
    delete first;  // the destructor runs clearAndDelete
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(shared->referenceCount(), 1);
    second.clearAndDelete();
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(RefListTest, ClearReleasesWithoutDeleting) {
    KeRefList list;
    auto *a = new Counted, *b = new Counted;
    list.add(a);
    list.add(b);
    list.clear();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_TRUE(a->isUnreferenced());
    EXPECT_TRUE(b->isUnreferenced());
    // clear() left both at a count of 0 and in no list, so the test has to delete them.
    delete a;
    delete b;
}

// A list is itself a reference-counted object. Deleting the outer one takes the inner from 1 to 0
// and deletes it, and the inner destructor then deletes its own two members: 2 plus the outer
// list's 1 makes 3.
TEST_F(RefListTest, NestedListIsDeletedWithItsMembers) {
    auto* outer = new KeRefList;
    auto* inner = new KeRefList;
    inner->add(new Counted);
    inner->add(new Counted);
    outer->add(inner);
    outer->add(new Counted);
    delete outer;
    EXPECT_EQ(Counted::destroyed, 3);
}

}  // namespace
