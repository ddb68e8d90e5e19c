#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pipeline/paragraph_helpers.hpp"
#include "quenda/text_rules.hpp"
#include "stages/heading_rules.hpp"
#include "stages/merge_paragraph/feature_extractor.hpp"
#include "stages/patterns.hpp"
#include "stages/stage_routines.hpp"
#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

enum class Zone { header, footer };

Box first_box(const Paragraph& p) {
    return p.positions.bboxes.empty() ? Box{} : p.positions.bboxes.front();
}

// Truncation toward zero into the signed 32-bit range, NaN as 0.
std::int32_t to_i32(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

bool is_header_zone(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    return first_box(*p)[3] / p->positions.page_height < 0.15f;
}

bool is_footer_zone(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    return first_box(*p)[1] / p->positions.page_height > 0.9f;
}

bool is_footnote_zone(const ParagraphRef& paragraph, float page_height) {
    auto p = paragraph.read();
    return p->type == ParagraphType::SectionText && first_box(*p)[1] > 0.8f * page_height;
}

std::string header_footer_key(const ParagraphRef& paragraph) {
    Box b;
    {
        auto p = paragraph.read();
        b = first_box(*p);
    }
    return fmt::format("{}-{}-{}-{}-{}", to_i32(b[0]), to_i32(b[1]), to_i32(b[2]), to_i32(b[3]),
                       paragraph_text(paragraph));
}

// The key of a running head or foot that carries the page number ("CHAPTER 1. OVERVIEW 7", "Page 3 of
// 12"): its height on the page and its text with every run of digits as "#". The number changes the line's
// width, so its left and right edges are left out. Empty for a text without a digit or without a letter
// (the numbers of a listing's lines at the head of its pages).
std::string numbered_line_key(const ParagraphRef& paragraph) {
    const std::string text = paragraph_text(paragraph);
    std::string masked;
    bool digit = false;
    for (char c : text) {
        const bool d = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (d && !digit) {
            masked += '#';
        } else if (!d) {
            masked += c;
        }
        digit = d;
    }
    if (masked == text || std::none_of(masked.begin(), masked.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) != 0;
        })) {
        return {};
    }
    Box b;
    {
        auto p = paragraph.read();
        b = first_box(*p);
    }
    return fmt::format("{}-{}-{}", to_i32(b[1]), to_i32(b[3]), masked);
}

// A page's number written out, as office documents set it at the head or foot of every page: "Page 3 of
// 12", "Page 3". It marks its line even on a document of one page.
const LazyRegex PAGE_NUMBER_LINE_REGEX{
    "PAGE_NUMBER_LINE_REGEX", R"re(^\s*(?:Page|PAGE|page)\s+\d{1,5}(?:\s+(?:of|OF)\s+\d{1,5})?\s*$)re"};

void detect_headers_footers(const std::vector<std::vector<ParagraphRef>>& groups, Zone zone) {
    const ParagraphType mark = zone == Zone::header ? ParagraphType::Header : ParagraphType::Footer;
    std::vector<ParagraphRef> candidates;
    for (const auto& group : groups) {
        for (const auto& p : group) {
            if (zone == Zone::header ? is_header_zone(p) : is_footer_zone(p)) {
                candidates.push_back(p);
            }
        }
    }
    std::vector<ParagraphType> before;  // each candidate's type before it is marked
    for (const auto& c : candidates) {
        before.push_back(c.read()->type);
    }
    std::unordered_map<std::string, std::int32_t> counts;
    std::unordered_map<std::string, std::int32_t> numbered_counts;
    for (const auto& c : candidates) {
        ++counts[header_footer_key(c)];
        if (auto key = numbered_line_key(c); !key.empty()) {
            ++numbered_counts[key];
        }
    }
    // One entry per text: a running head repeated on every page is looked up once per candidate, not
    // compared with every page's copy of it.
    std::unordered_set<std::string> recorded;
    for (const auto& c : candidates) {
        const auto numbered = numbered_line_key(c);
        if (counts[header_footer_key(c)] > 2 || (!numbered.empty() && numbered_counts[numbered] > 2) ||
            PAGE_NUMBER_LINE_REGEX->is_match(paragraph_text(c))) {
            recorded.insert(paragraph_text(c));
            c.write()->type = mark;
        }
    }
    for (const auto& c : candidates) {
        const bool known = recorded.contains(paragraph_text(c));
        auto p = c.write();
        if (known && p->type != ParagraphType::Header && p->type != ParagraphType::Footer) {
            p->type = mark;
        }
    }
    // A running head stands above the page's text, a running foot below it: a line with text of the page
    // clearly between it and the page's edge (a code line that repeats at the same place on other pages of
    // a listing) keeps its type. A page number written out is the page's wherever it stands.
    std::size_t at = 0;
    for (const auto& group : groups) {
        std::vector<std::pair<float, std::size_t>> marked;    // edge distance less half its height, candidate
        float body_edge = std::numeric_limits<float>::max();  // the nearest unmarked text to the edge
        for (const auto& p : group) {
            const bool candidate = at < candidates.size() && candidates[at].same_as(p);
            const auto para = p.read();
            const Box b = first_box(*para);
            const float distance = zone == Zone::header ? b[1] : para->positions.page_height - b[3];
            if (candidate && para->type == mark) {
                marked.emplace_back(distance - 0.5F * (b[3] - b[1]), at);
            } else if (!paragraph_text(p).empty()) {
                body_edge = std::fmin(body_edge, distance);
            }
            at += candidate ? 1 : 0;
        }
        for (const auto& [distance, k] : marked) {
            if (distance > body_edge && !PAGE_NUMBER_LINE_REGEX->is_match(paragraph_text(candidates[k]))) {
                candidates[k].write()->type = before[k];
            }
        }
    }
}

