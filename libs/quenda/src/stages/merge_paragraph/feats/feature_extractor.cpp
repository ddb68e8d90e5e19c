/*
 * Turns paragraphs and blocks into the measurements that merge decisions can be based on. A single
 * paragraph is reduced to a record of text, font and box facts, and two such records are then
 * compared to give a map of JSON values. Blocks follow the same path one level up: the block
 * record is built from paragraph records measured against the block's frame, and two block records
 * are compared together with their boxes. The typed map readers give those values back as
 * optionals. Column detection and width statistics work straight from boxes and paragraphs, and no
 * state is kept between calls.
 */
#include "stages/merge_paragraph/feats/feature_extractor.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "pipeline/paragraph_helpers.hpp"
#include "quenda/text_rules.hpp"
#include "stages/patterns.hpp"

namespace quenda::stages::merge {
namespace {

using common::json::Json;

// Uppercase letters: the Lu category and the letters that carry the Uppercase property besides it
// (Roman numerals, circled and squared Latin capitals).
const LazyRegex UPPER_START_REGEX{"UPPER_START_REGEX",
                                  R"re(^[\p{Lu}\x{2160}-\x{216F}\x{24B6}-\x{24CF}\x{1F130}-\x{1F149})re"
                                  R"re(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])re"};

// JSON has no NaN or infinity, so such values become null. feature_number then reports them as
// nullopt, the same as a missing key.
Json number(float value) {
    return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr);
}

// Cuts through the first plus sign, so "ABCDEF+Arial" becomes "Arial" and subsets of one font
// compare equal. The length of the prefix is not checked, and a second plus stays: "A+B+C" gives
// "B+C".
std::string strip_subset_prefix(const std::string& name) {
    const std::size_t plus = name.find('+');
    return plus == std::string::npos ? name : name.substr(plus + 1);
}

// Compares the free space on both sides of the box, inside the reference box or else the page. For
// a reference from 100 to 500 and a box from 150 to 449, the margins are 50 and 51, so it is
// "center". A margin of 3 or less on either side, or margins that differ by 3 or more, give
// "left"; there is no "right" result.
std::string alignment_of(const Box& bbox, const std::optional<Box>& reference, float page_width) {
    const float left = reference ? bbox[0] - (*reference)[0] : bbox[0];
    const float right = reference ? (*reference)[2] - bbox[2] : page_width - bbox[2];
    return left > 3.0F && right > 3.0F && std::fabs(left - right) < 3.0F ? "center" : "left";
}

// A paragraph without boxes yields an all-zero box, so callers can index the result without
// checking first.
Box first_box(const Paragraph& p) {
    return p.positions.bboxes.empty() ? Box{} : p.positions.bboxes.front();
}
Box last_box(const Paragraph& p) {
    return p.positions.bboxes.empty() ? Box{} : p.positions.bboxes.back();
}

// Returns the matched part of the text, not a parsed number, or nullopt when the pattern is not
// found.
std::optional<std::string> first_list_number(const std::string& text) {
    const auto span = SERIAL_PERCENT_STRICT_REGEX->find(text);
    if (!span) {
        return std::nullopt;
    }
    return text.substr(span->start, span->end - span->start);
}

// The smaller value must exceed 80% of the larger: 85 and 100 pass, 75 and 100 do not. The order
// of the arguments does not matter.
bool similar(float p, float q) {
    return std::fmin(p, q) / std::fmax(p, q) > 0.8F;
}

}  // namespace

// A missing key and a value of another type both give nullopt, so a caller cannot tell them apart.
// The two readers below follow the same rule.
std::optional<bool> feature_bool(const FeatureMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    if (it == map.end() || !it->second.is_boolean()) {
        return std::nullopt;
    }
    return it->second.get<bool>();
}

std::optional<double> feature_number(const FeatureMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    if (it == map.end() || !it->second.is_number()) {
        return std::nullopt;
    }
    return it->second.get<double>();
}

std::optional<std::string> feature_string(const FeatureMap& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    if (it == map.end() || !it->second.is_string()) {
        return std::nullopt;
    }
    return it->second.get<std::string>();
}

