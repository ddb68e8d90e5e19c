// quenda-layout: a developer program for the layout model and the text rules.
//
//   quenda-layout detect FILE [PAGE] [--model PATH]   layout boxes of a PNG, JPEG or PDF page
//   quenda-layout stage PDF [--model PATH]            the layout stage on a PDF
//   quenda-layout serial TEXT [EARLIER...]            <serial>\t<end offset>
//   quenda-layout text normalize|half|cjk|units TEXT
//   quenda-layout chinese N
//   quenda-layout pattern NAME TEXT                   the leftmost match "<start> <end>", or "no match"
//   quenda-layout sanitize FILE.json | revise FILE.json
//   quenda-layout citations PDF [--join apa|none]
// Logs go to standard error, filtered by QUENDA_LOG (default info).
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "ombrel/mappers/apa_mapper.hpp"
#include "quenda/citation_layer.hpp"
#include "quenda/layout_model.hpp"
#include "quenda/layout_stage.hpp"
#include "quenda/paragraph_fixture.hpp"
#include "quenda/pdf_document.hpp"
#include "quenda/text_rules.hpp"

namespace {

// Returns the exit code 2, so that a command can end with "return usage()". Standard output stays
// free for results.
int usage() {
    std::fputs(
        "usage: quenda-layout detect FILE [PAGE] [--model PATH] | stage PDF [--model PATH] | serial TEXT "
        "[EARLIER...]\n"
        "       | text normalize|half|cjk|units TEXT | chinese N | pattern NAME TEXT | sanitize FILE.json\n"
        "       | revise FILE.json | citations PDF [--join apa|none]\n",
        stderr);
    return 2;
}

// Only a failure to open gives nullopt; an empty file gives an empty string. Binary mode keeps the
// bytes of pictures and PDFs unchanged.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes "--NAME VALUE" out of the arguments.
std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name) {
    // The bound demands a following value. A name in last place is therefore left among the
    // arguments: {"a.pdf", "--model"} keeps both, and the argument check of the command then
    // answers with the usage text. Only the first pair is taken, so a repeated option also stays
    // behind.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            // Copied before the erase, which removes this element and shifts the ones after it.
            std::string v = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return v;
        }
    }
    return std::nullopt;
}

// The marker must stand at the very first byte; anything else is handed to the picture decoder.
bool is_pdf(const std::string& bytes) {
    return bytes.rfind("%PDF", 0) == 0;
}

int detect(std::vector<std::string> args) {
    // Taken out first, so that the option may stand anywhere and the count below sees only FILE
    // and PAGE. The override is also in place before the model path is printed and the prediction
    // runs.
    if (auto model = take_option(args, "--model")) {
        quenda::yolo::set_model_override(*model);
    }
    if (args.empty() || args.size() > 2) {
        return usage();
    }
    auto bytes = read_file(args[0]);
    if (!bytes) {
        std::cout << "error: cannot read " << args[0] << "\n";
        return 1;
    }
    std::int32_t page = 0;
    if (args.size() == 2) {
        auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), page);
        // The number must fill the whole argument: "3x" stops at the x and is refused. "-1"
        // parses, so the sign needs its own test.
        if (ec != std::errc{} || end != args[1].data() + args[1].size() || page < 0) {
            return usage();
        }
    }
    // Starts as an error only to have a state; both branches below replace it. The page number
    // matters for a PDF alone and is ignored for a picture.
    tl::expected<quenda::image::RgbImage, std::string> img = tl::unexpected(std::string());
    if (is_pdf(*bytes)) {
        img = quenda::render_pdf_page(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), page,
                                      quenda::kRenderScale);
    } else {
        img = quenda::image::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    }
    // Printed before the image is checked, so the model path is shown even when decoding fails.
    std::cout << "model " << quenda::yolo::current_model_path() << "\n";
    if (!img) {
        std::cout << "error: " << img.error() << "\n";
        return 1;
    }
    std::cout << "image " << img->width << "x" << img->height << "\n";
    // Computed here for display only; yolo_predict receives the image itself and not this
    // geometry.
    const auto geo = quenda::yolo::letterbox_geometry(img->width, img->height);
    std::cout << fmt::format("letterbox scale {} size {}x{} pad {} {}\n", geo.scale, geo.width, geo.height,
                             geo.pad_x, geo.pad_y);
    auto boxes = quenda::yolo::yolo_predict(*img);
    if (!boxes) {
        std::cout << "error: " << boxes.error() << "\n";
        return 1;
    }
    for (const auto& b : *boxes) {
        std::cout << fmt::format("{} {} {} {} {} {}\n", b.x1, b.y1, b.x2, b.y2, b.score, b.class_id);
    }
    return 0;
}

