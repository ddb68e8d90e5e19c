/*
 * Style blocks are cut out by plain string search, while the conversion parses the markup with
 * pugixml and walks the tree once. In that walk block() and inline_node() call each other,
 * depending on whether an element starts a block of its own. Inline text gathers in line_, and
 * flush() moves it to out_ behind prefix_ and empties both. A block therefore flushes what came
 * before it, sets its prefix, and only then adds its text.
 */
#include "markdown.hpp"

#include <cstring>

#include <pugixml.hpp>

namespace carrisk::markdown {
namespace {

constexpr std::string_view kOpen = "<style";
constexpr std::string_view kClose = "</style>";

// Just ASCII white space counts. The bytes of a UTF-8 no-break space are not in the list, so it
// survives the collapsing in text().
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Drops a namespace prefix, so "x:p" is handled as "p". The view points into the document's own
// memory and is valid only while the document lives.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Names are compared in lower case only. The table, thead and tbody elements have no branch in
// block(); its general loop passes through them to the rows.
bool is_block(std::string_view name) {
    static constexpr std::string_view kBlocks[] = {
        "html", "body", "div",   "p",     "h1",    "h2", "h3",         "h4",  "h5",      "h6",      "ul",
        "ol",   "li",   "table", "thead", "tbody", "tr", "blockquote", "pre", "section", "article", "hr"};
    for (auto b : kBlocks)
        if (name == b)
            return true;
    return false;
}

class Converter {
  public:
    std::string run(const pugi::xml_node& root) {
        block(root);
        flush();
        return std::move(out_);
    }

  private:
    // Inline text of the current block, with white space collapsed.
    std::string line_;
    std::string out_;
    std::string prefix_;  // "# ", "- ", "1. " or "> " for the block being filled
    // Raised before the items are written, so the outermost list has depth 1 and no indent.
    int list_depth_ = 0;

    // Collapsing works across calls because it looks at the end of line_: "a " followed by " b"
    // gives "a b". White space at the start of a block or after a line break is dropped.
    void text(std::string_view s) {
        for (char c : s) {
            if (is_space(c)) {
                if (!line_.empty() && line_.back() != ' ' && line_.back() != '\n')
                    line_ += ' ';
            } else {
                line_ += c;
            }
        }
    }

    // A line of nothing but spaces and trailing breaks writes nothing, yet the prefix is still
    // cleared, so the marker of an empty list item can't end up in front of the next block.
    void flush() {
        while (!line_.empty() && (line_.back() == ' ' || line_.back() == '\n'))
            line_.pop_back();
        std::size_t start = 0;
        while (start < line_.size() && line_[start] == ' ')
            ++start;
        if (start < line_.size()) {
            out_ += prefix_;
            out_.append(line_, start);
            out_ += "\n\n";
        }
        line_.clear();
        prefix_.clear();
    }

    void inline_children(const pugi::xml_node& node) {
        for (auto child : node.children())
            inline_node(child);
    }

    // Moves spaces at the edges of the element outside the marks, since Markdown does not read "**
    // bold **" as emphasis. For "a<b> bold </b>word" inner is " bold ", b is 1 and e is 5, which
    // gives "a **bold** word".
    void wrap(const pugi::xml_node& node, std::string_view mark) {
        std::string saved = std::move(line_);
        // A stand-in for the text before the element, so that the white space it starts with is kept
        // ("will<i> always</i>" is "will *always*", not "will*always*").
        line_.assign(1, 'x');
        inline_children(node);
        std::string inner = line_.substr(1);
        line_ = std::move(saved);
        std::size_t b = 0;
        std::size_t e = inner.size();
        while (b < e && inner[b] == ' ')
            ++b;
        while (e > b && inner[e - 1] == ' ')
            --e;
        // With nothing to mark, no empty pair of marks is written, but a space still separates the
        // words: "a<i> </i>b" gives "a b".
        if (b == e) {
            if (!inner.empty())
                text(" ");
            return;
        }
        // Going through text() instead of appending avoids a second space when line_ already ends
        // in one.
        if (b > 0)
            text(" ");
        line_ += mark;
        line_.append(inner, b, e - b);
        line_ += mark;
        if (e < inner.size())
            text(" ");
    }