void store_serial_numbers(const std::vector<ParagraphRef>& paragraphs) {
    std::vector<std::string> history;
    for (const auto& p : paragraphs) {
        auto result = analyze_serial_number(paragraph_text(p), history);
        history.push_back(result.serial.value_or(""));
        if (result.serial) {
            p.write()->serial_number = std::move(result.serial);
        }
    }
}

bool ends_sentence(const std::string& text) {
    const auto last = text.find_last_not_of(' ');
    return last != std::string::npos && std::string_view(".:;,!?").find(text[last]) != std::string_view::npos;
}

// A section's number of two levels or more opening the text: "4.1.1 ›Festschrift‹", "B.6.12 install".
const LazyRegex SECTION_NUMBER_REGEX{"SECTION_NUMBER_REGEX", R"re(^(?:\d{1,3}|[A-Z])(?:\.\d{1,2}){1,3}\s)re"};

// A sentence or a clause that ends with its stop, as the comments of documented code and the lines that
// lead into an example do ("Invert the first author's name.", "The bibliography result is:"). Headings end
// with none, with a question, or with an ellipsis or an abbreviation after their number ("7.1.2 --prefix,
// --bindir, . . .", "16.4.2 Ibid.").
bool states(const std::string& text) {
    if (!ends_sentence(text) || text[text.find_last_not_of(' ')] == '?' || text.ends_with("...") ||
        text.ends_with(". . .")) {
        return false;
    }
    const auto stem = text.find_last_not_of(" .:;,");
    return stem != std::string::npos && !SECTION_NUMBER_REGEX->is_match(text) &&
           !is_numbered_heading(std::string_view(text).substr(0, stem + 1));
}

std::size_t words_in(const std::string& text) {
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = c == ' ';
        words += !space && !in_word;
        in_word = !space;
    }
    return words;
}

bool is_short(const std::string& text) {
    std::size_t pieces = 1;
    std::size_t first_len = text.find(' ');
    for (char c : text) {
        pieces += c == ' ';
    }
    if (first_len == std::string::npos) {
        first_len = text.size();
    }
    return pieces <= 8 && first_len < 16;
}

// The style of a page's body text: the font size (to half a point) and boldness that most characters of
// its body paragraphs are set in.
LineStyle body_style(const std::vector<ParagraphRef>& page) {
    std::map<std::pair<float, bool>, std::size_t> chars;
    for (const auto& ref : page) {
        const auto p = ref.read();
        if (p->type != ParagraphType::SectionText) {
            continue;
        }
        for (const auto& line : p->lines) {
            const float size = std::round(line.font_size.value_or(0.0f) * 2.0f) / 2.0f;
            if (size > 0.0f) {
                chars[{size, line.bold.value_or(false)}] += line.text.size();
            }
        }
    }
    LineStyle body;
    std::size_t most = 0;
    for (const auto& [style, count] : chars) {
        if (count > most) {
            most = count;
            body = {style.first, style.second};
        }
    }
    return body;
}

// A heading's text holds a letter and opens with a capital or a number (lower-case "void f(int *x)", a bold
// code line, and "*key)", a piece of one, are no headings).
bool reads_as_heading(const std::string& text) {
    const bool letter = std::any_of(text.begin(), text.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0;
    });
    const auto first = static_cast<unsigned char>(text.empty() ? ' ' : text.front());
    return letter && (std::isupper(first) != 0 || std::isdigit(first) != 0 || first >= 0x80);
}

// A heading line set larger or bolder than its page's body text.
bool set_as_heading(const ParagraphRef& ref, const LineStyle& body) {
    const auto p = ref.read();
    if (p->lines.empty()) {
        return false;
    }
    const LineStyle first = first_line_style(*p);
    const bool all_bold = std::all_of(p->lines.begin(), p->lines.end(),
                                      [](const TextLine& l) { return l.bold.value_or(false); });
    return set_above({first.size, all_bold}, body);
}

// Text set smaller than the page's body text, as notes are.
bool set_below(const ParagraphRef& ref, const LineStyle& body) {
    const float size = paragraph_avg_font_size(ref).value_or(0.0f);
    return size > 0.0f && body.size > 0.0f && size < body.size - 0.5f;
}

// A short line set as a heading is one, wherever it stands on the page.
bool heading_line(const ParagraphRef& ref, const LineStyle& body) {
    const std::string text = paragraph_text(ref);
    return is_short(text) && !ends_sentence(text) && reads_as_heading(text) && set_as_heading(ref, body);
}

// A note's mark set close before its first word: "1Corresponding", "†Equal". Code lines and their numbers
// ("2398", "3314 \BibSpec") do not start so.
bool starts_with_note_mark(std::string_view text) {
    static constexpr std::string_view kMarks[] = {"∗", "†", "‡"};
    std::size_t at = 0;
    for (bool more = true; more && at < text.size();) {
        more = false;
        if (std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            ++at;
            more = true;
            continue;
        }
        for (const auto mark : kMarks) {
            if (text.substr(at).starts_with(mark)) {
                at += mark.size();
                more = true;
            }
        }
    }
    if (at == 0 || at >= text.size()) {
        return false;
    }
    const auto next = static_cast<unsigned char>(text[at]);
    return std::isalpha(next) != 0 || next >= 0xC0;
}

// Where a page's notes may stand: its body paragraphs whose top edge lies in the bottom fifth of the page,
// and those in its lower half that are set smaller than the body text with none of the body's size below
// them (a note of several lines starts higher). In page order; `raised` tells the members of the second
// kind.
struct NoteZone {
    std::vector<ParagraphRef> zone;
    std::vector<bool> raised;
    LineStyle body;
    float body_bottom = 0;  // the lowest bottom edge of a body paragraph set in the body's size
};

