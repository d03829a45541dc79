// The COM base and the class factory, driven by a template of a test class:
// creation with and without an outer object, failed queries and failed
// constructions leaving the object count as it was, the release during
// destruction, and the factory's own interfaces and server lock.
#include "asio/class_factory.h"

#include <gtest/gtest.h>

namespace {

// {5A1E0C3B-7D29-4F86-B1A4-0E6C92D3F715}
constexpr IID IID_ITest = {0x5a1e0c3b, 0x7d29, 0x4f86, {0xb1, 0xa4, 0x0e, 0x6c, 0x92, 0xd3, 0xf7, 0x15}};
// An interface that TestObject does not implement, for the queries that have to fail.
constexpr IID IID_IOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The protected destructor stops a test from deleting through the interface; the object can go
// only by its reference count.
struct ITest : IUnknown {
    virtual int value() = 0;

protected:
    ~ITest() = default;
};

// Settings and counters are global because the factory reaches TestObject through a plain function
// pointer, which cannot carry a test's own state. SetUp resets them.
struct Behaviour {
    HRESULT constructionResult = S_OK;  // what the construction leaves in the result variable
    bool outOfMemory = false;
    bool touchDuringDestruction = false;
    int created = 0;
    int destroyed = 0;
};
Behaviour gBehaviour;

// The object has two sets of IUnknown methods. Those of ITest forward to the owner, which is the
// outer object under aggregation; the non-delegating ones from CUnknown work on the object's own
// count.
class TestObject final : public ITest, public CUnknown {
public:
    // A failing result is set after the object is fully built, so the factory holds a live object
    // that it has to destroy.
    TestObject(IUnknown* outer, HRESULT* result) : CUnknown(u"test", outer, result) {
        ++gBehaviour.created;
        *result = gBehaviour.constructionResult;
    }
    // The object's own interface is tested first; the rest, IUnknown included, falls to the base.
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (iid == IID_ITest) return getInterface(static_cast<ITest*>(this), object);
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override { return getOwner()->QueryInterface(iid, object); }
    ULONG AddRef() override { return getOwner()->AddRef(); }
    ULONG Release() override { return getOwner()->Release(); }
    int value() override { return 42; }

    static CUnknown* create(IUnknown* outer, HRESULT* result) {
        // Null comes back before anything is constructed, so created stays 0 in this case.
        if (gBehaviour.outOfMemory) return nullptr;
        return new TestObject(outer, result);
    }

private:
    ~TestObject() override {
        ++gBehaviour.destroyed;
        // A reference taken and dropped by the destruction itself must not
        // delete the object a second time.
        if (gBehaviour.touchDuringDestruction) {
            // The last release has already brought the count down to zero. Without protection in
            // the base, this pair would go 0, 1, 0 and start a second delete from inside the
            // first.
            NonDelegatingAddRef();
            NonDelegatingRelease();
        }
    }
};

// An aggregating object that counts what reaches it.
struct Outer final : IUnknown {
    // These are call tallies, not a lifetime: the object lives on the test's stack, and Release
    // returns how often it was called.
    int addRefs = 0, releases = 0, queries = 0;
    // Answers any interface with itself and takes no reference, so addRefs shows only calls made
    // by the inner object or the test.
    HRESULT QueryInterface(REFIID, void** object) override {
        ++queries;
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++addRefs); }
    ULONG Release() override { return static_cast<ULONG>(++releases); }
};

const RKFactoryTemplate kTemplate = {u"test", &IID_ITest, &TestObject::create, nullptr};

struct ClassFactoryTest : ::testing::Test {
    CClassFactory* factory = nullptr;
    LONG objectsBefore = 0;
    void SetUp() override {
        gBehaviour = Behaviour{};
        // The object count is shared by the whole process, so tests compare it with this starting
        // value, not with zero.
        objectsBefore = CBaseObject::objectCount();
        factory = new CClassFactory(&kTemplate);
        // A new factory starts at zero references. This one belongs to the fixture, and TearDown's
        // release must be the last, so a test that leaks a factory reference fails there.
        factory->AddRef();
    }
    void TearDown() override {
        EXPECT_EQ(factory->Release(), 0u);
        EXPECT_EQ(CBaseObject::objectCount(), objectsBefore);
        EXPECT_EQ(gBehaviour.created, gBehaviour.destroyed);
    }
};

