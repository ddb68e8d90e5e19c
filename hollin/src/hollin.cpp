// Our own build of the document parser library: the four entry points over MuPDF. A PDF answers with one
// paragraph record per structured-text line, in MuPDF's order; other document kinds answer with an empty
// paragraph list. Each thread parses on its own MuPDF context, without a lock.
#include <hollin_sys/hollin_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
    const double degrees =
        std::atan2(static_cast<double>(line.dir_y), static_cast<double>(line.dir_x)) * 180.0 / M_PI;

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

bool pdf_answer(std::span<const std::uint8_t> bytes, std::string& out) {
    auto doc = mupdf::open_pdf(bytes);
    if (!doc)
        return false;
    auto count = mupdf::count_pages(*doc);
    if (!count)
        return false;
    out = R"({"docId":")" + doc_id(bytes) + R"(","docType":"pdf","autoNumbering":false,"paragraphs":[)";
    int index = 0;
    bool first = true;
    for (int n = 0; n < *count; ++n) {
        auto page = mupdf::load_page(*doc, n);
        if (!page)
            return false;
        auto bounds = mupdf::page_bounds(*page);
        auto text = bounds ? mupdf::text_page(*page, 0) : tl::unexpected(bounds.error());
        if (!text)
            return false;
        auto lines = mupdf::stext_lines(*text);
        if (!lines)
            return false;
        const PageInfo info{n, *bounds, mupdf::page_rotation(*page)};
        for (std::size_t i = 0; i < lines->size(); ++i) {
            if (!first)
                out += ',';
            first = false;
            append_record(out, (*lines)[i], info, index++, i + 1 == lines->size());
        }
    }
    out += "]}";
    return true;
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
    // The answer stays valid until this thread's next call.
    thread_local std::string answer;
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
    if (type != "Pdf" || !pdf_answer(bytes, answer))
        return nullptr;
    return answer.data();
}

}  // extern "C"
