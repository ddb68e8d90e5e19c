// Reading the library's answer: decoding, JSON and the top-level keys.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <common/log.hpp>
#include <common/text.hpp>

#include "hollin_sys/bridge.hpp"

namespace hollin_sys {
namespace {

constexpr std::string_view kTarget = "hollin_sys::bridge";

std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        common::text::append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> decode_gbk(std::string_view bytes) {
    // GB18030 is the superset of GBK that glibc's converter knows.
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0)
        return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// UTF-8 as it stands; otherwise the encoding of a byte-order mark, or GBK without one; a malformed
// sequence in that decoding falls back to UTF-8 with replacement characters.
std::string decode_answer(std::string_view bytes) {
    if (common::text::is_valid_utf8(bytes))
        return std::string(bytes);
    std::optional<std::string> decoded;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        const auto rest = bytes.substr(3);
        if (common::text::is_valid_utf8(rest))
            decoded = std::string(rest);
    } else if (bytes.starts_with("\xFF\xFE")) {
        decoded = decode_utf16(bytes.substr(2), true);
    } else if (bytes.starts_with("\xFE\xFF")) {
        decoded = decode_utf16(bytes.substr(2), false);
    } else {
        decoded = decode_gbk(bytes);
    }
    return decoded ? std::move(*decoded) : common::text::decode_lossy(bytes);
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t max_nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The reader's budget of 128 admits 127 open levels.
constexpr std::size_t kDeepestNesting = 127;

// An answer holds a record per line of the document: the JSON library's own parser reads it several times
// faster than the strict reader, which is kept for a text it refuses, so that the error keeps its wording
// and its line and column.
tl::expected<common::json::Json, std::string> parse_answer(const std::string& text) {
    // That parser would pass over a byte-order mark, which the strict reader refuses.
    if (!text.starts_with("\xEF\xBB\xBF") && max_nesting(text) <= kDeepestNesting) {
        auto value = common::json::Json::parse(text, nullptr, false);
        if (!value.is_discarded())
            return value;
    }
    auto value = common::json::parse(text);
    if (!value)
        return tl::unexpected("Failed to parse JSON as Value: " + value.error().reason());
    return std::move(*value);
}

// The answer as the library writes it: the four keys, every element of the list a paragraph record.
struct PlainAnswer {
    std::optional<std::string> doc_id;
    std::optional<std::string> doc_type;
    std::optional<bool> auto_numbering;
    std::optional<std::vector<TypedPdfParagraph>> paragraphs;
};

void json_read(common::json::Reader& r, PlainAnswer& out) {
    using common::json::field;
    r.read_struct(
        "Answer", out, field("docId", &PlainAnswer::doc_id), field("docType", &PlainAnswer::doc_type),
        field("autoNumbering", &PlainAnswer::auto_numbering), field("paragraphs", &PlainAnswer::paragraphs));
}

// Such an answer read straight from its text, several times faster than through a value tree, to the same
// records. Anything else (a repeated key, a value of another kind, an element that is not a paragraph
// record) gives nullopt, and the general rules read the text.
std::optional<ParsedDocument> read_plain_answer(const std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF") || max_nesting(text) > kDeepestNesting)
        return std::nullopt;
    auto plain = common::json::from_str<PlainAnswer>(text);
    if (!plain)
        return std::nullopt;
    auto type = DocType_from_str(plain->doc_type.value_or(""));
    if (!type)
        return std::nullopt;
    ParsedDocument doc;
    doc.doc_id = plain->doc_id.value_or("");
    doc.doc_type = *type;
    doc.auto_numbering = plain->auto_numbering.value_or(false);
    auto& elements = plain->paragraphs;
    if (elements) {
        doc.paragraphs.reserve(elements->size());
        for (TypedPdfParagraph& element : *elements) {
            if (element.type != "paragraph")
                return std::nullopt;
            doc.paragraphs.push_back(
                SourceParagraph::from_pdf(std::move(static_cast<PdfParagraph&>(element))));
        }
    }
    return doc;
}

}  // namespace

tl::expected<ParsedDocument, std::string> read_answer(std::string_view answer_bytes) {
    const std::string text = decode_answer(answer_bytes);
    if (auto doc = read_plain_answer(text))
        return std::move(*doc);
    auto value = parse_answer(text);
    if (!value)
        return tl::unexpected(std::move(value.error()));

    ParsedDocument doc;
    const auto member = [&](const char* key) -> const common::json::Json* {
        if (!value->is_object())
            return nullptr;
        const auto it = value->find(key);
        return it == value->end() ? nullptr : &*it;
    };
    if (const auto* v = member("autoNumbering"); v && v->is_boolean())
        doc.auto_numbering = v->get<bool>();
    if (const auto* v = member("docId"); v && v->is_string())
        doc.doc_id = v->get<std::string>();
    std::string type_text;
    if (const auto* v = member("docType"); v && v->is_string())
        type_text = v->get<std::string>();
    auto type = DocType_from_str(std::move(type_text));
    if (!type)
        return tl::unexpected(std::move(type.error()));
    doc.doc_type = *type;

    if (const auto* list = member("paragraphs"); list && list->is_array()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& element = (*list)[i];
            if (!element.is_object())
                continue;
            const auto kind = element.find("type");
            if (kind == element.end() || !kind->is_string() ||
                kind->get_ref<const std::string&>() != "paragraph")
                continue;
            auto paragraph = read_pdf_paragraph(element);
            if (!paragraph) {
                // Dropped as before, but not unseen: its text would vanish from the document.
                common::log::warn(kTarget, "Skipping unreadable paragraph {}: {}", i,
                                  paragraph.error().to_string());
                continue;
            }
            doc.paragraphs.push_back(SourceParagraph::from_pdf(std::move(*paragraph)));
        }
    }
    return doc;
}

}  // namespace hollin_sys
