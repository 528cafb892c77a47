// ListBox: the window's list boxes lb_1 (sorted file listing) and lb_2 (result lines).
#include <algorithm>

#include "host.h"

namespace schemalift {

bool ListBox::dir_list(const Text& pattern, int kind) {
    auto names = host_.try_list_files(pattern, kind);
    items_ = names ? std::move(*names) : std::vector<Text>{};
    if (sorted_) std::stable_sort(items_.begin(), items_.end(), text::less_ignore_case);
    changed();
    return names.has_value();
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
