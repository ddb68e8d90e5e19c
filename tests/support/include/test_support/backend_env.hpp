// A complete, valid backend environment for the tests that build the backend configuration.
#pragma once

#include <map>
#include <string>

namespace test_support {

// Builds a fresh map of variable names to values on each call, so a test can change or erase one
// entry to try a single bad setting without altering what other callers get. Values are text even
// for numbers, such as "0.5" for RERANKER_THRESHOLD, as in a real environment.
inline std::map<std::string, std::string> valid_backend_env() {
    return {
        {"PORT", "8080"},
        {"LLM_ENDPOINT", "http://llm"},
        {"RERANKER_ENDPOINT", "http://rerank"},
        {"RERANKER_MODEL", "bge-reranker"},
        {"RERANKER_THRESHOLD", "0.5"},
        {"EMBEDDING_ENDPOINT", "http://embed"},
        {"EMBEDDING_MODEL", "bge-m3"},
        {"LLM_MODEL_NAME", "qwen3"},
        {"INFINITY_API_KEY", "infinity-secret"},
        {"LLM_OUTPUT_MAX_TOKEN", "512"},
        {"FREQUENCY_PENALTY", "0"},
        {"TEMPERATURE", "0.7"},
        {"LLM_PROMPT_MAX_TOKEN", "4096"},
        {"LLM_API_KEY", "llm-secret"},
        {"MAX_UPLOAD_SIZE_MB", "100"},
        {"MAX_RERANKER_TOKENS", "8192"},
        {"MAX_FILE_NAME_LENGTH", "64"},
        {"EMBEDDING_THRESHOLD", "0.35"},
        {"SERVER_MODE", "Local"},
        {"QUENDA_URL", ""},
    };
}

}  // namespace test_support
