/*
 * Turns an error into display text: a fixed prefix chosen by its kind, followed by its message.
 * Streaming goes through the same function, so both forms match.
 */
#include "quenda/error.hpp"

namespace quenda {

std::string QuendaError::to_string() const {
    switch (kind) {
        case Kind::AiService:
            return "AI service error: " + message;
        case Kind::CitationLayer:
            return "Citation layer error: " + message;
        case Kind::CitationMapping:
            return "Map citation to reference error: " + message;
        case Kind::TreeConversion:
            return "Doc tree error: " + message;
        case Kind::PdfObject:
            return "Lopdf error: " + message;
        case Kind::InputOutput:
            return "IO error: " + message;
        case Kind::DocumentParse:
            return "Doc parse error: " + message;
    }
    // Reached only when kind equals none of the cases above; the message then stands without a
    // prefix.
    return message;
}

std::ostream& operator<<(std::ostream& os, const QuendaError& error) {
    return os << error.to_string();
}

}  // namespace quenda
