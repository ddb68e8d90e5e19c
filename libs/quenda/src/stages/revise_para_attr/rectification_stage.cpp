#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "quenda/text_rules.hpp"
#include "stages/heading_rules.hpp"
#include "stages/merge_paragraph/feature_extractor.hpp"
#include "stages/patterns.hpp"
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
    std::unordered_map<std::string, std::int32_t> counts;
    for (const auto& c : candidates) {
        ++counts[header_footer_key(c)];
    }
    // One entry per text: a running head repeated on every page is looked up once per candidate, not
    // compared with every page's copy of it.
    std::unordered_set<std::string> recorded;
    for (const auto& c : candidates) {
        if (counts[header_footer_key(c)] > 2) {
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
}

void mark_footnotes(const std::vector<std::vector<ParagraphRef>>& groups) {
    for (const auto& group : groups) {
        if (group.empty()) {
            continue;
        }
        const float height = group.front().read()->positions.page_height;
        std::vector<ParagraphRef> zone;
        for (const auto& p : group) {
            if (is_footnote_zone(p, height)) {
                zone.push_back(p);
            }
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
            if (!qualifies) {
                continue;
            }
            const bool own = FOOTNOTE_REGEX->is_match(paragraph_text(zone[k]));
            const bool after_footnote = k > 0 && zone[k - 1].read()->type == ParagraphType::Footnote;
            if (own || after_footnote) {
                zone[k].write()->type = ParagraphType::Footnote;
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

void mark_section_titles(const std::vector<ParagraphRef>& paragraphs,
                         const std::vector<std::vector<ParagraphRef>>& pages) {
    const std::size_t n = paragraphs.size();
    std::vector<LineStyle> bodies;
    for (const auto& page : pages) {
        const LineStyle body = body_style(page);
        bodies.insert(bodies.end(), page.size(), body);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& ref = paragraphs[i];
        bool has_serial = false;
        bool bold_line = false;
        bool centred = false;
        {
            auto p = ref.read();
            if (p->type != ParagraphType::SectionText) {
                continue;
            }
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
        const bool has_cjk = CJK_REGEX->is_match(t);
        const bool short_text = is_short(t);
        const float avg = paragraph_avg_font_size(ref).value_or(0.0f);
        const bool has_math = MATH_SYMBOL_REGEX->is_match(t);
        const bool style_heading = avg > 0.0f && avg < 12.0f && (bold_line || centred) && !has_math;
        bool size_heading = false;
        if (i > 0 && i + 1 < n) {
            const float prev = paragraph_avg_font_size(paragraphs[i - 1]).value_or(-1.0f);
            const float next = paragraph_avg_font_size(paragraphs[i + 1]).value_or(-1.0f);
            size_heading =
                prev > 0.0f && avg < 12.0f && prev < avg && next > 0.0f && next < avg && short_text;
        }
        const bool font_heading =
            i < bodies.size() && !has_math && reads_as_heading(t) && set_as_heading(ref, bodies[i]);
        if (!BRACKET_LEAD_REGEX->is_match(t) && short_text && !CAPTION_REGEX->is_match(t) && !has_cjk &&
            (has_serial || style_heading || size_heading || font_heading)) {
            ref.write()->type = ParagraphType::SectionTitle;
        }
    }
}

class RectificationStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "rectification_attr"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        const auto groups = group_paragraphs_by_page(context);
        detect_headers_footers(groups, Zone::header);
        detect_headers_footers(groups, Zone::footer);
        mark_footnotes(groups);
        store_serial_numbers(context.paragraphs);
        mark_section_titles(context.paragraphs, groups);
        return {};
    }
};

}  // namespace

std::unique_ptr<PipelineStage> make_rectification_stage() {
    return std::make_unique<RectificationStage>();
}

}  // namespace quenda::stages
