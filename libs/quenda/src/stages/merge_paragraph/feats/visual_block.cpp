#include "stages/merge_paragraph/feats/visual_block.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "pipeline/paragraph_helpers.hpp"
#include "stages/heading_rules.hpp"
#include "stages/stage_routines.hpp"

namespace quenda::stages::merge {

std::optional<Box> first_box_of(const ParagraphRef& p) {
    const auto para = p.read();
    if (para->positions.bboxes.empty()) {
        return std::nullopt;
    }
    return para->positions.bboxes.front();
}

namespace {

// floor(v + 0.5) as a signed 32-bit integer, saturating; NaN gives 0.
std::int32_t cut_coordinate(float v) {
    return saturating_i32(std::floor(v + 0.5F));
}

CutBox cut_box(const Box& b) {
    return {cut_coordinate(b[0]), cut_coordinate(b[1]), cut_coordinate(b[2]), cut_coordinate(b[3])};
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

// TABLES marks the candidates that are rows of a table: a row is a block of its own.
std::vector<Positions> join_single_column(const Page& page, std::vector<Positions> candidates,
                                          const std::vector<Box>& boxes, const std::vector<bool>& tables) {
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
    const auto row_of_table = [&](std::size_t k) { return k < tables.size() && tables[k]; };
    bool previous_row = row_of_table(0);
    Positions rotated;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        const float r = effective_rotation(*page[candidates[k].front()].read());
        if (r != 0.0F) {
            rotated.insert(rotated.end(), candidates[k].begin(), candidates[k].end());
            continue;
        }
        const auto f = compute_block_pair_features(*previous, records[k], previous_box, boxes[k]);
        bool join = false;
        if (feature_bool(f, "type_diff") == true || previous_row || row_of_table(k)) {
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
        previous_row = row_of_table(k);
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

// The column of a line of the page, as `column_of`, but an overlong line that runs into one gutter by less
// than a twentieth of a column's width ("\DeclareBibliographyStrings" in an index) lies in the column it
// starts or ends in, where the most of it is.
int column_of_line(const Box& b, const std::vector<float>& gutters, float pitch) {
    const int column = column_of(b, gutters);
    if (column != kSpanning) {
        return column;
    }
    std::size_t crossed = 0;
    int side = 0;
    float overhang = 0.0F;
    for (std::size_t g = 0; g < gutters.size(); ++g) {
        if (b[0] < gutters[g] && gutters[g] < b[2]) {
            ++crossed;
            const bool left = gutters[g] - b[0] >= b[2] - gutters[g];
            overhang = left ? b[2] - gutters[g] : gutters[g] - b[0];
            side = static_cast<int>(g) + (left ? 0 : 1);
        }
    }
    return crossed == 1 && overhang < 0.05F * pitch ? side : kSpanning;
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

// A box of the page with the length of its text.
struct Piece {
    Box box;
    std::size_t chars = 0;
    bool entry = false;  // words then a number, as an index entry with its page ("setfont 163")
    std::size_t words = 0;
    bool runs_on = false;  // ends in a number, or a number and a comma: a list of numbers or pages
    std::string head;      // its first 32 characters, in lower case
    bool mark = false;     // one or two characters alone (an arrow, a bullet, a cross)
    std::size_t order = 0;  // its place in the page's stream
};

// Whether TEXT reads as an index entry: words, then the numbers of its pages ("\\mathchar 103, 124",
// "glue 21-23"), each number a word of its own. An entry starts with its term, not a number (the cells of
// a table's row, "260 Loft row 13", may end in numbers too).
bool reads_as_entry(const std::string& text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front())) != 0) {
        return false;
    }
    std::size_t end = text.size();
    bool numbers = false;
    for (;;) {
        while (end > 0 && text[end - 1] == ' ') {
            --end;
        }
        std::size_t start = end;
        bool digit = false;
        while (start > 0 && text[start - 1] != ' ') {
            const char c = text[start - 1];
            if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
                digit = true;
            } else if (c != ',' && c != '-') {
                break;
            }
            --start;
        }
        if (!digit || (start > 0 && text[start - 1] != ' ')) {
            break;
        }
        numbers = true;
        end = start;
    }
    return numbers && std::any_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end),
                                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

Piece piece_of(const Box& box, const std::string& text, std::size_t order = 0) {
    const auto spaces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
    std::size_t end = text.find_last_not_of(' ');
    if (end != std::string::npos && end > 0 && text[end] == ',') {
        --end;
    }
    const bool runs_on = end != std::string::npos && std::isdigit(static_cast<unsigned char>(text[end])) != 0;
    std::string head = text.substr(0, 32);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return {box,
            text.size(),
            reads_as_entry(text),
            spaces + 1,
            runs_on,
            std::move(head),
            common::text::char_count(text) <= 2,
            order};
}

// The lines of a strip of the page: its pieces from the top down, a piece joining the line before when it
// overlaps that line's first piece by more than half the smaller height (a tall mark beside two lines
// does not join them). Each line keeps its width (left edge
// of its first piece to right edge of its last) and the length of its text.
struct StripLine {
    float x0;
    float x1;
    float top;
    float bottom;
    std::size_t chars;
    bool entry = false;  // whether its last piece reads as an index entry
    std::size_t words = 0;
    bool runs_on = false;     // whether its last piece ends in a number
    float widest_gap = 0.0F;  // between two of its pieces side by side
    std::string head;         // the first 32 characters of its first piece, in lower case
    bool parted = false;      // whether two of its pieces side by side hold more than a mark each
};
std::vector<StripLine> strip_lines(std::vector<const Piece*> pieces) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece* a, const Piece* b) {
        return a->box[1] + a->box[3] < b->box[1] + b->box[3];
    });
    std::vector<StripLine> lines;
    const Piece* last = nullptr;
    bool text = false;  // whether the line holds more than marks so far
    for (const Piece* p : pieces) {
        const Box& b = p->box;
        const bool joins = last != nullptr && std::fmin(last->box[3], b[3]) - std::fmax(last->box[1], b[1]) >
                                                  0.5F * std::fmin(last->box[3] - last->box[1], b[3] - b[1]);
        if (joins) {
            const float gap = b[0] >= lines.back().x1 ? b[0] - lines.back().x1 : lines.back().x0 - b[2];
            lines.back().widest_gap = std::fmax(lines.back().widest_gap, gap);
            lines.back().parted = lines.back().parted || (gap > 0.0F && !p->mark && text);
            text = text || !p->mark;
            lines.back().x0 = std::fmin(lines.back().x0, b[0]);
            lines.back().x1 = std::fmax(lines.back().x1, b[2]);
            lines.back().top = std::fmin(lines.back().top, b[1]);
            lines.back().bottom = std::fmax(lines.back().bottom, b[3]);
            lines.back().chars += p->chars;
            lines.back().words += p->words;
            if (b[2] >= lines.back().x1) {
                lines.back().entry = p->entry;
                lines.back().runs_on = p->runs_on;
            }
        } else {
            lines.push_back(
                {b[0], b[2], b[1], b[3], p->chars, p->entry, p->words, p->runs_on, 0.0F, p->head, false});
            last = p;
            text = !p->mark;
        }
    }
    return lines;
}

// The places where the lines start often (three or more lines, and a fifth as many as at the most used
// place), as distances from the leftmost of them, from the left. Places within 4 units of the one before
// are one place: glyphs of another width at the lines' heads (a column of symbols) indent nothing.
std::vector<float> frequent_indents(const std::vector<StripLine>& lines) {
    std::unordered_map<std::int32_t, std::pair<std::int32_t, float>> at;  // 2-unit bucket: count, left
    for (const auto& l : lines) {
        auto& [n, x] = at.try_emplace(cut_coordinate(0.5F * l.x0), 0, l.x0).first->second;
        ++n;
        x = std::fmin(x, l.x0);
    }
    std::int32_t most = 0;
    for (const auto& [bucket, e] : at) {
        most = std::max(most, e.first);
    }
    std::vector<float> out;
    for (const auto& [bucket, e] : at) {
        if (e.first >= 3 && 5 * e.first >= most) {
            out.push_back(e.second);
        }
    }
    std::sort(out.begin(), out.end());
    std::vector<float> places;
    for (const float x : out) {
        if (places.empty() || x - places.back() >= 4.0F) {
            places.push_back(x);
        }
    }
    for (std::size_t k = places.size(); k-- > 0;) {
        places[k] -= places.front();
    }
    return places;
}

// Whether each of THESE lines that lies within the height of OTHERS has a line of OTHERS beside it. Both
// run from the top down.
bool lines_pair_off(const std::vector<StripLine>& these, const std::vector<StripLine>& others) {
    std::size_t r = 0;
    for (const auto& l : these) {
        while (r < others.size() && others[r].bottom <= l.top) {
            ++r;
        }
        if (r > 0 && r < others.size() && !(others[r].top < l.bottom)) {
            return false;
        }
    }
    return true;
}

// Whether the lines on the two sides of a gap stand at heights of their own: of the lines of one side that
// lie beside a line of the other, four or more and an eighth or more stand level with it neither at the
// foot nor at the middle (a fifth of a line apart; a CJK glyph's box is shorter than a Latin one's but
// centred alike), nor within its height clear of both its edges (a note set smaller in its row). A
// table's cells share their rows' lines; two columns of short lines set apart (an index of sample words
// beside one of numbers, whose fractions stack two small lines in a line's height) drift off each other.
bool lines_stand_apart(const std::vector<StripLine>& these, const std::vector<StripLine>& others) {
    const auto inside = [](const StripLine& a, const StripLine& b, float margin) {
        return a.top > b.top + margin && a.bottom < b.bottom - margin;
    };
    std::size_t beside = 0;
    std::size_t off = 0;
    std::size_t r = 0;
    for (const auto& l : these) {
        while (r < others.size() && others[r].bottom <= l.top) {
            ++r;
        }
        for (std::size_t k = r; k < others.size() && others[k].top < l.bottom; ++k) {
            const auto& o = others[k];
            const float h = std::fmin(l.bottom - l.top, o.bottom - o.top);
            if (std::fmin(l.bottom, o.bottom) - std::fmax(l.top, o.top) > 0.5F * h) {
                const bool level = std::fabs(l.bottom - o.bottom) <= 0.2F * h ||
                                   std::fabs(l.top + l.bottom - o.top - o.bottom) <= 0.4F * h ||
                                   inside(l, o, 0.1F * h) || inside(o, l, 0.1F * h);
                ++beside;
                off += level ? 0 : 1;
                break;
            }
        }
    }
    return off >= 4 && 8 * off >= beside;
}

// Whether the lines of two sides next to each other, parted by the gaps, stand apart (`lines_stand_apart`).
// Marks beside a listing (an arrow by each entry, set taller) are too few lines to count.
bool sides_stand_apart(const std::vector<Piece>& pieces, const std::vector<float>& gaps) {
    std::vector<std::vector<const Piece*>> strips(gaps.size() + 1);
    for (const Piece& p : pieces) {
        const int column = column_of(p.box, gaps);
        if (column != kSpanning) {
            strips[static_cast<std::size_t>(column)].push_back(&p);
        }
    }
    for (std::size_t g = 0; g + 1 < strips.size(); ++g) {
        const auto left = strip_lines(strips[g]);
        const auto right = strip_lines(strips[g + 1]);
        if (4 * std::min(left.size(), right.size()) >= std::max(left.size(), right.size()) &&
            (lines_stand_apart(left, right) || lines_stand_apart(right, left))) {
            return true;
        }
    }
    return false;
}

float median_of(std::vector<float> v) {
    const std::size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m), v.end());
    return v[m];
}

// The lines of the columns in two reading orders: down each column, the left one first, and across the
// rows (lines whose tops lie within half a line of the row's first), each row from the left.
struct LineAt {
    float top;
    float height;
    std::size_t column;
    const std::string* head;
};
std::pair<std::vector<LineAt>, std::vector<LineAt>> down_and_across(
    const std::vector<std::vector<StripLine>>& columns) {
    std::vector<LineAt> down;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (const auto& l : columns[c]) {
            down.push_back({l.top, l.bottom - l.top, c, &l.head});
        }
    }
    std::vector<LineAt> across = down;
    std::stable_sort(across.begin(), across.end(),
                     [](const LineAt& a, const LineAt& b) { return a.top < b.top; });
    for (std::size_t from = 0; from < across.size();) {
        std::size_t to = from + 1;
        while (to < across.size() && across[to].top - across[from].top < 0.5F * across[from].height) {
            ++to;
        }
        std::stable_sort(across.begin() + static_cast<std::ptrdiff_t>(from),
                         across.begin() + static_cast<std::ptrdiff_t>(to),
                         [](const LineAt& a, const LineAt& b) { return a.column < b.column; });
        from = to;
    }
    return {std::move(down), std::move(across)};
}

