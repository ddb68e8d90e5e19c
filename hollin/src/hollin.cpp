// Our own build of the document parser library: the four entry points over MuPDF. A PDF answers with one
// paragraph record per line as a reader sees it (MuPDF's lines, with the pieces of one line joined and each
// accent drawn over a letter put on it), in MuPDF's order but top-down where a page was drawn bottom-up;
// other document kinds answer with an empty paragraph list. A PDF that cannot be read answers NULL, and
// hollin_last_error tells why. Each thread parses on its own MuPDF context, without a lock, and the pages
// of one document are read on several threads.
#include <hollin_sys/hollin_api.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <common/json.hpp>
#include <common/text.hpp>
#include <tessary_mupdf/mupdf_wrapper.hpp>

struct hollin_isolate {
    int unused = 0;
};
struct hollin_isolate_thread {
    hollin_isolate* isolate = nullptr;
};

namespace {

// Handles given out and not yet ended; a call with any other handle is refused.
struct Registry {
    std::mutex mutex;
    std::set<const hollin_isolate*> isolates;
    std::set<const hollin_isolate_thread*> threads;
};

Registry& registry() {
    static auto* r = new Registry;  // outlives threads that detach during exit
    return *r;
}

hollin_isolate_thread* new_thread(hollin_isolate* isolate) {
    auto* thread = new hollin_isolate_thread{isolate};
    registry().threads.insert(thread);
    return thread;
}

thread_local std::optional<std::string> t_last_error;

bool attached(const hollin_isolate_thread* thread) {
    std::lock_guard guard(registry().mutex);
    return registry().threads.count(thread) != 0;
}

std::string doc_id(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string empty_answer(std::string_view id, std::string_view type) {
    return std::string(R"({"docId":")") + std::string(id) + R"(","docType":")" + std::string(type) +
           R"(","autoNumbering":false,"paragraphs":[]})";
}

// The style piece after the last "-" of a font name, as in "Helvetica-BoldOblique".
bool bold_by_name(std::string_view font) {
    const auto dash = font.rfind('-');
    return dash != std::string_view::npos && font.substr(dash + 1).starts_with("Bold");
}

void append_number(std::string& out, const char* key, float value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::isfinite(value) ? common::json::format_f32(value) : std::string("0.0");
}

// The font most characters of the line use (name and size together); the first one met wins a tie.
const mupdf::StextChar* dominant_font(const mupdf::StextLine& line) {
    std::map<std::pair<std::string_view, float>, std::pair<int, std::size_t>> counts;
    for (std::size_t i = 0; i < line.chars.size(); ++i) {
        auto& entry = counts[{line.chars[i].font, line.chars[i].size}];
        if (entry.first++ == 0)
            entry.second = i;
    }
    const mupdf::StextChar* best = nullptr;
    int best_count = 0;
    std::size_t best_first = 0;
    for (const auto& [key, entry] : counts) {
        if (entry.first > best_count || (entry.first == best_count && entry.second < best_first)) {
            best = &line.chars[entry.second];
            best_count = entry.first;
            best_first = entry.second;
        }
    }
    return best;
}

struct PageInfo {
    int number = 0;
    mupdf::Rect bounds;
    int rotation = 0;
};

