/*
 * Runs ONNX models through a runtime library that is loaded by hand at first use. One process-wide
 * Runtime holds the function table, environment, memory description and allocator that all
 * sessions share. Both create functions build a raw session and pass it to adopt, which takes
 * ownership and reads the input and output names; run then feeds one float tensor and copies the
 * results out. A null status from the library means success, and take_status turns any other into
 * an OnnxError. A live session implies a loaded runtime, so run and the destructor use it
 * unchecked.
 */
#include "quenda/onnx_session.hpp"

#include <dlfcn.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "model/ort_api.hpp"

namespace quenda::onnx {
namespace {

constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Plain pointers that nothing here releases: they stay valid for every session until the process
// ends.
struct Runtime {
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu = nullptr;
    OrtAllocator* allocator = nullptr;
    std::string version;
};

// Directory of the running executable, independent of the working directory. If the link cannot be
// read the result is empty, and dlopen then gets a bare file name, which it looks up in the
// system's library search path.
std::filesystem::path program_directory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe.parent_path();
}

// The API version the library serves is the minor number of its version text ("1.30.0" -> 30).
std::optional<std::uint32_t> api_version_of(std::string_view version) {
    auto dot = version.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = version.substr(dot + 1);
    std::uint32_t minor = 0;
    // Parsing stops at the first non-digit, so the ".0" after "1.30" needs no cutting. A missing
    // or overflowing number sets ec and gives nullopt, as does a text without a dot.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
    if (ec != std::errc{} || end == rest.data()) {
        return std::nullopt;
    }
    return minor;
}

// Consumes a non-null status, which must not be used afterwards. The message text belongs to the
// status, so it is read into the error before the release.
OnnxError take_status(const OrtApi& api, OrtStatus* status) {
    OnnxError e{static_cast<int>(api.GetErrorCode(status)), api.GetErrorMessage(status)};
    api.ReleaseStatus(status);
    return e;
}

// Each step needs the one before: library, entry point, version text, function table, then the
// shared objects made through that table. The first failure ends the sequence. Load failures found
// here carry code 1; failures of table calls carry the library's own code.
tl::expected<Runtime, OnnxError> open_runtime() {
    auto path = program_directory() / kLibraryName;
    // The library is never closed: sessions of ending threads are released into it up to process exit.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror also clears it, so the pointer is kept, and it may be null.
        const char* why = dlerror();
        return tl::unexpected(OnnxError{1, std::string("Failed to load ONNX Runtime: ") + (why ? why : "")});
    }
    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) {
        return tl::unexpected(
            OnnxError{1, "Failed to load ONNX Runtime: " + path.string() + " has no OrtGetApiBase"});
    }
    const OrtApiBase* base = get_base();
    Runtime rt;
    rt.version = base->GetVersionString();
    auto api_version = api_version_of(rt.version);
    if (!api_version) {
        return tl::unexpected(
            OnnxError{1, "Failed to load ONNX Runtime: unknown version text " + rt.version});
    }
    // GetApi returns null for a version the library does not serve, so the number is taken from
    // the library's own version text.
    rt.api = base->GetApi(*api_version);
    if (rt.api == nullptr) {
        return tl::unexpected(OnnxError{1, "Failed to load ONNX Runtime: API version " +
                                               std::to_string(*api_version) + " is not available"});
    }
    const OrtApi& api = *rt.api;
    if (OrtStatus* s = api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quenda", &rt.env)) {
        return tl::unexpected(take_status(api, s));
    }
    // Describes ordinary CPU memory; run needs it to wrap the caller's input buffer.
    if (OrtStatus* s = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.cpu)) {
        return tl::unexpected(take_status(api, s));
    }
    // The default allocator belongs to the library and must not be released. It is used for the
    // name strings in names().
    if (OrtStatus* s = api.GetAllocatorWithDefaultOptions(&rt.allocator)) {
        return tl::unexpected(take_status(api, s));
    }
    return rt;
}

// Loaded once per process; a failure is kept and given to every later caller.
const tl::expected<Runtime, OnnxError>& runtime() {
    // Initialisation of a local static is thread-safe: concurrent first callers wait for a single
    // open_runtime.
    static const tl::expected<Runtime, OnnxError> rt = open_runtime();
    return rt;
}

