#include "stages/merge_paragraph/feats/block_splice.hpp"

#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "quenda/text_rules.hpp"
#include "stages/heading_rules.hpp"
#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/merge_paragraph/feats/visual_block.hpp"
#include "stages/patterns.hpp"
#include "stages/stage_routines.hpp"

namespace quenda::stages::merge {
namespace {

const LazyRegex TRAILING_PAUSE_REGEX{"TRAILING_PAUSE_REGEX", R"re([,，、]$)re"};

Box last_box(const ParagraphRef& p) {
    const auto para = p.read();
    return para->positions.bboxes.empty() ? Box{} : para->positions.bboxes.back();
}

float r10(float x) {
    return 10.0F * static_cast<float>(saturating_i32(x / 10.0F + 0.5F));
}

// The last character of the text, as UTF-8; empty for an empty text.
std::string_view last_char(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return text.substr(start);
}

// The last N characters of the text (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t n) {
    std::size_t start = text.size();
    while (n > 0 && start > 0) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        --n;
    }
    return text.substr(start);
}

bool matches(const LazyRegex& regex, std::string_view text) {
    return regex->is_match(text);
}

struct Extent {
    float left = -1.0F;
    float right = -1.0F;
};

void join_into(const ParagraphRef& last, const ParagraphRef& cur, bool cross_page) {
    const auto source = cur.read();
    const auto target = last.write();
    target->lines.insert(target->lines.end(), source->lines.begin(), source->lines.end());
    auto& boxes = target->positions.bboxes;
    const auto& incoming = source->positions.bboxes;
    if (!incoming.empty()) {
        if (boxes.empty()) {
            boxes = incoming;
        } else {
            const Box& l = boxes.back();
            const Box& c = incoming.front();
            if (cross_page || (c[0] > l[2] && l[1] > c[3])) {
                boxes.insert(boxes.end(), incoming.begin(), incoming.end());
            } else {
                boxes.back() = {std::fmin(l[0], c[0]), std::fmin(l[1], c[1]), std::fmax(l[2], c[2]),
                                std::fmax(l[3], c[3])};
            }
        }
    }
    auto& pages = target->positions.page_nos;
    const std::int32_t first_last = pages.empty() ? 0 : pages.front();
    const std::int32_t first_cur =
        source->positions.page_nos.empty() ? 0 : source->positions.page_nos.front();
    pages =
        cross_page ? std::vector<std::int32_t>{first_last, first_cur} : std::vector<std::int32_t>{first_last};
}

// Whether b stands on a's line, to its right and apart from it (the pair test of the features, on first
// boxes).
bool beside(const ParagraphRef& a, const ParagraphRef& b) {
    const auto pa = a.read();
    const auto pb = b.read();
    if (pa->positions.bboxes.empty() || pb->positions.bboxes.empty()) {
        return false;
    }
    const Box& x = pa->positions.bboxes.front();
    const Box& y = pb->positions.bboxes.front();
    // Cells stand at least an em apart; the parser joins closer pieces of a line, save around a lowered or
    // raised letter.
    const float em = pa->font_size > 0.0F ? pa->font_size : x[3] - x[1];
    return y[0] >= x[2] + em &&
           ((y[1] <= x[1] && x[1] < y[3] + 0.5F) || (x[1] <= y[1] && y[1] < x[3] + 0.5F));
}

// The cells of table rows: paragraphs that share their line with the one before or after them.
std::vector<bool> row_cells(const std::vector<ParagraphRef>& paragraphs) {
    std::vector<bool> cells(paragraphs.size(), false);
    for (std::size_t i = 0; i + 1 < paragraphs.size(); ++i) {
        if (beside(paragraphs[i], paragraphs[i + 1])) {
            cells[i] = true;
            cells[i + 1] = true;
        }
    }
    return cells;
}

}  // namespace