// The record of one line up to its running index, which only the whole document knows.
void append_record_head(std::string& out, const mupdf::StextLine& line, const PageInfo& page) {
    std::string text;
    for (const auto& c : line.chars)
        common::text::append_utf8(text, c.c);
    const mupdf::StextChar* font = dominant_font(line);
    const std::string font_name = font != nullptr ? font->font : std::string();
    const float font_size = font != nullptr ? font->size : 0.0f;
    // A line is set bold when the font of most of its characters is a bold one and its first letter or
    // digit is set bold: a name in the text's face followed by its key in a bold code font ("Aquileia Nostra
    // ufg-AquileiaNostra") is no bold line; a bullet or a quote mark before a bold heading counts for none.
    const auto first = std::find_if(line.chars.begin(), line.chars.end(), [](const mupdf::StextChar& c) {
        const bool ascii_mark = c.c < 0x80 && std::isalnum(static_cast<int>(c.c)) == 0;
        const bool symbol = c.c >= 0x2000 && c.c < 0x2C00;  // punctuation, arrows, bullets, shapes
        return !ascii_mark && !symbol;
    });
    const bool bold = font != nullptr && (font->bold || bold_by_name(font_name)) &&
                      (first == line.chars.end() || first->bold || bold_by_name(first->font));
    const float width = page.bounds.x1 - page.bounds.x0;
    const float height = page.bounds.y1 - page.bounds.y0;
    const float left = line.bbox.x0 - page.bounds.x0;
    const float right = page.bounds.x1 - line.bbox.x1;
    const bool centred = left > 3.0f && right > 3.0f && std::fabs(left - right) < 3.0f;
    const double degrees = std::atan2(static_cast<double>(line.dir_y), static_cast<double>(line.dir_x)) *
                           180.0 / std::numbers::pi;

    out += R"({"type":"paragraph","text":)";
    out += common::json::quote(text);
    out += R"(,"fontName":)";
    out += common::json::quote(font_name);
    append_number(out, "fontSize", font_size);
    out += bold ? R"(,"bold":true)" : R"(,"bold":false)";
    out += R"(,"pageNo":)" + std::to_string(page.number);
    append_number(out, "x0", line.bbox.x0);
    append_number(out, "y0", line.bbox.y0);
    append_number(out, "x1", line.bbox.x1);
    append_number(out, "y1", line.bbox.y1);
    append_number(out, "pageWidth", width);
    append_number(out, "pageHeight", height);
    append_number(out, "rotation", static_cast<float>(degrees));
    append_number(out, "pageRotation", static_cast<float>(page.rotation));
    out += centred ? R"(,"alignment":"center")" : R"(,"alignment":"left")";
}

void append_record_tail(std::string& out, int index, bool last) {
    out += R"(,"index":)" + std::to_string(index);
    out += last ? R"(,"hasPageBreak":true)" : R"(,"hasPageBreak":false)";
    out += R"(,"autoNumbering":false,"tableInfo":null})";
}

// The baseline of a horizontal line: where its first character sits.
std::optional<float> baseline(const mupdf::StextLine& line) {
    if (line.wmode != 0 || line.chars.empty() || std::fabs(line.dir_y) > 0.01f || line.dir_x <= 0.0f)
        return std::nullopt;
    return line.chars.front().origin_y;
}

float line_font_size(const mupdf::StextLine& line) {
    const mupdf::StextChar* font = dominant_font(line);
    return font != nullptr && font->size > 0.0f ? font->size : 1.0f;
}

// MuPDF ends a line at a wide gap or a change of font, so a heading's number and its title, or a list's
// marker and its item, come as separate lines. A reader sees one line where the next piece sits on the
// same baseline, after this one, within a gap of a few character widths (about an em and a half).
bool continues_line(const mupdf::StextLine& left, const mupdf::StextLine& right) {
    const auto a = baseline(left);
    const auto b = baseline(right);
    if (!a || !b)
        return false;
    const float size = std::max(line_font_size(left), line_font_size(right));
    const float gap = right.bbox.x0 - left.bbox.x1;
    return std::fabs(*a - *b) <= 0.25f * size && gap >= -0.5f * size && gap <= 1.5f * size;
}

// Appends RIGHT to LEFT: one space between them unless they touch (a lowered or raised letter), and the
// union of their boxes.
void join_line(mupdf::StextLine& left, mupdf::StextLine right) {
    const float size = std::max(line_font_size(left), line_font_size(right));
    if (right.bbox.x0 - left.bbox.x1 > 0.1f * size) {
        mupdf::StextChar space = left.chars.back();
        space.c = U' ';
        space.origin_x = left.bbox.x1;
        left.chars.push_back(std::move(space));
    }
    for (auto& c : right.chars)
        left.chars.push_back(std::move(c));
    left.bbox.x0 = std::min(left.bbox.x0, right.bbox.x0);
    left.bbox.y0 = std::min(left.bbox.y0, right.bbox.y0);
    left.bbox.x1 = std::max(left.bbox.x1, right.bbox.x1);
    left.bbox.y1 = std::max(left.bbox.y1, right.bbox.y1);
}