NoteZone note_zone(const std::vector<ParagraphRef>& group) {
    NoteZone out;
    const float height = group.front().read()->positions.page_height;
    out.body = body_style(group);
    for (const auto& p : group) {
        if (p.read()->type == ParagraphType::SectionText && !set_below(p, out.body)) {
            out.body_bottom = std::max(out.body_bottom, first_box(*p.read())[3]);
        }
    }
    for (const auto& p : group) {
        const float top = first_box(*p.read())[1];
        const bool below_body = p.read()->type == ParagraphType::SectionText && set_below(p, out.body) &&
                                top > 0.5f * height && top >= out.body_bottom - 1.0f;
        const bool bottom = is_footnote_zone(p, height);
        if (bottom || below_body) {
            out.zone.push_back(p);
            out.raised.push_back(!bottom);
        }
    }
    return out;
}

// The size of a paragraph's first line, whose box stands for it here: a listing's paragraph holds its line
// numbers too, set smaller, which its average size counts.
float first_line_size(const ParagraphRef& ref) {
    const auto p = ref.read();
    if (!p->lines.empty() && p->lines.front().font_size) {
        return *p->lines.front().font_size;
    }
    return paragraph_avg_font_size(ref).value_or(0.0f);
}

// The size a paragraph's text is set in: the average of its lines' sizes where they differ by half a point
// or less (or carry none), else the size of most of its characters, or of its first line where that is
// larger (a row of cells or a listing's lines read with a tag or with numbers set smaller: "\_" beside
// "kernel command*").
float text_size(const ParagraphRef& ref) {
    std::map<float, std::size_t> chars;
    {
        const auto p = ref.read();
        for (const auto& line : p->lines) {
            if (line.font_size && *line.font_size > 0.0f) {
                chars[*line.font_size] += line.text.size();
            }
        }
    }
    // Lines of one size: their average.
    if (chars.empty() || chars.rbegin()->first - chars.begin()->first <= 0.5f) {
        return paragraph_avg_font_size(ref).value_or(-1.0f);
    }
    const auto most = std::max_element(chars.begin(), chars.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::max(most->first, first_line_size(ref));
}

// Whether the text opens with a word of a sentence: a capital and a small letter ("If", "Außerdem").
bool opens_sentence(std::string_view text) {
    const auto upper = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            return std::size_t{1};
        }
        const bool latin = c == 0xC3 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x9F;
        return latin ? std::size_t{2} : std::size_t{0};
    };
    const std::size_t first = text.empty() ? 0 : upper(0);
    if (first == 0 || first >= text.size()) {
        return false;
    }
    const auto c = static_cast<unsigned char>(text[first]);
    return (c >= 'a' && c <= 'z') ||
           (c == 0xC3 && first + 1 < text.size() && static_cast<unsigned char>(text[first + 1]) >= 0x9F);
}

// The number of a listing's line that opens the text, with no sentence after it: "274 \toks@", "273"
// ("11 Font utilities" is a heading's).
std::optional<long> listing_number(std::string_view text) {
    const std::size_t space = text.find(' ');
    const auto rest = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    return opens_sentence(rest) ? std::nullopt : line_number(text);
}

// The listing number of a paragraph's first or last line.
std::optional<long> edge_number(const Paragraph& p, bool last) {
    if (p.lines.empty()) {
        return std::nullopt;
    }
    return listing_number((last ? p.lines.back() : p.lines.front()).text);
}

// Whether the paragraph at I, of text TEXT, is a listing's line numbered on from the paragraph before it on
// its page, or on to the one after it: code set apart between the numbers of the empty lines around it, or
// set larger than they are, is no heading.
bool numbered_on(const std::vector<ParagraphRef>& paragraphs, std::size_t i, const std::string& text) {
    const auto p = paragraphs[i].read();
    const auto number = listing_number(text);
    if (!number) {
        return false;
    }
    const auto neighbour = [&](std::size_t k, bool before) {
        const auto q = paragraphs[k].read();
        const auto n = edge_number(*q, before);
        return q->positions.page_nos == p->positions.page_nos && n && *n == *number + (before ? -1 : 1);
    };
    return (i > 0 && neighbour(i - 1, true)) || (i + 1 < paragraphs.size() && neighbour(i + 1, false));
}

