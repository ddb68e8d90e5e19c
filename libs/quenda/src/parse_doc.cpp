#include "quenda/parse_doc.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "hollin_sys/bridge.hpp"
#include "hollin_sys/doc_type.hpp"
#include "quenda/pipeline.hpp"
#include "quenda/quenda_service.hpp"

namespace quenda {
namespace {

constexpr std::string_view kTarget = "quenda::quenda";

// The span of one document's parse. A span belongs to its thread, so each stretch of work between two
// suspension points opens its own.
common::log::Span parse_span(const std::string& doc_path) {
    return common::log::Span("parse_doc", {{"doc_path", common::text::decode_lossy(doc_path)}});
}

tl::unexpected<ParseFailure> failed(const QuendaError& error) {
    return tl::unexpected(ParseFailure{false, error.to_string()});
}

bool local_mode() {
    const char* mode = std::getenv("QUENDA_MODE");
    return mode != nullptr && std::string_view(mode) == "LOCAL";
}

// The piece after the last "." of the whole path text.
std::string_view extension_piece(std::string_view path) {
    const std::size_t dot = path.find_last_of('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// In any case: "REPORT.PDF" is a PDF too.
bool names_pdf(std::string_view path) {
    return common::text::ascii_iequals(extension_piece(path), "pdf");
}

std::atomic<int> local_parses{0};

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

tl::expected<DocTree, QuendaError> parse_locally(const std::string& doc_path) {
    const auto span = parse_span(doc_path);
    common::log::info(kTarget, "Doc parse with local pipeline.");
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(doc_path, ec);
    if (ec) {
        return tl::unexpected(QuendaError::input_output(os_error_text(ec)));
    }
    // Sized before a byte is read: a document the parser cannot be given is refused at once.
    auto bytes = common::fs::read_file(canonical, hollin_sys::kLargestDocument);
    if (!bytes) {
        return tl::unexpected(QuendaError::input_output(common::fs::to_string(bytes.error())));
    }
    std::vector<std::uint8_t> content(bytes->begin(), bytes->end());
    bytes->clear();
    bytes->shrink_to_fit();
    auto tree = execute_pipeline(std::move(content), hollin_sys::DocType::Pdf);
    if (!tree) {
        return tl::unexpected(QuendaError::document_parse(tree.error().to_string()));
    }
    common::log::info(kTarget, "Doc parse with local pipeline done.");
    return std::move(*tree);
}

// The settings, the mode switch and the parse; nothing of the result is looked at here.
boost::asio::awaitable<tl::expected<DocTree, ParseFailure>> run_document_parse(
    const std::string& doc_path, std::chrono::steady_clock::time_point deadline) {
    auto config = [&] {
        const auto span = parse_span(doc_path);
        common::log::info(kTarget, "Call quenda service");
        auto loaded = service_config();
        if (!loaded) {
            common::log::error(kTarget, "Failed to get quenda service config: {}", loaded.error());
        }
        return loaded;
    }();
    if (!config) {
        co_return failed(QuendaError::ai_service(config.error()));
    }
    if (local_mode()) {
        if (names_pdf(doc_path)) {
            // MuPDF and the model work block: they run on the blocking pool. At the deadline the task
            // stops waiting for them; the work runs to its end with its own copy of the path and is dropped.
            // Named, not a temporary of the await: GCC 12 destroys a capturing temporary there twice.
            // Counted from before it is queued, so that a parse that has not started yet counts too.
            ++local_parses;
            auto parse = [doc_path] {
                auto tree = parse_locally(doc_path);
                --local_parses;
                return tree;
            };
            const auto left = deadline - std::chrono::steady_clock::now();
            auto tree =
                co_await common::with_timeout(std::chrono::duration_cast<common::Clock::duration>(left),
                                              common::blocking(std::move(parse)));
            if (!tree) {
                co_return tl::unexpected(ParseFailure{true, ""});
            }
            if (!*tree) {
                co_return failed(tree->error());
            }
            co_return std::move(**tree);
        }
    }
    common::http_client::CancelToken cancel;
    const auto left = deadline - std::chrono::steady_clock::now();
    auto remote = co_await common::with_timeout(std::chrono::duration_cast<common::Clock::duration>(left),
                                                process_document_remote(doc_path, config->get(), cancel));
    if (!remote) {
        // The transfer in progress runs on the blocking pool until told to stop.
        cancel.cancel();
        co_return tl::unexpected(ParseFailure{true, ""});
    }
    const auto span = parse_span(doc_path);
    if (!*remote) {
        common::log::error(kTarget, "Failed to trigger quenda service: {}", remote->error().text);
        co_return failed(QuendaError::ai_service(remote->error().text));
    }
    common::log::info(kTarget, "parse service response to doc tree");
    auto tree = DocTree_from_value(**remote);
    if (!tree) {
        common::log::error(kTarget, "Failed to parse quenda response: {}", tree.error().reason());
        co_return failed(QuendaError::ai_service(tree.error().reason()));
    }
    co_return std::move(*tree);
}

}  // namespace

bool local_parses_running() {
    return local_parses.load() > 0;
}

boost::asio::awaitable<tl::expected<common::json::Json, ParseFailure>> parse_doc(
    std::string doc_path, std::chrono::steady_clock::time_point deadline) {
    auto tree = co_await run_document_parse(doc_path, deadline);
    if (!tree) {
        co_return tl::unexpected(std::move(tree.error()));
    }
    if (doc_path.find('.') != std::string::npos && names_pdf(doc_path)) {
        std::string text;
        for (std::size_t k = 0; k < tree->tree.size(); ++k) {
            text += (k == 0 ? "" : "\n") + tree->tree[k].text;
        }
        // Citation work opens the PDF through MuPDF: on the blocking pool as well.
        auto collect = [&tree, &doc_path, &text] {
            const auto span = parse_span(doc_path);
            return collect_doc_citations(*tree, doc_path, text);
        };
        auto blocks = co_await common::blocking(std::move(collect));
        if (blocks) {
            tree->citation_blocks = std::move(*blocks);
        } else {
            const auto span = parse_span(doc_path);
            common::log::error(kTarget, "Failed to process citations: {}", blocks.error().to_string());
            tree->citation_blocks = std::vector<CitationBlock>{};
        }
    }
    const auto span = parse_span(doc_path);
    common::log::info(kTarget, "transform doc tree to json value");
    co_return DocTree_to_value(std::move(*tree));
}

}  // namespace quenda