// The lines as a reader sees them.
std::vector<mupdf::StextLine> reader_lines(std::vector<mupdf::StextLine> lines) {
    std::vector<mupdf::StextLine> out;
    for (auto& line : lines) {
        if (line.chars.empty())
            continue;
        if (!out.empty() && continues_line(out.back(), line))
            join_line(out.back(), std::move(line));
        else
            out.push_back(std::move(line));
    }
    return out;
}

// One page: the head of each line's record, or why the page cannot be read.
struct PageRecords {
    std::vector<std::string> heads;
    std::optional<std::string> failure;
};

PageRecords read_page(const mupdf::Document& doc, int n) {
    const auto page_failure = [n](const mupdf::Error& e) {
        return PageRecords{{}, "damaged PDF: page " + std::to_string(n + 1) + ": " + e.message};
    };
    if (mupdf::page_missing(doc, n))
        return PageRecords{{}, "damaged PDF: page " + std::to_string(n + 1) + " is missing"};
    auto page = mupdf::load_page(doc, n);
    if (!page)
        return page_failure(page.error());
    auto bounds = mupdf::page_bounds(*page);
    if (!bounds)
        return page_failure(bounds.error());
    auto text = mupdf::text_page(*page, mupdf::kTextAsRead);
    if (!text)
        return page_failure(text.error());
    auto lines = mupdf::stext_lines(*text);
    if (!lines)
        return page_failure(lines.error());
    const auto records = reader_lines(std::move(*lines));
    const PageInfo info{n, *bounds, mupdf::page_rotation(*page)};
    PageRecords out;
    out.heads.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        append_record_head(out.heads[i], records[i], info);
    return out;
}

// Pages one more reader is worth opening a copy of the document for: a copy reads the fonts, character
// maps and object streams of its pages again.
constexpr int kPagesPerReader = 4;
// Readers take runs of neighbouring pages, which share those objects, a few runs per reader so that a
// reader that starts late or meets heavy pages leaves the rest to the others.
constexpr int kRunsPerReader = 3;

// The pages of one document, read by the calling thread and by further readers on the process's shared
// worker threads (oneTBB's pool, one thread per core for all the documents read at once). A MuPDF document
// serves one thread at a time, so each further reader opens its own copy on the same bytes, on a context of
// its own; readers take the next pages not yet taken. A document that has to be rebuilt while its pages are
// read may read its later pages otherwise than one document read from start to end: the answer is then
// nullopt, and the caller reads them in turn.
std::optional<std::vector<PageRecords>> read_pages(std::span<const std::uint8_t> bytes,
                                                   const mupdf::Document& doc, int count) {
    std::vector<PageRecords> pages(static_cast<std::size_t>(count));
    const int readers =
        std::min(tbb::this_task_arena::max_concurrency(), (count + kPagesPerReader - 1) / kPagesPerReader);
    const int run = std::max(1, count / std::max(1, readers * kRunsPerReader));
    std::atomic<int> next{0};
    std::atomic<bool> rebuilt{false};
    const auto read_taken = [&](const mupdf::Document& reader) {
        const bool repaired = mupdf::was_repaired(reader);
        for (int first = next.fetch_add(run); first < count; first = next.fetch_add(run)) {
            for (int n = first; n < std::min(first + run, count); ++n)
                pages[static_cast<std::size_t>(n)] = read_page(reader, n);
        }
        if (mupdf::was_repaired(reader) != repaired)
            rebuilt = true;
    };
    tbb::task_group group;
    for (int k = 1; k < readers; ++k) {
        group.run([&] {
            if (next.load() >= count)
                return;
            const mupdf::PrivateContext own;
            // A copy that cannot be opened leaves its pages to the others.
            if (auto copy = mupdf::open_pdf_borrowed(bytes))
                read_taken(*copy);
        });
    }
    read_taken(doc);
    group.wait();
    if (rebuilt)
        return std::nullopt;
    return pages;
}