// Whether the lines of the columns run on from one another across the rows more than down the columns:
// the first characters that each line shares with the one read before it, in all, taken row by row against
// column by column (a list sorted row by row against one sorted down each column).
bool runs_across_rows(const std::vector<std::vector<StripLine>>& columns) {
    const auto shared = [](const std::vector<LineAt>& order) {
        std::size_t total = 0;
        for (std::size_t k = 1; k < order.size(); ++k) {
            const std::string& a = *order[k - 1].head;
            const std::string& b = *order[k].head;
            total += static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                              a.begin());
        }
        return total;
    };
    const auto [down, across] = down_and_across(columns);
    return shared(across) > shared(down);
}

// The word a line is sorted under: the letters of its first word, in lower case ("\errhelp" under
// errhelp, "a-b" under ab); none when a digit, a sign or a letter beyond ASCII ("ä", "α") comes before its
// first letter, or the word has none (a listing's line numbers run in order too).
std::optional<std::string> sort_word(const std::string& head) {
    std::string word;
    for (const char c : head) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ') {
            break;
        }
        if (std::isalpha(u) != 0) {
            word += c;
        } else if (word.empty() && (u >= 0x80 || std::isdigit(u) != 0)) {
            return std::nullopt;
        }
    }
    return word.empty() ? std::nullopt : std::optional<std::string>(std::move(word));
}

// Whether the columns hold one list in the order of its lines' first words, down each column and on from
// one column into the next (names in alphabetical order, a sorting table's entries), which their rows read
// across are not: 85 in 100 of the lines read down come at or after the word before them, and a
// sixth fewer read across; each column's words come at or after the last one's, and they start with two
// letters or more. A table's sides (sorted names beside their descriptions) are no one such list.
bool sorted_down_columns(const std::vector<std::vector<StripLine>>& columns) {
    std::optional<std::string> last_of_column;
    std::unordered_set<char> letters;
    for (const auto& column : columns) {
        std::optional<std::string> first;
        std::optional<std::string> last;
        std::size_t keyed = 0;
        for (const auto& l : column) {
            if (auto word = sort_word(l.head)) {
                letters.insert(word->front());
                if (!first) {
                    first = *word;
                }
                if (!last || *last < *word) {
                    last = std::move(*word);
                }
                ++keyed;
            }
        }
        if (keyed < 5 || (last_of_column && *first < *last_of_column)) {
            return false;
        }
        last_of_column = std::move(last);
    }
    const auto in_order = [](const std::vector<LineAt>& order) {
        std::size_t pairs = 0;
        std::size_t sorted = 0;
        std::optional<std::string> before;
        for (const auto& l : order) {
            auto word = sort_word(*l.head);
            if (!word) {
                continue;
            }
            if (before) {
                ++pairs;
                sorted += *word >= *before ? 1 : 0;
            }
            before = std::move(word);
        }
        return pairs == 0 ? 0.0F : static_cast<float>(sorted) / static_cast<float>(pairs);
    };
    const auto [down, across] = down_and_across(columns);
    const float read_down = in_order(down);
    return letters.size() >= 2 && read_down >= 0.85F && in_order(across) <= read_down - 1.0F / 6.0F;
}

// Whether the lines of each column open as those of the column before do (four in five of them share its
// first four characters with one there) and run on from one another no more across the rows than down the
// columns: one list set in columns.
bool one_list_down(const std::vector<std::vector<StripLine>>& columns) {
    for (std::size_t g = 0; g + 1 < columns.size(); ++g) {
        std::unordered_set<std::string> heads;
        for (const auto& l : columns[g]) {
            heads.insert(l.head.substr(0, 4));
        }
        const auto& next = columns[g + 1];
        const auto shared =
            static_cast<std::size_t>(std::count_if(next.begin(), next.end(), [&](const StripLine& l) {
                return heads.contains(l.head.substr(0, 4));
            }));
        if (5 * shared < 4 * next.size()) {
            return false;
        }
    }
    return !runs_across_rows(columns);
}

// Whether the pieces are a list of names set in columns and filled down them: each piece a name (one
// word) on a line of its own in one column, no column longer than the one left of it, the names one list
// down the columns ("tex.errhelp", "tex.everycr" down the first of three columns, "tex.everyvbox" and
// "tex.output" alone in the last). Lists of two to four lines a column fail the tests of text set in
// columns, and their rows are no table's.
bool names_set_in_columns(const std::vector<Piece>& pieces, const std::vector<float>& gutters) {
    const std::size_t count = gutters.size() + 1;
    if (count < 2) {
        return false;
    }
    std::vector<std::vector<const Piece*>> strips(count);
    for (const Piece& p : pieces) {
        const int column = column_of(p.box, gutters);
        if (column == kSpanning || p.words != 1 || p.mark) {
            return false;
        }
        strips[static_cast<std::size_t>(column)].push_back(&p);
    }
    std::vector<std::vector<StripLine>> columns;
    for (const auto& strip : strips) {
        auto lines = strip_lines(strip);
        if (lines.empty() || lines.size() != strip.size() ||
            (!columns.empty() && lines.size() > columns.back().size())) {
            return false;
        }
        columns.push_back(std::move(lines));
    }
    return columns.front().size() >= 2 && one_list_down(columns);
}

// Whether each column's lines start at the places the first column's do (`frequent_indents`), two or more
// of them.
bool indents_repeat(const std::vector<std::vector<float>>& indents) {
    bool repeated = !indents.empty() && indents.front().size() >= 2;
    for (std::size_t c = 1; repeated && c < indents.size(); ++c) {
        repeated = indents[c].size() == indents.front().size() &&
                   std::equal(indents[c].begin(), indents[c].end(), indents.front().begin(),
                              [](float a, float b) { return std::fabs(a - b) < 2.5F; });
    }
    return repeated;
}

// Whether the page's stream draws the pieces a column at a time, each column whole before the next (two
// listings side by side, boxes set beside each other), one piece drawn out of its place aside: a table's
// rows are drawn one after another.
bool drawn_by_columns(const std::vector<Piece>& pieces, const std::vector<float>& gutters) {
    std::vector<std::pair<std::size_t, int>> drawn;
    for (const Piece& p : pieces) {
        const int column = column_of(p.box, gutters);
        if (column != kSpanning) {
            drawn.emplace_back(p.order, column);
        }
    }
    std::sort(drawn.begin(), drawn.end());
    std::size_t turns = 0;
    for (std::size_t k = 1; k < drawn.size(); ++k) {
        turns += drawn[k].second != drawn[k - 1].second ? 1 : 0;
    }
    return turns <= gutters.size() + 1;
}

// Whether the gutters divide the page's text into columns: a column of text fills its width (the upper
// quartile of its lines' widths is most of the column's) and its lines carry words rather than a cell's
// number or name (the median line holds 16 characters or more; 12 in columns whose lines are mostly cells
// side by side, when the gutters leave wider gaps than the cells), or the columns' lines are of one common
// width and hold 6 characters or more, or most lines of each column end in page numbers (the entries of an
// index, whose widths vary); each column's width is near that of the
// widest, it holds its share of the lines, and the text that runs across each gutter is little beside the
// columns' own. Cells of a table (names
// beside their descriptions, labels beside values, columns of numbers) fail one of these and are read as a
// table.
bool divides_into_columns(const std::vector<Piece>& pieces, const std::vector<float>& gutters) {
    if (names_set_in_columns(pieces, gutters)) {
        return true;
    }
    const std::size_t count = gutters.size() + 1;
    std::vector<std::vector<const Piece*>> strips(count);
    std::vector<float> across(gutters.size(), 0.0F);
    std::vector<float> height(count, 0.0F);
    for (const Piece& p : pieces) {
        const int column = column_of(p.box, gutters);
        const float h = std::fmax(p.box[3] - p.box[1], 0.0F);
        if (column == kSpanning) {
            for (std::size_t g = 0; g < gutters.size(); ++g) {
                if (p.box[0] < gutters[g] && gutters[g] < p.box[2]) {
                    across[g] += h;
                }
            }
            continue;
        }
        strips[static_cast<std::size_t>(column)].push_back(&p);
        height[static_cast<std::size_t>(column)] += h;
    }
    const float share = 0.4F / static_cast<float>(count) * static_cast<float>(pieces.size());
    std::vector<float> widths;
    std::vector<std::pair<float, float>> edges;
    std::vector<float> starts;                // where the most lines of each column start
    std::vector<std::vector<float>> indents;  // and where its lines start often, from its first such place
    std::vector<float> inner_gaps;
    bool cells_in_each = true;  // whether a third of each column's lines or more hold cells side by side
    std::size_t line_count = 0;
    std::vector<std::vector<StripLine>> strip_rows;
    std::size_t fewest = std::numeric_limits<std::size_t>::max();  // the least of the columns' median lines
    std::vector<float> common_widths;  // the upper quartile of each column's line widths
    bool fills = true;                 // whether that is most of each column's width
    bool entries = true;               // whether most lines of each column are index entries
    bool few_words = true;  // whether each column's median line holds three words or fewer, few of them
                            // ending in numbers
    for (std::size_t c = 0; c < count; ++c) {
        if (strips[c].size() < 3 || static_cast<float>(strips[c].size()) < share) {
            return false;
        }
        float x0 = std::numeric_limits<float>::max();
        float x1 = -std::numeric_limits<float>::max();
        for (const Piece* p : strips[c]) {
            x0 = std::fmin(x0, p->box[0]);
            x1 = std::fmax(x1, p->box[2]);
        }
        auto lines = strip_lines(strips[c]);
        if (lines.size() < 3) {
            return false;
        }
        std::vector<float> line_widths;
        std::vector<std::size_t> chars;
        for (const auto& l : lines) {
            line_widths.push_back(l.x1 - l.x0);
            chars.push_back(l.chars);
        }
        const std::size_t q = line_widths.size() * 3 / 4;
        std::nth_element(line_widths.begin(), line_widths.begin() + static_cast<std::ptrdiff_t>(q),
                         line_widths.end());
        const std::size_t m = chars.size() / 2;
        std::nth_element(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(m), chars.end());
        if (chars[m] < 6) {
            return false;
        }
        fills = fills && line_widths[q] >= 0.6F * (x1 - x0);
        std::vector<std::size_t> line_words;
        for (const auto& l : lines) {
            line_words.push_back(l.words);
        }
        std::nth_element(line_words.begin(), line_words.begin() + static_cast<std::ptrdiff_t>(m),
                         line_words.end());
        const auto running = static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const StripLine& l) { return l.runs_on; }));
        few_words = few_words && line_words[m] <= 3 && 5 * running <= lines.size();
        const auto entry_lines = static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const StripLine& l) { return l.entry; }));
        entries = entries && 5 * entry_lines >= 3 * lines.size();
        fewest = std::min(fewest, chars[m]);
        common_widths.push_back(line_widths[q]);
        widths.push_back(x1 - x0);
        edges.emplace_back(x0, x1);
        std::unordered_map<std::int32_t, std::int32_t> line_starts;
        for (const auto& l : lines) {
            ++line_starts[cut_coordinate(l.x0)];
        }
        starts.push_back(static_cast<float>(pipeline::most_frequent_entry(line_starts)->first));
        indents.push_back(frequent_indents(lines));
        line_count += lines.size();
        strip_rows.push_back(lines);
        std::size_t cell_lines = 0;
        for (const auto& l : lines) {
            if (l.widest_gap > 0.0F) {
                inner_gaps.push_back(l.widest_gap);
                ++cell_lines;
            }
        }
        cells_in_each = cells_in_each && 3 * cell_lines >= lines.size();
    }
    // Where most lines are cells side by side (tables set in columns), the gaps between the cells are
    // narrower than the gaps that the gutters leave between the lines beside each other.
    const bool cells = 3 * inner_gaps.size() >= line_count;
    const float widest = *std::max_element(widths.begin(), widths.end());
    const float widest_common = *std::max_element(common_widths.begin(), common_widths.end());
    // Lines of one piece each (a mark beside it, an entry's arrow in the margin, counts for none), every one
    // beside a line of the next column and the gaps between them at the same heights, are the two sides of a
    // table (names and what they stand for, keys and their values), not columns, however alike their widths;
    // the last column's lines may hold a row's further cells (a type beside its hook and its order).
    bool sides_of_rows = true;
    for (std::size_t g = 0; sides_of_rows && g + 1 < strip_rows.size(); ++g) {
        sides_of_rows = lines_pair_off(strip_rows[g], strip_rows[g + 1]) &&
                        lines_pair_off(strip_rows[g + 1], strip_rows[g]);
    }
    const auto parted = [](const std::vector<StripLine>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const StripLine& l) { return l.parted; });
    };
    sides_of_rows = sides_of_rows && std::none_of(strip_rows.begin(), strip_rows.end() - 1, parted);
    // Lines that open alike in every column (the names of one family, "\Umathordbinspacing" beside
    // "\Umathopenbinspacing") are one list set in columns, unless they run on from one another across the
    // rows rather than down the columns (a list sorted row by row); a table's sides hold names of two
    // kinds.
    const bool one_list = one_list_down(strip_rows) || sorted_down_columns(strip_rows);
    sides_of_rows = sides_of_rows && !one_list;
    // (Prose set in two columns pairs off as well, line by line, but its lines hold words.)
    fills = fills && !(sides_of_rows && few_words);
    const bool alike = !sides_of_rows && std::all_of(common_widths.begin(), common_widths.end(),
                                                     [&](float w) { return w >= 0.8F * widest_common; });
    // Columns that repeat one another's indents (a head word at the edge and its lines indented under it,
    // in every column) are a page set in columns; a table's columns do not repeat each other.
    const bool repeated = indents_repeat(indents);
    if (!((fills && (fewest >= 16 || (cells && cells_in_each && fewest >= 12))) || alike || entries ||
          repeated || one_list || drawn_by_columns(pieces, gutters))) {
        return false;
    }
    // A grid of marks (a table's crosses and letters: pieces of one or two characters, of a few kinds)
    // holds no columns of text. Letters set one by one (text drawn backwards) are of many kinds.
    std::unordered_set<std::string> kinds;
    std::size_t marks = 0;
    for (const Piece& p : pieces) {
        if (p.chars <= 2) {
            ++marks;
            kinds.insert(p.head);
        }
    }
    if (2 * marks >= pieces.size() && kinds.size() <= 6) {
        return false;
    }
    // A gutter is no wider than the columns it parts; labels far from their values leave a wider one.
    for (std::size_t g = 0; g + 1 < edges.size(); ++g) {
        if (edges[g + 1].first - edges[g].second > std::fmin(widths[g], widths[g + 1])) {
            return false;
        }
    }
    if (cells) {
        const float inner = median_of(inner_gaps);
        for (std::size_t g = 0; g + 1 < strip_rows.size(); ++g) {
            std::vector<float> beside;
            const auto& left = strip_rows[g];
            const auto& right = strip_rows[g + 1];
            std::size_t r = 0;
            for (const auto& l : left) {
                while (r < right.size() && right[r].bottom <= l.top) {
                    ++r;
                }
                if (r < right.size() && right[r].top < l.bottom) {
                    beside.push_back(right[r].x0 - l.x1);
                }
            }
            const float gap = beside.empty() ? edges[g + 1].first - edges[g].second : median_of(beside);
            if (gap < 1.5F * inner) {
                return false;
            }
        }
    }
    // Three or more columns whose lines start at one pitch are a page set in columns even where some
    // columns' lines (lists of numbers) fill little of them; so are two columns of index entries or a
    // glossary whose right one starts half way across the text (ragged lines leave the left one narrow).
    bool even = count >= 3;
    for (std::size_t c = 1; even && c + 1 < starts.size(); ++c) {
        const float pitch = (starts.back() - starts.front()) / static_cast<float>(count - 1);
        even = std::fabs(starts[c] - starts.front() - pitch * static_cast<float>(c)) < 0.03F * pitch;
    }
    if (count == 2 && (alike || entries)) {
        const float right = edges.back().second;
        even = std::fabs((starts[1] - starts[0]) - (right - starts[1])) < 0.06F * (right - starts[0]);
    }
    if (!even && std::any_of(widths.begin(), widths.end(), [&](float w) { return w < 0.7F * widest; })) {
        return false;
    }
    for (std::size_t g = 0; g < gutters.size(); ++g) {
        if (across[g] > 0.35F * std::fmin(height[g], height[g + 1])) {
            return false;
        }
    }
    return true;
}

