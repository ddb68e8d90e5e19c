#include "stages/merge_paragraph/feats/visual_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include "pipeline/paragraph_helpers.hpp"
#include "stages/heading_rules.hpp"
#include "stages/stage_routines.hpp"

namespace quenda::stages::merge {
namespace {

// floor(v + 0.5) as a signed 32-bit integer, saturating; NaN gives 0.
std::int32_t cut_coordinate(float v) {
    return saturating_i32(std::floor(v + 0.5F));
}

CutBox cut_box(const Box& b) {
    return {cut_coordinate(b[0]), cut_coordinate(b[1]), cut_coordinate(b[2]), cut_coordinate(b[3])};
}

std::optional<Box> first_box_of(const ParagraphRef& p) {
    const auto para = p.read();
    if (para->positions.bboxes.empty()) {
        return std::nullopt;
    }
    return para->positions.bboxes.front();
}

ParagraphType type_of(const ParagraphRef& p) {
    return p.read()->type;
}

// NaN-skipping minimum and maximum: the other operand wins.
float nan_min(float a, float b) {
    return std::fmin(a, b);
}
float nan_max(float a, float b) {
    return std::fmax(a, b);
}

std::vector<ParagraphRef> paragraphs_at(const Page& page, const Positions& positions) {
    std::vector<ParagraphRef> out;
    out.reserve(positions.size());
    for (const std::size_t k : positions) {
        if (k >= page.size()) {
            std::abort();
        }
        out.push_back(page[k]);
    }
    return out;
}

// Splits one XY-cut group where neighbouring paragraphs differ; each piece keeps the group's box.
// On a page of columns a piece never holds paragraphs of two columns (`sides`, one per position).
void split_visual_block(const Page& page, Positions group, const Box& box, float y_thr,
                        const std::vector<int>& sides, std::vector<Positions>& candidates,
                        std::vector<Box>& boxes) {
    std::sort(group.begin(), group.end());
    Positions piece;
    // The features of the paragraph before, when they were computed one step earlier.
    std::optional<ParagraphFeatures> before;
    for (std::size_t k = 0; k < group.size(); ++k) {
        std::optional<ParagraphFeatures> a = std::move(before);
        before.reset();
        if (k > 0 && !sides.empty() && sides[group[k - 1]] != sides[group[k]]) {
            candidates.push_back(std::move(piece));
            boxes.push_back(box);
            piece.clear();
        } else if (k > 0) {
            if (!a) {
                a = compute_paragraph_features(page[group[k - 1]], box);
            }
            before = compute_paragraph_features(page[group[k]], box);
            const auto pair = compute_pair_features(*a, *before);
            bool cut = false;
            if (feature_bool(pair, "is_same_line") != true) {
                const auto font_size_diff = feature_number(pair, "font_size_diff");
                const auto min_dist = feature_number(pair, "min_dist");
                cut = feature_bool(pair, "type_diff") == true ||
                      feature_bool(pair, "rotation_diff") == true ||
                      (font_size_diff && *font_size_diff > 5.0) ||
                      (min_dist && *min_dist > static_cast<double>(y_thr)) ||
                      (feature_bool(pair, "serial_number_diff") == true &&
                       (feature_bool(pair, "italic_diff") == true ||
                        feature_bool(pair, "alignment_diff") == true));
            }
            if (cut) {
                candidates.push_back(std::move(piece));
                boxes.push_back(box);
                piece.clear();
            }
        }
        piece.push_back(group[k]);
    }
    candidates.push_back(std::move(piece));
    boxes.push_back(box);
}

// The mend for paragraphs the cut leaves out while it found groups: each becomes a group of its own before
// the first group that starts lower on the page, so no text drops out of the document.
void add_left_out(const std::vector<CutBox>& boxes, const Positions& indices,
                  std::vector<Positions>& groups) {
    std::vector<bool> placed;
    for (const auto& g : groups) {
        for (const std::size_t k : g) {
            if (k >= placed.size()) {
                placed.resize(k + 1, false);
            }
            placed[k] = true;
        }
    }
    std::unordered_map<std::size_t, std::int32_t> top;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        top[indices[k]] = boxes[k][1];
    }
    const auto smallest_top = [&](const Positions& g) {
        std::int32_t best = std::numeric_limits<std::int32_t>::max();
        for (const std::size_t k : g) {
            best = std::min(best, top[k]);
        }
        return best;
    };
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const std::size_t position = indices[k];
        if (position < placed.size() && placed[position]) {
            continue;
        }
        const std::int32_t own = boxes[k][1];
        auto at = std::find_if(groups.begin(), groups.end(),
                               [&](const Positions& g) { return smallest_top(g) > own; });
        groups.insert(at, Positions{position});
    }
}