// Which paragraphs of a page's note zone go on with the text above them: each stands right under a line
// of the page's text that is no note (or under one of the zone's that goes on), in its size, no further
// from it than lines of text stand (than that line from the one over it, if more), or under a heading; or
// beside such a one on its line. They are the last lines of a listing or a table that runs down to the foot
// of the page (the numbers of a listing's lines with them), or the text that a heading there opens. Notes
// stand apart from the text above them, or are set smaller. "In its size" holds of the paragraphs' average
// sizes or of their first lines' (a listing's lines joined with their smaller numbers, above its last
// line set with its number).
std::vector<bool> continuing_text(const std::vector<ParagraphRef>& group, const NoteZone& notes) {
    const auto& zone = notes.zone;
    std::unordered_map<const Paragraph*, std::size_t> members;  // paragraph -> its place in the zone
    for (std::size_t k = 0; k < zone.size(); ++k) {
        members.emplace(&*zone[k].read(), k);
    }
    struct Above {
        Box box;
        float size;
        float first;  // its first line's size
        const ParagraphRef* ref;
        std::optional<std::size_t> member;
    };
    std::vector<Above> lines;  // the page's text that may stand above a zone paragraph
    for (const auto& ref : group) {
        const auto p = ref.read();
        const auto member = members.find(&*p);
        if (member == members.end() && (p->type == ParagraphType::Header ||
                                        p->type == ParagraphType::Footer || paragraph_text(ref).empty())) {
            continue;
        }
        lines.push_back(
            {first_box(*p), paragraph_avg_font_size(ref).value_or(0.0f), first_line_size(ref), &ref,
             member == members.end() ? std::nullopt : std::optional<std::size_t>(member->second)});
    }
    std::vector<Box> boxes;
    std::vector<float> sizes;
    std::vector<float> firsts;
    for (const auto& p : zone) {
        boxes.push_back(first_box(*p.read()));
        sizes.push_back(paragraph_avg_font_size(p).value_or(0.0f));
        firsts.push_back(first_line_size(p));
    }
    std::vector<std::size_t> order(zone.size());
    for (std::size_t k = 0; k < zone.size(); ++k) {
        order[k] = k;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return boxes[x][1] < boxes[y][1]; });
    const auto over = [](const Box& a, const Box& b, float height) {
        return a[0] < b[2] && b[0] < a[2] && a[1] < b[1] - 0.3f * height && a[3] < b[3];
    };
    // The space above a line of text up to the line over it, when that is set in its size and no further
    // than a line away: the spacing of a block's lines (a listing's may be wide); 0 for a block's first.
    std::vector<std::optional<float>> leads(lines.size());
    const auto lead = [&](std::size_t l) {
        if (!leads[l]) {
            const Box& b = lines[l].box;
            float space = std::numeric_limits<float>::infinity();
            for (const auto& a : lines) {
                if (over(a.box, b, lines[l].size) && std::fabs(a.size - lines[l].size) <= 0.5f) {
                    space = std::fmin(space, b[1] - a.box[3]);
                }
            }
            leads[l] = space > 0.0f && space < lines[l].size ? space : 0.0f;
        }
        return *leads[l];
    };
    std::vector<bool> goes_on(zone.size(), false);
    for (const std::size_t k : order) {
        const Box& b = boxes[k];
        const float height = sizes[k] > 0.0f ? sizes[k] : b[3] - b[1];  // of a line
        const bool mark = starts_with_note_mark(paragraph_text(zone[k]));
        for (std::size_t l = 0; l < lines.size() && !goes_on[k]; ++l) {
            const Above& above = lines[l];
            const Box& a = above.box;
            if (mark || above.member == k || !over(a, b, height)) {
                continue;
            }
            const float space = b[1] - a[3];
            if (space < 1.5f * height && heading_line(*above.ref, notes.body)) {
                goes_on[k] = true;  // a heading in the zone is no note either
            } else if (!above.member || goes_on[*above.member]) {
                goes_on[k] = (std::fabs(above.size - sizes[k]) <= 0.5f ||
                              std::fabs(above.first - firsts[k]) <= 0.5f) &&
                             space < std::fmax(0.6f * height, lead(l) + 0.2f * height);
            }
        }
    }
    for (std::size_t k = 0; k < zone.size(); ++k) {
        const Box& b = boxes[k];
        for (std::size_t j = 0; j < zone.size() && !goes_on[k]; ++j) {
            const Box& a = boxes[j];
            goes_on[k] =
                j != k && goes_on[j] &&
                std::fmin(a[3], b[3]) - std::fmax(a[1], b[1]) > 0.5f * std::fmin(a[3] - a[1], b[3] - b[1]);
        }
    }
    return goes_on;
}

void mark_footnotes(const std::vector<std::vector<ParagraphRef>>& groups) {
    for (const auto& group : groups) {
        if (group.empty()) {
            continue;
        }
        const NoteZone notes = note_zone(group);
        const auto& zone = notes.zone;
        const std::vector<bool> goes_on = continuing_text(group, notes);
        std::unordered_map<const Paragraph*, std::size_t> in_zone;  // paragraph -> its place in the zone
        for (std::size_t k = 0; k < zone.size(); ++k) {
            in_zone.emplace(&*zone[k].read(), k);
        }
        std::vector<bool> listing(zone.size(), false);  // the zone's lines of a listing of the text
        // The number of the last listing line read before the zone's paragraph K, when that is the text's:
        // above the zone, or in it going on with the text or with the listing. A listing's comments stand
        // between its lines; of a paragraph of several listing lines, its last one counts. Notes numbered
        // one after another in the zone have no line of the text before them.
        std::unordered_map<const Paragraph*, std::size_t> places;  // each paragraph's place on the page
        for (std::size_t i = 0; i < group.size(); ++i) {
            places.emplace(&*group[i].read(), i);
        }
        const auto listing_number_before = [&](std::size_t k) -> std::optional<long> {
            for (std::size_t i = places.at(&*zone[k].read()); i-- > 0;) {
                const auto p = group[i].read();
                if (p->type == ParagraphType::Header || p->type == ParagraphType::Footer ||
                    p->type == ParagraphType::Footnote) {
                    continue;
                }
                std::optional<long> number;
                for (auto line = p->lines.rbegin(); line != p->lines.rend() && !number; ++line) {
                    number = line_number(line->text);
                }
                number = number ? number : line_number(paragraph_text(group[i]));
                if (!number) {
                    continue;
                }
                const auto member = in_zone.find(&*p);
                const bool text =
                    member == in_zone.end() || goes_on[member->second] || listing[member->second];
                return text ? number : std::nullopt;
            }
            return std::nullopt;
        };
        // A listing's line numbered right after the last one of the text read before it goes on with the
        // listing, whatever its size or place: its last lines, their numbers set apart from their code
        // ("273", then "274 \toks@\@xp{#3}%"), or under a comment. A note numbered on from a number that
        // the text shows (the mark of an example's note) opens a sentence after its number.
        for (std::size_t k = 0; k < zone.size(); ++k) {
            const auto number = listing_number(paragraph_text(zone[k]));
            listing[k] = number && listing_number_before(k) == *number - 1;
        }
        std::vector<ParagraphFeatures> features;
        for (const auto& p : zone) {
            features.push_back(compute_paragraph_features(p));
        }
        for (std::size_t k = 0; k < zone.size(); ++k) {
            bool qualifies = features[k].is_footnote_like;
            if (!qualifies && k > 0) {
                const auto pair = compute_pair_features(features[k - 1], features[k]);
                const auto it = pair.find("is_same_line");
                qualifies = it != pair.end() && it->second.is_boolean() && it->second.get<bool>();
            }
            // "2.1 Data" at the foot of a column reads like a note mark followed by its text.
            if (!qualifies || heading_line(zone[k], notes.body)) {
                continue;
            }
            if (listing[k]) {
                continue;
            }
            // Above the bottom fifth, only a note with its mark starts one.
            const std::string text = paragraph_text(zone[k]);
            const bool own =
                FOOTNOTE_REGEX->is_match(text) && (!notes.raised[k] || starts_with_note_mark(text));
            const bool after_footnote = k > 0 && zone[k - 1].read()->type == ParagraphType::Footnote;
            if ((own || after_footnote) && !goes_on[k]) {
                zone[k].write()->type = ParagraphType::Footnote;
            }
        }
    }
}

