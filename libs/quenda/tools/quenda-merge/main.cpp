// quenda-merge: paragraph merging on a paragraph fixture, one step at a time, for a developer's eye.
//
//   quenda-merge FILE.json                      the merge stage; one line per resulting paragraph
//   quenda-merge --splice [--cross-page] FILE   block splicing of the whole list as one block
//   quenda-merge --blocks FILE.json             the visual blocks of each page group
//   quenda-merge --xycut FILE.json              {"y_thr": T, "boxes": [[x0,y0,x1,y1], ...]}
//   quenda-merge --features FILE.json           paragraph and pair features, and the column count
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "quenda/merge_tools.hpp"
#include "quenda/paragraph_fixture.hpp"

namespace {

int usage() {
    std::cerr
        << "usage: quenda-merge [--splice [--cross-page] | --blocks | --xycut | --features] FILE.json\n";
    return 2;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = "merge";
    bool cross_page = false;
    std::string file;
    for (const auto& a : args) {
        if (a == "--splice" || a == "--blocks" || a == "--xycut" || a == "--features") {
            mode = a.substr(2);
        } else if (a == "--cross-page") {
            cross_page = true;
        } else if (a.starts_with("--") || !file.empty()) {
            return usage();
        } else {
            file = a;
        }
    }
    if (file.empty() || (cross_page && mode != "splice")) {
        return usage();
    }
    std::string text;
    if (!read_file(file, text)) {
        std::cerr << "cannot read " << file << "\n";
        return 1;
    }
    tl::expected<std::string, std::string> out;
    if (mode == "xycut") {
        out = quenda::merge_tools::xycut_lines(text);
    } else {
        auto paragraphs = quenda::read_paragraph_fixture(text);
        if (!paragraphs) {
            std::cerr << paragraphs.error() << "\n";
            return 1;
        }
        if (mode == "merge") {
            out = quenda::merge_tools::merge_lines(std::move(*paragraphs));
        } else if (mode == "splice") {
            out = quenda::merge_tools::splice_lines(std::move(*paragraphs), cross_page);
        } else if (mode == "blocks") {
            out = quenda::merge_tools::block_lines(std::move(*paragraphs));
        } else {
            out = quenda::merge_tools::feature_lines(std::move(*paragraphs));
        }
    }
    if (!out) {
        std::cerr << out.error() << "\n";
        return 1;
    }
    std::cout << *out;
    return 0;
}