// Rotation of a block's first paragraph as its own field.
bool rotated_or_path(const ParagraphRef& p) {
    const auto para = p.read();
    return para->rotation != 0.0F || para->type == ParagraphType::Path;
}

struct Entry {
    Positions positions;
    Box box;
    BlockRecord record;
};

Entry make_entry(const Page& page, Positions positions, const Box& box) {
    Entry e{std::move(positions), box, {}};
    e.record = compute_block_features(paragraphs_at(page, e.positions), box);
    return e;
}

std::vector<Positions> join_single_column(const Page& page, std::vector<Positions> candidates,
                                          const std::vector<Box>& boxes) {
    std::vector<Positions> out;
    if (candidates.empty()) {
        return out;
    }
    std::vector<BlockRecord> records;
    records.reserve(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        records.push_back(compute_block_features(paragraphs_at(page, candidates[k]), boxes[k]));
    }
    out.push_back(candidates[0]);
    Box previous_box = boxes[0];
    const BlockRecord* previous = &records[0];
    Positions rotated;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        const float r = effective_rotation(*page[candidates[k].front()].read());
        if (r != 0.0F) {
            rotated.insert(rotated.end(), candidates[k].begin(), candidates[k].end());
            continue;
        }
        const auto f = compute_block_pair_features(*previous, records[k], previous_box, boxes[k]);
        bool join = false;
        if (feature_bool(f, "type_diff") == true) {
            join = false;
        } else if (feature_string(f, "verti_pos") == "same") {
            join = true;
        } else if (feature_string(f, "verti_pos") == "up") {
            const auto dist = feature_number(f, "block_dist");
            const float lo = nan_max(previous_box[0], boxes[k][0]);
            const float hi = nan_min(previous_box[2], boxes[k][2]);
            join = (!dist || *dist < 30.0) && previous->paragraph_count < 4 &&
                   records[k].paragraph_count < 4 && lo <= hi;
        }
        if (join) {
            out.back().insert(out.back().end(), candidates[k].begin(), candidates[k].end());
        } else {
            out.push_back(candidates[k]);
        }
        previous_box = boxes[k];
        previous = &records[k];
    }
    if (!rotated.empty()) {
        out.push_back(std::move(rotated));
    }
    return out;
}

// The union of the first boxes of the paragraphs at the positions (a position past the page's end is passed
// over; 100000, 100000, 0, 0 when none has a box).
Box own_box(const Page& page, const Positions& positions) {
    Box b{100000.0F, 100000.0F, 0.0F, 0.0F};
    for (const std::size_t k : positions) {
        if (k >= page.size()) {
            continue;
        }
        if (const auto box = first_box_of(page[k])) {
            b[0] = nan_min(b[0], (*box)[0]);
            b[1] = nan_min(b[1], (*box)[1]);
            b[2] = nan_max(b[2], (*box)[2]);
            b[3] = nan_max(b[3], (*box)[3]);
        }
    }
    return b;
}

