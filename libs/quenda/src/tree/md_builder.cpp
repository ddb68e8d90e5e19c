/*
 * Renders a DocTree as Markdown by walking its nodes in list order and writing each as a heading,
 * plain text or a table, followed by a blank line. A node's type string is first reduced to a
 * kind, which picks the form; hidden kinds write nothing. Table text is cut into lines and cells
 * as views and rebuilt with pipes. The walk can end early, once the output is long enough and a
 * node's page is far enough on.
 */
#include <algorithm>

#include <common/text.hpp>

#include "quenda/doc_tree.hpp"

namespace quenda {
namespace {

enum class Kind { Header, Title, SectionTitle, Table, Caption, Hidden, Text };

// Matching is exact and case-sensitive. An unknown name falls through to Text, so its content is
// shown rather than lost: "TABLE" comes out as a plain paragraph.
Kind kind_of(std::string_view type) {
    if (type == "header")
        return Kind::Header;
    if (type == "title")
        return Kind::Title;
    if (type == "section-title" || type == "section_title")
        return Kind::SectionTitle;
    if (type == "table")
        return Kind::Table;
    if (type == "caption")
        return Kind::Caption;
    if (type == "image" || type == "footer" || type == "footnote" || type == "toc" || type == "others" ||
        type == "code")
        return Kind::Hidden;
    return Kind::Text;
}

// The pieces are views into text, which must outlive them. Empty pieces are kept: "c\t" split at
// tabs gives "c" and "", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void append_row(std::string& out, const std::vector<std::string_view>& cells) {
    out += '|';
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += '|';
        out += cells[i];
    }
    out += "|\n";
}

// Rows are the lines with a non-empty cell, cells split at tabs and trimmed; the first row heads the table.
void append_table(std::string& out, std::string_view text) {
    std::vector<std::vector<std::string_view>> rows;
    std::size_t columns = 0;
    for (std::string_view line : split(text, '\n')) {
        std::vector<std::string_view> cells;
        bool any = false;
        for (std::string_view cell : split(line, '\t')) {
            cells.push_back(common::text::trim(cell));
            any = any || !cells.back().empty();
        }
        if (!any)
            continue;
        // The widest kept row sets the width, and empty cells at its end count too.
        columns = std::max(columns, cells.size());
        rows.push_back(std::move(cells));
    }
    if (rows.empty())
        return;
    // Only ever pads with empty cells, since columns is the maximum over these rows.
    for (auto& row : rows)
        row.resize(columns);
    append_row(out, rows.front());
    append_row(out, std::vector<std::string_view>(columns, "---"));
    for (std::size_t i = 1; i < rows.size(); ++i)
        append_row(out, rows[i]);
}

}  // namespace

std::string build_markdown(const DocTree& tree, std::uint64_t min_chars, std::int32_t min_pages) {
    std::string out;
    for (const auto& node : tree.tree) {
        // Tested before the node is written, so the output may run well past min_chars. The size
        // is in bytes and includes markup and line feeds. Breaking also drops later nodes with a
        // lower page number.
        if (node.page_no >= min_pages && out.size() >= min_chars)
            break;
        switch (kind_of(node.type)) {
            case Kind::Header:
            case Kind::SectionTitle:
                out += "## " + node.text + "\n";
                break;
            case Kind::Title:
                out += "# " + node.text + "\n";
                break;
            case Kind::Caption:
                out += "###### " + node.text + "\n";
                break;
            case Kind::Table:
                append_table(out, node.text);
                break;
            case Kind::Text:
                out += node.text + "\n";
                break;
            case Kind::Hidden:
                // Continues the node loop, so the blank line after the switch is skipped as well.
                continue;
        }
        out += '\n';
    }
    // Runs last, so NUL bytes still count towards min_chars during the walk.
    std::erase(out, '\0');
    return out;
}

}  // namespace quenda