// How much text (the summed heights of the boxes) covers each unit of the width from the leftmost box's
// left edge to the rightmost's right edge.
struct Coverage {
    std::vector<float> units;
    float lo = 0.0F;
    std::size_t width = 0;
};
Coverage coverage_of(const std::vector<Box>& boxes) {
    Coverage cover;
    if (boxes.empty()) {
        return cover;
    }
    cover.lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const Box& b : boxes) {
        cover.lo = std::fmin(cover.lo, b[0]);
        hi = std::fmax(hi, b[2]);
    }
    cover.width = static_cast<std::size_t>(std::ceil(hi - cover.lo)) + 1;
    cover.units.assign(cover.width + 1, 0.0F);
    for (const Box& b : boxes) {
        const float w = static_cast<float>(cover.width);
        const auto from = static_cast<std::size_t>(std::clamp(std::floor(b[0] - cover.lo), 0.0F, w));
        const auto to = static_cast<std::size_t>(std::clamp(std::ceil(b[2] - cover.lo), 0.0F, w));
        cover.units[from] += std::fmax(b[3] - b[1], 0.0F);
        cover.units[to] -= std::fmax(b[3] - b[1], 0.0F);
    }
    for (std::size_t x = 1; x < cover.units.size(); ++x) {
        cover.units[x] += cover.units[x - 1];
    }
    cover.units.pop_back();
    return cover;
}

// The most columns, up to eight, that the page's text divides into: for each count, a gutter near each
// place where columns of equal width would leave one (the least covered run of the coverage profile within
// a fifth of a column's width of it), kept when the text reads as columns there. None on a page of one
// column.
std::vector<float> column_gutters(const std::vector<Piece>& pieces, const std::vector<float>& cover, float lo,
                                  std::size_t width) {
    for (std::size_t count = 8; count >= 2; --count) {
        const float pitch = static_cast<float>(width) / static_cast<float>(count);
        if (pitch < 40.0F) {
            continue;
        }
        std::vector<float> gutters;
        for (std::size_t j = 1; j < count; ++j) {
            const float at = pitch * static_cast<float>(j);
            const auto from = static_cast<std::size_t>(std::fmax(at - 0.2F * pitch, 0.0F));
            const auto to = std::min(static_cast<std::size_t>(at + 0.2F * pitch), width);
            gutters.push_back(lo + gutter_in(cover, from, to));
        }
        if (divides_into_columns(pieces, gutters)) {
            return gutters;
        }
    }
    return {};
}

bool same_row(const Box& a, const Box& b) {
    const float overlap = std::fmin(a[3], b[3]) - std::fmax(a[1], b[1]);
    return overlap > 0.5F * std::fmin(a[3] - a[1], b[3] - b[1]) && (b[0] >= a[2] || a[0] >= b[2]);
}

// Rows of a table that runs across a gutter: three or more cells side by side on one line, on both sides of
// a gutter, none wider than half a column, with another such row right above or below, and no more of them
// index entries than other text (ENTRIES, per position). Their cells are read across the page, row by row,
// not column by column.
void mark_table_rows(const std::vector<std::optional<Box>>& boxes, const std::vector<int>& entries,
                     const std::vector<float>& gutters, float column_width, std::vector<int>& sides) {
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
    // The edges of each column: where the most of its lines start (its left edge), and each other place
    // where three or more pieces start, at least a fifth as many, that are spread over half the column's
    // height or stand three or more times beside a piece of their column on their left (the long names
    // beside the short ones of a table set in the column, which also start lines of their own). The first
    // cells of a table that runs across the gutter are neither.
    const std::size_t count = gutters.size() + 1;
    struct Starts {
        std::int32_t n = 0;
        std::int32_t beside = 0;  // pieces with a piece of their line and column on their left
        float top = std::numeric_limits<float>::max();
        float bottom = -std::numeric_limits<float>::max();
    };
    std::vector<std::unordered_map<std::int32_t, Starts>> starts(count);
    std::vector<std::pair<float, float>> extent(
        count, {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i] && sides[i] >= 0) {
            const Box& b = *boxes[i];
            const auto c = static_cast<std::size_t>(sides[i]);
            auto& at = starts[c][cut_coordinate(b[0])];
            ++at.n;
            const auto [first, last] = tops_in(b[1] - 2.0F * (b[3] - b[1]), b[3]);
            if (std::any_of(first, last, [&](std::size_t k) {
                    return k != i && sides[k] == sides[i] && (*boxes[k])[2] <= b[0] && same_row(b, *boxes[k]);
                })) {
                ++at.beside;
            }
            at.top = std::fmin(at.top, b[1]);
            at.bottom = std::fmax(at.bottom, b[1]);
            extent[c].first = std::fmin(extent[c].first, b[1]);
            extent[c].second = std::fmax(extent[c].second, b[3]);
        }
    }
    std::vector<std::vector<float>> edges(count);
    for (std::size_t c = 0; c < count; ++c) {
        std::int32_t most = 0;
        std::int32_t most_x = 0;
        for (const auto& [x, at] : starts[c]) {
            if (at.n > most || (at.n == most && x < most_x)) {
                most = at.n;
                most_x = x;
            }
        }
        const float height = extent[c].second - extent[c].first;
        for (const auto& [x, at] : starts[c]) {
            if (x == most_x ||
                (at.n >= 3 && 5 * at.n >= most && (at.bottom - at.top >= 0.5F * height || at.beside >= 3))) {
                edges[c].push_back(static_cast<float>(x));
            }
        }
    }
    const auto at_edge = [&](std::size_t column, float x) {
        return std::any_of(edges[column].begin(), edges[column].end(),
                           [&](float e) { return std::fabs(x - e) < 3.0F; });
    };
    std::vector<bool> row_of_cells(boxes.size(), false);
    std::vector<std::size_t> row;
    for (const std::size_t i : order) {
        const Box& a = *boxes[i];
        if (!narrow(a)) {
            continue;
        }
        const float height = a[3] - a[1];
        bool all_narrow = true;
        float lo = a[0];
        float hi = a[2];
        row.assign(1, i);
        const auto [first, last] = tops_in(a[1] - 2.0F * height, a[3]);
        for (auto it = first; it != last; ++it) {
            const Box& b = *boxes[*it];
            if (*it != i && same_row(a, b)) {
                row.push_back(*it);
                all_narrow = all_narrow && narrow(b);
                lo = std::fmin(lo, b[0]);
                hi = std::fmax(hi, b[2]);
            }
        }
        const bool across =
            std::any_of(gutters.begin(), gutters.end(), [&](float g) { return lo < g && g < hi; });
        // Cells that each column's lines start at, none of them over a gutter, are rows of tables set in
        // the columns (two columns of name pairs), read with their columns.
        std::vector<float> first_cell(gutters.size() + 1, std::numeric_limits<float>::max());
        bool over_gutter = false;
        for (const std::size_t k : row) {
            const int column = column_of(*boxes[k], gutters);
            if (column == kSpanning) {
                over_gutter = true;
            } else {
                auto& x = first_cell[static_cast<std::size_t>(column)];
                x = std::fmin(x, (*boxes[k])[0]);
            }
        }
        bool in_columns = !over_gutter;
        for (std::size_t c = 0; in_columns && c < first_cell.size(); ++c) {
            in_columns = first_cell[c] == std::numeric_limits<float>::max() || at_edge(c, first_cell[c]);
        }
        // The entries of an index set in columns (a term and its pages each, beside the index's letters and
        // the pages that an entry's line runs on with) line up across the gutter too.
        const auto kind = [&](int k) {
            return std::count_if(row.begin(), row.end(), [&](std::size_t at) { return entries[at] == k; });
        };
        row_of_cells[i] = all_narrow && row.size() >= 3 && across && !in_columns && kind(1) <= kind(0);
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
    // The other cells of a marked row (a head cell set apart from the rest of its row) belong to the table,
    // and so does a line right above a marked row within the table's width (its head row).
    float table_lo = std::numeric_limits<float>::max();
    float table_hi = -std::numeric_limits<float>::max();
    for (const std::size_t i : order) {
        if (sides[i] == kTableCell) {
            table_lo = std::fmin(table_lo, (*boxes[i])[0]);
            table_hi = std::fmax(table_hi, (*boxes[i])[2]);
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            if (sides[*it] != kTableCell) {
                continue;
            }
            const Box& a = *boxes[*it];
            const float height = a[3] - a[1];
            const auto [first, last] = tops_in(a[1] - 2.0F * height, a[1]);
            for (auto up = first; up != last; ++up) {
                const Box& b = *boxes[*up];
                if (sides[*up] != kTableCell && b[3] <= a[1] + 0.3F * height && a[1] - b[3] < height &&
                    b[0] >= table_lo - 2.0F && b[2] <= table_hi + 2.0F) {
                    sides[*up] = kTableCell;
                }
            }
        }
    }
    for (const std::size_t i : order) {
        if (sides[i] != kTableCell) {
            continue;
        }
        const Box& a = *boxes[i];
        const float height = a[3] - a[1];
        const auto [first, last] = tops_in(a[1] - 2.0F * height, a[3]);
        for (auto it = first; it != last; ++it) {
            if (sides[*it] != kTableCell && narrow(*boxes[*it]) && same_row(a, *boxes[*it])) {
                sides[*it] = kTableCell;
            }
        }
    }
}