// The column a box lies in, counted from the left, or kSpanning when it runs across a gutter.
int column_of(const Box& b, const std::vector<float>& gutters) {
    int column = 0;
    for (const float g : gutters) {
        if (b[2] <= g) {
            break;
        }
        if (b[0] < g) {
            return kSpanning;
        }
        ++column;
    }
    return column;
}

// The gutter inside [from, to) of the coverage profile: the middle of the widest run that text hardly
// covers (within a tenth of the window's range above its least covered unit: a page number or an overlong
// line in the gutter does not move it), the run nearest the window's centre among equals.
float gutter_in(const std::vector<float>& cover, std::size_t from, std::size_t to) {
    float least = std::numeric_limits<float>::max();
    float most = 0.0F;
    for (std::size_t x = from; x < to; ++x) {
        least = std::min(least, cover[x]);
        most = std::max(most, cover[x]);
    }
    const float limit = least + 0.1F * (most - least);
    const float centre = 0.5F * static_cast<float>(from + to);
    float best = centre;
    std::size_t best_width = 0;
    float best_distance = std::numeric_limits<float>::max();
    for (std::size_t x = from; x < to;) {
        if (cover[x] > limit) {
            ++x;
            continue;
        }
        std::size_t end = x;
        while (end < to && cover[end] <= limit) {
            ++end;
        }
        const float middle = 0.5F * static_cast<float>(x + end);
        const float distance = std::fabs(middle - centre);
        if (end - x > best_width || (end - x == best_width && distance < best_distance)) {
            best = middle;
            best_width = end - x;
            best_distance = distance;
        }
        x = end;
    }
    return best;
}

// Whether the lines on either side of the gutter read as columns of text: each side holds at least a fifth
// of the lines, and the upper quartile of each side's widths fills most of its column (headings, last lines
// and cells are short). Short terms on the left beside their definitions on the right are no columns.
bool fills_two_columns(const std::vector<Box>& boxes, float lo, float gutter, float hi) {
    std::vector<float> left;
    std::vector<float> right;
    for (const Box& b : boxes) {
        if (b[2] <= gutter) {
            left.push_back(b[2] - b[0]);
        } else if (b[0] >= gutter) {
            right.push_back(b[2] - b[0]);
        }
    }
    const auto upper_quartile = [](std::vector<float>& v) {
        const std::size_t k = v.size() * 3 / 4;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    };
    const float fifth = 0.2F * static_cast<float>(boxes.size());
    if (static_cast<float>(left.size()) < fifth || static_cast<float>(right.size()) < fifth || left.empty() ||
        right.empty()) {
        return false;
    }
    return upper_quartile(left) >= 0.6F * (gutter - lo) && upper_quartile(right) >= 0.6F * (hi - gutter);
}

bool same_row(const Box& a, const Box& b) {
    const float overlap = std::fmin(a[3], b[3]) - std::fmax(a[1], b[1]);
    return overlap > 0.5F * std::fmin(a[3] - a[1], b[3] - b[1]) && (b[0] >= a[2] || a[0] >= b[2]);
}

