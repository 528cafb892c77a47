// ListBox: the window's list boxes lb_1 (sorted file listing) and lb_2 (result lines).
#include <algorithm>

#include "host.h"

namespace schemalift {

Result<std::vector<Text>> sorted_file_list(Host& host, const Text& pattern) {
    auto names = host.list_files(pattern);
    if (names.ok()) std::stable_sort(names.value().begin(), names.value().end(), text::less_ignore_case);
    return names;
}

bool ListBox::dir_list(const Text& pattern, int kind) {
    // Ordinary files are the one kind the tool lists.
    auto names = kind == kListOrdinaryFiles ? host_.list_files(pattern)
                                            : Result<std::vector<Text>>::failure("unknown listing kind");
    set_items(names.value_or({}));
    return names.ok();
}

void ListBox::set_items(std::vector<Text> items) {
    items_ = std::move(items);
    if (sorted_) std::stable_sort(items_.begin(), items_.end(), text::less_ignore_case);
    changed();
}

Text ListBox::item_text(int index) const {
    if (index < 1 || index > total_items()) return {};
    return items_[static_cast<std::size_t>(index - 1)];
}

int ListBox::insert_item(const Text& text, int index) {
    if (index < 1) return -1;
    std::size_t at;
    if (sorted_) {
        // A sorted list ignores the index and keeps its order, as a sorted list box does.
        at = static_cast<std::size_t>(
            std::upper_bound(items_.begin(), items_.end(), text, text::less_ignore_case) - items_.begin());
    } else {
        at = std::min(static_cast<std::size_t>(index - 1), items_.size());
    }
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), text);
    changed();
    return static_cast<int>(at) + 1;
}

void ListBox::reset() {
    items_.clear();
    changed();
}

}  // namespace schemalift
