// make-tokenizer-image DEFINITION IMAGE
// Writes the compact image of a tokenizer.json definition that the program carries beside it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "utils/tokenizer.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make-tokenizer-image DEFINITION IMAGE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream definition;
    definition << in.rdbuf();
    if (!in) {
        std::cerr << "make-tokenizer-image: cannot read " << argv[1] << "\n";
        return 1;
    }
    const auto image = utils::Tokenizer::make_image(definition.str());
    if (!image) {
        std::cerr << "make-tokenizer-image: " << argv[1] << ": " << image.error() << "\n";
        return 1;
    }
    // Written beside the target and renamed, so that a failed run leaves no partial image.
    const std::string temporary = std::string(argv[2]) + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(image->data(), static_cast<std::streamsize>(image->size()));
        if (!out.flush()) {
            std::cerr << "make-tokenizer-image: cannot write " << temporary << "\n";
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, argv[2], error);
    if (error) {
        std::cerr << "make-tokenizer-image: cannot rename " << temporary << ": " << error.message() << "\n";
        return 1;
    }
    return 0;
}