// Rows of a table that runs across a gutter: three or more cells side by side on one line, on both sides of
// a gutter, none wider than half a column, with another such row right above or below. Their cells are read
// across the page, row by row, not column by column.
void mark_table_rows(const std::vector<std::optional<Box>>& boxes, const std::vector<float>& gutters,
                     float column_width, std::vector<int>& sides) {
    const auto narrow = [&](const Box& b) { return b[2] - b[0] < 0.5F * column_width; };
    // The boxes from the top down: the boxes of a row, and of the rows next to it, are near one another here.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i]) {
            order.push_back(i);
        }
    }
    const auto top = [&](std::size_t k) { return (*boxes[k])[1]; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return top(a) < top(b); });
    // The positions whose box's top lies in [from, to).
    const auto tops_in = [&](float from, float to) {
        const auto first = std::lower_bound(order.begin(), order.end(), from,
                                            [&](std::size_t k, float y) { return top(k) < y; });
        const auto last =
            std::lower_bound(first, order.end(), to, [&](std::size_t k, float y) { return top(k) < y; });
        return std::make_pair(first, last);
    };
    std::vector<bool> row_of_cells(boxes.size(), false);
    for (const std::size_t i : order) {
        const Box& a = *boxes[i];
        if (!narrow(a)) {
            continue;
        }
        const float height = a[3] - a[1];
        std::size_t cells = 1;
        bool all_narrow = true;
        float lo = a[0];
        float hi = a[2];
        const auto [first, last] = tops_in(a[1] - 2.0F * height, a[3]);
        for (auto it = first; it != last; ++it) {
            const Box& b = *boxes[*it];
            if (*it != i && same_row(a, b)) {
                ++cells;
                all_narrow = all_narrow && narrow(b);
                lo = std::fmin(lo, b[0]);
                hi = std::fmax(hi, b[2]);
            }
        }
        const bool across =
            std::any_of(gutters.begin(), gutters.end(), [&](float g) { return lo < g && g < hi; });
        row_of_cells[i] = all_narrow && cells >= 3 && across;
    }
    for (const std::size_t i : order) {
        if (!row_of_cells[i]) {
            continue;
        }
        const Box& a = *boxes[i];
        const float height = a[3] - a[1];
        const auto [first, last] = tops_in(a[1] - 3.0F * height, a[3] + 2.0F * height);
        const bool next_to_row = std::any_of(first, last, [&](std::size_t k) {
            const Box& b = *boxes[k];
            return k != i && row_of_cells[k] && !same_row(a, b) &&
                   std::fmax(b[1] - a[3], a[1] - b[3]) < height;
        });
        if (next_to_row) {
            sides[i] = kTableCell;
        }
    }
}

struct Band {
    Entry entry;
    int column = 0;
};

// A footnote block begins with its note ("1Corresponding author"); a block of the column's foot whose
// footnote-like line comes later ("1. a binding" below a heading) is text of the column.
bool opens_with_footnote(const Page& page, const Positions& positions) {
    const ParagraphRef& first = page[positions.front()];
    return compute_paragraph_features(first).is_footnote_like && !is_numbered_heading(paragraph_text(first));
}

// A block that opens a new entry of a list with hanging indents: its first line runs the block's full
// width and the next one is indented.
bool opens_hanging_entry(const Page& page, const Entry& e) {
    if (e.positions.size() < 2) {
        return false;
    }
    const auto first = first_box_of(page[e.positions[0]]);
    const auto second = first_box_of(page[e.positions[1]]);
    return first && second && (*first)[2] >= e.box[2] - 2.0F && (*second)[0] > (*first)[0] + 3.0F;
}

// The cells of the tables that run across a gutter, one block per table: row by row from the top, each row
// from the left; a row more than its height below the one before starts another table.
std::vector<Positions> tables_of(const Page& page, const Positions& cells) {
    std::vector<std::pair<Box, std::size_t>> boxed;
    for (const std::size_t k : cells) {
        if (const auto box = first_box_of(page[k])) {
            boxed.emplace_back(*box, k);
        }
    }
    std::stable_sort(boxed.begin(), boxed.end(), [](const auto& a, const auto& b) {
        return a.first[1] + a.first[3] < b.first[1] + b.first[3];
    });
    std::vector<std::vector<std::pair<Box, std::size_t>>> rows;
    for (const auto& cell : boxed) {
        if (rows.empty() || !same_row(rows.back().front().first, cell.first)) {
            rows.emplace_back();
        }
        rows.back().push_back(cell);
    }
    std::vector<Positions> tables;
    float bottom = 0.0F;
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(),
                         [](const auto& a, const auto& b) { return a.first[0] < b.first[0]; });
        const Box& first = row.front().first;
        if (tables.empty() || first[1] - bottom > first[3] - first[1]) {
            tables.emplace_back();
        }
        bottom = 0.0F;
        for (const auto& [box, k] : row) {
            tables.back().push_back(k);
            bottom = std::fmax(bottom, box[3]);
        }
    }
    return tables;
}