int stage(std::vector<std::string> args) {
    if (auto model = take_option(args, "--model")) {
        quenda::yolo::set_model_override(*model);
    }
    if (args.size() != 1) {
        return usage();
    }
    auto bytes = read_file(args[0]);
    if (!bytes) {
        std::cout << "error: cannot read " << args[0] << "\n";
        return 1;
    }
    // The context is both input and output: the file's bytes go in as content, and the page
    // layouts and paragraphs are read from it after the run.
    quenda::PipelineContext context;
    context.content.assign(bytes->begin(), bytes->end());
    auto stage = quenda::make_layout_stage();
    if (auto ok = stage->run(context); !ok) {
        std::cout << "error: " << ok.error().detailed() << "\n";
        return 1;
    }
    for (const auto& layout : context.page_layouts) {
        std::cout << fmt::format("page {} size {} {} boxes {}\n", layout.page_no, layout.page_width,
                                 layout.page_height, layout.boxes.size());
        for (const auto& b : layout.boxes) {
            std::cout << fmt::format("{} {} {} {} {} {}\n", b.x1, b.y1, b.x2, b.y2, b.score, b.class_id);
        }
    }
    for (const auto& ref : context.paragraphs) {
        auto p = ref.read();
        // Keeps image paragraphs that have picture data and at least one box; the box test also
        // guards the front() call below.
        if (p->type != quenda::ParagraphType::Image || !p->base64 || p->positions.bboxes.empty()) {
            continue;
        }
        const auto& b = p->positions.bboxes.front();
        auto png = quenda::image::base64_decode(*p->base64);
        // The picture is decoded just to report its size. Bad base64 or an unreadable PNG header
        // shows as 0x0 and does not end the listing.
        auto size =
            png ? quenda::image::png_size(*png).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0})
                : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        std::cout << fmt::format("image page {} box {} {} {} {} png {}x{}\n",
                                 p->positions.page_nos.empty() ? 0 : p->positions.page_nos.front(), b[0],
                                 b[1], b[2], b[3], size.first, size.second);
    }
    return 0;
}

// Prints each kept paragraph with its position in the input, so a removed paragraph shows as a gap
// in the numbers: 0, 2 means that 1 was dropped. The search goes by same_as and not by text, so
// paragraphs with equal text stay apart. A paragraph that is not in the input gets the input's
// size as its index.
void print_paragraphs(const std::vector<quenda::ParagraphRef>& input,
                      const std::vector<quenda::ParagraphRef>& kept) {
    for (const auto& ref : kept) {
        std::size_t index = 0;
        while (index < input.size() && !input[index].same_as(ref)) {
            ++index;
        }
        // Copied out of the paragraph so that the read handle in the block below is gone before
        // paragraph_text is called on the same reference.
        std::string type;
        std::string serial;
        {
            auto p = ref.read();
            type = std::string(quenda::ParagraphType_name(p->type));
            serial = p->serial_number.value_or("");
        }
        std::cout << index << "\t" << type << "\t" << serial << "\t" << quenda::paragraph_text(ref) << "\n";
    }
}

// The caller passes just "sanitize" or "revise"; any other name would run the revise stage. Errors
// go to standard error here, while detect, stage and citations print theirs to standard output.
int paragraphs_command(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return usage();
    }
    auto text = read_file(args[0]);
    if (!text) {
        std::cerr << "cannot read " << args[0] << "\n";
        return 1;
    }
    auto paragraphs = quenda::read_paragraph_fixture(*text);
    if (!paragraphs) {
        std::cerr << paragraphs.error() << "\n";
        return 1;
    }
    // Keeps the list as it was read, since the stage works on the context's own list and
    // print_paragraphs needs the earlier positions.
    const auto input = *paragraphs;
    quenda::PipelineContext context;
    context.paragraphs = *paragraphs;
    auto stage = command == "sanitize" ? quenda::make_sanitize_stage() : quenda::make_revise_stage();
    if (auto ok = stage->run(context); !ok) {
        std::cerr << ok.error().detailed() << "\n";
        return 1;
    }
    print_paragraphs(input, context.paragraphs);
    return 0;
}

