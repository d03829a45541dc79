// RKCollection: insertion order, the references it holds, removal, keys and
// its capacity limit.
#include <gtest/gtest.h>

#include <vector>

#include "asio/rk_collection.h"
#include "asio/rk_string.h"

namespace {

// An object that records its deletion and answers to its own key.
struct Probe : RKObject {
    Probe(int k, std::vector<int>* deleted) : key(k), log(deleted) {}
    ~Probe() override {
        if (log) log->push_back(key);
    }
    bool matches(const void* k) const override { return *static_cast<const int*>(k) == key; }
    int key;
    std::vector<int>* log;
};

TEST(RKCollectionTest, KeepsOrderHoldsOneReferenceAndReleasesOnRemoval) {
    std::vector<int> deleted;
    auto* c = new RKCollection;
    c->addRef();
    std::vector<Probe*> items;
    for (int i = 0; i < 12; ++i) {  // past 5 and 10: two doublings
        items.push_back(new Probe(i, &deleted));
        ASSERT_TRUE(c->add(items.back()));
    }
    EXPECT_EQ(c->count(), 12);
    EXPECT_EQ(c->capacity(), 20);
    EXPECT_EQ(items[3]->referenceCount(), 1);
    items[3]->addRef();  // a reference of our own survives the removal
    c->remove(items[3]);
    EXPECT_EQ(items[3]->referenceCount(), 1);
    EXPECT_TRUE(deleted.empty());
    c->remove(items[5]);  // its last reference: deleted once
    EXPECT_EQ(deleted, std::vector<int>{5});
    c->remove(items[3]);  // no longer in it: nothing happens
    EXPECT_EQ(items[3]->referenceCount(), 1);
    std::vector<int> order;
    for (int i = 0; i < c->count(); ++i) order.push_back(static_cast<Probe*>(c->at(i))->key);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(c->at(-1), nullptr);
    EXPECT_EQ(c->at(10), nullptr);
    int key = 8;
    EXPECT_EQ(c->indexOfKey(&key), 6);
    EXPECT_EQ(c->findByKey(&key), items[8]);
    EXPECT_EQ(c->indexOfKey(nullptr), -1);
    key = 42;
    EXPECT_EQ(c->findByKey(&key), nullptr);
    EXPECT_TRUE(c->contains(items[0]));
    EXPECT_FALSE(c->contains(nullptr));
    EXPECT_EQ(c->indexOf(items[11]), 9);
    EXPECT_EQ(c->indexOf(nullptr), -1);
    EXPECT_FALSE(c->add(nullptr));
    c->release();  // its last reference: the items go with it
    EXPECT_EQ(deleted.size(), 11u);  // item 5 before, the ten left now
    items[3]->release();
    EXPECT_EQ(deleted.size(), 12u);
}

TEST(RKCollectionTest, DestructionAndRemoveAllReleaseEveryItem) {
    std::vector<int> deleted;
    {
        RKCollection c;
        for (int i = 0; i < 3; ++i) c.add(new Probe(i, &deleted));
        c.removeAll();
        EXPECT_EQ(c.count(), 0);
        EXPECT_EQ(deleted.size(), 3u);
        for (int i = 3; i < 5; ++i) c.add(new Probe(i, &deleted));
    }
    EXPECT_EQ(deleted, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RKCollectionTest, HoldsAtMost40960Items) {
    RKCollection c;
    RKString item("x");
    item.addRef();  // our own reference: the collection never deletes it
    for (int i = 0; i < 40960; ++i) ASSERT_TRUE(c.add(&item)) << i;
    EXPECT_EQ(c.capacity(), 40960);
    EXPECT_FALSE(c.add(&item));
    EXPECT_EQ(c.count(), 40960);
    EXPECT_EQ(item.referenceCount(), 40961);
    c.removeAll();
    EXPECT_EQ(item.referenceCount(), 1);
}

TEST(RKCollectionTest, GrowToNoMoreThanTheCapacityAddsFive) {
    RKCollection c;
    ASSERT_TRUE(c.grow(0));
    EXPECT_EQ(c.capacity(), 10);
    ASSERT_TRUE(c.grow(7));
    EXPECT_EQ(c.capacity(), 15);
    ASSERT_TRUE(c.grow(64));
    EXPECT_EQ(c.capacity(), 64);
}

}  // namespace