// The blocks of a page of columns in reading order: each band of the page (what lies between two spanning
// blocks) column by column, the left column whole before the next; a column block that runs on from the
// foot of the column before it joins that block, unless it starts with a heading or a new entry of a list.
// Footnote and page-number blocks of a column, and rotated or drawn spanning blocks, come last.
std::vector<Positions> read_by_bands(const Page& page, std::vector<Positions> candidates,
                                     const PageColumns& layout) {
    std::vector<Band> spanning;
    std::vector<Band> columns;
    std::vector<Positions> aside;
    Positions cells;
    for (auto it = candidates.begin(); it != candidates.end();) {
        if (!it->empty() && layout.sides[it->front()] == kTableCell) {
            cells.insert(cells.end(), it->begin(), it->end());
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& table : tables_of(page, cells)) {
        const Box box = own_box(page, table);
        spanning.push_back({make_entry(page, std::move(table), box), kSpanning});
    }
    for (auto& positions : candidates) {
        if (positions.empty()) {
            continue;
        }
        std::sort(positions.begin(), positions.end());
        const Box box = own_box(page, positions);
        int column = layout.sides[positions.front()];
        if (column != kSpanning) {
            column = std::max(column, column_of(box, layout.gutters));
        }
        Band band{make_entry(page, std::move(positions), box), column};
        const BlockRecord& r = band.entry.record;
        if (column == kSpanning && rotated_or_path(page[band.entry.positions.front()])) {
            aside.push_back(std::move(band.entry.positions));
        } else if (column != kSpanning &&
                   ((r.is_footnote_block && opens_with_footnote(page, band.entry.positions)) ||
                    r.is_page_number_block || r.rotation != 0.0F ||
                    r.para_type == static_cast<std::uint8_t>(ParagraphType::Path))) {
            aside.push_back(std::move(band.entry.positions));
        } else {
            (column == kSpanning ? spanning : columns).push_back(std::move(band));
        }
    }
    const auto before = [](const Band& a, const Band& b) {
        if (a.column != b.column) {
            return a.column < b.column;
        }
        return box_position_before(a.entry.box, b.entry.box);
    };
    std::stable_sort(spanning.begin(), spanning.end(), before);
    std::stable_sort(columns.begin(), columns.end(), before);

    std::vector<Positions> output;
    const Band* last = nullptr;  // the block that entered the output last
    const auto starts_with_heading = [&](const Entry& e) {
        const std::string text = paragraph_text(page[e.positions.front()]);
        const auto para = page[e.positions.front()].read();
        return is_numbered_heading(text) ||
               (e.positions.size() > 1 &&
                set_above(last_line_style(*para), first_line_style(*page[e.positions[1]].read())));
    };
    const auto push = [&](const Band& b) {
        const bool runs_on =
            last != nullptr && last->column != kSpanning && b.column != kSpanning &&
            is_column_continuation(last->entry.record, b.entry.record, last->entry.box, b.entry.box) &&
            !starts_with_heading(b.entry) && !opens_hanging_entry(page, b.entry);
        if (runs_on) {
            output.back().insert(output.back().end(), b.entry.positions.begin(), b.entry.positions.end());
        } else {
            output.push_back(b.entry.positions);
        }
        last = &b;
    };
    std::vector<bool> done(columns.size(), false);
    const auto columns_above = [&](float limit) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (!done[k] && columns[k].entry.box[1] < limit) {
                done[k] = true;
                push(columns[k]);
            }
        }
    };
    for (const Band& s : spanning) {
        columns_above(s.entry.box[1]);
        push(s);
    }
    columns_above(std::numeric_limits<float>::infinity());
    for (auto& positions : aside) {
        output.push_back(std::move(positions));
    }
    return output;
}

}  // namespace