// A line of one column centred on the page that nothing in another column stands beside, with text of every
// other column below it (a title centred over three columns), is read as one that spans them; so is a
// heading set larger than the page's text that nothing in another column stands beside, where the text of
// every other column starts again below it where its own column's does, within a line, or where no column
// has text below it (the heading of a list's next part, set at its left edge, or at the foot of the page).
// A figure beside a heading leaves a gap in the other column that ends elsewhere.
void mark_lone_blocks(const Page& page, const std::vector<std::optional<Box>>& boxes, float lo, float hi,
                      std::vector<int>& sides) {
    std::vector<float> sizes(boxes.size(), 0.0F);  // of each box's paragraph
    std::vector<float> present;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i]) {
            sizes[i] = paragraph_avg_font_size(page[i]).value_or(0.0F);
            present.push_back(sizes[i]);
        }
    }
    const float body = present.empty() ? 0.0F : median_of(std::move(present));
    int columns = 0;
    for (const int side : sides) {
        columns = std::max(columns, side + 1);
    }
    // Per column, the tops and bottoms of its boxes by top, with the largest bottom so far.
    struct Extent {
        float top;
        float bottom;
    };
    std::vector<std::vector<Extent>> extents(static_cast<std::size_t>(columns));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i] && sides[i] >= 0) {
            extents[static_cast<std::size_t>(sides[i])].push_back({(*boxes[i])[1], (*boxes[i])[3]});
        }
    }
    std::vector<std::vector<float>> reach(extents.size());
    for (std::size_t c = 0; c < extents.size(); ++c) {
        auto& e = extents[c];
        std::sort(e.begin(), e.end(), [](const Extent& a, const Extent& b) { return a.top < b.top; });
        float most = -std::numeric_limits<float>::max();
        for (const auto& x : e) {
            most = std::fmax(most, x.bottom);
            reach[c].push_back(most);
        }
    }
    std::vector<int> marked = sides;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!boxes[i] || sides[i] < 0 || columns < 2) {
            continue;
        }
        const Box& b = *boxes[i];
        const bool centred = std::fabs(b[0] + b[2] - lo - hi) < 0.05F * (hi - lo);
        const bool heading = body > 0.0F && sizes[i] > body + 1.5F;
        // Per column, the boxes that start above this one's foot: whether none reaches below its top, and
        // where the first box that starts below its foot starts.
        bool free = true;
        bool text_below = true;
        bool page_ends = true;
        std::vector<std::optional<float>> next_top(extents.size());
        for (std::size_t c = 0; c < extents.size(); ++c) {
            const auto& e = extents[c];
            const auto n = static_cast<std::size_t>(
                std::lower_bound(e.begin(), e.end(), b[3],
                                 [](const Extent& x, float y) { return x.top < y; }) -
                e.begin());
            page_ends = page_ends && n == e.size();
            if (n < e.size()) {
                next_top[c] = e[n].top;
            }
            if (static_cast<int>(c) != sides[i]) {
                free = free && (n == 0 || reach[c][n - 1] <= b[1]);
                text_below = text_below && n < e.size();
            }
        }
        const auto& own_next = next_top[static_cast<std::size_t>(sides[i])];
        bool restart = own_next.has_value();
        for (std::size_t c = 0; restart && c < extents.size(); ++c) {
            restart = next_top[c] && std::fabs(*next_top[c] - *own_next) <= body;
        }
        const bool lone = free && ((centred && text_below) || (heading && (restart || page_ends)));
        if (lone) {
            marked[i] = kSpanning;
        }
    }
    sides = std::move(marked);
}

struct Band {
    Entry entry;
    int column = 0;
    bool table_row = false;  // a row of a table set in a column: a block of its own
};

// Whether the paragraph at K stands right under another paragraph of the page set in its size, no further
// below it than a paragraph's lines stand: text that runs on down to the foot of its column (the page
// numbers of an index entry, "2370, 2373, 2512"). A note stands apart from the text above it, or is set
// smaller.
bool runs_on_under_text(const Page& page, std::size_t k) {
    const auto here = first_box_of(page[k]);
    const float size = paragraph_avg_font_size(page[k]).value_or(0.0F);
    if (!here || !(size > 0.0F)) {
        return false;
    }
    const Box& b = *here;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto above = i == k ? std::nullopt : first_box_of(page[i]);
        if (!above) {
            continue;
        }
        const Box& a = *above;
        if (a[0] < b[2] && b[0] < a[2] && a[1] < b[1] && a[3] <= b[1] + 0.3F * size &&
            b[1] - a[3] < 0.6F * size &&
            std::fabs(paragraph_avg_font_size(page[i]).value_or(0.0F) - size) <= 0.5F) {
            return true;
        }
    }
    return false;
}

// A footnote block begins with its note ("1Corresponding author"); a block of the column's foot whose
// footnote-like line comes later ("1. a binding" below a heading), or whose first line runs on from the
// text above it, is text of the column.
bool opens_with_footnote(const Page& page, const Positions& positions) {
    const ParagraphRef& first = page[positions.front()];
    return compute_paragraph_features(first).is_footnote_like && !is_numbered_heading(paragraph_text(first)) &&
           !runs_on_under_text(page, positions.front());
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

// Whether TEXT is a number alone ("5848", "12.", "3.1"): a listing's line number or a row's number, which
// never runs on onto the line below.
bool number_alone(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    if (first == std::string::npos) {
        return false;
    }
    bool digit = false;
    for (std::size_t k = first; k <= last; ++k) {
        const char c = text[k];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            digit = true;
        } else if (c != '.' && c != ',') {
            return false;
        }
    }
    return digit;
}

// The paragraphs at POSITIONS row by row from the top, each row from the left. A line with fewer pieces than
// the first line of the row above has cells (pieces with another line's piece under or over them), each piece
// close under one cell of that line only and starting within it, close under that cell's last line, is a
// cell's text wrapped and belongs to that row, each cell's lines one after another, when that cell fills its
// column (its right edge near the widest of the column's pieces) and its text can break there: a short name
// in the first column followed by a shorter line is the next row, whose other cells the page set as one
// piece.
std::vector<Positions> rows_of(const Page& page, const Positions& positions) {
    std::vector<std::pair<Box, std::size_t>> boxed;
    Positions unboxed;
    for (const std::size_t k : positions) {
        if (const auto box = first_box_of(page[k])) {
            boxed.emplace_back(*box, k);
        } else {
            unboxed.push_back(k);
        }
    }
    // A box far taller than the table's lines (one the page drew over several lines for a single line of
    // text) stands for a line of the common height about its middle.
    if (!boxed.empty()) {
        std::vector<float> heights;
        for (const auto& [box, k] : boxed) {
            heights.push_back(box[3] - box[1]);
        }
        const float common = median_of(std::move(heights));
        for (auto& [box, k] : boxed) {
            if (box[3] - box[1] > 1.6F * common) {
                const float middle = 0.5F * (box[1] + box[3]);
                box[1] = middle - 0.5F * common;
                box[3] = middle + 0.5F * common;
            }
        }
    }
    std::stable_sort(boxed.begin(), boxed.end(), [](const auto& a, const auto& b) {
        return a.first[1] + a.first[3] < b.first[1] + b.first[3];
    });
    std::vector<std::vector<std::pair<Box, std::size_t>>> lines;
    for (const auto& cell : boxed) {
        if (lines.empty() || !same_row(lines.back().front().first, cell.first)) {
            lines.emplace_back();
        }
        lines.back().push_back(cell);
    }
    for (auto& line : lines) {
        std::stable_sort(line.begin(), line.end(),
                         [](const auto& a, const auto& b) { return a.first[0] < b.first[0]; });
    }
    // Whether cell C of a row's first line reaches about as far right as the widest piece that starts in
    // its column and ends before the line's next cell.
    const auto fills = [&](const std::vector<std::pair<Box, std::size_t>>& head, std::size_t c) {
        const Box& cell = head[c].first;
        const float next = c + 1 < head.size() ? head[c + 1].first[0] : std::numeric_limits<float>::max();
        float reach = cell[2];
        for (const auto& [box, k] : boxed) {
            if (box[0] >= cell[0] - 2.0F && box[0] < next && box[2] < next) {
                reach = std::fmax(reach, box[2]);
            }
        }
        const float slack = std::fmax(2.0F * (cell[3] - cell[1]), 0.2F * (reach - cell[0]));
        return cell[2] >= reach - slack;
    };
    // Whether a cell's text can go on in the line under it: it breaks between words, or in a word with a
    // hyphen at its end. Below the table's head (whose narrow cells break before a word, "Unit" over
    // "price"), a single word (a key, "Brigantium-short") ends its cell, and the line under it opens the
    // next row.
    const auto breaks = [](const std::string& text) {
        const std::size_t end = text.find_last_not_of(' ');
        return end != std::string::npos && (text[end] == '-' || text.find(' ') < end);
    };
    // Each entry: the cell's left edge in its row's first line, then the piece's top.
    struct Placed {
        float cell;
        float top;
        std::size_t position;
    };
    // Whether the text of a cell runs on in the line under it (BELOW), which fills every cell of the row: it
    // breaks between words and ends in "and" (a name cell's names, "Sigfridsson, Emma and" over "Ulf
    // Ryde"), or in a word of a sentence (four words or more) that goes on in lower case under it.
    const auto runs_on = [&](const std::string& text, const std::string& below) {
        const std::size_t end = text.find_last_not_of(' ');
        if (end == std::string::npos || below.empty() || !breaks(text)) {
            return false;
        }
        return (end >= 3 && text.compare(end - 3, 4, " and") == 0) ||
               (std::count(text.begin(), text.end(), ' ') >= 3 &&
                std::isalpha(static_cast<unsigned char>(text[end])) != 0 &&
                std::islower(static_cast<unsigned char>(below.front())) != 0);
    };
    std::vector<std::vector<Placed>> rows;
    const std::vector<std::pair<Box, std::size_t>>* head = nullptr;  // the first line of the current row
    std::vector<float> bottoms;  // the foot of each of its cells' last line
    std::size_t columns = 0;     // its cells that have a piece of another line under or over them
    for (const auto& line : lines) {
        std::vector<float> cells;
        std::vector<std::size_t> unders;
        const bool full = head != nullptr && line.size() >= columns;  // a line with a piece in every cell
        bool wraps = head != nullptr;
        for (const auto& [box, k] : line) {
            if (!wraps) {
                break;
            }
            const auto over = [&](const auto& c) { return c.first[0] < box[2] && box[0] < c.first[2]; };
            const auto under = std::find_if(head->begin(), head->end(), over);
            const auto cell = static_cast<std::size_t>(under - head->begin());
            wraps = under != head->end() && std::count_if(head->begin(), head->end(), over) == 1 &&
                    box[0] > under->first[0] - 2.0F && box[1] - bottoms[cell] < 0.3F * (box[3] - box[1]) &&
                    fills(*head, cell);
            if (wraps) {
                const std::string text = paragraph_text(page[under->second]);
                const std::string below = paragraph_text(page[k]);
                // A first cell's further lines are drawn before the row's next cell: a line drawn after it
                // opens a row, unless the cell's text plainly goes on (a sentence or a word broken at its
                // end, a list ending in a comma or an open bracket: a paragraph's line after the note drawn
                // beside its first line, a signature's arguments after its tag).
                const bool drawn_within = cell > 0 || head->size() < 2 || k < (*head)[1].second;
                wraps = !number_alone(text) && (rows.size() == 1 || breaks(text)) &&
                        (!full || runs_on(text, below)) &&
                        (drawn_within || text_goes_on(text, below) || runs_on(text, below));
            }
            if (wraps) {
                cells.push_back(under->first[0]);
                unders.push_back(cell);
            }
        }
        // A row whose last cell breaks a word at its end ("CLUSTER_LEVEL_CHAR-") goes on in the line
        // under it, wherever that line starts: a listing's long line wrapped to the page's left edge.
        if (wraps && line.size() == 1 && unders.front() + 1 < head->size()) {
            const std::string last = paragraph_text(page[head->back().second]);
            if (!last.empty() && last.back() == '-') {
                unders.front() = head->size() - 1;
                cells.front() = head->back().first[0];
            }
        }
        if (wraps) {
            for (std::size_t c = 0; c < line.size(); ++c) {
                bottoms[unders[c]] = std::fmax(bottoms[unders[c]], line[c].first[3]);
            }
        } else {
            rows.emplace_back();
            head = &line;
            cells.clear();
            bottoms.clear();
            columns = 0;
            for (const auto& [box, k] : line) {
                cells.push_back(box[0]);
                bottoms.push_back(box[3]);
                // A page number amid the table's lines is no cell of it.
                columns += std::any_of(boxed.begin(), boxed.end(), [&](const auto& other) {
                    return !same_row(box, other.first) && other.first[0] < box[2] &&
                           box[0] < other.first[2] && other.second != k;
                });
            }
        }
        for (std::size_t c = 0; c < line.size(); ++c) {
            rows.back().push_back({cells[c], line[c].first[1], line[c].second});
        }
    }
    std::vector<Positions> out;
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(), [](const Placed& a, const Placed& b) {
            return a.cell != b.cell ? a.cell < b.cell : a.top < b.top;
        });
        out.emplace_back();
        for (const auto& p : row) {
            out.back().push_back(p.position);
        }
    }
    if (!unboxed.empty()) {
        out.push_back(std::move(unboxed));
    }
    return out;
}