// A rotation set on the first line wins over the paragraph's own; later lines are not consulted.
float effective_rotation(const Paragraph& paragraph) {
    if (!paragraph.lines.empty() && paragraph.lines.front().rotation) {
        return *paragraph.lines.front().rotation;
    }
    return paragraph.rotation;
}

// Counts the steps from white space to other characters, so runs of spaces add nothing: "a  b"
// gives 2. Text written without spaces, such as a Chinese sentence, counts as one word.
std::uint64_t count_words(std::string_view text) {
    std::uint64_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII, most of any text, needs no decoding: its white space is tab to carriage return and space.
        const auto byte = static_cast<unsigned char>(text[pos]);
        bool space = false;
        if (byte < 0x80) {
            space = byte == ' ' || (byte >= '\t' && byte <= '\r');
            ++pos;
        } else {
            // next_char has to move pos past the whole multi-byte character, since nothing else
            // advances the loop on this branch.
            space = common::text::is_white_space(common::text::next_char(text, pos));
        }
        if (!space && !in_word) {
            ++n;
        }
        in_word = !space;
    }
    return n;
}

// Converting a float outside the int32 range is undefined behaviour in C++, so the limits are
// tested before the cast. NaN goes first because it fails both comparisons below.
std::int32_t saturating_i32(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2147483520 is the largest float below 2^31, so this value and anything above it become the
    // int32 maximum. The lower limit, -2^31, is exact as a float and can be cast as it is.
    if (value >= 2147483520.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

// Without a reference box the page serves as the frame for alignment and ratios. With one, the
// same paragraph can get another alignment, because its margins are then taken from that box.
ParagraphFeatures compute_paragraph_features(const ParagraphRef& paragraph,
                                             const std::optional<Box>& reference_box) {
    ParagraphFeatures f;
    const std::string text = paragraph_text(paragraph);
    f.font_name = strip_subset_prefix(paragraph_dominant_font(paragraph));
    f.font_size = paragraph_avg_font_size(paragraph).value_or(0.0F);
    f.is_bold = paragraph_is_bold(paragraph);
    float page_width = 0;
    {
        const auto p = paragraph.read();
        f.para_type = static_cast<std::uint8_t>(p->type);
        f.half_height = p->positions.height_hint;
        // For a paragraph with several boxes, the geometry below describes the first one alone.
        f.bbox = first_box(*p);
        f.rotation = effective_rotation(*p);
        page_width = p->positions.page_width;
        // The emptiness test must come first, as back() on an empty vector is undefined.
        f.last_line_has_cjk_punct = !p->lines.empty() && CJK_PUNCT_REGEX->is_match(p->lines.back().text);
        f.is_bullet_line =
            p->lines.size() == 1 && BULLET_START_REGEX->is_match(text) && !BRACKET_LEAD_REGEX->is_match(text);
        const float w = reference_box ? (*reference_box)[2] - (*reference_box)[0] : p->positions.page_width;
        const float h = reference_box ? (*reference_box)[3] - (*reference_box)[1] : p->positions.page_height;
        f.width = f.bbox[2] - f.bbox[0];
        f.height = f.bbox[3] - f.bbox[1];
        f.area = f.width * f.height;
        // A frame without a positive area gives a ratio of 0 instead of a division by zero;
        // norm_bbox likewise keeps its default.
        f.area_ratio = w * h > 0.0F ? f.area / (w * h) : 0.0F;
        if (w > 0.0F && h > 0.0F) {
            f.norm_bbox = {f.bbox[0] / w, f.bbox[1] / h, f.bbox[2] / w, f.bbox[3] / h};
        }
    }
    f.alignment = alignment_of(f.bbox, reference_box, page_width);
    f.is_italic = f.font_name.ends_with("Regultal");
    f.char_count = common::text::char_count(text);
    f.word_count = count_words(text);
    f.starts_upper = UPPER_START_REGEX->is_match(text);
    const SerialAnalysis serial = analyze_serial_number(text, {});
    f.serial_number = serial.serial;
    f.serial_number_end = static_cast<std::uint64_t>(serial.end_offset);
    f.has_heading_number = SERIAL_PERCENT_REGEX->is_match(text);
    f.ends_with_comma = OPEN_END_REGEX->is_match(text);
    // Needs serial_number to be set already: text that was recognised as a list item is not taken
    // for a footnote.
    f.is_footnote_like = FOOTNOTE_REGEX->is_match(text) && !PERCENT_START_REGEX->is_match(text) &&
                         !f.serial_number.has_value();
    // The limit of four characters keeps longer text that happens to match the pattern from
    // passing as a page number.
    f.is_page_number = PAGE_NUMBER_REGEX->is_match(text) && f.char_count < 5;
    f.is_page_number_loose = PAGE_NUMBER_SEARCH_REGEX->is_match(text) && f.char_count < 5;
    // The first prefix is already gone, so this matters for names with a second plus: from "B+C"
    // only "B" is tested.
    f.is_math_font = is_math_font(f.font_name.substr(0, f.font_name.find('+')));
    f.has_cjk = CJK_REGEX->is_match(text);
    return f;
}

// Order matters: b must start at or beyond the right edge of a, and the top of one must fall
// within the height of the other, with 0.5 of slack at the bottom. With a = (10, 100, 50, 112) and
// b = (55, 104, 90, 116) it holds, since 55 >= 50 and 104 lies between 100 and 112.5. With the two
// swapped it fails.
bool on_same_line(const Box& ab, const Box& bb) {
    return bb[0] >= ab[2] &&
           ((bb[1] <= ab[1] && ab[1] < bb[3] + 0.5F) || (ab[1] <= bb[1] && bb[1] < ab[3] + 0.5F));
}

// Expects a before b in reading order. Numeric differences are a minus b and keep their sign, so
// swapping the arguments changes the result.
FeatureMap compute_pair_features(const ParagraphFeatures& a, const ParagraphFeatures& b) {
    const Box& ab = a.bbox;
    const Box& bb = b.bbox;
    const bool same_line = on_same_line(ab, bb);
    float min_dist = 0;
    if (same_line) {
        min_dist = std::fabs(bb[0] - ab[2]);
    } else {
        // Off the same line, the distance is the smaller of the horizontal and vertical edge gaps.
        // Each paragraph with CJK text first takes its half_height off the vertical gap: a gap of
        // 20 with half heights 5 and 6 leaves 9. The result can be negative.
        const float horizontal = std::fabs(ab[2] - bb[0]);
        float vertical = std::fabs(ab[3] - bb[1]);
        if (a.has_cjk) {
            vertical -= a.half_height;
        }
        if (b.has_cjk) {
            vertical -= b.half_height;
        }
        min_dist = std::isnan(vertical) ? horizontal : std::fmin(horizontal, vertical);
    }
    // Two missing numbers count as equal; a number on one side alone counts as a difference.
    const bool both_absent = !a.serial_number && !b.serial_number;
    const bool both_equal = a.serial_number && b.serial_number && *a.serial_number == *b.serial_number;
    // new_column holds when b lies right of a and is either on its line or wholly above it. For a
    // = (50, 700, 280, 720) and b = (310, 80, 540, 100), 310 > 280 and 700 > 100, so b begins a
    // new column.
    return FeatureMap{
        {"font_size_diff", number(a.font_size - b.font_size)},
        {"font_name_diff", Json(a.font_name != b.font_name)},
        {"alignment_diff", Json(a.alignment != b.alignment)},
        {"height_diff", number(a.height - b.height)},
        {"width_diff", number(a.width - b.width)},
        {"area_diff", number(a.area - b.area)},
        {"type_diff", Json(a.para_type != b.para_type && a.para_type < 7 && b.para_type != 7)},
        {"rotation_diff", Json(a.rotation != b.rotation)},
        {"x0_diff", number(ab[0] - bb[0])},
        {"x1_diff", number(ab[2] - bb[2])},
        {"y0_diff", number(ab[1] - bb[1])},
        {"y1_diff", number(ab[3] - bb[3])},
        {"is_same_line", Json(same_line)},
        {"min_dist", number(min_dist)},
        {"italic_diff", Json(a.is_italic && !b.is_italic)},
        {"serial_number_diff", Json(!(both_absent || both_equal))},
        {"new_column", Json(bb[0] > ab[2] && (same_line || ab[1] > bb[3]))},
    };
}

BlockRecord compute_block_features(const std::vector<ParagraphRef>& paragraphs, const Box& frame_box) {
    BlockRecord r;
    const std::size_t n = paragraphs.size();
    // The early return also protects the front() and back() calls further down, which need at
    // least one paragraph.
    if (n == 0) {
        return r;
    }
    std::unordered_map<std::string, std::int32_t> fonts;
    float size_sum = 0;
    std::size_t sizes = 0;
    for (const auto& p : paragraphs) {
        const std::string name = strip_subset_prefix(paragraph_dominant_font(p));
        // Each paragraph has one vote whatever its length, and one without a font name has none.
        if (!name.empty()) {
            ++fonts[name];
        }
        // Paragraphs without a size are left out of the mean instead of pulling it down: 10, none
        // and 12 average to 11.
        if (const auto size = paragraph_avg_font_size(p)) {
            size_sum += *size;
            ++sizes;
        }
    }
    if (const auto best = pipeline::most_frequent_entry(fonts)) {
        r.font_name = best->first;
    }
    r.font_size = sizes == 0 ? 0.0F : size_sum / static_cast<float>(sizes);

    // The gaps need the first boxes alone, not the whole feature records.
    r.line_gaps.push_back(-1.0F);
    Box before = first_box(*paragraphs.front().read());
    for (std::size_t i = 1; i < n; ++i) {
        const Box after = first_box(*paragraphs[i].read());
        if (on_same_line(before, after)) {
            // Entry i is the gap above paragraph i, with -1 for the first. A paragraph beside the
            // previous one has no gap of its own and repeats the last entry, which keeps the list
            // as long as the input.
            r.line_gaps.push_back(r.line_gaps.back());
        } else {
            r.line_gaps.push_back(after[1] - before[3]);
        }
        before = after;
    }

    float pw = 0;
    float ph = 0;
    {
        const auto p0 = paragraphs.front().read();
        pw = p0->positions.page_width;
        ph = p0->positions.page_height;
        r.para_type = static_cast<std::uint8_t>(p0->type);
        r.first_indent = (p0->positions.bboxes.empty() ? 0.0F : last_box(*p0)[0]) - frame_box[0];
    }
    {
        const auto last = paragraphs.back().read();
        // Free space to the right of the block's last paragraph: a frame ending at 500 and a box
        // ending at 320 give 180, the mark of a line that stops short.
        r.last_gap = frame_box[2] - (last->positions.bboxes.empty() ? 0.0F : last_box(*last)[2]);
    }
    const float fw = frame_box[2] - frame_box[0];
    const float fh = frame_box[3] - frame_box[1];
    r.norm_box = {frame_box[0] / pw, frame_box[1] / ph, frame_box[2] / pw, frame_box[3] / ph};
    r.area = fw * fh;
    r.area_ratio = r.area / (pw * ph);
    r.width_ratio = fw / pw;
    r.height_ratio = fh / ph;

    std::vector<ParagraphFeatures> framed;
    framed.reserve(n);
    for (const auto& p : paragraphs) {
        // Measured against the frame, not the page, so the first and last alignments below tell
        // how those paragraphs sit inside the block.
        framed.push_back(compute_paragraph_features(p, frame_box));
    }
    r.first_alignment = framed.front().alignment;
    r.rotation = framed.front().rotation;
    r.last_alignment = framed.back().alignment;
    r.first_number = first_list_number(paragraph_text(paragraphs.front()));
    r.last_number = first_list_number(paragraph_text(paragraphs.back()));

    bool any_footnote = false;
    bool all_page_numbers = true;
    for (const auto& f : framed) {
        any_footnote = any_footnote || f.is_footnote_like;
        all_page_numbers = all_page_numbers && (f.is_page_number || f.is_page_number_loose);
    }
    // One footnote-like paragraph is enough, but the block must be small and near a page edge. On
    // a page 792 high, a frame ending at 700 reaches 0.88 and passes the 0.85 limit. The page
    // number test below is stricter: at most two paragraphs, all matching, and a limit of 0.9 at
    // the bottom.
    r.is_footnote_block = any_footnote && n <= 5 && (r.norm_box[3] > 0.85F || r.norm_box[1] < 0.1F);
    r.is_page_number_block = n <= 2 && all_page_numbers && (r.norm_box[3] > 0.9F || r.norm_box[1] < 0.1F);
    r.paragraph_count = n;
    return r;
}

FeatureMap compute_block_pair_features(const BlockRecord& a, const BlockRecord& b, const Box& A,
                                       const Box& B) {
    // Tells where A lies as seen from B, with y growing downwards: "bottom" means A is below B.
    // Boxes that merely touch count as separate, and "same" means their ranges overlap.
    const char* verti = A[1] >= B[3] ? "bottom" : (B[1] >= A[3] ? "up" : "same");
    const char* horizon = A[2] <= B[0] ? "left" : (A[0] >= B[2] ? "right" : "same");
    const float horizontal = std::fabs(B[0] - A[2]);
    // Unlike the horizontal gap, this one keeps its sign. If A ends at 400 and B starts at 380, it
    // is -20 and becomes the distance, however far apart the boxes are sideways.
    const float vertical = B[1] - A[3];
    const float dist = std::isnan(horizontal) ? vertical : std::fmin(horizontal, vertical);
    return FeatureMap{
        {"verti_pos", Json(verti)},
        {"horizon_pos", Json(horizon)},
        {"font_size_diff", number(a.font_size - b.font_size)},
        {"font_name_diff", Json(a.font_name != b.font_name)},
        {"area_diff", number(a.area - b.area)},
        {"x0_diff", number(A[0] - B[0])},
        {"y0_diff", number(A[1] - B[1])},
        {"x1_diff", number(A[2] - B[2])},
        {"y1_diff", number(A[3] - B[3])},
        {"type_diff", Json(a.para_type != b.para_type)},
        {"block_dist", number(dist)},
    };
}

int detect_column_count(const std::vector<Box>& boxes, float page_width) {
    // The sums start at 1 so that two regions without boxes compare as 1 to 1, not as 0 divided by
    // 0.
    float left = 1.0F;
    float right = 1.0F;
    float l3 = 1.0F;
    float m3 = 1.0F;
    float r3 = 1.0F;
    float total = 1.0F;
    const float w = page_width;
    for (const auto& b : boxes) {
        const float area = (b[2] - b[0]) * (b[3] - b[1]);
        // A box that crosses the middle goes to neither half but still adds to the total, so wide
        // content lowers the share held by the columns.
        if (b[2] < 0.5F * w) {
            left += area;
        } else if (b[0] > 0.5F * w) {
            right += area;
        }
        if (b[2] < 0.33F * w) {
            l3 += area;
        } else if (b[0] > 0.66F * w) {
            r3 += area;
        } else if (b[2] < 0.66F * w && b[0] > 0.33F * w) {
            m3 += area;
        }
        total += area;
    }
    // Must run before the test for two columns, which three even columns would also pass: their
    // outer thirds balance and hold about two thirds of the area. On a page 600 wide, boxes from
    // 50 to 280 and from 320 to 550 fit no third, so the share here is close to 0 and the next
    // test returns 2.
    if (similar(l3, r3) && similar(r3, m3) && (l3 + r3 + m3) / total > 0.4F) {
        return 3;
    }
    if (similar(left, right) && (left + right) / total > 0.4F) {
        return 2;
    }
    return 1;
}

// Splits the paragraphs into runs that go down the page and gives every member of a run the same
// maxima. These are known only at the end of a run, so they are written back then.
WidthStats compute_width_stats(const std::vector<ParagraphRef>& paragraphs) {
    const std::size_t n = paragraphs.size();
    WidthStats stats;
    stats.max_width.assign(n, 0);
    stats.max_units.assign(n, 0);
    stats.max_right.assign(n, 0);
    std::int32_t width_max = 0;
    std::uint64_t units_max = 0;
    std::int32_t right_max = 0;
    std::size_t start = 0;
    const auto fill = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            stats.max_width[k] = width_max;
            stats.max_units[k] = units_max;
            stats.max_right[k] = right_max;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        Box box{};
        {
            const auto p = paragraphs[i].read();
            if (p->type == ParagraphType::Table || p->type == ParagraphType::Image) {
                // Tables and pictures neither raise the maxima nor start a run, yet fill still
                // gives them the values of the run around them.
                continue;
            }
            box = last_box(*p);
        }
        if (i > 0) {
            const Box before = last_box(*paragraphs[i - 1].read());
            // The previous paragraph ends below the top of this one, as when the text jumps from
            // 700 at the foot of one column to 80 at the head of the next. Paragraphs side by side
            // also start a new run. The finished run must be filled before the maxima are reset.
            if (before[3] > box[1]) {
                fill(start, i);
                width_max = 0;
                units_max = 0;
                right_max = 0;
                start = i;
            }
        }
        const std::uint64_t units = text_units(paragraph_text(paragraphs[i]));
        // Rounds the width to the nearest ten, so a slightly narrower line still counts as full:
        // against a maximum of 350, a width of 346 becomes 350 and passes, while 344 becomes 340
        // and fails.
        const std::int32_t round10 = saturating_i32((box[2] - box[0]) / 10.0F + 0.5F);
        const float scaled = static_cast<float>(units_max) * 0.7F;
        // The floor is about 70% of the largest unit count so far, 70 for 100. The range checks
        // come before the cast because converting a float beyond the 64-bit range is undefined.
        const std::uint64_t floor_units =
            scaled <= 0.0F || std::isnan(scaled)
                ? 0
                : (scaled >= 18446744073709551615.0F ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(scaled));
        // A paragraph that is empty, narrow or thin in text changes none of the three maxima, not
        // even the right edge. The product is taken in 64 bits because a saturated width times ten
        // would overflow 32.
        if (units > 0 && static_cast<std::int64_t>(round10) * 10 >= width_max && units >= floor_units) {
            width_max = std::max(width_max, saturating_i32(box[2] - box[0]));
            units_max = std::max(units_max, units);
            right_max = std::max(right_max, saturating_i32(box[2]));
        }
    }
    // Closes the last run, which no later jump has ended, including any tables or pictures at its
    // tail.
    fill(start, n);
    return stats;
}

// Keys come out in the order they are assigned here, so moving a line changes the output. Numbers
// that are not finite are written as null, also inside the boxes, which therefore keep their four
// entries.
common::json::OrderedJson features_to_json(const ParagraphFeatures& f) {
    using common::json::OrderedJson;
    const auto box = [](const Box& b) {
        OrderedJson list = OrderedJson::array();
        for (float v : b) {
            list.push_back(std::isfinite(v) ? OrderedJson(common::json::from_f32(v)) : OrderedJson(nullptr));
        }
        return list;
    };
    const auto f32 = [](float v) {
        return std::isfinite(v) ? OrderedJson(common::json::from_f32(v)) : OrderedJson(nullptr);
    };
    OrderedJson out;
    out["font_name"] = f.font_name;
    out["alignment"] = f.alignment;
    out["serial_number"] = f.serial_number ? OrderedJson(*f.serial_number) : OrderedJson(nullptr);
    out["bbox"] = box(f.bbox);
    out["norm_bbox"] = box(f.norm_bbox);
    out["char_count"] = f.char_count;
    out["word_count"] = f.word_count;
    out["serial_number_end"] = f.serial_number_end;
    out["font_size"] = f32(f.font_size);
    out["height"] = f32(f.height);
    out["width"] = f32(f.width);
    out["area"] = f32(f.area);
    out["area_ratio"] = f32(f.area_ratio);
    out["rotation"] = f32(f.rotation);
    out["half_height"] = f32(f.half_height);
    out["is_bold"] = f.is_bold;
    out["is_italic"] = f.is_italic;
    out["has_heading_number"] = f.has_heading_number;
    out["last_line_has_cjk_punct"] = f.last_line_has_cjk_punct;
    out["is_bullet_line"] = f.is_bullet_line;
    out["is_footnote_like"] = f.is_footnote_like;
    out["is_math_font"] = f.is_math_font;
    out["is_page_number"] = f.is_page_number;
    out["is_page_number_loose"] = f.is_page_number_loose;
    out["ends_with_comma"] = f.ends_with_comma;
    out["starts_upper"] = f.starts_upper;
    out["has_cjk"] = f.has_cjk;
    out["para_type"] = f.para_type;
    return out;
}

}  // namespace quenda::stages::merge
