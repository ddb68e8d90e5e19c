#include "stages/merge_paragraph/feats/visual_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "pipeline/paragraph_helpers.hpp"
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
void split_visual_block(const Page& page, Positions group, const Box& box, float y_thr,
                        std::vector<Positions>& candidates, std::vector<Box>& boxes) {
    std::sort(group.begin(), group.end());
    Positions piece;
    for (std::size_t k = 0; k < group.size(); ++k) {
        if (k > 0) {
            const auto a = compute_paragraph_features(page[group[k - 1]], box);
            const auto b = compute_paragraph_features(page[group[k]], box);
            const auto pair = compute_pair_features(a, b);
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

std::vector<Positions> merge_spanning_and_columns(const Page& page, std::vector<Entry> spanning,
                                                  std::vector<Entry> columns) {
    std::vector<Positions> output;
    std::vector<Box> output_boxes;
    std::vector<BlockRecord> output_records;
    std::vector<Positions> side;
    bool last_from_column = false;
    std::size_t s = 0;
    std::size_t c = 0;

    const auto push_new = [&](Entry& e) {
        output.push_back(std::move(e.positions));
        output_boxes.push_back(e.box);
        output_records.push_back(std::move(e.record));
    };
    const auto continues = [&](const Entry& e) {
        return last_from_column && !output.empty() &&
               is_column_continuation(output_records.back(), e.record, output_boxes.back(), e.box);
    };
    const auto push_column = [&](Entry& e) {
        if (continues(e)) {
            output.back().insert(output.back().end(), e.positions.begin(), e.positions.end());
            output_boxes.push_back(e.box);
            output_records.push_back(std::move(e.record));
        } else {
            push_new(e);
        }
        last_from_column = true;
    };

    while (s < spanning.size() && c < columns.size()) {
        Entry& sp = spanning[s];
        Entry& col = columns[c];
        if (rotated_or_path(page[sp.positions.front()])) {
            side.push_back(std::move(sp.positions));
            ++s;
            push_new(col);
            ++c;
            last_from_column = true;
        } else if (col.record.is_footnote_block || col.record.is_page_number_block) {
            side.push_back(std::move(col.positions));
            ++c;
            if (c < columns.size()) {
                push_new(columns[c]);
                ++c;
                last_from_column = true;
            }
        } else if (col.box[0] > sp.box[2] || col.box[1] > sp.box[3]) {
            push_new(sp);
            ++s;
            last_from_column = false;
        } else if (sp.box[0] > col.box[2] || sp.box[1] > col.box[3]) {
            ++c;
            push_column(col);
        } else {
            push_new(sp);
            ++s;
        }
    }
    for (; s < spanning.size(); ++s) {
        push_new(spanning[s]);
    }
    for (; c < columns.size(); ++c) {
        Entry& col = columns[c];
        const BlockRecord& r = col.record;
        if (r.rotation != 0.0F || r.is_footnote_block || r.is_page_number_block ||
            r.para_type == static_cast<std::uint8_t>(ParagraphType::Path)) {
            side.push_back(std::move(col.positions));
            continue;
        }
        push_column(col);
    }
    for (auto& positions : side) {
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
        Box b{100000.0F, 100000.0F, 0.0F, 0.0F};
        for (const std::size_t k : g) {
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
        out.push_back(b);
    }
    return out;
}

bool is_column_continuation(const BlockRecord& a, const BlockRecord& b, const Box& box_a, const Box& box_b) {
    const auto f = compute_block_pair_features(a, b, box_a, box_b);
    return feature_bool(f, "type_diff") != true && feature_string(f, "horizon_pos") == "left" &&
           a.last_gap < 2.0F && b.first_indent < 3.0F;
}

std::vector<Positions> order_visual_blocks(const MergeConfig&, std::vector<Positions> candidates,
                                           const Page& page, std::vector<Box> boxes) {
    if (page.empty()) {
        return {};
    }
    if (candidates.size() != boxes.size()) {
        std::abort();
    }
    const float page_width = page.front().read()->positions.page_width;
    const int columns = detect_column_count(boxes, page_width);
    if (columns == 1 || boxes.empty()) {
        return join_single_column(page, std::move(candidates), boxes);
    }
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const auto& b : boxes) {
        lo = nan_min(lo, b[0]);
        hi = nan_max(hi, b[2]);
    }
    std::vector<Positions> groups_positions[4];  // spanning, left, middle, right
    std::vector<Box> groups_boxes[4];
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Positions sorted = candidates[k];
        std::sort(sorted.begin(), sorted.end());
        const float x0 = boxes[k][0];
        const float x1 = boxes[k][2];
        int group = 0;
        if (columns == 2) {
            const float mid = 0.5F * page_width;
            group = mid > x1 ? 1 : (x0 > mid ? 3 : 0);
        } else {
            const float t1 = lo + (hi - lo) * 0.33333334F;
            const float t2 = lo + (hi - lo) * 0.6666667F;
            group = t1 > x1 ? 1 : ((x0 > t1 && t2 > x1) ? 2 : (x0 > t2 ? 3 : 0));
        }
        groups_positions[group].push_back(std::move(sorted));
        groups_boxes[group].push_back(boxes[k]);
    }
    std::vector<Entry> spanning;
    std::vector<Entry> column_entries;
    for (int g = 0; g < 4; ++g) {
        auto [positions, sorted_boxes] =
            sort_by_box_position(std::move(groups_positions[g]), std::move(groups_boxes[g]));
        for (std::size_t k = 0; k < positions.size(); ++k) {
            (g == 0 ? spanning : column_entries)
                .push_back(make_entry(page, std::move(positions[k]), sorted_boxes[k]));
        }
    }
    return merge_spanning_and_columns(page, std::move(spanning), std::move(column_entries));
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
    std::vector<Positions> candidates;
    std::vector<Box> candidate_boxes;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        split_visual_block(page, groups[k], block_boxes[k], y_thr, candidates, candidate_boxes);
    }
    return {y_thr, order_visual_blocks(config, std::move(candidates), page, std::move(candidate_boxes))};
}

std::vector<std::vector<std::vector<ParagraphRef>>> build_visual_blocks(const MergeConfig& config,
                                                                        std::vector<Page> pages) {
    std::vector<std::vector<std::vector<ParagraphRef>>> result;
    result.reserve(pages.size());
    for (const Page& page : pages) {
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
        result.push_back(std::move(blocks));
    }
    return result;
}

}  // namespace quenda::stages::merge