// The last paragraph of a page that is not its running head or foot.
std::optional<ParagraphRef> last_on_page(const std::vector<ParagraphRef>& group) {
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
        const ParagraphType type = it->read()->type;
        if (type != ParagraphType::Header && type != ParagraphType::Footer) {
            return *it;
        }
    }
    return std::nullopt;
}

// Whether the rest of a note is set as the note is, in its size and font (an example or a listing set small
// below the text is not), and goes on with a sentence the note left open.
bool same_setting(const ParagraphRef& note, const ParagraphRef& rest) {
    const auto a = paragraph_avg_font_size(note);
    const auto b = paragraph_avg_font_size(rest);
    if (!a || !b || std::fabs(*a - *b) > 0.5f ||
        paragraph_dominant_font(note) != paragraph_dominant_font(rest)) {
        return false;
    }
    const std::string text = paragraph_text(rest);
    const auto first = text.find_first_not_of("([\"'");
    return first != std::string::npos && (std::islower(static_cast<unsigned char>(text[first])) != 0 ||
                                          static_cast<unsigned char>(text[first]) >= 0x80);
}

// A note that a page break cut in two: when a page ends with a note, the next page's first paragraph below
// its body text, set smaller than the body, as the note is, going on with its sentence, above any note of
// that page's own, is the rest of it. It is appended to the note and leaves the paragraph list.
void join_continued_footnotes(PipelineContext& context,
                              const std::vector<std::vector<ParagraphRef>>& groups) {
    std::vector<ParagraphRef> joined;
    for (std::size_t g = 1; g < groups.size(); ++g) {
        const auto note = groups[g - 1].empty() ? std::nullopt : last_on_page(groups[g - 1]);
        if (!note || note->read()->type != ParagraphType::Footnote || groups[g].empty()) {
            continue;
        }
        const NoteZone notes = note_zone(groups[g]);
        const auto rest = std::find_if(notes.zone.begin(), notes.zone.end(), [&](const ParagraphRef& p) {
            return p.read()->type == ParagraphType::SectionText && set_below(p, notes.body) &&
                   first_box(*p.read())[1] >= notes.body_bottom - 1.0f;
        });
        if (rest == notes.zone.end() || FOOTNOTE_REGEX->is_match(paragraph_text(*rest))) {
            continue;
        }
        const float top = first_box(*rest->read())[1];
        const bool own_note_above = std::any_of(notes.zone.begin(), rest, [&](const ParagraphRef& p) {
            return p.read()->type == ParagraphType::Footnote && first_box(*p.read())[1] < top;
        });
        if (own_note_above || !same_setting(*note, *rest)) {
            continue;
        }
        {
            const auto from = rest->read();
            const auto into = note->write();
            into->lines.insert(into->lines.end(), from->lines.begin(), from->lines.end());
            const auto& parts = from->positions;
            into->positions.bboxes.insert(into->positions.bboxes.end(), parts.bboxes.begin(),
                                          parts.bboxes.end());
            into->positions.page_nos.insert(into->positions.page_nos.end(), parts.page_nos.begin(),
                                            parts.page_nos.end());
        }
        joined.push_back(*rest);
    }
    std::erase_if(context.paragraphs, [&](const ParagraphRef& p) {
        return std::any_of(joined.begin(), joined.end(), [&](const ParagraphRef& j) { return j.same_as(p); });
    });
}

// The smallest box that holds both.
Box union_of(const Box& a, const Box& b) {
    return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
}

// The paragraph's lines row by row: each row the boxes of the lines that stand on one baseline, in the
// order of the lines. Lines without a box are left out.
std::vector<std::vector<Box>> line_rows(const Paragraph& p) {
    std::vector<std::vector<Box>> rows;
    for (const auto& line : p.lines) {
        const auto box = line_box(line);
        if (!box) {
            continue;
        }
        const float height = (*box)[3] - (*box)[1];
        const Box* row = rows.empty() ? nullptr : &rows.back().front();
        if (row == nullptr ||
            std::fabs(0.5f * ((*box)[1] + (*box)[3]) - 0.5f * ((*row)[1] + (*row)[3])) >= 0.35f * height) {
            rows.emplace_back();
        }
        rows.back().push_back(*box);
    }
    return rows;
}

// The number of rows the paragraph's lines stand on.
std::size_t row_count(const Paragraph& p) {
    return std::max<std::size_t>(line_rows(p).size(), 1);
}

// The cells of one row of lines, left to right: lines closer than a cell's gap are one cell.
std::vector<Box> cells_of(std::vector<Box> row) {
    std::sort(row.begin(), row.end(), [](const Box& a, const Box& b) { return a[0] < b[0]; });
    std::vector<Box> cells;
    for (const Box& box : row) {
        if (cells.empty() || next_cell(cells.back(), box)) {
            cells.push_back(box);
        } else {
            cells.back() = union_of(cells.back(), box);
        }
    }
    return cells;
}