std::vector<ParagraphRef> splice_blocks(const std::vector<ParagraphRef>& paragraphs, bool cross_page,
                                        std::vector<SpliceDecision>* decisions) {
    std::vector<ParagraphRef> output;
    if (decisions != nullptr) {
        decisions->assign(paragraphs.size(), SpliceDecision{});
    }
    if (paragraphs.empty()) {
        return output;
    }
    const ParagraphPositions first = paragraph_positions(paragraphs.front());
    const Box frame{0.0F, 0.0F, first.page_width, first.page_height};
    const BlockRecord record = compute_block_features(paragraphs, frame);
    const WidthStats stats = compute_width_stats(paragraphs);
    std::vector<std::optional<std::string>> prefixes;
    const std::vector<bool> cells = row_cells(paragraphs);
    std::vector<bool> rows;  // per output paragraph: whether it is made of table rows
    bool wraps_cell = false;       // whether the paragraph before is a cell's text wrapped onto its next line
    std::size_t joined_cells = 0;  // the cells that the last output paragraph holds side by side
    Extent extent;

    // The previous paragraph's features are those computed for it one step earlier: a join changes only the
    // paragraph joined into, after its step.
    std::optional<ParagraphFeatures> previous_features;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const ParagraphRef& cur = paragraphs[i];
        const Box cur_box = last_box(cur);
        std::optional<ParagraphFeatures> prev_features = std::move(previous_features);
        previous_features = compute_paragraph_features(cur, frame);
        const ParagraphFeatures& cur_f = *previous_features;
        const std::string cur_text = paragraph_text(cur);
        std::vector<std::string> earlier;
        for (const auto& p : prefixes) {
            if (p) {
                earlier.push_back(*p);
            }
        }
        const SerialAnalysis serial = analyze_serial_number(cur_text, earlier);
        const bool has_serial = serial.serial.has_value();
        const auto prefix_of_cur = [&]() -> std::optional<std::string> {
            if (has_serial && serial.end_offset >= 0 &&
                static_cast<std::uint64_t>(serial.end_offset) <= cur_text.size()) {
                return cur_text.substr(0, static_cast<std::size_t>(serial.end_offset));
            }
            return std::nullopt;
        };
        const auto start_new = [&] {
            output.push_back(cur);
            prefixes.push_back(prefix_of_cur());
            rows.push_back(cells[i]);
            joined_cells = cells[i] ? 1 : 0;
            extent = {cur_box[0], cur_box[2]};
        };

        const auto type = static_cast<ParagraphType>(cur_f.para_type);
        if (type == ParagraphType::Table || type == ParagraphType::Image) {
            output.push_back(cur);
            prefixes.push_back(std::nullopt);
            rows.push_back(false);
            continue;
        }
        if (i == 0) {
            start_new();
            continue;
        }

        const ParagraphRef& prev = paragraphs[i - 1];
        const ParagraphRef& last = output.back();
        const Box prev_box = last_box(prev);
        const Box last_b = last_box(last);
        const ParagraphFeatures prev_f =
            prev_features ? std::move(*prev_features) : compute_paragraph_features(prev, frame);
        const FeatureMap pair = compute_pair_features(prev_f, cur_f);
        const bool same_line = feature_bool(pair, "is_same_line").value_or(false);
        const bool new_column = feature_bool(pair, "new_column").value_or(false);
        const float min_dist = static_cast<float>(feature_number(pair, "min_dist").value_or(0.0));
        const auto font_size_diff = feature_number(pair, "font_size_diff");
        const bool font_name_diff = feature_bool(pair, "font_name_diff").value_or(false);
        const std::string prev_text = paragraph_text(prev);
        const std::string last_text = paragraph_text(last);
        const std::string last_trimmed(common::text::trim(last_text));
        const auto last_units = static_cast<float>(text_units(last_text));
        const float g_prev = record.line_gaps[i - 1];
        const float g_cur = record.line_gaps[i];
        const float g_next = i + 1 < paragraphs.size() ? record.line_gaps[i + 1] : 0.0F;
        const auto W1 = static_cast<float>(stats.max_width[i - 1]);
        const auto U1 = static_cast<float>(stats.max_units[i - 1]);
        const auto R1 = static_cast<float>(stats.max_right[i - 1]);
        const bool page_changed = last.read()->positions.page_nos != cur.read()->positions.page_nos;
        const float gap_h = prev_box[2] < cur_box[0] ? cur_box[0] - prev_box[2] : -1.0F;
        const float left = extent.left;
        const float right = extent.right;
        const float d = cur_box[0] - left;
        const bool cur_bold = paragraph_is_bold(cur);
        const bool sentence_end = matches(SENTENCE_END_REGEX, last_trimmed);
        const bool last_prefix_present = !prefixes.empty() && prefixes.back().has_value();

        // Break signals.
        const bool b1 = paragraph_is_bold(prev) && last_prefix_present && cur_f.starts_upper;
        const bool b2 = matches(TOC_LEADER_REGEX, last_text);
        // A sentence ended on a line that runs to the right edge may go on; one ended short of it has ended.
        // The line is the paragraph's last one: the last paragraph of a page, joined before it is spliced
        // with the next page's first, has one box for all its lines.
        const Box prev_line = [&] {
            const auto para = prev.read();
            return (para->lines.empty() ? std::nullopt : line_box(para->lines.back())).value_or(prev_box);
        }();
        const float prev_line_left = prev_line[0];
        const float prev_line_right = prev_line[2];
        const bool ended_short = sentence_end && right - prev_line_right > 20.0F;
        // A paragraph whose sentence ends short of the right edge goes on on no next page, nor in a column
        // to its right (a note in the margin beside its first line).
        const bool b3 = (page_changed && ((font_size_diff && *font_size_diff > 3.0) || std::fabs(d) > 10.0F ||
                                          cur_f.starts_upper || cur_bold || font_name_diff || ended_short)) ||
                        (new_column && ended_short);
        const bool close = (min_dist <= 60.0F || page_changed) &&
                           (cur_box[2] >= prev_box[0] || gap_h <= 60.0F || page_changed) &&
                           (std::round(std::fmax(prev_box[2], r10(prev_box[2]))) >= std::round(0.95F * R1) ||
                            (min_dist < 60.0F && new_column) || min_dist < 3.0F);
        const bool b4 = !close;
        const bool b5 = !page_changed && last_units + 2.0F < 0.5F * U1 && prev_text.size() < 81;
        const auto indent_test = [&]() -> bool {
            if (new_column || page_changed) {
                return false;
            }
            const bool x = cur_f.is_bullet_line || matches(AUTHOR_NAME_REGEX, cur_text);
            if (!x && !(left < cur_box[0] - 1.0F)) {
                return false;
            }
            if (d > 0.0F && !(x || sentence_end || d >= 30.0F)) {
                return false;
            }
            const bool bullet_ok = !matches(BULLET_START_REGEX, prev_text) || cur_f.is_bullet_line;
            const bool author_last = matches(AUTHOR_NAME_REGEX, last_text);
            const bool no_prefix = prefixes.empty() || !prefixes.back().has_value();
            const bool step3 = no_prefix && ((author_last && cur_box[0] - last_b[0] < 5.0F && bullet_ok) ||
                                             (!author_last && bullet_ok));
            if (!step3) {
                if (std::fabs(d) < 30.0F && sentence_end) {
                    if (!(right - prev_box[2] > 20.0F)) {
                        return false;
                    }
                } else if (!(std::fabs(d) >= 30.0F)) {
                    return false;
                }
            }
            if (W1 != 0.0F && std::fabs(d) / W1 < 0.15F) {
                if (last_text.empty()) {
                    return true;
                }
                const std::string_view end = last_char(last_text);
                if (matches(CJK_REGEX, last_text)) {
                    return end == "。" || end == "．";
                }
                return !(end == "-" || end == "、" || end == "，" || end == "；");
            }
            return true;
        };
        const bool b6 = indent_test();
        const bool b7 = has_serial && serial.end_offset >= 0 &&
                        static_cast<std::uint64_t>(serial.end_offset) < cur_text.size() &&
                        cur_text[static_cast<std::size_t>(serial.end_offset)] == ' ';
        const bool b8 = g_prev == 0.0F || (g_cur > 0.0F && g_prev > 0.0F &&
                                           std::fabs(g_cur - g_prev) / g_prev > 1.0F && g_prev >= 0.5F);
        const auto gap_test = [&]() -> bool {
            if (g_next > 1.0F && g_cur - g_next > 3.0F) {
                return true;
            }
            if (g_prev != 0.0F && std::fabs((g_cur - g_prev) / g_prev) < 0.15F) {
                return false;
            }
            if (std::ceil(g_prev) >= std::floor(g_cur)) {
                return false;
            }
            const bool near = std::fabs(g_cur - g_next) < 0.5F && g_next > 0.0F;
            const bool right_edge = prev_box[2] > 0.95F * R1;
            const bool wide = std::fmax(cur_f.width, r10(prev_box[2] - prev_box[0])) > 0.9F * W1;
            const bool pause = matches(TRAILING_PAUSE_REGEX, last_text) && last_units >= 0.6F * U1;
            if (near || right_edge || wide || pause) {
                return false;
            }
            return g_cur <= 0.0F || g_cur >= 0.5F;
        };
        const bool b9 = gap_test();
        const bool b10 = has_serial && !cur_f.has_heading_number && !prev_f.ends_with_comma;

        // Join signals.
        const bool j1 = has_serial && last_text.ends_with("第");
        const bool j2 = matches(OPEN_BRACKET_REGEX, last_text) && !matches(CLOSE_BRACKET_REGEX, last_text);
        const bool j3 = (cur_f.is_math_font && count_words(cur_text) <= 14) || (gap_h < 60.0F && same_line);
        const bool s = cur_f.starts_upper || cur_f.is_bullet_line || has_serial;
        const bool precondition =
            s ? cur_f.rotation != 0.0F : !(matches(AUTHOR_NAME_REGEX, cur_text) && cur_f.rotation == 0.0F);
        const bool j4 = precondition && count_words(cur_text) <= 9 && !matches(CJK_REGEX, cur_text) &&
                        !ended_short && !(sentence_end && !same_line && R1 - prev_line_right > 20.0F);
        const bool j5 = prev_text.ends_with(",") || prev_text.ends_with("-") || prev_text.ends_with("，") ||
                        prev_text.ends_with("、") || prev_text.ends_with("的") ||
                        (matches(URL_CHARS_REGEX, cur_text) &&
                         last_chars(prev_text, 20).find("http") != std::string_view::npos &&
                         cur_text.find("http") == std::string::npos);

        // Structure the signals do not see: a caption opens its own paragraph; a heading on its own line
        // (numbered, or set larger or bolder than the text next to it) joins neither the paragraph before it
        // nor the one after; a table row is not run into body text, nor body text into a table.
        const LineStyle cur_style = first_line_style(*cur.read());
        const LineStyle last_style = last_line_style(*last.read());
        const bool short_line = W1 == 0.0F || cur_f.width < 0.7F * W1;
        // Cells side by side on a line are no headings to each other: a listing's code set larger than the
        // line numbers beside it, a row's name set larger than the value after it.
        // Nor is a line set larger (not bolder) that goes on, in lower case, with the sentence of a full line
        // above it on its page, one that runs to its paragraph's right edge across half the page or more: a
        // word set in a larger code font ("biblabel." after "…are not being touched by"). A list's short
        // lines are no such.
        const std::string_view last_end = last_char(last_trimmed);
        const bool sentence_goes_on =
            !page_changed && !cells[i] && cur_style.size > last_style.size + 0.5F && !cur_text.empty() &&
            std::islower(static_cast<unsigned char>(cur_text[0])) != 0 && prev_line_right >= 0.95F * R1 &&
            prev_line_right >= right - 2.0F && prev_line_right - prev_line_left >= 0.5F * frame[2] &&
            last_end != "." && last_end != ":" && last_end != ";" && last_end != "!" && last_end != "?";
        const bool cur_heading = (is_numbered_heading(cur_text) && short_line) ||
                                 (set_above(cur_style, last_style) && count_words(cur_text) <= 12 &&
                                  !beside(prev, cur) && !sentence_goes_on);
        const bool last_alone =
            last.read()->lines.size() == 1 && (W1 == 0.0F || last_b[2] - last_b[0] < 0.7F * W1);
        const bool last_heading =
            (is_numbered_heading(last_text) && last_alone) ||
            (set_above(last_style, cur_style) && count_words(last_text) <= 12 && !beside(prev, cur));
        // A line right under the last cell of a row that the paragraph holds whole (its cells side by side),
        // starting where that cell starts, is the cell's text wrapped: it goes on with the row.
        const Box prev_first = first_box_of(prev).value_or(Box{});
        const Box cur_first = first_box_of(cur).value_or(Box{});
        const float prev_height = prev_box[3] - prev_box[1];
        const bool under_prev = std::fabs(cur_first[0] - prev_first[0]) < 2.0F &&
                                cur_box[1] >= prev_box[1] + 0.5F * prev_height &&
                                cur_box[1] - prev_box[3] < 0.5F * prev_height;
        wraps_cell =
            !cells[i] && rows.back() && joined_cells >= 2 && (cells[i - 1] || wraps_cell) && under_prev;
        // A cell that opens a line under a row that the paragraph holds whole opens the next row, unless it
        // stands right under the cell before it (a head cell's second line, "price" under "Unit", that
        // touches the next cell's line) or the row's text plainly goes on (a comma, an open bracket, a word
        // broken at its end): the words of a justified line set wide apart in a code font are no cells.
        const bool next_row = cells[i] && rows.back() && joined_cells >= 2 && !beside(prev, cur) &&
                              !under_prev && !text_goes_on(last_trimmed, cur_text);
        const bool kept_apart = starts_caption(cur_text) || cur_heading || last_heading || next_row ||
                                (cells[i] != rows.back() && !wraps_cell);

        const bool any_join = j1 || j2 || j3 || j4 || j5;
        const bool any_break = b1 || b2 || b3 || b4 || b5 || b6 || b7 || b8 || b9 || b10;
        if (decisions != nullptr) {
            (*decisions)[i] = SpliceDecision{{b1, b2, b3, b4, b5, b6, b7, b8, b9, b10},
                                             {j1, j2, j3, j4, j5},
                                             true,
                                             !kept_apart && (any_join || !any_break),
                                             kept_apart};
        }
        if (kept_apart || (!any_join && any_break)) {
            start_new();
            continue;
        }
        if ((right >= cur_box[0] && cur_box[2] >= left) || same_line) {
            extent = {std::fmin(cur_box[0], left), std::fmax(cur_box[2], right)};
        } else {
            extent = {cur_box[0], cur_box[2]};
        }
        joined_cells += cells[i] ? 1 : 0;
        join_into(last, cur, cross_page);
    }
    return output;
}

}  // namespace quenda::stages::merge