    void inline_node(const pugi::xml_node& node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text(node.value());
            return;
        }
        if (node.type() != pugi::node_element)
            return;
        const std::string_view name = local_name(node);
        // The inline text so far becomes a paragraph of its own, ahead of the nested block.
        if (is_block(name)) {
            flush();
            block(node);
            return;
        }
        if (name == "br") {
            // Appended directly, because text() would turn the line break into a space.
            line_ += '\n';
        } else if (name == "b" || name == "strong") {
            wrap(node, "**");
        } else if (name == "i" || name == "em") {
            wrap(node, "*");
        } else if (name == "tt" || name == "code") {
            wrap(node, "`");
        } else if (name == "a" && !node.attribute("href").empty()) {
            const std::size_t before = line_.size();
            line_ += '[';
            inline_children(node);
            // Nothing followed the bracket, for instance because the link holds just an image
            // without alt text, so the bracket is taken back and no link is written.
            if (line_.size() == before + 1) {
                line_.resize(before);
                return;
            }
            line_ += "](";
            line_ += node.attribute("href").value();
            line_ += ')';
        } else if (name == "img") {
            const std::string_view alt = node.attribute("alt").value();
            if (!alt.empty())
                text(alt);
        } else if (name == "style" || name == "script" || name == "head" || name == "title") {
            return;
        } else {
            inline_children(node);
        }
    }

    void block(const pugi::xml_node& node) {
        const std::string_view name = local_name(node);
        if (name == "head" || name == "style" || name == "script")
            return;
        if (name == "hr") {
            flush();
            out_ += "---\n\n";
            return;
        }
        // The level is the digit itself: "h3" gives three hash signs and a space.
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
            flush();
            prefix_ = std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
            inline_children(node);
            flush();
            return;
        }
        if (name == "ul" || name == "ol") {
            flush();
            ++list_depth_;
            // Local to this call, so a nested ordered list counts from 1 and the outer one then
            // goes on with its own number.
            int number = 0;
            for (auto item : node.children()) {
                // The parser keeps the white space between items as text nodes, which are passed
                // over here without using up a number.
                if (item.type() != pugi::node_element || local_name(item) != "li")
                    continue;
                ++number;
                const std::string indent(static_cast<std::size_t>(2 * (list_depth_ - 1)), ' ');
                const std::string marker = name == "ol" ? std::to_string(number) + ". " : "- ";
                prefix_ = indent + marker;
                // A nested list flushes the text of its parent item first:
                // "<li>a<ul><li>b</li></ul></li>" in a bulleted list gives "- a" and then "  - b",
                // indented by 2 * (2 - 1) spaces.
                inline_children(item);
                flush();
            }
            --list_depth_;
            return;
        }
        // Gathers the whole row in line_ before one flush, so cells "a" and "b" give "| a | b |".
        // A row without cells leaves line_ empty and writes nothing.
        if (name == "tr") {
            flush();
            bool first = true;
            for (auto cell : node.children()) {
                if (cell.type() != pugi::node_element)
                    continue;
                line_ += first ? "| " : " | ";
                first = false;
                inline_children(cell);
            }
            if (!first)
                line_ += " |";
            flush();
            return;
        }
        // Goes straight to out_, since text() would collapse the line breaks and the indentation.
        if (name == "pre") {
            flush();
            out_ += "```\n";
            out_ += node.text().get();
            out_ += "\n```\n\n";
            return;
        }
        for (auto child : node.children()) {
            if (child.type() == pugi::node_element && is_block(local_name(child))) {
                flush();
                block(child);
            } else {
                inline_node(child);
            }
        }
        flush();
    }
};

}  // namespace

std::string remove_style_blocks(std::string_view xhtml) {
    std::string out;
    out.reserve(xhtml.size());
    std::size_t pos = 0;
    while (pos < xhtml.size()) {
        const std::size_t open = xhtml.find(kOpen, pos);
        if (open == std::string_view::npos)
            break;
        const std::size_t tag_end = xhtml.find('>', open + kOpen.size());
        // When the tag has no end, npos is passed on as the result. Searching from tag_end + 1
        // would wrap round to 0 and could find a closing tag before this opening one.
        const std::size_t close =
            tag_end == std::string_view::npos ? tag_end : xhtml.find(kClose, tag_end + 1);
        if (close == std::string_view::npos)
            break;  // no later opening tag can find a closing one either
        out.append(xhtml.substr(pos, open - pos));
        pos = close + kClose.size();
    }
    // Copies what follows the last removed block, including an opening tag that is never closed.
    // At the end of the input pos equals the size, for which substr gives an empty view.
    out.append(xhtml.substr(pos));
    return out;
}

std::string from_html(std::string_view html) {
    pugi::xml_document doc;
    // A failed parse keeps the part of the tree read before the fault.
    doc.load_buffer(html.data(), html.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    Converter converter;
    std::string md = converter.run(doc);
    return md;
}

}  // namespace carrisk::markdown
