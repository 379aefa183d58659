// Object ids and names, in both builds (the console build names the accessors differently).
#include <gtest/gtest.h>

#include <string>

#include "kiv20/tobject.h"
#include "kiv20/tstring.h"

namespace {

#ifdef KIV20_CONSOLE
dword IdOf(const TObject& o) {
    return o.ObjectId();
}
TString* NameOf(const TObject& o) {
    return o.ObjectName();
}
#else
dword IdOf(const TObject& o) {
    return o.Id();
}
TString* NameOf(const TObject& o) {
    return o.Name();
}
#endif

TEST(TObjectTest, IdsAreHandedOutAsAStack) {
    dword base = TObject::nextObjectId;
    auto* a = new TObject("a");
    auto* b = new TObject("b");
    EXPECT_EQ(IdOf(*a), base);
    EXPECT_EQ(IdOf(*b), base + 1);
    delete b;
    auto* c = new TObject("c");
    EXPECT_EQ(IdOf(*c), base + 1);
    delete a; // any destruction gives back the newest id, so the next one repeats c's
    auto* d = new TObject("d");
    EXPECT_EQ(IdOf(*d), IdOf(*c));
    delete d;
    delete c;
    EXPECT_EQ(TObject::nextObjectId, base);
}

TEST(TObjectTest, NameIsCutToFortyCharacters) {
    struct Case {
        std::string name;
        dword length;
    };
    for (const Case& test : {Case{std::string(50, 'n'), 40}, Case{"abc", 3}, Case{"", 0}}) {
        TObject object(test.name.c_str());
        TString* name = NameOf(object);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->Length(), test.length) << test.name;
        EXPECT_EQ(name->MaxLength(), 40u);
        EXPECT_EQ(std::string(name->AsCharPtr()), test.name.substr(0, 40));
    }
}

struct Derived : TObject {
    explicit Derived(bool* destroyed) : TObject("derived"), destroyed_(destroyed) {}
    ~Derived() override { *destroyed_ = true; }
    bool* destroyed_;
};

TEST(TObjectTest, DeletingThroughTheBaseRunsTheDerivedDestructor) {
    dword base = TObject::nextObjectId;
    bool destroyed = false;
    TObject* object = new Derived(&destroyed);
    delete object;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(TObject::nextObjectId, base);
}

} // namespace
