// quenda-tree: developer views of the document pipeline.
//   pipeline FILE                      the document tree of a PDF, in its JSON text form
//   parse FILE [--type T]              the parser library's answer alone, one JSON line per record
//   tree FILE.json                     a tree read back and written again
//   markdown FILE.json [--min-chars N] [--min-pages N]
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <common/json.hpp>
#include <common/log.hpp>
#include <hollin_sys/bridge.hpp>
#include <quenda/doc_tree.hpp>
#include <quenda/error.hpp>
#include <quenda/pipeline.hpp>

namespace {

std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra parentheses keep this from being read as a function declaration. Stream buffer
    // iterators do not skip white space, so every byte is kept.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// Returns the exit code, so a command can report and leave in one statement.
int unreadable(const std::string& path) {
    std::cerr << quenda::QuendaError::input_output("cannot read " + path).to_string() << "\n";
    return 1;
}

// The tree of a JSON file, or the reader's text alone on stderr.
std::optional<quenda::DocTree> read_tree(const std::string& path) {
    const auto bytes = read_bytes(path);
    if (!bytes) {
        // The exit code is dropped here: nullopt tells the caller that the error is already
        // printed, and the caller returns 1 without a message of its own.
        unreadable(path);
        return std::nullopt;
    }
    // A view over bytes, not a copy, so the buffer has to live until parsing is done.
    const auto value =
        common::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) {
        std::cerr << value.error().reason() << "\n";
        return std::nullopt;
    }
    auto tree = quenda::DocTree_from_value(*value);
    if (!tree) {
        std::cerr << tree.error().message << "\n";
        return std::nullopt;
    }
    // Moves the tree out of the result and into the optional, which avoids copying all the nodes.
    return std::move(*tree);
}

// Writes no key at all for an unset value, so a field the parser left open is missing from the
// line and not null.
template <class T>
void put(common::json::OrderedJson& out, const char* key, const std::optional<T>& v) {
    if (v)
        out[key] = *v;
}

// The object keeps insertion order, so the order of the statements here is the order of the keys
// on the line.
common::json::OrderedJson paragraph_json(const hollin_sys::PdfParagraph& p) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    put(out, "text", p.text);
    put(out, "fontName", p.font_name);
    // Single-precision numbers go through from_f32 and not through put, here and in the loop
    // below.
    if (p.font_size)
        out["fontSize"] = common::json::from_f32(*p.font_size);
    put(out, "bold", p.bold);
    put(out, "pageNo", p.page_no);
    // All pairs must have the same type for this list to compile, so a field that is not an
    // optional float needs its own put call.
    for (const auto& [key, v] :
         {std::pair{"x0", p.x0}, std::pair{"y0", p.y0}, std::pair{"x1", p.x1}, std::pair{"y1", p.y1},
          std::pair{"pageWidth", p.page_width}, std::pair{"pageHeight", p.page_height},
          std::pair{"rotation", p.rotation}, std::pair{"pageRotation", p.page_rotation}}) {
        if (v)
            out[key] = common::json::from_f32(*v);
    }
    put(out, "alignment", p.alignment);
    put(out, "index", p.index);
    put(out, "hasPageBreak", p.has_page_break);
    put(out, "autoNumbering", p.auto_numbering);
    // Unlike the other fields this key is always present: null without a table, and the bare word
    // "table" in place of the contents.
    out["tableInfo"] = p.table_info ? common::json::OrderedJson("table") : common::json::OrderedJson(nullptr);
    return out;
}

int cmd_pipeline(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes)
        return unreadable(path);
    // The bytes are handed over to the pipeline and must not be used afterwards.
    auto tree = quenda::execute_pipeline(std::move(*bytes), hollin_sys::DocType::Pdf);
    if (!tree) {
        std::cerr << quenda::QuendaError::document_parse(tree.error().message).to_string() << "\n";
        return 1;
    }
    std::cout << common::json::to_string_pretty(quenda::DocTree_to_value(std::move(*tree))) << "\n";
    return 0;
}

// The type name is passed on unchecked, so an unknown one is for the library to judge.
int cmd_parse(const std::string& path, const std::string& type) {
    const auto bytes = read_bytes(path);
    if (!bytes)
        return unreadable(path);
    const auto parsed = hollin_sys::parse_with_thread(*bytes, type);
    if (!parsed) {
        std::cerr << parsed.error() << "\n";
        return 1;
    }
    // The first line describes the document, and its "paragraphs" value is the number of lines
    // that follow.
    common::json::OrderedJson head = common::json::OrderedJson::object();
    head["docId"] = parsed->doc_id;
    head["docType"] = std::string(hollin_sys::DocType_display(parsed->doc_type));
    head["autoNumbering"] = parsed->auto_numbering;
    head["paragraphs"] = parsed->paragraphs.size();
    std::cout << common::json::to_string(head) << "\n";
    for (const auto& p : parsed->paragraphs)
        std::cout << common::json::to_string(paragraph_json(p.pdf)) << "\n";
    return 0;
}

// The output need not equal the input: a tree given in array form comes back as objects with
// sorted keys, and unset members appear as null.
int cmd_tree(const std::string& path) {
    auto tree = read_tree(path);
    if (!tree)
        return 1;
    std::cout << common::json::to_string_pretty(quenda::DocTree_to_value(std::move(*tree))) << "\n";
    return 0;
}

int cmd_markdown(const std::string& path, std::uint64_t min_chars, std::int32_t min_pages) {
    const auto tree = read_tree(path);
    if (!tree)
        return 1;
    // No line feed is added, because each rendered node already ends with a blank line.
    std::cout << quenda::DocTree_to_markdown(*tree, min_chars, min_pages);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    common::log::init({.filter = common::log::Filter::from_env("QUENDA_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});

    CLI::App app{"Developer views of quenda's document pipeline.", "quenda-tree"};
    // Exactly one subcommand is required, which lets the last return below assume markdown without
    // a test.
    app.require_subcommand(1);
    // The subcommands share these variables, and the parser writes to them by reference, so they
    // must outlive the parse call. The initial values remain when an option is not given.
    std::string file;
    std::string type = "Pdf";
    std::uint64_t min_chars = 500;
    std::int32_t min_pages = 1;

    auto* pipeline = app.add_subcommand("pipeline", "Print the document tree of a PDF");
    pipeline->add_option("file", file, "PDF file")->required();
    auto* parse = app.add_subcommand("parse", "Print the parser library's answer");
    parse->add_option("file", file, "Document file")->required();
    parse->add_option("--type", type, "File type handed to the library (Pdf, Docx, Doc, Image)");
    auto* tree = app.add_subcommand("tree", "Read a tree's JSON and write it again");
    tree->add_option("file", file, "Tree JSON file")->required();
    auto* markdown = app.add_subcommand("markdown", "Print a tree's Markdown form");
    markdown->add_option("file", file, "Tree JSON file")->required();
    // This limit works together with min-pages: the text stops only at a node for which both are
    // met, so a long first page is still printed in full by default.
    markdown->add_option("--min-chars", min_chars, "Stop once this many bytes are written")
        ->capture_default_str();
    markdown->add_option("--min-pages", min_pages, "... and the node's page is at least this")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as an exception, and exit() prints its text and returns
        // 0. Every other parse error is reduced to the exit code 2, which keeps it apart from the
        // 1 of a failed command.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (pipeline->parsed())
        return cmd_pipeline(file);
    if (parse->parsed())
        return cmd_parse(file, type);
    if (tree->parsed())
        return cmd_tree(file);
    return cmd_markdown(file, min_chars, min_pages);
}
