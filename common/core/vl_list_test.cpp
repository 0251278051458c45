/*
 * Checks the locked list and its XML form: index limits, independent copies, adds from several
 * threads, the exact saved text and what a load does with items it cannot read. Lists of plain
 * strings and of records are both saved and loaded again. The load tests look at the result code
 * and the item count together, because the code reflects only the last item.
 */
#include "common/core/vl_list.h"

#include <gtest/gtest.h>

#include <thread>

namespace vl {
namespace {

TEST(VLListTest, AddGetAtAndCompare) {
    VLList<std::int64_t> list;
    EXPECT_TRUE(list.Add(5));
    EXPECT_TRUE(list.Add(-6));
    EXPECT_EQ(2u, list.GetCount());
    std::int64_t item = 99;
    EXPECT_TRUE(list.GetAt(1, item));
    EXPECT_EQ(-6, item);
    EXPECT_FALSE(list.GetAt(2, item));
    EXPECT_EQ(-6, item);  // unchanged
    // A list does not compare equal even to itself.
    EXPECT_EQ(1, list.Compare(list));
    VLList<std::int64_t> copy = list;
    list.Clear();
    EXPECT_EQ(0u, list.GetCount());
    // The copy owns its items, so clearing the source leaves both of them here.
    EXPECT_EQ(2u, copy.GetCount());
}

TEST(VLListTest, ConcurrentAddsAreAllKept) {
    VLList<int> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i) list.Add(i);
        });
    // The threads use the list by reference, so they must finish before it is counted or
    // destroyed. Four threads with 1000 adds each make 4000.
    for (auto& t : threads) t.join();
    EXPECT_EQ(4000u, list.GetCount());
}

TEST(VLListXMLTest, StringListLayoutAndRoundTrip) {
    VLListXML<VLStringWCHAR> list(u"ClassList", u"ListItem");
    list.Add(u"user");
    list.Add(u"group");
    VLStringWCHAR xml;
    // Depth 1 indents the list element by one tab and its items, written at depth + 1, by two.
    ASSERT_EQ(0, list.SaveToXML(xml, 1, XMLLayoutFragment));
    EXPECT_EQ(
        u"\t<ClassList>\r\n\t\t<ListItem>user</ListItem>\r\n\t\t<ListItem>group</ListItem>\r\n\t</"
        u"ClassList>\r\n",
        xml);

    VLListXML<VLStringWCHAR> empty(u"ClassList", u"ListItem");
    ASSERT_EQ(0, empty.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_EQ(u"<ClassList/>\r\n", xml);
    // This item must be gone after the load, which replaces the content instead of adding to it.
    list.Add(u"stale");
    EXPECT_EQ(0, list.LoadFromXML(xml));
    EXPECT_EQ(0u, list.GetCount());
}

TEST(VLListXMLTest, LoadingSkipsBadItems) {
    VLListXML<VLStringWCHAR> list(u"L", u"I");
    list.Add(u"old");
    EXPECT_EQ(45, list.LoadFromXML(u"<Other/>"));
    // The old item goes even though the load fails, because the list is cleared before the XML is
    // read.
    EXPECT_EQ(0u, list.GetCount());

    // The bare ampersand spoils only the last item, and its code becomes the result. The three
    // before it are kept, the empty one included.
    EXPECT_EQ(45, list.LoadFromXML(u"<L><I>a&amp;b</I><I/><I>&lt;</I><I>bad & item</I></L>"));
    ASSERT_EQ(3u, list.GetCount());
    VLStringWCHAR item;
    list.GetAt(0, item);
    EXPECT_EQ(u"a&b", item);
    list.GetAt(1, item);
    EXPECT_EQ(u"", item);
    list.GetAt(2, item);
    EXPECT_EQ(u"<", item);
    // With the bad item first, the good one after it sets the result to 0, so 0 does not prove
    // that every item was loaded.
    EXPECT_EQ(0, list.LoadFromXML(u"<L><I>bad & item</I><I>ok</I></L>"));
    EXPECT_EQ(1u, list.GetCount());
}

// A small record for the list tests. Its property map holds the addresses of its own fields, so
// the map is tied to this one object.
class Account : public CXMLObject {
public:
    VLStringWCHAR m_name;
    std::uint32_t m_rid = 0;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Account"));
        map.push_back(CXMLPropertyMapEntry::WString(u"Name", &m_name));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Rid", &m_rid));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
    // Rejects a load that leaves m_rid at 0; saving such a record is still allowed.
    VLResult OnEnd(std::int32_t mode) override {
        return mode == XMLModeLoad && m_rid == 0 ? VLR_INVALID_DATA : 0;
    }
};

TEST(VLListXMLTest, RecordListRoundTrip) {
    VLListXML<Account> list(u"Accounts", u"Account");
    Account a;
    a.m_name = u"alice";
    a.m_rid = 1001;
    list.Add(a);
    // Add has stored a copy, so the same object can be changed and added again. The angle brackets
    // must be escaped in the XML.
    a.m_name = u"b<o>b";
    a.m_rid = 1002;
    list.Add(a);
    VLStringWCHAR xml;
    ASSERT_EQ(0, list.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_EQ(
        u"<Accounts>\r\n\t<Account>\r\n\t\t<Name>alice</Name>\r\n\t\t<Rid>1001</Rid>\r\n\t</Account>\r\n"
        u"\t<Account>\r\n\t\t<Name>b&lt;o&gt;b</Name>\r\n\t\t<Rid>1002</Rid>\r\n\t</Account>\r\n</"
        u"Accounts>\r\n",
        xml);

    // A record whose load fails (Rid 0) is skipped.
    xml.insert(xml.find(u"</Accounts>"), u"<Account><Name>x</Name></Account>");
    VLListXML<Account> back(u"Accounts", u"Account");
    // The bad record is the last one, so its code is returned although both good records were
    // loaded.
    EXPECT_EQ(VLR_INVALID_DATA, back.LoadFromXML(xml));
    ASSERT_EQ(2u, back.GetCount());
    Account item;
    ASSERT_TRUE(back.GetAt(1, item));
    EXPECT_EQ(u"b<o>b", item.m_name);
    EXPECT_EQ(1002u, item.m_rid);
}

}  // namespace
}  // namespace vl