// A row of a table inside one paragraph: two of its lines stand on one baseline as separate cells ("key"
// and "explanation" of a header row). A heading's number set apart from its title is none.
bool holds_cells(const ParagraphRef& ref) {
    if (is_numbered_heading(paragraph_text(ref))) {
        return false;
    }
    const auto p = ref.read();
    for (std::size_t i = 0; i + 1 < p->lines.size(); ++i) {
        const auto a = line_box(p->lines[i]);
        const auto b = line_box(p->lines[i + 1]);
        if (a && b && next_cell(*a, *b)) {
            return true;
        }
    }
    return false;
}

Box union_of(const std::vector<Box>& boxes) {
    Box out = boxes.front();
    for (const Box& b : boxes) {
        out = union_of(out, b);
    }
    return out;
}

// One row of a paragraph that may be (part of) a table row: the single row of a one-row paragraph, or a
// row of a paragraph of several rows whose lines hold cells (a table the merging took in as one block).
struct RowPiece {
    std::size_t index;       // the paragraph's place on the page
    std::vector<Box> cells;  // left to right
    Box box;
    float size = 0;  // the paragraph's average font size, 0 when unknown
};

std::vector<RowPiece> row_pieces(const std::vector<ParagraphRef>& page) {
    std::vector<RowPiece> pieces;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const float size = paragraph_avg_font_size(page[i]).value_or(0.0f);
        const auto p = page[i].read();
        if (p->positions.bboxes.empty()) {
            continue;
        }
        auto rows = line_rows(*p);
        // A paragraph that runs on from another page or column keeps lines of both.
        if (rows.size() > 1 && (p->positions.bboxes.size() != 1 || !holds_cells(page[i]))) {
            continue;
        }
        if (rows.empty()) {
            rows.push_back({p->positions.bboxes.front()});
        }
        if (rows.size() == 1) {
            // One row: its box is the paragraph's, whatever its lines say.
            pieces.push_back({i, cells_of(rows.front()), p->positions.bboxes.front(), size});
            continue;
        }
        for (auto& row : rows) {
            auto cells = cells_of(std::move(row));
            const Box box = union_of(cells);
            pieces.push_back({i, std::move(cells), box, size});
        }
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const RowPiece& a, const RowPiece& b) { return a.box[1] < b.box[1]; });
    return pieces;
}

// The paragraphs of a page that are cells or rows of a table.
//
// Two cells that stand side by side on one baseline, starting at two places, are a pair; a page that holds
// at least one more pair at the same two places holds rows of the same columns, and each paragraph with a
// cell in such a pair is a cell. The cells may be paragraphs of one row each, or the cells of one
// paragraph's row (a row, or a whole table, that the merging took in as one paragraph). A heading beside a
// line of the other column of a page in columns stays alone: the lines of a column's text are none of these.
//
// A paragraph of one row right above or below such a row, that starts where the row's first cell starts (or
// a little before it, over a column of centred cells) and reaches past the start of its last one, with a word
// at least for each cell, is a row whose cells the parser ran together into one line ("Depot Programs Same
// label Changed" over its columns). It stands closer to the row than half the row's height, or closer than
// the row's height when set no larger than the row (a head row set small over a rule); a heading over the
// table, as far off, is set larger.
std::vector<bool> table_cells(const std::vector<ParagraphRef>& page) {
    const auto pieces = row_pieces(page);
    // Each pair counts at the left or right edges of its two cells: columns of numbers are set flush right.
    std::map<std::array<std::int32_t, 3>, std::vector<std::size_t>> pairs;  // to pieces
    const auto add = [&](const Box& left, const Box& right, std::size_t a, std::size_t b, int anchors = 4) {
        for (int anchor = 0; anchor < anchors; ++anchor) {
            const float x = anchor < 2 ? left[0] : left[2];
            const float y = anchor % 2 == 0 ? right[0] : right[2];
            auto& members = pairs[{anchor, to_i32(std::round(x)), to_i32(std::round(y))}];
            members.push_back(a);
            members.push_back(b);
        }
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (std::size_t c = 0; c + 1 < pieces[i].cells.size(); ++c) {
            add(pieces[i].cells[c], pieces[i].cells[c + 1], i, i);
        }
        for (std::size_t j = i + 1; j < pieces.size() && pieces[j].box[1] < pieces[i].box[3]; ++j) {
            if (pieces[i].index == pieces[j].index) {
                continue;
            }
            const RowPiece* left = &pieces[i];
            const RowPiece* right = &pieces[j];
            if (left->box[0] > right->box[0]) {
                std::swap(left, right);
            }
            const auto a = static_cast<std::size_t>(left - pieces.data());
            const auto b = static_cast<std::size_t>(right - pieces.data());
            if (next_cell(left->cells.back(), right->cells.front())) {
                add(left->cells.back(), right->cells.front(), a, b);
            }
            // Two paragraphs side by side, each counted whole from its left edge.
            if ((left->cells.size() > 1 || right->cells.size() > 1) && next_cell(left->box, right->box)) {
                add(left->box, right->box, a, b, 2);
            }
        }
    }
    // A pair counts with the pairs whose edges lie a unit off its own (a head cell set a little right of
    // the cells under it).
    std::vector<bool> in_row(pieces.size(), false);
    for (const auto& [k, members] : pairs) {
        std::size_t near = 0;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                const auto other = pairs.find({k[0], k[1] + dx, k[2] + dy});
                near += other == pairs.end() ? 0 : other->second.size();
            }
        }
        if (near >= 4) {
            for (std::size_t m : members) {
                in_row[m] = true;
            }
        }
    }
    // The rows found: the cells of the pieces in them, gathered by baseline, and the largest size they
    // are set in.
    struct Row {
        std::vector<Box> cells;
        float size = 0;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!in_row[i]) {
            continue;
        }
        const Box& b = pieces[i].box;
        const auto same = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
            const Box r = union_of(row.cells);
            const float height = std::max(r[3] - r[1], b[3] - b[1]);
            return std::fabs(0.5f * (r[1] + r[3]) - 0.5f * (b[1] + b[3])) < 0.35f * height;
        });
        auto& row = same == rows.end() ? rows.emplace_back() : *same;
        row.cells.insert(row.cells.end(), pieces[i].cells.begin(), pieces[i].cells.end());
        row.size = std::max(row.size, pieces[i].size);
    }
    std::vector<bool> cells(page.size(), false);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        cells[pieces[i].index] = cells[pieces[i].index] || in_row[i];
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RowPiece& piece = pieces[i];
        if (in_row[i] || cells[piece.index] || piece.cells.size() != 1 ||
            page[piece.index].read()->positions.bboxes.size() != 1 ||
            row_count(*page[piece.index].read()) != 1) {
            continue;
        }
        const std::string text = paragraph_text(page[piece.index]);
        if (is_numbered_heading(text)) {
            continue;
        }
        const Box& b = piece.box;
        for (const auto& [row, size] : rows) {
            const Box r = union_of(row);
            const auto by_left = [](const Box& x, const Box& y) { return x[0] < y[0]; };
            const float first = (*std::min_element(row.begin(), row.end(), by_left))[0];
            const float last = (*std::max_element(row.begin(), row.end(), by_left))[0];
            const float height = r[3] - r[1];
            const float gap = b[1] < r[1] ? r[1] - b[3] : b[1] - r[3];
            const bool close = gap < 0.5f * height || (gap < height && piece.size <= size + 0.5f);
            const bool starts = b[0] < first + 2.0f && b[0] > first - 1.5f * height;
            if (close && starts && b[2] > last && words_in(text) >= row.size()) {
                cells[piece.index] = true;
                break;
            }
        }
    }
    // A line right under a cell of such a row, starting where the cell starts, closer to it than half the
    // smaller height and set no larger than a fifth over the row's size, is the cell's text wrapped
    // ("bibliographie (mais jamais dans les citations)." under the description beside "true"); so is a line
    // under such a line in turn. A heading under a table is set larger or further off.
    std::vector<std::pair<Box, float>> under;  // the boxes of cells, each with its row's size
    for (const auto& row : rows) {
        for (const Box& c : row.cells) {
            under.emplace_back(c, row.size);
        }
    }
    for (const RowPiece& piece : pieces) {
        if (cells[piece.index] || piece.cells.size() != 1 ||
            page[piece.index].read()->positions.bboxes.size() != 1 ||
            row_count(*page[piece.index].read()) != 1) {
            continue;
        }
        const Box& b = piece.box;
        const auto wrapped = std::find_if(under.begin(), under.end(), [&](const auto& cell) {
            const auto& [c, size] = cell;
            const float height = std::fmin(b[3] - b[1], c[3] - c[1]);
            return std::fabs(b[0] - c[0]) < 2.0f && b[1] > c[1] && b[1] - c[3] < 0.5f * height &&
                   !(piece.size > 0.0f && size > 0.0f && piece.size > 1.2f * size);
        });
        if (wrapped != under.end()) {
            cells[piece.index] = true;
            under.emplace_back(b, wrapped->second);
        }
    }
    return cells;
}

