/*
 * Pins down the extension lookup for content types, including the names that fall back to the
 * binary default.
 */
#include <gtest/gtest.h>

#include "common/http_client.hpp"

namespace hc = common::http_client;
using namespace std::chrono_literals;

TEST(HttpClientContentType, GuessesFromTheExtensionCaseInsensitively) {
    EXPECT_EQ(hc::guess_content_type("a/b/report.PDF"), "application/pdf");
    EXPECT_EQ(hc::guess_content_type("tessary.log"), "text/plain");
    EXPECT_EQ(hc::guess_content_type("embedding.bin"), "application/octet-stream");
    EXPECT_EQ(hc::guess_content_type("no_extension"), "application/octet-stream");
    // The leading dot makes the whole name a stem, so the path has no extension.
    EXPECT_EQ(hc::guess_content_type(".hidden"), "application/octet-stream");
    EXPECT_EQ(hc::guess_content_type("x.unknownext"), "application/octet-stream");
}