// Whether the pieces on each side of every gap stand on shared lines, as a table's cells do: more than half
// the pieces of one side have one on the other side whose baseline (a fifth of its box's height above its
// foot) or middle (a CJK glyph's box is shorter than a Latin one's) lies level with theirs, within a tenth
// of the smaller height; four in five of them when the sides' lines differ in height by a quarter and run
// at pitches that differ by more than a twentieth. Two blocks set side by side (code beside a note in a
// larger size, code beside its typeset output) run at pitches of their own and drift apart: where one gap
// parts them, a third of one side's lines that lie beside a line of the other and level with none makes
// them no table. A side of one or two pieces has too few lines to drift, but its pieces must stand level
// all the same (or within the height of the piece beside them: a name beside "=<bool>", whose brackets
// reach higher and lower): two lines of code beside two lines of its output are no rows either. Where its
// two pieces are the taller and run at a pitch of their own (a slide's note beside its code, the output
// set larger beside the code), they stand level only on a baseline, not centred on a line of the other.
bool sides_share_lines(const std::vector<Piece>& pieces, const std::vector<float>& gaps) {
    for (const float gap : gaps) {
        std::vector<const Box*> left;
        std::vector<const Box*> right;
        for (const Piece& p : pieces) {
            if (p.box[2] < gap) {
                left.push_back(&p.box);
            } else if (p.box[0] > gap) {
                right.push_back(&p.box);
            }
        }
        const auto& fewer = left.size() <= right.size() ? left : right;
        const auto& more = left.size() <= right.size() ? right : left;
        if (4 * fewer.size() < more.size()) {
            continue;  // marks beside a table (links in its margin) have no rows of their own
        }
        const bool few = fewer.size() < 3;
        // Lines set in sizes of their own that run at pitches of their own (a note beside code) must
        // nearly all be level to be rows.
        const auto measure = [](const std::vector<const Box*>& side) {
            std::vector<float> tops;
            std::vector<float> heights;
            for (const Box* b : side) {
                tops.push_back((*b)[1]);
                heights.push_back((*b)[3] - (*b)[1]);
            }
            std::sort(tops.begin(), tops.end());
            const float height = median_of(heights);
            std::vector<float> steps;
            for (std::size_t k = 1; k < tops.size(); ++k) {
                if (tops[k] - tops[k - 1] > 0.5F * height) {
                    steps.push_back(tops[k] - tops[k - 1]);
                }
            }
            return std::pair<float, float>{height, steps.empty() ? 0.0F : median_of(steps)};
        };
        const auto [height_a, pitch_a] = measure(left);
        const auto [height_b, pitch_b] = measure(right);
        const bool own_pitch = std::fabs(pitch_a - pitch_b) > 0.05F * std::fmax(pitch_a, pitch_b);
        const bool own_lines =
            std::fmax(height_a, height_b) > 1.25F * std::fmin(height_a, height_b) && own_pitch;
        // A small side's piece may stand within the height of the one beside it, or centred on it, unless
        // the two sides are lines of their own and the small side's are the taller.
        const float few_height = &fewer == &left ? height_a : height_b;
        const bool apart = few && pitch_a > 0.0F && pitch_b > 0.0F && own_lines &&
                           few_height > std::fmin(height_a, height_b);
        const bool nested = few && !apart;
        const auto level_with = [nested, apart](const Box& a, const Box& b) {
            const float ha = a[3] - a[1];
            const float hb = b[3] - b[1];
            const float tolerance = 0.1F * std::fmin(ha, hb);
            const auto within = [tolerance](const Box& inner, const Box& outer) {
                return inner[1] >= outer[1] - tolerance && inner[3] <= outer[3] + tolerance;
            };
            return std::fabs((a[3] - 0.2F * ha) - (b[3] - 0.2F * hb)) <= tolerance ||
                   (!apart && std::fabs(0.5F * (a[1] + a[3] - b[1] - b[3])) <= tolerance) ||
                   (nested && (within(a, b) || within(b, a)));
        };
        // The share of THESE that stand level with one of OTHERS.
        const auto level = [&](const std::vector<const Box*>& these, const std::vector<const Box*>& others) {
            const auto n = std::count_if(these.begin(), these.end(), [&](const Box* a) {
                return std::any_of(others.begin(), others.end(),
                                   [&](const Box* b) { return level_with(*a, *b); });
            });
            return static_cast<float>(n) / static_cast<float>(these.size());
        };
        // The share of THESE beside a piece of OTHERS (overlapping it by a third of the smaller height)
        // that stand level with none of them, tops level counting too (a cell's raised letters make its
        // box taller at the foot).
        const auto drifting = [&](const std::vector<const Box*>& these,
                                  const std::vector<const Box*>& others) {
            std::size_t beside = 0;
            std::size_t off = 0;
            for (const Box* a : these) {
                bool overlaps = false;
                bool levelled = false;
                for (const Box* b : others) {
                    const float overlap = std::fmin((*a)[3], (*b)[3]) - std::fmax((*a)[1], (*b)[1]);
                    if (overlap > (1.0F / 3.0F) * std::fmin((*a)[3] - (*a)[1], (*b)[3] - (*b)[1])) {
                        overlaps = true;
                        levelled = levelled || level_with(*a, *b) ||
                                   std::fabs((*a)[1] - (*b)[1]) <=
                                       0.1F * std::fmin((*a)[3] - (*a)[1], (*b)[3] - (*b)[1]);
                    }
                }
                beside += overlaps ? 1 : 0;
                off += overlaps && !levelled ? 1 : 0;
            }
            return beside == 0 ? 0.0F : static_cast<float>(off) / static_cast<float>(beside);
        };
        // A side whose cells wrap onto lines of their own leaves those lines without a match; the other
        // side's lines are matched all the same.
        const float share = std::fmax(level(left, right), level(right, left));
        // A listing with names in its margin leaves more gaps (names, numbers, code) and reads as rows.
        const bool drift = !few && gaps.size() == 1 && own_pitch &&
                           std::fmax(drifting(left, right), drifting(right, left)) >= 1.0F / 3.0F;
        if (share <= 0.5F || (!few && own_lines && share < 0.8F) || drift) {
            return false;
        }
    }
    return true;
}

// Words of two letters or more: the dots of a leader and the numbers of a list are none.
std::size_t letter_words(const std::string& text) {
    std::size_t count = 0;
    std::size_t letters = 0;
    for (const char c : text + " ") {
        if (c == ' ') {
            count += letters >= 2 ? 1 : 0;
            letters = 0;
        } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0) {
            ++letters;
        }
    }
    return count;
}

// Notes set in the left margin beside a text's paragraphs, found as a table of two columns: a column of
// names (a command's, an entry type's) set flush right against the text, some stacked one right under the
// other at the text's line spacing beside one paragraph or each beside the first line of its own, and a
// column of prose. A table's names stand flush left, one beside the first line of each description. The
// groups, top down: the notes beside each paragraph of the prose (from its first line to the next one's),
// then that paragraph, up to the last paragraph with notes (the lines after it, a paragraph's first, run
// on below the table and stay with their text); empty when the cells are no such notes. A paragraph
// starts after a gap wider than the prose's line spacing, after a line that ends short, or with a line
// that starts off the prose's common left edge.
std::vector<Positions> notes_beside_prose(const Page& page,
                                          const std::vector<std::pair<Box, std::size_t>>& cells, float gap) {
    std::vector<std::pair<Box, std::size_t>> notes;
    std::vector<std::pair<Box, std::size_t>> prose;
    for (const auto& cell : cells) {
        (cell.first[2] < gap ? notes : prose).push_back(cell);
    }
    std::vector<float> prose_words;
    for (const auto& cell : prose) {
        prose_words.push_back(static_cast<float>(letter_words(paragraph_text(page[cell.second]))));
    }
    if (notes.size() < 2 || prose.size() < 3 || median_of(prose_words) < 6.0F) {
        return {};
    }
    float right = -std::numeric_limits<float>::max();
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const auto& [box, k] : notes) {
        const std::string text = paragraph_text(page[k]);
        const std::size_t words = letter_words(text);
        if (words == 0 || words > 3 || piece_of(box, text).words > 3) {
            return {};
        }
        right = std::fmax(right, box[2]);
        lo = std::fmin(lo, box[0]);
        hi = std::fmax(hi, box[0]);
    }
    // Flush right, ragged left.
    if (hi - lo < 3.0F ||
        std::any_of(notes.begin(), notes.end(), [&](const auto& c) { return c.first[2] < right - 1.0F; })) {
        return {};
    }
    const auto by_top = [](const auto& a, const auto& b) { return a.first[1] < b.first[1]; };
    std::stable_sort(prose.begin(), prose.end(), by_top);
    std::stable_sort(notes.begin(), notes.end(), by_top);
    float x0 = std::numeric_limits<float>::max();
    float x1 = -std::numeric_limits<float>::max();
    std::unordered_map<std::int32_t, std::int32_t> lefts;
    std::vector<float> spaces;
    std::vector<float> pitches;
    for (std::size_t k = 0; k < prose.size(); ++k) {
        x0 = std::fmin(x0, prose[k].first[0]);
        x1 = std::fmax(x1, prose[k].first[2]);
        ++lefts[cut_coordinate(prose[k].first[0])];
        if (k > 0) {
            spaces.push_back(prose[k].first[1] - prose[k - 1].first[3]);
            pitches.push_back(prose[k].first[1] - prose[k - 1].first[1]);
        }
    }
    const float pitch = median_of(pitches);
    bool stacked = false;
    for (std::size_t n = 1; n < notes.size() && !stacked; ++n) {
        stacked = std::fabs(notes[n].first[1] - notes[n - 1].first[1] - pitch) < 1.5F;
    }
    const auto common = static_cast<float>(pipeline::most_frequent_entry(lefts)->first);
    const float spacing = median_of(spaces);
    std::vector<bool> starts(prose.size(), true);
    for (std::size_t k = 1; k < prose.size(); ++k) {
        const Box& above = prose[k - 1].first;
        const Box& here = prose[k].first;
        const float height = here[3] - here[1];
        starts[k] = here[1] - above[3] > spacing + 0.3F * height || above[2] < x1 - 0.15F * (x1 - x0) ||
                    std::fabs(here[0] - common) > 5.0F;
    }
    // Each note goes with the paragraph of the line its middle lies beside (or below).
    std::vector<std::size_t> beside(notes.size(), 0);
    bool openers = true;  // whether each note stands beside the first line of a paragraph
    for (std::size_t n = 0; n < notes.size(); ++n) {
        const float middle = 0.5F * (notes[n].first[1] + notes[n].first[3]);
        for (std::size_t k = 0; k < prose.size() && prose[k].first[1] <= middle; ++k) {
            beside[n] = k;
        }
        openers = openers && starts[beside[n]] && middle < prose[beside[n]].first[3];
    }
    if (!stacked && !openers) {
        return {};
    }
    std::vector<Positions> out;
    std::size_t n = 0;
    for (std::size_t k = 0; k < prose.size() && n < notes.size();) {
        std::size_t end = k + 1;
        while (end < prose.size() && !starts[end]) {
            ++end;
        }
        Positions here;
        for (; n < notes.size() && (end == prose.size() || beside[n] < end); ++n) {
            here.push_back(notes[n].second);
        }
        if (!here.empty()) {
            out.push_back(std::move(here));
        }
        Positions lines;
        for (; k < end; ++k) {
            lines.push_back(prose[k].second);
        }
        out.push_back(std::move(lines));
    }
    return out;
}