void collect_cut_boxes(const Page& page, std::vector<CutBox>& boxes, Positions& indices) {
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (const auto box = first_box_of(page[i])) {
            boxes.push_back(cut_box(*box));
            indices.push_back(i);
        }
    }
}

float estimate_y_thr(const Page& page) {
    std::unordered_map<std::int32_t, std::int32_t> counts;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < page.size(); ++i) {
        const auto above = first_box_of(page[i - 1]);
        const auto below = first_box_of(page[i]);
        if (!above || !below) {
            continue;
        }
        const std::int32_t gap = cut_coordinate((*below)[1] - (*above)[3]);
        if (gap > 0) {
            ++counts[gap];
            ++kept;
        }
    }
    if (kept == 0) {
        return 12.0F;
    }
    const auto [mode, mode_count] = *pipeline::most_frequent_entry(counts);
    const float share = static_cast<float>(mode_count) / static_cast<float>(kept);
    const float y_thr = share >= 0.4F ? static_cast<float>(mode) + 4.0F : 12.0F;
    return std::min(y_thr, 30.0F);
}

std::vector<Box> group_block_boxes(const Page& page, const std::vector<Positions>& groups) {
    std::vector<Box> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        out.push_back(own_box(page, g));
    }
    return out;
}

bool is_column_continuation(const BlockRecord& a, const BlockRecord& b, const Box& box_a, const Box& box_b) {
    const auto f = compute_block_pair_features(a, b, box_a, box_b);
    return feature_bool(f, "type_diff") != true && feature_string(f, "horizon_pos") == "left" &&
           a.last_gap < 2.0F && b.first_indent < 3.0F;
}

PageColumns page_columns(const Page& page) {
    PageColumns layout;
    layout.sides.assign(page.size(), 0);
    if (page.empty()) {
        return layout;
    }
    std::vector<std::optional<Box>> boxes;
    std::vector<Box> present;
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const auto& p : page) {
        auto box = first_box_of(p);
        if (box && std::isfinite((*box)[0]) && std::isfinite((*box)[1]) && std::isfinite((*box)[2]) &&
            std::isfinite((*box)[3])) {
            present.push_back(*box);
            lo = std::fmin(lo, (*box)[0]);
            hi = std::fmax(hi, (*box)[2]);
        } else {
            box.reset();
        }
        boxes.push_back(box);
    }
    const float page_width = page.front().read()->positions.page_width;
    if (present.empty() || !(hi - lo > 20.0F) || hi - lo > 100000.0F) {
        return layout;
    }
    int count = detect_column_count(present, page_width);
    // How much text (the summed heights of the boxes) covers each unit of the page's width.
    const auto width = static_cast<std::size_t>(std::ceil(hi - lo)) + 1;
    std::vector<float> cover(width + 1, 0.0F);
    for (const Box& b : present) {
        const auto from = static_cast<std::size_t>(std::clamp(std::floor(b[0] - lo), 0.0F, float(width)));
        const auto to = static_cast<std::size_t>(std::clamp(std::ceil(b[2] - lo), 0.0F, float(width)));
        cover[from] += std::fmax(b[3] - b[1], 0.0F);
        cover[to] -= std::fmax(b[3] - b[1], 0.0F);
    }
    for (std::size_t x = 1; x < cover.size(); ++x) {
        cover[x] += cover[x - 1];
    }
    cover.pop_back();
    const auto at = [&](float share) { return static_cast<std::size_t>(share * static_cast<float>(width)); };
    if (count == 1) {
        // Two columns of unequal length (a paper's last page) have unequal areas; they still show a gutter
        // with lines on each side that fill their column.
        const float gutter = lo + gutter_in(cover, at(0.3F), at(0.7F));
        if (!fills_two_columns(present, lo, gutter, hi)) {
            return layout;
        }
        count = 2;
    }
    if (count == 2) {
        layout.gutters = {lo + gutter_in(cover, at(0.3F), at(0.7F))};
    } else {
        layout.gutters = {lo + gutter_in(cover, at(0.2F), at(0.47F)),
                          lo + gutter_in(cover, at(0.53F), at(0.8F))};
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
        layout.sides[i] = boxes[i] ? column_of(*boxes[i], layout.gutters) : 0;
    }
    mark_table_rows(boxes, layout.gutters, (hi - lo) / static_cast<float>(count), layout.sides);
    // The short last line of a paragraph that runs across the gutter (an abstract's) stays with it.
    for (std::size_t i = 1; i < page.size(); ++i) {
        if (layout.sides[i - 1] != kSpanning || layout.sides[i] == kSpanning || !boxes[i] || !boxes[i - 1]) {
            continue;
        }
        const Box& above = *boxes[i - 1];
        const Box& here = *boxes[i];
        if (std::fabs(here[0] - above[0]) < 2.0F && here[1] > above[1] &&
            here[1] - above[3] < 0.5F * (here[3] - here[1])) {
            layout.sides[i] = kSpanning;
        }
    }
    return layout;
}

