#include <gtest/gtest.h>

#include "host/test_host.h"
#include "temp_dir.h"

namespace schemalift {
namespace {

TEST(ListBox, UnsortedInsertsWhereAskedIndexesFromOne) {
    TestHost host;
    ListBox lb(host, false);
    int changes = 0;
    lb.on_change = [&] { ++changes; };
    EXPECT_EQ(lb.insert_item("first", 1), 1);
    EXPECT_EQ(lb.insert_item("newest", 1), 1);
    EXPECT_EQ(lb.insert_item("end", lb.total_items() + 1), 3);
    EXPECT_EQ(lb.insert_item("far", 99), 4);
    EXPECT_EQ(lb.insert_item("bad", 0), -1);
    EXPECT_EQ(lb.items(), (std::vector<Text>{"newest", "first", "end", "far"}));
    EXPECT_EQ(lb.item_text(1), "newest");
    EXPECT_EQ(lb.item_text(0), "");
    EXPECT_EQ(lb.item_text(5), "");
    EXPECT_EQ(changes, 4);
    lb.reset();
    EXPECT_EQ(lb.total_items(), 0);
}

TEST(ListBox, SortedKeepsNameOrderIgnoringCase) {
    TestHost host;
    ListBox lb(host, true);
    lb.insert_item("b.sql", 1);
    lb.insert_item("C.sql", 1);
    EXPECT_EQ(lb.insert_item("A.sql", 3), 1);
    EXPECT_EQ(lb.items(), (std::vector<Text>{"A.sql", "b.sql", "C.sql"}));
}

TEST(ListBox, DirListReplacesItemsAndReportsAnUnreadableDirectory) {
    testing_support::TempDir tmp;
    tmp.write("b.sql", "");
    tmp.write("A.sql", "");
    TestHost host;
    ListBox lb(host, true);
    lb.insert_item("old", 1);
    EXPECT_TRUE(lb.dir_list(text::from_utf8(tmp.dir()) + "*.sql", kListOrdinaryFiles));
    EXPECT_EQ(lb.items(), (std::vector<Text>{"A.sql", "b.sql"}));
    EXPECT_FALSE(lb.dir_list(text::from_utf8(tmp.dir()) + "none/*.sql", kListOrdinaryFiles));
    EXPECT_EQ(lb.total_items(), 0);
}

}  // namespace
}  // namespace schemalift
