/*
 * Builds one error with each named factory and compares its text with the expected prefix plus
 * message, which ties every factory to its kind.
 */
#include <gtest/gtest.h>

#include "quenda/error.hpp"

namespace quenda {
namespace {

TEST(QuendaErrorText, EachKindIsItsPrefixAndTheMessage) {
    // The empty message shows that the prefix, with its colon and space, is still written in full.
    const std::pair<QuendaError, std::string> cases[] = {
        {QuendaError::ai_service("m"), "AI service error: m"},
        {QuendaError::citation_layer("m"), "Citation layer error: m"},
        {QuendaError::citation_mapping("m"), "Map citation to reference error: m"},
        {QuendaError::tree_conversion(""), "Doc tree error: "},
        {QuendaError::pdf_object("m"), "Lopdf error: m"},
        {QuendaError::input_output("m"), "IO error: m"},
        {QuendaError::document_parse("No doc tree found"), "Doc parse error: No doc tree found"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace quenda