// The places between SPANS (left and right edges) that none of them covers, each the middle of its gap, from
// the left.
std::vector<float> gaps_between(std::vector<std::pair<float, float>> spans) {
    std::vector<float> gaps;
    if (spans.empty()) {
        return gaps;
    }
    std::sort(spans.begin(), spans.end());
    float reach = spans.front().second;
    for (const auto& [x0, x1] : spans) {
        if (x0 > reach) {
            gaps.push_back(0.5F * (reach + x0));
        }
        reach = std::fmax(reach, x1);
    }
    return gaps;
}

// Whether TEXT ends in a page number after a leader of three dots or more, spaced or not ("1.3 License
// . . . . . 2").
bool ends_in_leader(const std::string& text) {
    std::size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos || std::isdigit(static_cast<unsigned char>(text[end])) == 0) {
        return false;
    }
    while (end > 0 && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        --end;
    }
    std::size_t dots = 0;
    for (; end > 0 && (text[end] == '.' || text[end] == ' '); --end) {
        dots += text[end] == '.' ? 1 : 0;
    }
    return dots >= 3;
}

std::optional<float> text_left_edge(const Page& page, bool wide);

// Whether the pieces, marks aside, stand side by side as the page draws them, each side whole before the
// next and each at a pitch of its own (code beside what it typesets), whatever marks stand between them.
bool drawn_side_by_side(const std::vector<Piece>& pieces) {
    std::vector<Piece> words;
    std::vector<std::pair<float, float>> spans;
    for (const Piece& p : pieces) {
        if (!p.mark) {
            words.push_back(p);
            spans.emplace_back(p.box[0], p.box[2]);
        }
    }
    const std::vector<float> gaps = gaps_between(std::move(spans));
    if (gaps.empty() || !drawn_by_columns(words, gaps)) {
        return false;
    }
    std::vector<std::vector<float>> tops(gaps.size() + 1);
    for (const Piece& p : words) {
        const int side = column_of(p.box, gaps);
        if (side != kSpanning) {
            tops[static_cast<std::size_t>(side)].push_back(p.box[1]);
        }
    }
    std::vector<float> pitches;
    for (auto& side : tops) {
        std::sort(side.begin(), side.end());
        std::vector<float> steps;
        for (std::size_t k = 1; k < side.size(); ++k) {
            if (side[k] - side[k - 1] > 3.0F) {
                steps.push_back(side[k] - side[k - 1]);
            }
        }
        if (steps.size() < 2) {
            return false;
        }
        pitches.push_back(median_of(steps));
    }
    for (std::size_t g = 0; g + 1 < pitches.size(); ++g) {
        if (std::fabs(pitches[g] - pitches[g + 1]) <= 0.05F * std::fmax(pitches[g], pitches[g + 1])) {
            return false;
        }
    }
    return true;
}

// The tables of one column of the page, as positions read row by row. A line of a table holds two or more
// pieces with a gap wider than most of a line's height between them; a line whose pieces all sit close under
// cells of the table line above (a cell's text wrapped) goes with it. Two or more such lines in a row, with a
// gap that runs through all of them and sides that do not read as columns of text, are a table; names stacked
// in the margin beside prose are grouped with their paragraphs instead.
std::vector<std::vector<Positions>> tables_in(const Page& page, const Positions& positions) {
    std::vector<std::pair<Box, std::size_t>> boxed;
    for (const std::size_t k : positions) {
        if (const auto box = first_box_of(page[k])) {
            boxed.emplace_back(*box, k);
        }
    }
    std::stable_sort(boxed.begin(), boxed.end(), [](const auto& a, const auto& b) {
        return a.first[1] + a.first[3] < b.first[1] + b.first[3];
    });
    struct Line {
        std::vector<std::pair<Box, std::size_t>> pieces;
        float top;
        float bottom;
    };
    std::vector<Line> lines;
    for (const auto& piece : boxed) {
        const Box& b = piece.first;
        if (!lines.empty()) {
            const Box& last = lines.back().pieces.front().first;
            if (std::fmin(last[3], b[3]) - std::fmax(last[1], b[1]) >
                0.5F * std::fmin(last[3] - last[1], b[3] - b[1])) {
                lines.back().pieces.push_back(piece);
                lines.back().top = std::fmin(lines.back().top, b[1]);
                lines.back().bottom = std::fmax(lines.back().bottom, b[3]);
                continue;
            }
        }
        lines.push_back({{piece}, b[1], b[3]});
    }
    const auto is_row = [](Line& line) {
        std::sort(line.pieces.begin(), line.pieces.end(),
                  [](const auto& a, const auto& b) { return a.first[0] < b.first[0]; });
        const float height = line.bottom - line.top;
        for (std::size_t k = 1; k < line.pieces.size(); ++k) {
            if (line.pieces[k].first[0] - line.pieces[k - 1].first[2] > 0.8F * height) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::vector<Positions>> tables;
    // The table of the cells of a run of lines, if they make one.
    const auto judge = [&](const std::vector<std::pair<Box, std::size_t>>& run) {
        std::vector<Piece> pieces;
        std::vector<std::pair<float, float>> spans;
        Positions cells;
        std::size_t entries = 0;  // pieces that end in a page number after a leader
        for (const auto& [box, k] : run) {
            const std::string text = paragraph_text(page[k]);
            entries += ends_in_leader(text) ? 1 : 0;
            pieces.push_back(piece_of(box, text, k));
            spans.emplace_back(box[0], box[2]);
            cells.push_back(k);
        }
        // Entries of contents set in columns, each its page number after a leader, line up beside one
        // another as a table's cells do; each column is read down, as it stands.
        if (pieces.empty() || 3 * entries >= pieces.size()) {
            return;
        }
        // Text side by side that the page draws a side at a time at pitches of their own is no table's rows.
        if (drawn_side_by_side(pieces)) {
            return;
        }
        const std::vector<float> gaps = gaps_between(std::move(spans));
        if (!gaps.empty() && !divides_into_columns(pieces, gaps) && !sides_stand_apart(pieces, gaps) &&
            sides_share_lines(pieces, gaps)) {
            std::vector<Positions> grouped;
            if (gaps.size() == 1) {
                grouped = notes_beside_prose(page, run, gaps.front());
            }
            tables.push_back(grouped.empty() ? rows_of(page, cells) : std::move(grouped));
        }
    };
    const auto close = [&](std::size_t from, std::size_t to, std::size_t rows) {
        if (rows < 2) {
            return;
        }
        std::vector<std::pair<Box, std::size_t>> run;
        for (std::size_t l = from; l < to; ++l) {
            run.insert(run.end(), lines[l].pieces.begin(), lines[l].pieces.end());
        }
        // A run that is text set in columns of its own, each column's lines starting at the places where
        // the others' do and a third of them or more holding cells side by side (two columns of name
        // pairs), is a table in each column, read row by row, the left one first; a name that fills its
        // cell leaves no gap in its column. Such a run has three pieces or more on half its lines.
        std::size_t wide_lines = 0;
        for (std::size_t l = from; l < to; ++l) {
            wide_lines += lines[l].pieces.size() >= 3 ? 1 : 0;
        }
        if (2 * wide_lines < to - from) {
            judge(run);
            return;
        }
        std::vector<Box> run_boxes;
        std::vector<Piece> pieces;
        for (const auto& [box, k] : run) {
            run_boxes.push_back(box);
            pieces.push_back(piece_of(box, paragraph_text(page[k]), k));
        }
        const Coverage cover = coverage_of(run_boxes);
        const std::vector<float> gutters = cover.width > 20 && cover.width < 100000
                                               ? column_gutters(pieces, cover.units, cover.lo, cover.width)
                                               : std::vector<float>{};
        if (!gutters.empty() && std::none_of(run.begin(), run.end(), [&](const auto& piece) {
                return column_of(piece.first, gutters) == kSpanning;
            })) {
            std::vector<std::vector<std::pair<Box, std::size_t>>> columns(gutters.size() + 1);
            std::vector<std::vector<const Piece*>> strips(gutters.size() + 1);
            for (std::size_t p = 0; p < run.size(); ++p) {
                const auto column = static_cast<std::size_t>(column_of(run[p].first, gutters));
                columns[column].push_back(run[p]);
                strips[column].push_back(&pieces[p]);
            }
            std::vector<std::vector<float>> indents;
            bool cells = true;  // whether a third of each column's lines or more hold cells side by side
            for (auto& strip : strips) {
                const auto strip_rows = strip_lines(std::move(strip));
                const auto side_by_side =
                    std::count_if(strip_rows.begin(), strip_rows.end(),
                                  [](const StripLine& l) { return l.widest_gap > 0.0F; });
                cells = cells && 3 * static_cast<std::size_t>(side_by_side) >= strip_rows.size();
                indents.push_back(frequent_indents(strip_rows));
            }
            if (cells && indents_repeat(indents)) {
                for (const auto& column : columns) {
                    Positions column_cells;
                    for (const auto& piece : column) {
                        column_cells.push_back(piece.second);
                    }
                    tables.push_back(rows_of(page, column_cells));
                }
                return;
            }
        }
        judge(run);
    };
    // The run of lines from FROM as it grows: the distances between their tops, and the left edge of the
    // leftmost of their pieces.
    std::vector<float> run_pitches;
    float run_left = std::numeric_limits<float>::max();
    const auto left_of = [&](std::size_t l) {
        float left = std::numeric_limits<float>::max();
        for (const auto& piece : lines[l].pieces) {
            left = std::fmin(left, piece.first[0]);
        }
        return left;
    };
    // Whether the line at L, a table's line, stands off the run of lines from FROM, which reads as text set
    // in columns: further below the line above than twice the run's usual pitch, with a piece over a gutter
    // of the columns (a footnote, or the page's foot, under a list set in columns). The columns end above
    // it; it would join them into one table.
    const auto stands_off = [&](std::size_t from, std::size_t l) {
        if (l < from + 3) {
            return false;
        }
        const float drop = lines[l].top - lines[l - 1].top;
        if (!(drop > 2.0F * *std::min_element(run_pitches.begin(), run_pitches.end())) ||
            !(drop > 2.0F * median_of(run_pitches))) {
            return false;
        }
        std::vector<std::pair<float, float>> spans;
        std::vector<Piece> pieces;
        for (std::size_t k = from; k < l; ++k) {
            for (const auto& [box, at] : lines[k].pieces) {
                spans.emplace_back(box[0], box[2]);
                pieces.push_back(piece_of(box, paragraph_text(page[at]), at));
            }
        }
        const std::vector<float> gaps = gaps_between(std::move(spans));
        const bool over_gap = std::any_of(lines[l].pieces.begin(), lines[l].pieces.end(), [&](const auto& p) {
            return std::any_of(gaps.begin(), gaps.end(),
                               [&](float g) { return p.first[0] < g && g < p.first[2]; });
        });
        return over_gap && divides_into_columns(pieces, gaps);
    };
    // Whether the line at L, a table's line, has a piece wholly left of every piece of the lines from FROM
    // and of where the page's text starts: notes in the margin beside the prose under a listing's numbered
    // lines, which start a table of their own (an entry's arrow in the margin is no note).
    std::optional<float> text_left;  // looked for on the first call that needs it
    bool looked = false;
    const auto opens_left_of = [&](std::size_t from, std::size_t l) {
        if (l < from + 2) {
            return false;
        }
        if (!looked) {
            text_left = text_left_edge(page, true);
            looked = true;
        }
        if (!text_left) {
            return false;
        }
        return std::any_of(lines[l].pieces.begin(), lines[l].pieces.end(), [&](const auto& piece) {
            return piece.first[2] < std::fmin(run_left, *text_left - 2.0F) &&
                   !piece_of(piece.first, paragraph_text(page[piece.second])).mark;
        });
    };
    // Line L joins the run that starts at FROM.
    const auto extend_run = [&](std::size_t from, std::size_t l) {
        if (l == from) {
            run_pitches.clear();
            run_left = left_of(l);
            return;
        }
        run_pitches.push_back(lines[l].top - lines[l - 1].top);
        run_left = std::fmin(run_left, left_of(l));
    };
    std::size_t from = 0;
    std::size_t rows = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (is_row(lines[l])) {
            if (rows > 0 && (stands_off(from, l) || opens_left_of(from, l))) {
                close(from, l, rows);
                rows = 0;
            }
            if (rows == 0) {
                from = l;
            }
            extend_run(from, l);
            ++rows;
            continue;
        }
        const bool wraps =
            rows > 0 && std::all_of(lines[l].pieces.begin(), lines[l].pieces.end(), [&](const auto& p) {
                // Under one cell of the line above, starting where it starts, and under no other; close
                // under that line, or under a piece of its own line that stands over it (two lines of a
                // cell are taken for one where a tall mark draws one box taller).
                const Line& above = lines[l - 1];
                const auto under = [&](const auto& c) {
                    return c.first[0] < p.first[2] && p.first[0] < c.first[2];
                };
                float reach = above.bottom;
                for (const auto& q : lines[l].pieces) {
                    if (under(q) && q.first[1] < p.first[1]) {
                        reach = std::fmax(reach, q.first[3]);
                    }
                }
                // The pieces of the line above that it lies under stand over one another, in one cell.
                std::vector<const Box*> cells;
                for (const auto& c : above.pieces) {
                    if (under(c)) {
                        cells.push_back(&c.first);
                    }
                }
                const bool one_cell =
                    !cells.empty() && std::all_of(cells.begin(), cells.end(), [&](const Box* c) {
                        return (*c)[0] < (*cells.front())[2] && (*cells.front())[0] < (*c)[2];
                    });
                return p.first[1] - reach < 0.5F * (p.first[3] - p.first[1]) && one_cell &&
                       std::any_of(cells.begin(), cells.end(),
                                   [&](const Box* c) { return p.first[0] > (*c)[0] - 2.0F; });
            });
        if (wraps) {
            extend_run(from, l);
            continue;
        }
        close(from, l, rows);
        rows = 0;
    }
    close(from, lines.size(), rows);
    return tables;
}

// The candidate blocks with the tables of each column taken out of them, each table put as one block where
// the first of its cells stood. TABLES marks the blocks that are tables, read row by row.
std::vector<Positions> gather_tables(const Page& page, std::vector<Positions> candidates,
                                     std::vector<Box>& boxes, const PageColumns& layout,
                                     std::vector<bool>& tables) {
    std::unordered_map<int, Positions> by_side;
    for (const auto& c : candidates) {
        for (const std::size_t k : c) {
            const int side = layout.sides.empty() ? 0 : layout.sides[k];
            if (side >= 0) {
                by_side[side].push_back(k);
            }
        }
    }
    std::unordered_map<std::size_t, std::size_t> table_of;  // position -> table
    std::vector<Positions> found;                           // each table's positions
    std::vector<std::vector<Positions>> found_rows;         // and its rows
    for (auto& [side, positions] : by_side) {
        for (auto& rows : tables_in(page, positions)) {
            found.emplace_back();
            for (const auto& row : rows) {
                for (const std::size_t k : row) {
                    table_of[k] = found_rows.size();
                    found.back().push_back(k);
                }
            }
            found_rows.push_back(std::move(rows));
        }
    }
    tables.assign(candidates.size(), false);
    if (found.empty()) {
        return candidates;
    }
    std::vector<Box> found_boxes;
    for (const auto& t : found) {
        found_boxes.push_back(own_box(page, t));
    }
    const auto side_of = [&](std::size_t k) { return layout.sides.empty() ? 0 : layout.sides[k]; };
    // The candidates without the tables' cells; one that has text both above a table's top and below it,
    // within the table's width, is cut at each such top, so that the table can stand between its parts.
    std::vector<Positions> rest;
    std::vector<Box> rest_boxes;
    const auto top_of = [&](std::size_t k) {
        const auto box = first_box_of(page[k]);
        return box ? (*box)[1] : std::numeric_limits<float>::quiet_NaN();
    };
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        Positions kept;
        for (const std::size_t k : candidates[c]) {
            if (table_of.count(k) == 0) {
                kept.push_back(k);
            }
        }
        if (kept.empty()) {
            continue;
        }
        const bool whole = kept.size() == candidates[c].size();
        const Box own = own_box(page, kept);
        std::vector<float> cuts;
        for (std::size_t t = 0; t < found.size(); ++t) {
            const Box& table = found_boxes[t];
            if (side_of(found[t].front()) != side_of(kept.front()) ||
                !(own[0] < table[2] && table[0] < own[2]) || !(own[1] < table[1] && table[1] <= own[3])) {
                continue;
            }
            cuts.push_back(table[1]);
        }
        std::sort(cuts.begin(), cuts.end());
        std::vector<Positions> parts(cuts.size() + 1);
        for (const std::size_t k : kept) {
            const float top = top_of(k);
            const auto part = std::isnan(top)
                                  ? 0
                                  : static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), top) -
                                                             cuts.begin());
            parts[part].push_back(k);
        }
        for (auto& part : parts) {
            if (!part.empty()) {
                rest_boxes.push_back(whole && part.size() == kept.size() ? boxes[c] : own_box(page, part));
                rest.push_back(std::move(part));
            }
        }
    }
    // Each table goes before the first block of its column that starts below its top and stands within
    // its width, or last; or before an earlier block beside its width that starts below its foot and
    // above that block (a note in the margin under the table follows it, one beside it stays before it).
    std::vector<std::vector<std::size_t>> before(rest.size() + 1);
    for (std::size_t t = 0; t < found.size(); ++t) {
        const Box& table = found_boxes[t];
        const int side = side_of(found[t].front());
        const auto below = [&](std::size_t r, float from) {
            return side_of(rest[r].front()) == side && !(rest_boxes[r][1] < from);
        };
        const auto within = [&](std::size_t r) {
            return rest_boxes[r][0] < table[2] && table[0] < rest_boxes[r][2];
        };
        // It never goes before a block of its column within its width that ends above its top (a
        // paragraph over notes in the margin, which come first in the page's order).
        std::size_t after = 0;
        for (std::size_t r = 0; r < rest.size(); ++r) {
            if (side_of(rest[r].front()) == side && within(r) && rest_boxes[r][3] <= table[1]) {
                after = r + 1;
            }
        }
        std::size_t at = rest.size();
        for (std::size_t r = after; r < rest.size(); ++r) {
            if (below(r, table[1]) && within(r)) {
                at = r;
                break;
            }
        }
        for (std::size_t r = after; r < at; ++r) {
            if (below(r, table[3]) && (at == rest.size() || rest_boxes[r][1] < rest_boxes[at][1])) {
                at = r;
                break;
            }
        }
        before[at].push_back(t);
    }
    std::vector<Positions> out;
    std::vector<Box> out_boxes;
    std::vector<bool> out_tables;
    for (std::size_t r = 0; r <= rest.size(); ++r) {
        auto& here = before[r];
        std::sort(here.begin(), here.end(), [&](std::size_t x, std::size_t y) {
            return box_position_before(found_boxes[x], found_boxes[y]);
        });
        for (const std::size_t t : here) {
            for (auto& row : found_rows[t]) {
                out_boxes.push_back(own_box(page, row));
                out.push_back(std::move(row));
                out_tables.push_back(true);
            }
        }
        if (r < rest.size()) {
            out_boxes.push_back(rest_boxes[r]);
            out.push_back(std::move(rest[r]));
            out_tables.push_back(false);
        }
    }
    boxes = std::move(out_boxes);
    tables = std::move(out_tables);
    return out;
}