// Releases a value the library allocated.
struct ValueDeleter {
    // The release function is an entry in this table, so each pointer carries the table along.
    const OrtApi* api;
    void operator()(OrtValue* v) const { api->ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Input or output names in the model's index order, chosen by the flag.
tl::expected<std::vector<std::string>, OnnxError> names(const Runtime& rt, OrtSession* session, bool inputs) {
    const OrtApi& api = *rt.api;
    std::size_t count = 0;
    if (OrtStatus* s =
            inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count)) {
        return tl::unexpected(take_status(api, s));
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        OrtStatus* s = inputs ? api.SessionGetInputName(session, i, rt.allocator, &name)
                              : api.SessionGetOutputName(session, i, rt.allocator, &name);
        if (s != nullptr) {
            return tl::unexpected(take_status(api, s));
        }
        // The text is copied first, because the buffer must go back to the same allocator that
        // supplied it.
        out.emplace_back(name);
        if (OrtStatus* f = api.AllocatorFree(rt.allocator, name)) {
            return tl::unexpected(take_status(api, f));
        }
    }
    return out;
}

// Copies one output into a Tensor that no longer depends on the library's value. The kind and
// element type are checked before the data pointer is cast; a mismatch gives code 2 and names the
// output.
tl::expected<Tensor, OnnxError> read_float_tensor(const OrtApi& api, OrtValue* value,
                                                  const std::string& name) {
    ONNXType type = ONNX_TYPE_UNKNOWN;
    if (OrtStatus* s = api.GetValueType(value, &type)) {
        return tl::unexpected(take_status(api, s));
    }
    if (type != ONNX_TYPE_TENSOR) {
        return tl::unexpected(OnnxError{2, "output '" + name + "' is not a tensor"});
    }
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* s = api.GetTensorTypeAndShape(value, &info)) {
        return tl::unexpected(take_status(api, s));
    }
    // Releases the shape information on every return path below, errors included.
    struct InfoGuard {
        const OrtApi& api;
        OrtTensorTypeAndShapeInfo* info;
        ~InfoGuard() { api.ReleaseTensorTypeAndShapeInfo(info); }
    } guard{api, info};
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (OrtStatus* s = api.GetTensorElementType(info, &element)) {
        return tl::unexpected(take_status(api, s));
    }
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return tl::unexpected(OnnxError{2, "output '" + name + "' is not a float tensor (element type " +
                                               std::to_string(static_cast<int>(element)) + ")"});
    }
    std::size_t rank = 0;
    if (OrtStatus* s = api.GetDimensionsCount(info, &rank)) {
        return tl::unexpected(take_status(api, s));
    }
    Tensor t;
    t.shape.resize(rank);
    if (OrtStatus* s = api.GetDimensions(info, t.shape.data(), rank)) {
        return tl::unexpected(take_status(api, s));
    }
    // The product of the dimensions: shape {1, 3, 4} gives 12 floats. A scalar has an empty shape
    // and one element.
    std::size_t count = 0;
    if (OrtStatus* s = api.GetTensorShapeElementCount(info, &count)) {
        return tl::unexpected(take_status(api, s));
    }
    void* data = nullptr;
    if (OrtStatus* s = api.GetTensorMutableData(value, &data)) {
        return tl::unexpected(take_status(api, s));
    }
    // The pointer refers to memory owned by `value`, so the floats are copied out while it is
    // alive.
    const auto* floats = static_cast<const float*>(data);
    t.data.assign(floats, floats + count);
    return t;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const OnnxError& e) {
    return os << e.message;
}

tl::expected<std::string, OnnxError> runtime_version() {
    const auto& rt = runtime();
    if (!rt) {
        return tl::unexpected(rt.error());
    }
    return rt->version;
}

namespace {

// A session made by MAKE (one of the library's two constructors) with the given options.
template <class Make>
tl::expected<OrtSession*, OnnxError> new_session(const Runtime& rt, const SessionOptions& options,
                                                 Make make) {
    // The returned session is a bare pointer that the caller owns; adopt takes it over directly.
    const OrtApi& api = *rt.api;
    OrtSessionOptions* opts = nullptr;
    if (OrtStatus* s = api.CreateSessionOptions(&opts)) {
        return tl::unexpected(take_status(api, s));
    }
    // The options are needed only while the session is being made, so they are released on success
    // as well as on errors.
    struct OptionsGuard {
        const OrtApi& api;
        OrtSessionOptions* opts;
        ~OptionsGuard() { api.ReleaseSessionOptions(opts); }
    } guard{api, opts};
    // When unset, the library picks its own thread count.
    if (options.intra_op_threads) {
        if (OrtStatus* s = api.SetIntraOpNumThreads(opts, *options.intra_op_threads)) {
            return tl::unexpected(take_status(api, s));
        }
    }
    OrtSession* session = nullptr;
    if (OrtStatus* s = make(api, opts, &session)) {
        return tl::unexpected(take_status(api, s));
    }
    return session;
}

}  // namespace

