/*
 * Computes a case-insensitive Levenshtein distance with one row of the table, capped at limit + 1,
 * and derives the limit from a name's length. A length gap above the limit settles the answer
 * early, because each missing byte costs at least one edit.
 */
#include "core/text/edit_distance.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vx {

size_t edit_distance_within(std::string_view a, std::string_view b, size_t limit) {
    const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (gap > limit) {
        return limit + 1;
    }
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0]          = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saves the previous row's value before it is overwritten; it becomes the diagonal of
            // the next column.
            const size_t above = row[j];
            const bool same    = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j]   = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return std::min(row[b.size()], limit + 1);
}

size_t near_edit_limit(size_t length) { return length <= 4 ? 0 : std::max<size_t>(2, length / 3); }

} // namespace vx