// The answer for a PDF, or why there is none. A file MuPDF can only open by rebuilding it and that then
// shows no page has lost its page tree, and a page tree whose pages are gone would read as blank pages;
// a locked file would read as pages without text. The first page that cannot be read, in page order, fails
// the whole document.
std::optional<std::string> pdf_answer(std::span<const std::uint8_t> bytes, std::string& out) {
    auto doc = mupdf::open_pdf(bytes);
    if (!doc)
        return "damaged PDF: " + doc.error().message;
    if (mupdf::needs_password(*doc))
        return std::string("password required");
    auto count = mupdf::count_pages(*doc);
    if (!count)
        return "damaged PDF: " + count.error().message;
    if (*count == 0 && mupdf::was_repaired(*doc))
        return std::string("damaged PDF: no pages found");
    auto pages = read_pages(bytes, *doc, *count);
    if (!pages) {
        doc = mupdf::open_pdf(bytes);
        if (!doc)
            return "damaged PDF: " + doc.error().message;
        pages.emplace();
        for (int n = 0; n < *count; ++n) {
            pages->push_back(read_page(*doc, n));
            if (pages->back().failure)
                break;
        }
    }
    out = R"({"docId":")" + doc_id(bytes) + R"(","docType":"pdf","autoNumbering":false,"paragraphs":[)";
    int index = 0;
    for (const PageRecords& page : *pages) {
        if (page.failure)
            return page.failure;
        for (std::size_t i = 0; i < page.heads.size(); ++i) {
            if (index != 0)
                out += ',';
            out += page.heads[i];
            append_record_tail(out, index++, i + 1 == page.heads.size());
        }
    }
    out += "]}";
    return std::nullopt;
}

}  // namespace

extern "C" {

int graal_create_isolate(hollin_create_isolate_params*, hollin_isolate** isolate,
                         hollin_isolate_thread** thread) {
    if (isolate == nullptr || thread == nullptr)
        return 1;
    std::lock_guard guard(registry().mutex);
    auto* created = new hollin_isolate;
    registry().isolates.insert(created);
    *isolate = created;
    *thread = new_thread(created);
    return 0;
}

int graal_attach_thread(hollin_isolate* isolate, hollin_isolate_thread** thread) {
    if (thread == nullptr)
        return 1;
    std::lock_guard guard(registry().mutex);
    if (registry().isolates.count(isolate) == 0)
        return 1;
    *thread = new_thread(isolate);
    return 0;
}

int graal_detach_thread(hollin_isolate_thread* thread) {
    std::lock_guard guard(registry().mutex);
    if (registry().threads.erase(thread) == 0)
        return 2;
    delete thread;
    return 0;
}

char* parse_file(hollin_isolate_thread* thread, std::int64_t data, std::int32_t length,
                 const char* file_type) {
    // The answer and the reason of a failure stay valid until this thread's next call.
    thread_local std::string answer;
    t_last_error.reset();
    if (!attached(thread) || length < 0 || file_type == nullptr || (data == 0 && length > 0))
        return nullptr;
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(data)),
        static_cast<std::size_t>(length));
    const std::string_view type(file_type);
    if (type == "Docx" || type == "Doc" || type == "Image") {
        std::string lower(type);
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        answer = empty_answer(doc_id(bytes), lower);
        return answer.data();
    }
    if (type != "Pdf")
        return nullptr;
    t_last_error = pdf_answer(bytes, answer);
    return t_last_error ? nullptr : answer.data();
}

const char* hollin_last_error(hollin_isolate_thread* thread) {
    if (!attached(thread) || !t_last_error)
        return nullptr;
    return t_last_error->c_str();
}

}  // extern "C"