// Where most paragraphs of the page that run two fifths of its width or more start: the left edge of
// its text.
float text_left(const std::vector<ParagraphRef>& page) {
    std::unordered_map<std::int32_t, std::int32_t> lefts;
    for (const auto& ref : page) {
        const auto p = ref.read();
        const Box b = first_box(*p);
        if (b[2] - b[0] >= 0.4f * p->positions.page_width) {
            ++lefts[static_cast<std::int32_t>(std::lround(b[0]))];
        }
    }
    const auto most = pipeline::most_frequent_entry(lefts);
    return most ? static_cast<float>(most->first) : 0.0f;
}

// The paragraph read next to the one at I in direction STEP (-1 before, 1 after), passing over notes in
// the left margin read between two paragraphs of the text: paragraphs of its page that end left of LEFT,
// where the page's text starts, and left of where it starts. The paragraph right next to it where there
// is none.
std::size_t text_neighbour(const std::vector<ParagraphRef>& paragraphs, std::size_t i, int step, float left) {
    const std::size_t next = step < 0 ? i - 1 : i + 1;
    const auto p = paragraphs[i].read();
    const float start = first_box(*p)[0];
    for (std::size_t k = next; k < paragraphs.size(); k = step < 0 ? k - 1 : k + 1) {
        const auto q = paragraphs[k].read();
        if (q->positions.page_nos != p->positions.page_nos) {
            break;
        }
        const float end = first_box(*q)[2];
        if (end >= left - 2.0f || end > start) {
            return k;
        }
        if (k == 0) {
            break;
        }
    }
    return next;
}