int citations(std::vector<std::string> args) {
    // A missing option means "none". The value is checked before the file is read, so a misspelt
    // one gives the usage text.
    const auto join = take_option(args, "--join").value_or("none");
    if (args.size() != 1 || (join != "apa" && join != "none")) {
        return usage();
    }
    auto bytes = read_file(args[0]);
    if (!bytes) {
        std::cout << "error: cannot read " << args[0] << "\n";
        return 1;
    }
    // The document is opened over a view of bytes. That buffer is declared first and so is
    // destroyed after doc.
    auto doc = mupdf::mupdf_open_pdf_bytes_locked(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!doc) {
        std::cout << "error: " << doc.error().to_string() << "\n";
        return 1;
    }
    // Static, so the pattern taken from the mapper stays valid for the whole run. With "none" a
    // null pattern is passed instead.
    static const ombrel::mappers::ApaMapper apa;
    auto layers = quenda::collect_citation_layers(*doc, join == "apa" ? apa.citation_pattern() : nullptr);
    if (!layers) {
        std::cout << "error: " << layers.error() << "\n";
        return 1;
    }
    for (const auto& layer : *layers) {
        std::cout << "layer\t" << layer.paper_text << "\t" << layer.dest_page_no << "\n";
        for (const auto& b : layer.text_blocks) {
            std::cout << fmt::format("block\t{}\t{}\t{} {} {} {}\t{}\t{}\n", b.text, b.page_no, b.bbox[0],
                                     b.bbox[1], b.bbox[2], b.bbox[3], b.first_char, b.last_char);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Set up before any command runs, with logs on standard error so that they do not mix with the
    // results.
    common::log::init({.filter = common::log::Filter::from_env("QUENDA_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});
    // Must come before argv[1] is read and before the range from argv + 2 is built.
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "detect") {
        return detect(std::move(args));
    }
    if (command == "stage") {
        return stage(std::move(args));
    }
    // The argument count is part of the condition, here and for text, chinese and pattern. A known
    // command with a wrong count thus falls through to the usage text at the end.
    if (command == "serial" && !args.empty()) {
        const std::vector<std::string> earlier(args.begin() + 1, args.end());
        const auto r = quenda::analyze_serial_number(args[0], earlier);
        // Without a serial the first column is empty, but the tab and the offset are still
        // printed.
        std::cout << r.serial.value_or("") << "\t" << r.end_offset << "\n";
        return 0;
    }
    if (command == "text" && args.size() == 2) {
        const auto& op = args[0];
        const auto& t = args[1];
        if (op == "normalize") {
            std::cout << quenda::normalize_line_text(t) << "\n";
        } else if (op == "half") {
            std::cout << quenda::to_half_width(t) << "\n";
        } else if (op == "cjk") {
            std::cout << quenda::join_cjk_runs(t, false, "") << "\n";
        } else if (op == "units") {
            // Trimmed first, so spaces around the text do not add to the count.
            std::cout << quenda::text_units(common::text::trim(t)) << "\n";
        } else {
            return usage();
        }
        return 0;
    }
    if (command == "chinese" && args.size() == 1) {
        std::int32_t n = 0;
        auto [end, ec] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), n);
        // As for a page number, the whole argument must be used up, but a negative value is let
        // through to the conversion. A number without a Chinese form prints an empty line.
        if (ec != std::errc{} || end != args[0].data() + args[0].size()) {
            return usage();
        }
        std::cout << quenda::number_to_chinese(n).value_or("") << "\n";
        return 0;
    }
    if (command == "pattern" && args.size() == 2) {
        const auto* re = quenda::pattern_by_name(args[0]);
        if (re == nullptr) {
            std::cerr << "unknown pattern " << args[0] << "\n";
            // The same exit code as a usage error, since the name came from the command line.
            return 2;
        }
        if (auto m = re->find(args[1])) {
            std::cout << m->start << " " << m->end << "\n";
        } else {
            // Not finding a match is a valid answer, so the exit code stays 0.
            std::cout << "no match\n";
        }
        return 0;
    }
    if (command == "sanitize" || command == "revise") {
        return paragraphs_command(command, args);
    }
    if (command == "citations") {
        return citations(std::move(args));
    }
    return usage();
}
