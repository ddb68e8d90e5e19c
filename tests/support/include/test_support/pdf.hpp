// Small PDF files for tests, built by hand with a correct cross-reference table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A PDF of the given objects, numbered from 1; object 1 is the catalogue.
std::string pdf_of_objects(const std::vector<std::string>& objects);

// A one-page US-letter PDF whose page shows `text` in Helvetica at `font_size` points.
std::string text_pdf(std::string_view text, int font_size = 12);

}  // namespace test_support
