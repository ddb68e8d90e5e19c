// One document's parse: the local pipeline for PDFs in local mode, the remote job service otherwise, and
// the citation blocks of ".pdf" paths.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "quenda/cli.hpp"
#include "quenda/doc_tree.hpp"
#include "quenda/error.hpp"

namespace quenda {

// The tree of DOC_PATH as a JSON value. DEADLINE ends a wait on the remote service (the transfer in
// progress is cancelled) or on the local pipeline (whose work goes on and is dropped).
[[nodiscard]] boost::asio::awaitable<tl::expected<common::json::Json, ParseFailure>> parse_doc(
    std::string doc_path, std::chrono::steady_clock::time_point deadline);

// Whether a local parse is still at work, such as one whose document ran out of time.
bool local_parses_running();

// The citation blocks of the PDF at DOC_PATH, in page, top and left order; TEXT is the tree's node texts
// joined with line feeds.
[[nodiscard]] tl::expected<std::vector<CitationBlock>, QuendaError> collect_doc_citations(
    const DocTree& tree, const std::string& doc_path, const std::string& text);

}  // namespace quenda