// The common left edge of a page's text: where most of its lines start (three of them at least), or most
// of those that run half its width or more (WIDE).
std::optional<float> text_left_edge(const Page& page, bool wide) {
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const auto& p : page) {
        if (const auto b = first_box_of(p)) {
            lo = std::fmin(lo, (*b)[0]);
            hi = std::fmax(hi, (*b)[2]);
        }
    }
    if (!(hi > lo)) {
        return std::nullopt;
    }
    std::unordered_map<std::int32_t, std::int32_t> lefts;
    for (const auto& p : page) {
        if (const auto b = first_box_of(p); b && (!wide || (*b)[2] - (*b)[0] >= 0.5F * (hi - lo))) {
            ++lefts[cut_coordinate((*b)[0])];
        }
    }
    const auto most = pipeline::most_frequent_entry(lefts);
    if (!most || most->second < 3) {
        return std::nullopt;
    }
    return static_cast<float>(most->first);
}

// Notes in the left margin of a page of one column (the names that the lines beside them define) that
// come before blocks of the text ending above them, as the cut of the page into blocks leaves them, go
// after those blocks: right before the first block that reaches down to them (beside them or below).
// Only where a block passed over opens with a numbered heading or a listing's numbered line: notes
// beside prose keep their place, and so do notes beside the block right after them. The margin ends where
// the page's lines start (TEXT_LEFT, `text_left_edge`).
void place_margin_notes(const Page& page, std::vector<Positions>& candidates, std::vector<Box>& boxes,
                        std::vector<bool>& tables, std::optional<float> text_left) {
    if (!text_left) {
        return;
    }
    float right = *text_left;
    for (const Box& b : boxes) {
        right = std::fmax(right, b[2]);
    }
    // A note is narrower than half the text beside it: a column of contents left of another is no margin.
    const auto row = [&](std::size_t c) { return c < tables.size() && tables[c]; };
    const auto in_margin = [&](std::size_t c) {
        return !row(c) && boxes[c][2] < *text_left - 2.0F &&
               boxes[c][2] - boxes[c][0] < 0.5F * (right - *text_left);
    };
    tables.resize(candidates.size(), false);
    for (std::size_t m = candidates.size(); m-- > 0;) {
        if (!in_margin(m)) {
            continue;
        }
        std::size_t to = m + 1;
        bool passed = false;
        while (to < candidates.size() && (in_margin(to) || boxes[to][3] <= boxes[m][1])) {
            if (!in_margin(to) && !candidates[to].empty()) {
                const std::string text = paragraph_text(page[candidates[to].front()]);
                passed = passed || is_numbered_heading(text) || listing_line(text);
            }
            ++to;
        }
        if (!passed) {
            continue;
        }
        // Moving M to right before TO, in each of the lists: the blocks between shift up by one.
        const auto move = [&](auto& list) {
            const auto first = list.begin() + static_cast<std::ptrdiff_t>(m);
            std::rotate(first, first + 1, list.begin() + static_cast<std::ptrdiff_t>(to));
        };
        move(candidates);
        move(boxes);
        move(tables);
    }
}

// A note in the margin level with a line of a paragraph cuts the page's blocks there, the note going with
// the lines below it: where a block opens with such a note and its next line goes on right under the line
// that ends the block before, at its left edge, that line goes with the lines under it, and the note
// stands alone right before them. The margin ends at TEXT_LEFT, as for `place_margin_notes`.
void rejoin_at_margin_notes(const Page& page, std::vector<Positions>& candidates, std::vector<Box>& boxes,
                            std::vector<bool>& tables, std::optional<float> text_left) {
    if (!text_left) {
        return;
    }
    tables.resize(candidates.size(), false);
    for (std::size_t c = 1; c < candidates.size(); ++c) {
        auto& before = candidates[c - 1];
        auto& block = candidates[c];
        if (tables[c] || tables[c - 1] || block.size() < 2 || before.empty()) {
            continue;
        }
        const auto note = first_box_of(page[block[0]]);
        const auto next = first_box_of(page[block[1]]);
        const auto last = first_box_of(page[before.back()]);
        if (!note || !next || !last || !((*note)[2] < *text_left - 2.0F) || !same_row(*note, *last)) {
            continue;
        }
        const float height = (*last)[3] - (*last)[1];
        if (std::fabs((*next)[0] - (*last)[0]) > 2.0F || (*next)[1] < (*last)[1] + 0.5F * height ||
            (*next)[1] - (*last)[3] > 0.5F * height) {
            continue;
        }
        // The blocks become: the one before without its last line, the note, and that line with the
        // rest of the block.
        const std::size_t level = before.back();
        const Positions lone{block[0]};
        block.erase(block.begin());
        block.insert(block.begin(), level);
        before.pop_back();
        boxes[c] = own_box(page, block);
        candidates.insert(candidates.begin() + static_cast<std::ptrdiff_t>(c), lone);
        boxes.insert(boxes.begin() + static_cast<std::ptrdiff_t>(c), own_box(page, lone));
        // Marked as a table's row, which no block beside it joins.
        tables.insert(tables.begin() + static_cast<std::ptrdiff_t>(c), true);
        if (candidates[c - 1].empty()) {
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(c - 1));
            boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(c - 1));
            tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(c - 1));
        } else {
            boxes[c - 1] = own_box(page, candidates[c - 1]);
            ++c;
        }
    }
}