tl::expected<Session, OnnxError> Session::create(const std::string& model_path,
                                                 const SessionOptions& options) {
    const auto& rt = runtime();
    if (!rt) {
        return tl::unexpected(rt.error());
    }
    // The lambda captures by reference, which is fine because new_session calls it before
    // returning.
    return adopt(new_session(*rt, options, [&](const OrtApi& api, OrtSessionOptions* opts, OrtSession** out) {
        return api.CreateSession(rt->env, model_path.c_str(), opts, out);
    }));
}

// Differs from create only in the constructor it calls: the model comes from memory instead of a
// path.
tl::expected<Session, OnnxError> Session::create_from_bytes(std::span<const std::uint8_t> model,
                                                            const SessionOptions& options) {
    const auto& rt = runtime();
    if (!rt) {
        return tl::unexpected(rt.error());
    }
    return adopt(new_session(*rt, options, [&](const OrtApi& api, OrtSessionOptions* opts, OrtSession** out) {
        return api.CreateSessionFromArray(rt->env, model.data(), model.size(), opts, out);
    }));
}

// Takes ownership of the raw session, or passes the error on.
tl::expected<Session, OnnxError> Session::adopt(tl::expected<OrtSession*, OnnxError> made) {
    if (!made) {
        return tl::unexpected(made.error());
    }
    // Used without a check, since a session in `made` could only come from a loaded runtime.
    const auto& rt = runtime();
    Session out;
    // Stored before the names are read, so if either query fails the destructor of `out` releases
    // the session.
    out.session_ = *made;
    auto in = names(*rt, out.session_, true);
    if (!in) {
        return tl::unexpected(in.error());
    }
    auto outs = names(*rt, out.session_, false);
    if (!outs) {
        return tl::unexpected(outs.error());
    }
    out.inputs_ = std::move(*in);
    out.outputs_ = std::move(*outs);
    return out;
}

// Leaves null in the source, so its destructor releases nothing and the session is freed once.
Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The swap hands the old session to `other`, whose destructor releases it later;
        // overwriting the pointer would leak it.
        std::swap(session_, other.session_);
        inputs_ = std::move(other.inputs_);
        outputs_ = std::move(other.outputs_);
    }
    return *this;
}

Session::~Session() {
    // Null after a move, in which case there is nothing to release.
    if (session_ != nullptr) {
        runtime()->api->ReleaseSession(session_);
    }
}

// The outer error means that the run itself failed; the inner ones concern single outputs, so one
// output of the wrong type leaves the others usable. Results follow the order of `outputs`.
tl::expected<std::vector<tl::expected<Tensor, OnnxError>>, OnnxError> Session::run(
    std::string_view input_name, std::span<float> data, std::span<const std::int64_t> shape,
    const std::vector<std::string>& outputs) {
    const auto& rt = runtime();
    const OrtApi& api = *rt->api;
    OrtValue* raw_input = nullptr;
    // Wraps the caller's buffer without copying, so `data` must stay alive and unchanged during
    // the call. The shape must fit it: {1, 3, 4} needs 12 floats, or 48 bytes.
    if (OrtStatus* s = api.CreateTensorWithDataAsOrtValue(rt->cpu, data.data(), data.size_bytes(),
                                                          shape.data(), shape.size(),
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input)) {
        return tl::unexpected(take_status(api, s));
    }
    ValuePtr input(raw_input, ValueDeleter{&api});
    // A string_view need not end in a null character, which the C interface requires, hence the
    // copy.
    std::string in_name(input_name);
    const char* in_names[] = {in_name.c_str()};
    const OrtValue* in_values[] = {input.get()};
    std::vector<const char*> out_names;
    out_names.reserve(outputs.size());
    for (const auto& n : outputs) {
        out_names.push_back(n.c_str());
    }
    // Null entries ask the library to allocate the output values itself.
    std::vector<OrtValue*> out_values(outputs.size(), nullptr);
    OrtStatus* s = api.Run(session_, nullptr, in_names, in_values, 1, out_names.data(), out_names.size(),
                           out_values.data());
    // Takes ownership before the status is examined, so values already produced are released even
    // when the run failed.
    std::vector<ValuePtr> owned;
    for (OrtValue* v : out_values) {
        if (v != nullptr) {
            owned.emplace_back(v, ValueDeleter{&api});
        }
    }
    if (s != nullptr) {
        return tl::unexpected(take_status(api, s));
    }
    std::vector<tl::expected<Tensor, OnnxError>> result;
    for (std::size_t i = 0; i < out_values.size(); ++i) {
        // The raw pointers in out_values remain valid here because `owned` lives until the
        // function returns.
        result.push_back(read_float_tensor(api, out_values[i], outputs[i]));
    }
    return result;
}

}  // namespace quenda::onnx
