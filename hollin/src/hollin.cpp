// Our own build of the document parser library: the four entry points over MuPDF. A PDF answers with one
// paragraph record per line as a reader sees it (MuPDF's lines, with the pieces of one line joined), in
// MuPDF's order; other document kinds answer with an empty paragraph list. A PDF that cannot be read
// answers NULL, and hollin_last_error tells why. Each thread parses on its own MuPDF context, without a
// lock.
#include <hollin_sys/hollin_api.h>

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

void append_record(std::string& out, const mupdf::StextLine& line, const PageInfo& page, int index,
                   bool last) {
    std::string text;
    for (const auto& c : line.chars)
        common::text::append_utf8(text, c.c);
    const mupdf::StextChar* font = dominant_font(line);
    const std::string font_name = font != nullptr ? font->font : std::string();
    const float font_size = font != nullptr ? font->size : 0.0f;
    const bool bold = font != nullptr && (font->bold || bold_by_name(font_name));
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

// The answer for a PDF, or why there is none. A file MuPDF can only open by rebuilding it and that then
// shows no page has lost its page tree, and a page tree whose pages are gone would read as blank pages;
// a locked file would read as pages without text.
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
    out = R"({"docId":")" + doc_id(bytes) + R"(","docType":"pdf","autoNumbering":false,"paragraphs":[)";
    int index = 0;
    bool first = true;
    for (int n = 0; n < *count; ++n) {
        const auto page_failure = [n](const mupdf::Error& e) {
            return "damaged PDF: page " + std::to_string(n + 1) + ": " + e.message;
        };
        if (mupdf::page_missing(*doc, n))
            return "damaged PDF: page " + std::to_string(n + 1) + " is missing";
        auto page = mupdf::load_page(*doc, n);
        if (!page)
            return page_failure(page.error());
        auto bounds = mupdf::page_bounds(*page);
        if (!bounds)
            return page_failure(bounds.error());
        auto text = mupdf::text_page(*page, 0);
        if (!text)
            return page_failure(text.error());
        auto lines = mupdf::stext_lines(*text);
        if (!lines)
            return page_failure(lines.error());
        const auto records = reader_lines(std::move(*lines));
        const PageInfo info{n, *bounds, mupdf::page_rotation(*page)};
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!first)
                out += ',';
            first = false;
            append_record(out, records[i], info, index++, i + 1 == records.size());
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