TEST_F(ClassFactoryTest, AnObjectIsCreatedWithOneReferenceForTheCallerAndGoesWithItsLastRelease) {
    ITest* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITest, reinterpret_cast<void**>(&object)), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->value(), 42);
    // Only the created object is added: the living factory is not part of this count.
    EXPECT_EQ(CBaseObject::objectCount(), objectsBefore + 1);
    IUnknown* identity = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_NE(static_cast<void*>(identity), static_cast<void*>(object));  // the non-delegating side
    // The query raised the count to 2, so this release leaves the caller's 1.
    EXPECT_EQ(identity->Release(), 1u);
    // Pointing the variable at itself gives it a non-null start, so the check below proves that
    // the failed query cleared it.
    void* other = &other;
    EXPECT_EQ(object->QueryInterface(IID_IOther, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_ITest, nullptr), E_POINTER);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(gBehaviour.destroyed, 1);
}

// Each row makes creation fail at a different point. The created column tells how far it got: 0
// means refused before construction, 1 means built and then destroyed again.
TEST_F(ClassFactoryTest, FailedCreationsLeaveNoObjectBehind) {
    struct Case {
        const char* what;
        HRESULT constructionResult;
        bool outOfMemory;
        bool aggregated;
        const IID* iid;
        HRESULT expected;
        int created;
    } cases[] = {
        {"an interface the object lacks", S_OK, false, false, &IID_IOther, E_NOINTERFACE, 1},
        {"an aggregated object asked for another interface", S_OK, false, true, &IID_ITest, E_NOINTERFACE, 0},
        {"a construction that fails", E_UNEXPECTED, false, false, &IID_ITest, E_UNEXPECTED, 1},
        {"no memory", S_OK, true, false, &IID_ITest, E_OUTOFMEMORY, 0},
    };
    for (const Case& c : cases) {
        // Starts the row with fresh counters as well, since the members not listed take their
        // defaults.
        gBehaviour = Behaviour{c.constructionResult, c.outOfMemory};
        Outer outer;
        void* object = &object;
        // COM lets an aggregated creation ask only for IUnknown, which is why the row with an
        // outer object is refused although ITest exists.
        EXPECT_EQ(factory->CreateInstance(c.aggregated ? &outer : nullptr, *c.iid, &object), c.expected) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_EQ(gBehaviour.created, c.created) << c.what;
        EXPECT_EQ(gBehaviour.destroyed, c.created) << c.what;
        EXPECT_EQ(CBaseObject::objectCount(), objectsBefore) << c.what;
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITest, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, AnAggregatedObjectAnswersThroughItsOuterObject) {
    Outer outer;
    // This is the object's non-delegating IUnknown. The outer object holds it to control the inner
    // lifetime, and its calls are not forwarded.
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ITest* test = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ITest, reinterpret_cast<void**>(&test)), S_OK);
    // The interface's reference goes to the outer object, not to the inner count.
    EXPECT_EQ(outer.addRefs, 1);
    test->AddRef();
    test->Release();
    void* any = nullptr;
    test->QueryInterface(IID_IOther, &any);
    // Two references, from the query and from AddRef, and one release reached the outer object.
    // Its single query is the one for IID_IOther; the query on inner was answered inside.
    EXPECT_EQ(outer.addRefs, 2);
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(outer.queries, 1);
    // Reaches zero although the outer tally still has one reference open, which shows that the two
    // counts are separate.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(gBehaviour.destroyed, 1);
}

// Destroyed must be exactly 1: a second delete would run the destructor again and raise it.
TEST_F(ClassFactoryTest, AReleaseDuringDestructionDoesNotDeleteTheObjectAgain) {
    gBehaviour.touchDuringDestruction = true;
    ITest* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITest, reinterpret_cast<void**>(&object)), S_OK);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(gBehaviour.destroyed, 1);
}

TEST_F(ClassFactoryTest, TheFactoryOffersItsInterfacesAndCountsServerLocks) {
    for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* out = nullptr;
        EXPECT_EQ(factory->QueryInterface(*iid, &out), S_OK);
        // Both interfaces share one address because IClassFactory derives from IUnknown in a
        // single line.
        EXPECT_EQ(out, static_cast<IClassFactory*>(factory));
    }
    void* out = &out;
    EXPECT_EQ(factory->QueryInterface(IID_ITest, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The two successful queries took the count from 1 to 3 and the failed one added nothing, so
    // the releases give 2 and then 1, the fixture's own.
    EXPECT_EQ(factory->Release(), 2u);  // one more than the caller's own
    EXPECT_EQ(factory->Release(), 1u);
    // Locks are counted for the process, not per factory, so the test checks the change only.
    LONG locks = serverLockCount();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(serverLockCount(), locks + 2);
    factory->LockServer(FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(serverLockCount(), locks);
}

}  // namespace
