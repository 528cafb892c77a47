// The row store and the key set that tables are made of: shared copy-on-write, so a copy taken
// before a change must keep every row and key as they were, across chunk, page and book
// boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state.h"

namespace tsql {
namespace {

RowP row_of(std::int64_t n) { return std::make_shared<const Row>(Row{Value{n}}); }
std::int64_t number(const RowP& r) { return std::get<std::int64_t>((*r)[0]); }

TEST(RowStore, CopiesKeepTheirRowsAcrossEveryBoundary) {
    const std::size_t book = RowStore::kBook, page = RowStore::kPage, chunk = RowStore::kChunk;
    RowStore rows;
    for (std::size_t i = 0; i < book + page + chunk + 1; ++i)
        rows.push_back(row_of(static_cast<std::int64_t>(i)));
    for (std::size_t n : {book + page + 1, book + 1, book, book - 1, page + chunk, page, chunk + 1, chunk,
                          std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(n);
        RowStore before = rows;
        RowStore cut = rows;
        cut.truncate(n);
        ASSERT_EQ(cut.size(), n);
        if (n > 0) {
            EXPECT_EQ(number(cut[n - 1]), static_cast<std::int64_t>(n - 1));
            cut.set(n - 1, row_of(-1));
        }
        // Growing again after the cut writes new chunks, not the copy's.
        cut.push_back(row_of(-2));
        EXPECT_EQ(number(cut[n]), -2);
        EXPECT_EQ(before.size(), rows.size());
        for (std::size_t i : {std::size_t{0}, n > 0 ? n - 1 : 0, n, rows.size() - 1})
            EXPECT_EQ(number(before[i]), static_cast<std::int64_t>(i));
    }
    // A change through a copy leaves the original's row, and erase leaves an empty slot.
    RowStore copy = rows;
    copy.set(book, row_of(-3));
    copy.erase(5);
    EXPECT_EQ(number(rows[book]), static_cast<std::int64_t>(book));
    EXPECT_EQ(number(copy[book]), -3);
    EXPECT_TRUE(rows[5]);
    EXPECT_FALSE(copy[5]);
    EXPECT_EQ(copy.count(), rows.count() - 1);
    std::size_t seen = 0;
    for (const auto& r : copy) seen += r ? 1 : 0;
    EXPECT_EQ(seen, copy.count());
    EXPECT_EQ(copy.compacted().size(), copy.count());
}

TEST(KeySet, CopiesKeepTheirKeys) {
    KeySet keys;
    for (std::size_t i = 0; i < 5000; ++i) keys.add("k" + std::to_string(i), i);
    KeySet copy = keys;
    EXPECT_EQ(copy.add("k10", 99), 2);  // a second holder keeps the first one's position
    copy.remove("k20");
    copy.add("new", 7);
    EXPECT_EQ(keys.count("k10"), 1);
    EXPECT_EQ(copy.count("k10"), 2);
    EXPECT_EQ(*copy.position("k10"), 10u);
    EXPECT_EQ(keys.count("k20"), 1);
    EXPECT_EQ(copy.count("k20"), 0);
    EXPECT_FALSE(copy.position("k20"));
    EXPECT_EQ(keys.count("new"), 0);
    EXPECT_EQ(*copy.position("new"), 7u);
    for (std::size_t i = 0; i < 5000; i += 37) EXPECT_EQ(*keys.position("k" + std::to_string(i)), i);
    copy.clear();
    EXPECT_EQ(copy.count("k1"), 0);
    EXPECT_EQ(keys.count("k1"), 1);
}

}  // namespace
}  // namespace tsql
