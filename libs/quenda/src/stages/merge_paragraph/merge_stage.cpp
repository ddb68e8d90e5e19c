#include <tbb/parallel_for.h>

#include <cmath>
#include <unordered_map>

#include "pipeline/paragraph_helpers.hpp"
#include "stages/merge_paragraph/feats/block_splice.hpp"
#include "stages/merge_paragraph/feats/visual_block.hpp"
#include "stages/merge_paragraph/merge.hpp"
#include "stages/patterns.hpp"
#include "stages/stage_routines.hpp"
#include "stages/stages.hpp"
#include "stages/utils.hpp"

namespace quenda::stages {
namespace merge {

std::vector<std::vector<ParagraphRef>> group_paragraphs_by_page(const PipelineContext& context) {
    std::vector<std::vector<ParagraphRef>> groups;
    std::vector<ParagraphRef> current;
    std::int32_t counter = 0;
    for (const auto& paragraph : context.paragraphs) {
        const std::int32_t page = paragraph.read()->positions.page_nos.front();
        if (page == counter) {
            current.push_back(paragraph);
            continue;
        }
        groups.push_back(std::move(current));
        current = {paragraph};
        ++counter;
    }
    if (!current.empty()) {
        groups.push_back(std::move(current));
    }
    return groups;
}

}  // namespace merge

namespace {

// Where most of a page's lines of text end, counting lines that run across two fifths of the page or more:
// the right edge of its text, when three lines or more end there.
std::optional<float> text_right_edge(const std::vector<ParagraphRef>& page) {
    std::unordered_map<std::int32_t, std::int32_t> rights;
    for (const auto& ref : page) {
        const auto p = ref.read();
        for (const auto& line : p->lines) {
            const auto box = line_box(line);
            if (box && (*box)[2] - (*box)[0] >= 0.4F * p->positions.page_width) {
                ++rights[static_cast<std::int32_t>(std::lround((*box)[2]))];
            }
        }
    }
    const auto most = pipeline::most_frequent_entry(rights);
    if (!most || most->second < 3) {
        return std::nullopt;
    }
    return static_cast<float>(most->first);
}

// Turns the small text blocks of a PDF into paragraphs in reading order, page by page, and joins a
// paragraph that a page break cut in two.
class MergeParagraphStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "MergeParagraphStage"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        const merge::MergeConfig config;
        const auto groups = merge::group_paragraphs_by_page(context);
        // A page's blocks and their splicing touch the page's own paragraphs alone, so the pages are done
        // at once on the shared worker threads; the joins across page breaks follow in page order.
        std::vector<std::vector<ParagraphRef>> pages(groups.size());
        tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t k) {
            for (const auto& block : merge::page_visual_blocks(config, groups[k])) {
                auto spliced = merge::splice_blocks(block, false);
                pages[k].insert(pages[k].end(), spliced.begin(), spliced.end());
            }
        });
        std::vector<ParagraphRef> merged;
        for (std::size_t k = 0; k < pages.size(); ++k) {
            if (k + 1 < pages.size()) {
                join_across_break(pages[k], pages[k + 1]);
            }
            merged.insert(merged.end(), pages[k].begin(), pages[k].end());
        }
        context.paragraphs = std::move(merged);
        return {};
    }

  private:
    static void join_across_break(std::vector<ParagraphRef>& page, std::vector<ParagraphRef>& next) {
        std::optional<std::size_t> tail;
        for (std::size_t i = page.size(); i-- > 0;) {
            if (check_cross_page_candidate(page[i], 1) && page.size() - i <= 3) {
                tail = i;
                break;
            }
        }
        // The first paragraph of the next page that can go on from it, past the running head and page
        // number above it, but not past a heading (set bold, or larger than it): the text after a heading
        // begins anew. What it passes stands above it, a line or two each (a column's text that cannot go
        // on, an index's list of pages, is passed by no later paragraph); a line beside it (a listing's line
        // number) shows it opens no line.
        std::optional<std::size_t> head;
        for (std::size_t k = 0; k < next.size() && k <= 4; ++k) {
            if (check_cross_page_candidate(next[k], 2)) {
                head = k;
                break;
            }
            if (paragraph_is_bold(next[k])) {
                break;
            }
        }
        if (!tail || !head) {
            return;
        }
        // A sentence that ends short of where the page's lines end has ended, though the paragraph is a
        // line whose own box tells nothing of that edge.
        {
            const auto p = page[*tail].read();
            const auto last_line = p->lines.empty() ? std::nullopt : line_box(p->lines.back());
            const auto right = text_right_edge(page);
            const std::string text(common::text::trim(paragraph_text(page[*tail])));
            if (last_line && right && *right - (*last_line)[2] > 20.0F &&
                SENTENCE_END_REGEX->is_match(text)) {
                return;
            }
        }
        // What the tail passes stands apart from it (a page number, a note): a line right under its last
        // one, in its size, is the page's text going on (a listing's last line), which the join would
        // put after the next page's head; so is a listing's numbered line.
        for (std::size_t i = *tail + 1; i < page.size(); ++i) {
            if (merge::listing_line(paragraph_text(page[i]))) {
                return;
            }
        }
        const auto tail_last = [&]() -> std::optional<Box> {
            const auto p = page[*tail].read();
            return p->positions.bboxes.empty() ? std::nullopt : std::optional<Box>(p->positions.bboxes.back());
        }();
        if (tail_last) {
            const Box& last = *tail_last;
            const float tail_size = paragraph_avg_font_size(page[*tail]).value_or(0.0F);
            for (std::size_t i = *tail + 1; i < page.size(); ++i) {
                const auto below = merge::first_box_of(page[i]);
                if (below && (*below)[1] >= last[1] && (*below)[1] - last[3] < 0.5F * (last[3] - last[1]) &&
                    std::fabs(paragraph_avg_font_size(page[i]).value_or(0.0F) - tail_size) <= 1.0F) {
                    return;
                }
            }
        }
        // A line of what it passes set larger than it is a heading's or a page number's (the running head
        // read with the number beside it). Nor does it pass a listing's numbered line (above a comment set in
        // the text's font): that is the page's text, which comes first.
        const float size = paragraph_avg_font_size(next[*head]).value_or(0.0F);
        const auto top = merge::first_box_of(next[*head]);
        for (std::size_t k = 0; k < *head; ++k) {
            const auto passed = merge::first_box_of(next[k]);
            if ((top && passed && (*passed)[3] > (*top)[1] + 0.3F * ((*top)[3] - (*top)[1])) ||
                next[k].read()->lines.size() > 2 ||
                (size > 0.0F && paragraph_max_font_size(next[k]).value_or(0.0F) > size + 0.5F) ||
                merge::listing_line(paragraph_text(next[k]))) {
                return;
            }
        }
        auto joined = merge::splice_blocks({page[*tail], next[*head]}, true);
        if (joined.size() == 1) {
            page[*tail] = joined.front();
            next.erase(next.begin() + static_cast<std::ptrdiff_t>(*head));
        }
    }
};

}  // namespace

std::unique_ptr<PipelineStage> make_merge_paragraph_stage() {
    return std::make_unique<MergeParagraphStage>();
}

}  // namespace quenda::stages