void mark_section_titles(const std::vector<ParagraphRef>& paragraphs,
                         const std::vector<std::vector<ParagraphRef>>& pages) {
    const std::size_t n = paragraphs.size();
    std::vector<LineStyle> bodies;
    std::vector<float> lefts;
    std::vector<bool> cells;
    for (const auto& page : pages) {
        const LineStyle body = body_style(page);
        bodies.insert(bodies.end(), page.size(), body);
        lefts.insert(lefts.end(), page.size(), text_left(page));
        const auto page_cells = table_cells(page);
        cells.insert(cells.end(), page_cells.begin(), page_cells.end());
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& ref = paragraphs[i];
        bool has_serial = false;
        bool bold_line = false;
        bool centred = false;
        std::size_t rows = 1;
        if ((i < cells.size() && cells[i]) || holds_cells(ref)) {
            continue;
        }
        {
            auto p = ref.read();
            if (p->type != ParagraphType::SectionText) {
                continue;
            }
            rows = row_count(*p);
            has_serial = p->serial_number.has_value();
            for (const auto& l : p->lines) {
                bold_line = bold_line || l.bold.value_or(false);
            }
            const std::optional<std::string>& alignment =
                p->alignment ? p->alignment
                             : (p->lines.empty() ? std::optional<std::string>{} : p->lines.front().alignment);
            centred = alignment && *alignment == "center";
        }
        const std::string t = paragraph_text(ref);
        if (numbered_on(paragraphs, i, t)) {
            continue;
        }
        const bool has_cjk = CJK_REGEX->is_match(t);
        const bool short_text = is_short(t);
        const float avg = paragraph_avg_font_size(ref).value_or(0.0f);
        const bool has_math = MATH_SYMBOL_REGEX->is_match(t);
        // A bold or centred line in lower case that ends with its pages is an index's entry
        // ("marginkern 135", "aardvark 1"); one in small roman figures alone, a page's number ("xxiv").
        const bool lower_start = !t.empty() && std::islower(static_cast<unsigned char>(t[0])) != 0;
        const bool roman = t.size() > 1 && t.find_first_not_of("ivxlcdm") == std::string::npos;
        const auto space = t.find_last_of(' ');
        const bool pages = space != std::string::npos && space + 1 < t.size() &&
                           t.find_first_not_of("0123456789", space + 1) == std::string::npos;
        const bool index_entry = lower_start && (roman || pages);
        const bool style_heading =
            avg > 0.0f && avg < 12.0f && (bold_line || centred) && !has_math && !index_entry;
        bool size_heading = false;
        if (i > 0 && i + 1 < n) {
            const float left = i < lefts.size() ? lefts[i] : 0.0f;
            const std::size_t before = text_neighbour(paragraphs, i, -1, left);
            const std::size_t after = text_neighbour(paragraphs, i, 1, left);
            const float prev = text_size(paragraphs[before]);
            const float next = text_size(paragraphs[after]);
            size_heading =
                prev > 0.0f && avg < 12.0f && prev < avg && next > 0.0f && next < avg && short_text;
        }
        const bool font_heading =
            i < bodies.size() && !has_math && reads_as_heading(t) && set_as_heading(ref, bodies[i]);
        // A heading set over two or three rows, each as short as a heading's one row; a sentence set large
        // ends with its stop.
        const bool short_rows =
            font_heading && rows > 1 && rows <= 3 && words_in(t) <= 8 * rows && !ends_sentence(t);
        if (!BRACKET_LEAD_REGEX->is_match(t) && (short_text || short_rows) && !CAPTION_REGEX->is_match(t) &&
            !has_cjk && (has_serial || (!states(t) && (style_heading || size_heading || font_heading)))) {
            ref.write()->type = ParagraphType::SectionTitle;
        }
    }
}

// A title that the merging left in two paragraphs, one row each: the second stands right below the first,
// in the same style, starting at the same place or centred on the same middle, and neither is numbered.
// The second joins the first.
void join_split_titles(PipelineContext& context) {
    const auto title_row = [](const ParagraphRef& ref) {
        const auto p = ref.read();
        if (p->type != ParagraphType::SectionTitle || p->serial_number || p->positions.bboxes.size() != 1 ||
            row_count(*p) != 1) {
            return false;
        }
        std::string text;
        for (const auto& line : p->lines) {
            text += (text.empty() ? "" : " ") + line.text;
        }
        return !is_numbered_heading(text);
    };
    std::vector<ParagraphRef> joined;
    for (std::size_t i = 0; i + 1 < context.paragraphs.size(); ++i) {
        const ParagraphRef& first = context.paragraphs[i];
        const ParagraphRef& second = context.paragraphs[i + 1];
        if (!title_row(first) || !title_row(second)) {
            continue;
        }
        const auto a = first.read();
        const auto b = second.read();
        const Box& x = a->positions.bboxes.front();
        const Box& y = b->positions.bboxes.front();
        const LineStyle sa = first_line_style(*a);
        const LineStyle sb = first_line_style(*b);
        const float height = x[3] - x[1];
        const bool below = y[1] >= x[1] + 0.5f * height && y[1] - x[3] < 0.5f * height;
        const bool aligned = std::fabs(x[0] - y[0]) < 2.0f || std::fabs((x[0] + x[2]) - (y[0] + y[2])) < 6.0f;
        if (a->positions.page_nos != b->positions.page_nos || !below || !aligned ||
            std::fabs(sa.size - sb.size) > 0.5f || sa.bold != sb.bold) {
            continue;
        }
        joined.push_back(second);
        ++i;  // a title of three rows keeps its third
    }
    for (const auto& second : joined) {
        const auto at = std::find_if(context.paragraphs.begin(), context.paragraphs.end(),
                                     [&](const ParagraphRef& p) { return p.same_as(second); });
        const auto from = second.read();
        const auto into = (at - 1)->write();
        into->lines.insert(into->lines.end(), from->lines.begin(), from->lines.end());
        Box& box = into->positions.bboxes.front();
        box = union_of(box, from->positions.bboxes.front());
    }
    std::erase_if(context.paragraphs, [&](const ParagraphRef& p) {
        return std::any_of(joined.begin(), joined.end(), [&](const ParagraphRef& j) { return j.same_as(p); });
    });
}

class RectificationStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "rectification_attr"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        const auto groups = group_paragraphs_by_page(context);
        detect_headers_footers(groups, Zone::header);
        detect_headers_footers(groups, Zone::footer);
        mark_footnotes(groups);
        join_continued_footnotes(context, groups);
        const auto pages = group_paragraphs_by_page(context);
        store_serial_numbers(context.paragraphs);
        mark_section_titles(context.paragraphs, pages);
        join_split_titles(context);
        return {};
    }
};

}  // namespace

std::unique_ptr<PipelineStage> make_rectification_stage() {
    return std::make_unique<RectificationStage>();
}

}  // namespace quenda::stages
