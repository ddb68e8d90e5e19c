// ONNX Runtime sessions over the library loaded at run time: the library is opened on first use from the
// running program's directory, and the process-wide environment is made once with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct OrtSession;

namespace quenda::onnx {

// A failure reported by ONNX Runtime (its code and text), or by the loader (code 1).
struct OnnxError {
    int code = 1;
    std::string message;

    const std::string& to_string() const { return message; }
};
std::ostream& operator<<(std::ostream& os, const OnnxError& e);

// The library's version text ("1.30.0") once it is loaded, or the load error.
[[nodiscard]] tl::expected<std::string, OnnxError> runtime_version();

struct SessionOptions {
    // Threads of one session's operators; nullopt keeps ONNX Runtime's default (one per core).
    std::optional<int> intra_op_threads;
};

// One output of a run, copied out of the library.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

class Session {
  public:
    [[nodiscard]] static tl::expected<Session, OnnxError> create(const std::string& model_path,
                                                                 const SessionOptions& options = {});
    // From a model held in memory; the bytes are only read while the session is made.
    [[nodiscard]] static tl::expected<Session, OnnxError> create_from_bytes(
        std::span<const std::uint8_t> model, const SessionOptions& options = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // Runs with one float input over the caller's buffer (not copied; it must hold exactly the shape's
    // element count) and reads each named output as a float tensor (an output that is not one is its error).
    [[nodiscard]] tl::expected<std::vector<tl::expected<Tensor, OnnxError>>, OnnxError> run(
        std::string_view input_name, std::span<float> data, std::span<const std::int64_t> shape,
        const std::vector<std::string>& outputs);

  private:
    Session() = default;
    // Takes over a session the library made, reading its input and output names.
    static tl::expected<Session, OnnxError> adopt(tl::expected<OrtSession*, OnnxError> made);
    OrtSession* session_ = nullptr;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

}  // namespace quenda::onnx
