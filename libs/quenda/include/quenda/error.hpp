// The error of one document's processing, displayed as a fixed prefix followed by its message.
#pragma once

#include <ostream>
#include <string>

namespace quenda {

struct QuendaError {
    enum class Kind {
        AiService,
        CitationLayer,
        CitationMapping,
        TreeConversion,
        PdfObject,
        InputOutput,
        DocumentParse
    };

    Kind kind;
    std::string message;

    static QuendaError ai_service(std::string m) { return {Kind::AiService, std::move(m)}; }
    static QuendaError citation_layer(std::string m) { return {Kind::CitationLayer, std::move(m)}; }
    static QuendaError citation_mapping(std::string m) { return {Kind::CitationMapping, std::move(m)}; }
    static QuendaError tree_conversion(std::string m) { return {Kind::TreeConversion, std::move(m)}; }
    static QuendaError pdf_object(std::string m) { return {Kind::PdfObject, std::move(m)}; }
    static QuendaError input_output(std::string m) { return {Kind::InputOutput, std::move(m)}; }
    static QuendaError document_parse(std::string m) { return {Kind::DocumentParse, std::move(m)}; }

    // "Doc parse error: " + message, and so on for each kind.
    std::string to_string() const;
    bool operator==(const QuendaError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const QuendaError& error);

}  // namespace quenda
