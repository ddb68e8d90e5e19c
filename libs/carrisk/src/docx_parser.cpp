/*
 * Turns the bytes of a DOCX package into plain text, one line feed per body paragraph. parse_docx
 * goes through the package twice: first for the relationships, which name the main part, then for
 * that part, read up to a cap. document_xml_text parses the part in place and walks its paragraphs
 * until the text passes kTextLimit. Helpers return failures as plain strings, and parse_docx alone
 * turns them into a DocParseError with a common prefix.
 */
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/text.hpp"
#include "log.hpp"
#include "parsers.hpp"

namespace carrisk {
namespace {

constexpr std::string_view kTarget = "carrisk::file_parser::doc";
// A document binds its elements to one of these two namespaces, the transitional or the strict
// one; Names accepts either.
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
// Compared as a suffix, because the full relationship type starts differently in transitional and
// strict packages.
constexpr std::string_view kOfficeDocumentRel = "/officeDocument";
// The main part is read up to this size. Past it only the part read so far is walked, so a small package
// that inflates to gigabytes costs at most this much memory.
constexpr std::size_t kMainPartCap = 16u * 1024 * 1024;
// Relationships longer than this are ignored and the default part name is used.
constexpr std::size_t kRelsCap = 1024 * 1024;

// Lets unique_ptr free the reader on every return path of read_part.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

struct Part {
    std::string data;
    // True only if data was left over: a part of exactly the cap's size is complete.
    bool truncated = false;
};

// Reads one part of the package from memory, at most `cap` bytes of it.
[[nodiscard]] tl::expected<std::optional<Part>, std::string> read_part(std::span<const std::uint8_t> bytes,
                                                                       std::string_view name,
                                                                       std::size_t cap) {
    // The reader only moves forward through the package, so each call opens a new one over the
    // same bytes.
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return tl::unexpected(
            fmt::format("not a ZIP package: {}", common::text::c_text(archive_error_string(a.get()))));
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        // A missing part is not an error here. main_part_name falls back to a default name, while
        // parse_docx fails.
        if (r == ARCHIVE_EOF)
            return std::nullopt;
        // Codes below ARCHIVE_WARN are failures. A mere warning still leaves a usable entry, so it
        // is let through.
        if (r < ARCHIVE_WARN)
            return tl::unexpected(
                fmt::format("invalid ZIP package: {}", common::text::c_text(archive_error_string(a.get()))));
        // The name can be null when libarchive cannot convert it; such an entry is skipped.
        // Otherwise the match is exact and case-sensitive, and the first match wins.
        const char* path = archive_entry_pathname(entry);
        if (!path || name != path)
            continue;
        Part part;
        char chunk[64 * 1024];
        while (true) {
            const la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
            if (n == 0)
                break;
            if (n < 0)
                return tl::unexpected(fmt::format("cannot inflate {}: {}", name,
                                                  common::text::c_text(archive_error_string(a.get()))));
            // The stored size never exceeds the cap, so this cannot wrap. With a cap of 1 MiB,
            // sixteen full chunks of 64 KiB leave room 0: a further byte marks the part truncated,
            // while end of data leaves it whole.
            const std::size_t room = cap - part.data.size();
            if (static_cast<std::size_t>(n) > room) {
                part.data.append(chunk, room);
                part.truncated = true;
                break;
            }
            part.data.append(chunk, static_cast<std::size_t>(n));
        }
        return part;
    }
}

// The main document part named by the package relationships, word/document.xml by default.
[[nodiscard]] tl::expected<std::string, std::string> main_part_name(std::span<const std::uint8_t> bytes) {
    auto rels = read_part(bytes, "_rels/.rels", kRelsCap);
    if (!rels)
        return tl::unexpected(rels.error());
    // Missing, truncated or unparsable relationships fall through to the default name; only a
    // package that cannot be read is an error. A truncated list is not searched, even if it holds
    // the entry.
    if (*rels && !(*rels)->truncated) {
        pugi::xml_document doc;
        if (doc.load_buffer((*rels)->data.data(), (*rels)->data.size())) {
            for (auto rel : doc.document_element().children()) {
                const std::string_view type = rel.attribute("Type").value();
                // The length test comes first because the subtraction would wrap for a shorter
                // type, and an absent attribute reads as empty.
                if (type.size() >= kOfficeDocumentRel.size() &&
                    type.substr(type.size() - kOfficeDocumentRel.size()) == kOfficeDocumentRel) {
                    std::string target = rel.attribute("Target").value();
                    // ZIP entry names have no leading slash, so "/word/document.xml" must become
                    // "word/document.xml" before read_part compares it.
                    while (!target.empty() && target.front() == '/')
                        target.erase(0, 1);
                    if (!target.empty())
                        return target;
                }
            }
        }
    }
    return std::string("word/document.xml");
}

// Element names are matched by local name under the prefix that the part binds to the WordprocessingML
// namespace.
class Names {
  public:
    // Takes the first root attribute that binds either namespace. xmlns:x gives the prefix "x:",
    // so "x:p" is a paragraph; a default xmlns gives an empty prefix. If nothing matches, "w:"
    // stays. Bindings on inner elements are not looked at.
    explicit Names(const pugi::xml_node& root) {
        for (auto attr : root.attributes()) {
            const std::string_view name = attr.name();
            const std::string_view value = attr.value();
            if (value != kMainNs && value != kStrictNs)
                continue;
            if (name == "xmlns")
                prefix_.clear();
            else if (name.substr(0, 6) == "xmlns:")
                prefix_ = std::string(name.substr(6)) + ":";
            else
                continue;
            break;
        }
    }
    bool is(const pugi::xml_node& node, std::string_view local) const {
        const std::string_view name = node.name();
        // The sizes are compared before the substr calls, which would throw if the name were
        // shorter than the prefix.
        return node.type() == pugi::node_element && name.size() == prefix_.size() + local.size() &&
               name.substr(0, prefix_.size()) == prefix_ && name.substr(prefix_.size()) == local;
    }
    std::string qualified(std::string_view local) const { return prefix_ + std::string(local); }