std::vector<Positions> order_visual_blocks(const MergeConfig& config, std::vector<Positions> candidates,
                                           const Page& page, std::vector<Box> boxes) {
    return order_visual_blocks(config, std::move(candidates), page, std::move(boxes), page_columns(page));
}

std::vector<Positions> order_visual_blocks(const MergeConfig&, std::vector<Positions> candidates,
                                           const Page& page, std::vector<Box> boxes,
                                           const PageColumns& layout) {
    if (page.empty()) {
        return {};
    }
    if (candidates.size() != boxes.size()) {
        std::abort();
    }
    if (layout.gutters.empty() || boxes.empty()) {
        return join_single_column(page, std::move(candidates), boxes);
    }
    return read_by_bands(page, std::move(candidates), layout);
}

PageBlocks order_page(const MergeConfig& config, const Page& page) {
    std::vector<CutBox> boxes;
    Positions indices;
    collect_cut_boxes(page, boxes, indices);
    const float y_thr = estimate_y_thr(page);
    std::vector<Positions> groups;
    recursive_xy_cut(boxes, indices, groups, y_thr);
    if (groups.empty()) {
        Positions all(page.size());
        for (std::size_t k = 0; k < page.size(); ++k) {
            all[k] = k;
        }
        groups.push_back(std::move(all));
    } else {
        add_left_out(boxes, indices, groups);
    }
    const std::vector<Box> block_boxes = group_block_boxes(page, groups);
    const PageColumns layout = page_columns(page);
    const std::vector<int> no_sides;
    std::vector<Positions> candidates;
    std::vector<Box> candidate_boxes;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        split_visual_block(page, groups[k], block_boxes[k], y_thr,
                           layout.gutters.empty() ? no_sides : layout.sides, candidates, candidate_boxes);
    }
    return {y_thr,
            order_visual_blocks(config, std::move(candidates), page, std::move(candidate_boxes), layout)};
}

std::vector<std::vector<ParagraphRef>> page_visual_blocks(const MergeConfig& config, const Page& page) {
    const auto ordered = order_page(config, page).blocks;
    std::vector<std::vector<ParagraphRef>> blocks;
    blocks.reserve(ordered.size());
    for (std::size_t b = 0; b < ordered.size(); ++b) {
        std::vector<ParagraphRef> block;
        for (const std::size_t k : ordered[b]) {
            if (k >= page.size()) {
                std::abort();
            }
            if (type_of(page[k]) == ParagraphType::Path) {
                continue;
            }
            page[k].write()->block_no = b;
            block.push_back(page[k]);
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace quenda::stages::merge
