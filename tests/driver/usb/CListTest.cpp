#include <gtest/gtest.h>

#include "usb/CList.h"

#include <string>

namespace {

// The link sits after other members, so finding the element from it is not
// a plain cast.
struct Element {
    char name;
    CListLink link;
};

std::string Names(const CListLink* head) {
    std::string names;
    for (const CListLink* link = head; link; link = CList::Next(link))
        names += CONTAINING_RECORD(link, Element, link)->name;
    return names;
}

struct CListTest : testing::Test {
    Element a{'a', {}}, b{'b', {}}, c{'c', {}}, absent{'x', {}};
    CListLink* head = nullptr;

    void SetUp() override {
        for (Element* e : {&a, &b, &c})
            CList::Append(head, &e->link);
    }
};

TEST_F(CListTest, AppendKeepsOrderAndTerminatesTheList) {
    EXPECT_EQ(Names(head), "abc");
    EXPECT_EQ(CList::Count(head), 3u);

    absent.link.next = &a.link; // a stale link from an earlier list
    CList::Append(head, &absent.link);
    EXPECT_EQ(Names(head), "abcx");
    EXPECT_EQ(absent.link.next, nullptr);
}

TEST_F(CListTest, PopFrontTakesTheOldestAndClearsItsLink) {
    for (Element* expected : {&a, &b, &c}) {
        CListLink* link = CList::PopFront(head);
        ASSERT_EQ(link, &expected->link);
        EXPECT_EQ(link->next, nullptr);
    }
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(CList::PopFront(head), nullptr);
    EXPECT_EQ(CList::Count(head), 0u);
}

TEST_F(CListTest, RemoveHeadMiddleTailAndAbsent) {
    struct {
        char remove; // 0: a null link
        const char* remaining;
        char removedNext; // name the removed element's link points to, 0: null
    } const cases[] = {
        {'a', "bc", 'b'}, // the head: the second element becomes the head, a keeps its link
        {'b', "ac", 0},    {'c', "ab", 0},
        {'x', "abc", 'a'}, // absent: nothing changes, not even its own link
        {0, "abc", 0},
    };
    for (const auto& test : cases) {
        head = nullptr;
        for (Element* e : {&a, &b, &c})
            CList::Append(head, &e->link);
        absent.link.next = &a.link;
        Element* removed = nullptr;
        for (Element* e : {&a, &b, &c, &absent})
            if (e->name == test.remove)
                removed = e;

        head = CList::Remove(head, removed ? &removed->link : nullptr);
        EXPECT_EQ(Names(head), test.remaining) << test.remove;
        if (removed) {
            const CListLink* next = removed->link.next;
            EXPECT_EQ(next ? CONTAINING_RECORD(next, Element, link)->name : 0, test.removedNext)
                << test.remove;
        }
    }
}

TEST(CList, RemoveFromAnEmptyList) {
    Element e{'e', {nullptr}};
    EXPECT_EQ(CList::Remove(nullptr, &e.link), nullptr);
}

} // namespace