  private:
    std::string prefix_ = "w:";
};

// Used in log lines only: the paragraph's own id if it has one, otherwise its number among the
// body's paragraphs, counted from 1.
std::string paragraph_id(const pugi::xml_node& p, std::size_t index) {
    if (auto id = p.attribute("w14:paraId"))
        return id.value();
    return fmt::format("{}", index);
}

}  // namespace

// Parsing overwrites the buffer and the tree points into it, so the buffer must outlive the walk.
// The returned text is a copy.
tl::expected<std::string, std::string> document_xml_text(std::span<char> xml, bool truncated,
                                                         std::string_view part_name) {
    pugi::xml_document doc;
    const auto parsed =
        doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    // A part cut at the cap ends mid-element; the tree read up to there is still walked.
    if (!parsed && !truncated)
        return tl::unexpected(fmt::format("malformed XML in {}: {}", part_name, parsed.description()));
    const pugi::xml_node root = doc.document_element();
    const Names w(root);
    if (!w.is(root, "document"))
        return tl::unexpected(fmt::format("{} is not a WordprocessingML document", part_name));

    std::string text;
    bool enough = false;
    std::size_t index = 0;
    // Only direct children of the body count, so paragraphs inside tables are passed over. A
    // missing body gives no children and so an empty text.
    for (auto child : root.child(w.qualified("body").c_str()).children()) {
        if (!w.is(child, "p"))
            continue;
        ++index;
        bool paragraph_done = false;
        for (auto run : child.children()) {
            if (paragraph_done)
                break;
            // Runs nested in another element, such as a hyperlink, are skipped too.
            if (!w.is(run, "r"))
                continue;
            for (auto t : run.children()) {
                if (!w.is(t, "t"))
                    continue;
                // One text element can hold several pieces, plain and CDATA, which are joined in
                // order.
                for (auto piece : t.children()) {
                    if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
                        text += piece.value();
                }
                // Checked after a whole text element, so an element is not cut and the result can
                // run past the limit. The flag then ends the loop over runs, which this break
                // alone would not leave.
                if (text.size() > kTextLimit) {
                    log::info(kTarget, "Got enough text until paragraph: {}, len: {}",
                              paragraph_id(child, index), text.size());
                    paragraph_done = true;
                    break;
                }
            }
        }
        // Added for empty paragraphs too, and also after the limit was passed inside the
        // paragraph. It can itself push the text past the limit, hence the second check; a
        // paragraph that passed it earlier is logged twice.
        text += '\n';
        if (text.size() > kTextLimit) {
            log::info(kTarget, "Got enough text until paragraph: {}, len: {}", paragraph_id(child, index),
                      text.size());
            enough = true;
            break;
        }
    }
    // A cut part is acceptable only if the limit was reached before the cut. Otherwise text would
    // be missing with no sign of it.
    if (!enough && truncated) {
        return tl::unexpected(fmt::format("{} inflates to more than {} bytes", part_name, kMainPartCap));
    }
    return text;
}

tl::expected<std::string, DocParseError> parse_docx(std::span<const std::uint8_t> bytes) {
    log::Span span(kTarget, "parse_docx");
    auto fail = [](const std::string& reason) {
        return tl::unexpected(DocParseError::parse("Failed to parse DOCX: " + reason));
    };
    auto name = main_part_name(bytes);
    if (!name)
        return fail(name.error());
    auto part = read_part(bytes, *name, kMainPartCap);
    if (!part)
        return fail(part.error());
    if (!*part)
        return fail(fmt::format("the package has no main document part {}", *name));

    // The span points into the part's own string, which therefore has to stay alive and unmoved
    // during the call.
    auto text =
        document_xml_text(std::span((*part)->data.data(), (*part)->data.size()), (*part)->truncated, *name);
    if (!text)
        return fail(text.error());
    return std::move(*text);
}

}  // namespace carrisk