// Headings set bold in the left margin of a page of one column, each level with a line of the text
// ("\autocap" beside the first line of the paragraph that tells of it): blocks that are not tables, each
// piece of them short (three words or fewer, one of two letters or more) and ending left of the text's
// common left edge, go each right before the line level with it, in that line's block, where the margin
// holds nothing else. Read as a block of their own they come before all the text beside them.
void place_margin_headings(const Page& page, std::vector<Positions>& candidates, std::vector<Box>& boxes,
                           std::vector<bool>& tables) {
    const auto text_left = text_left_edge(page, true);
    if (!text_left) {
        return;
    }
    const float left = *text_left;
    const auto in_text = [&](const Box& b) { return b[0] >= left - 2.0F; };
    // The line of the text level with the heading at K: its block and place there.
    const auto level_line = [&](std::size_t k) -> std::optional<std::pair<std::size_t, std::size_t>> {
        const Box b = *first_box_of(page[k]);
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            for (std::size_t i = 0; i < candidates[c].size() && (c >= tables.size() || !tables[c]); ++i) {
                const auto line = first_box_of(page[candidates[c][i]]);
                if (line && in_text(*line) && same_row(b, *line)) {
                    return std::make_pair(c, i);
                }
            }
        }
        return std::nullopt;
    };
    const auto in_margin = [&](std::size_t k) {
        const auto b = first_box_of(page[k]);
        return b && (*b)[2] < left - 2.0F;
    };
    const auto is_heading = [&](std::size_t k) {
        const std::string text = paragraph_text(page[k]);
        const std::size_t words = letter_words(text);
        return words >= 1 && words <= 3 && piece_of(*first_box_of(page[k]), text).words <= 3 &&
               paragraph_is_bold(page[k]) && level_line(k);
    };
    // Only where the margin holds headings alone: a slide's menu beside figures and their captions is none.
    Positions headings;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        std::size_t margin = 0;
        for (const std::size_t k : candidates[c]) {
            if (in_margin(k)) {
                if (!is_heading(k)) {
                    return;
                }
                ++margin;
            }
        }
        if ((c >= tables.size() || !tables[c]) && !candidates[c].empty() && margin == candidates[c].size()) {
            headings.insert(headings.end(), candidates[c].begin(), candidates[c].end());
        }
    }
    if (headings.empty()) {
        return;
    }
    const std::unordered_set<std::size_t> moved(headings.begin(), headings.end());
    std::vector<Positions> kept;
    std::vector<Box> kept_boxes;
    std::vector<bool> kept_tables;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!candidates[c].empty() && moved.contains(candidates[c].front())) {
            continue;
        }
        kept.push_back(std::move(candidates[c]));
        kept_boxes.push_back(boxes[c]);
        kept_tables.push_back(c < tables.size() && tables[c]);
    }
    candidates = std::move(kept);
    boxes = std::move(kept_boxes);
    tables = std::move(kept_tables);
    for (const std::size_t heading : headings) {
        const auto at = level_line(heading);
        const Box b = *first_box_of(page[heading]);
        auto& block = candidates[at->first];
        block.insert(block.begin() + static_cast<std::ptrdiff_t>(at->second), heading);
        Box& box = boxes[at->first];
        box = {nan_min(box[0], b[0]), nan_min(box[1], b[1]), nan_max(box[2], b[2]), nan_max(box[3], b[3])};
    }
}

// The blocks of a page of columns in reading order: each band of the page (what lies between two spanning
// blocks) column by column, the left column whole before the next; a column block that runs on from the
// foot of the column before it joins that block, unless it starts with a heading or a new entry of a list.
// Footnote and page-number blocks of a column, and rotated or drawn spanning blocks, come last.
std::vector<Positions> read_by_bands(const Page& page, std::vector<Positions> candidates,
                                     const PageColumns& layout, const std::vector<bool>& tables) {
    std::vector<Band> spanning;
    std::vector<Band> columns;
    std::vector<Positions> aside;
    Positions cells;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        auto& positions = candidates[k];
        if (!positions.empty() && layout.sides[positions.front()] == kTableCell) {
            cells.insert(cells.end(), positions.begin(), positions.end());
            positions.clear();
        }
    }
    for (auto& table : tables_of(page, cells)) {
        const Box box = own_box(page, table);
        spanning.push_back({make_entry(page, std::move(table), box), kSpanning});
    }
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        auto& positions = candidates[k];
        if (positions.empty()) {
            continue;
        }
        if (k >= tables.size() || !tables[k]) {
            std::sort(positions.begin(), positions.end());
        }
        const Box box = own_box(page, positions);
        int column = layout.sides[positions.front()];
        if (column != kSpanning) {
            column = std::max(column, column_of(box, layout.gutters));
        }
        Band band{make_entry(page, std::move(positions), box), column, k < tables.size() && tables[k]};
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
    // Spanning blocks side by side (a list in two columns of its own under a page of three, each crossing a
    // gutter of the page's) are read left first: one that lies wholly left of the block before it and
    // starts above its foot goes before it.
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t k = 1; k < spanning.size(); ++k) {
            const Box& a = spanning[k - 1].entry.box;
            const Box& b = spanning[k].entry.box;
            if (b[2] <= a[0] && b[1] < a[3] && a[1] < b[3]) {
                std::swap(spanning[k - 1], spanning[k]);
                moved = true;
            }
        }
    }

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
            last != nullptr && last->column != kSpanning && b.column != kSpanning && !last->table_row &&
            !b.table_row &&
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

// A running head over the columns ("Index" beside the page number): the page's top line, two to four
// pieces of it level with one another in two or more columns, one of them a number alone, and the text
// below it set further off than the line is high. Its pieces are read across, as one row of a table.
void mark_running_head(const Page& page, const std::vector<std::optional<Box>>& boxes, std::vector<int>& sides) {
    std::optional<std::size_t> top;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i] && (!top || (*boxes[i])[1] < (*boxes[*top])[1])) {
            top = i;
        }
    }
    if (!top) {
        return;
    }
    Positions line{*top};
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (i != *top && boxes[i] && same_row(*boxes[*top], *boxes[i])) {
            line.push_back(i);
        }
    }
    float bottom = 0.0F;
    float height = 0.0F;
    bool numbered = false;
    std::unordered_set<int> columns;
    for (const std::size_t i : line) {
        bottom = std::fmax(bottom, (*boxes[i])[3]);
        height = std::fmax(height, (*boxes[i])[3] - (*boxes[i])[1]);
        numbered = numbered || number_alone(paragraph_text(page[i]));
        columns.insert(sides[i]);
    }
    if (line.size() < 2 || line.size() > 4 || !numbered || columns.size() < 2 || columns.count(kSpanning) > 0) {
        return;
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i] && std::find(line.begin(), line.end(), i) == line.end() &&
            (*boxes[i])[1] - bottom <= height) {
            return;
        }
    }
    for (const std::size_t i : line) {
        sides[i] = kTableCell;
    }
}

// The page numbers of pages shown side by side (a figure of sample pages, two or more in a row): in every
// column a number alone, centred in it, all of them level, with more of the columns' text below. They end
// a band, so that the pages of each row are read before the row below, not each column down the figure.
void mark_page_feet(const Page& page, const std::vector<std::optional<Box>>& boxes, std::size_t count,
                    std::vector<int>& sides) {
    // Each column's extent: its text's left and right edges.
    std::vector<float> lefts(count, std::numeric_limits<float>::max());
    std::vector<float> rights(count, -std::numeric_limits<float>::max());
    const auto column_of_box = [&](std::size_t i) -> std::optional<std::size_t> {
        if (!boxes[i] || sides[i] < 0 || static_cast<std::size_t>(sides[i]) >= count) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(sides[i]);
    };
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (const auto c = column_of_box(i)) {
            lefts[*c] = std::fmin(lefts[*c], (*boxes[i])[0]);
            rights[*c] = std::fmax(rights[*c], (*boxes[i])[2]);
        }
    }
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto c = column_of_box(i);
        if (!c || !number_alone(paragraph_text(page[i]))) {
            continue;
        }
        const Box& b = *boxes[i];
        if (std::fabs(0.5F * (b[0] + b[2] - lefts[*c] - rights[*c])) < 0.1F * (rights[*c] - lefts[*c])) {
            numbers.push_back(i);
        }
    }
    for (const std::size_t i : numbers) {
        Positions row;
        for (const std::size_t k : numbers) {
            if (k == i || same_row(*boxes[i], *boxes[k])) {
                row.push_back(k);
            }
        }
        std::unordered_set<int> columns;
        float bottom = 0.0F;
        for (const std::size_t k : row) {
            columns.insert(sides[k]);
            bottom = std::fmax(bottom, (*boxes[k])[3]);
        }
        if (row.size() != count || columns.size() != count) {
            continue;
        }
        std::unordered_set<int> below;
        for (std::size_t k = 0; k < boxes.size(); ++k) {
            if (boxes[k] && sides[k] >= 0 && (*boxes[k])[1] > bottom) {
                below.insert(sides[k]);
            }
        }
        if (below.size() == count) {
            for (const std::size_t k : row) {
                sides[k] = kSpanning;
            }
        }
    }
}

}  // namespace

bool text_goes_on(const std::string& text, const std::string& next) {
    const char end = text.empty() ? ' ' : text.back();
    return end == ',' || end == '(' ||
           (end == '-' && !next.empty() && std::islower(static_cast<unsigned char>(next.front())) != 0);
}

// Whether TEXT opens as a numbered line of a listing does: a number of two digits or more, then a space.
bool listing_line(const std::string& text) {
    return line_number(text) && text.find(' ') != std::string::npos;
}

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
    std::vector<Piece> pieces;
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    for (const auto& p : page) {
        auto box = first_box_of(p);
        if (box && std::isfinite((*box)[0]) && std::isfinite((*box)[1]) && std::isfinite((*box)[2]) &&
            std::isfinite((*box)[3])) {
            // Text set sideways (a book's title in the margin) stands beside the page's columns.
            if (p.read()->rotation == 0.0F) {
                present.push_back(*box);
                pieces.push_back(piece_of(*box, paragraph_text(p), pieces.size()));
                lo = std::fmin(lo, (*box)[0]);
                hi = std::fmax(hi, (*box)[2]);
            }
        } else {
            box.reset();
        }
        boxes.push_back(box);
    }
    if (present.empty() || !(hi - lo > 20.0F) || hi - lo > 100000.0F) {
        return layout;
    }
    const Coverage cover = coverage_of(present);
    layout.gutters = column_gutters(pieces, cover.units, cover.lo, cover.width);
    if (layout.gutters.empty()) {
        return layout;
    }
    const auto count = static_cast<float>(layout.gutters.size() + 1);
    for (std::size_t i = 0; i < page.size(); ++i) {
        layout.sides[i] = boxes[i] ? column_of_line(*boxes[i], layout.gutters, (hi - lo) / count) : 0;
    }
    // Per position: 1 for an index entry, -1 for a mark or a list of numbers alone, 0 for other text.
    std::vector<int> entries(page.size(), 0);
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::string text = paragraph_text(page[i]);
        const bool numbers = text.find_first_not_of("0123456789, ") == std::string::npos;
        entries[i] = reads_as_entry(text) ? 1 : (numbers || common::text::char_count(text) <= 2 ? -1 : 0);
    }
    mark_table_rows(boxes, entries, layout.gutters, (hi - lo) / count, layout.sides);
    mark_lone_blocks(page, boxes, lo, hi, layout.sides);
    mark_running_head(page, boxes, layout.sides);
    mark_page_feet(page, boxes, layout.gutters.size() + 1, layout.sides);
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
        std::vector<bool> tables;
        candidates = gather_tables(page, std::move(candidates), boxes, layout, tables);
        place_margin_headings(page, candidates, boxes, tables);
        // Where the page's lines start, for the notes in its margin.
        const auto text_left = text_left_edge(page, false);
        place_margin_notes(page, candidates, boxes, tables, text_left);
        rejoin_at_margin_notes(page, candidates, boxes, tables, text_left);
        return join_single_column(page, std::move(candidates), boxes, tables);
    }
    std::vector<bool> tables;
    candidates = gather_tables(page, std::move(candidates), boxes, layout, tables);
    return read_by_bands(page, std::move(candidates), layout, tables);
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
